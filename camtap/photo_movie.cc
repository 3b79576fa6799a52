#include "camtap/photo_movie.h"

#include <unistd.h>

#include "camtap/capture.h"

void schedulePhotoRequest(const std::shared_ptr<AVCapturePhotoOutput>& output,
                          const std::shared_ptr<AVCapturePhotoSettings>& settings,
                          Capture* capture) {
  // A timer on the main queue stands in for running the main run loop for the second: the wait is
  // the same, and the main thread stays free meanwhile.
  dispatch_after(
      dispatch_time(DISPATCH_TIME_NOW, kPhotoDelayNanoseconds), dispatch_get_main_queue(),
      [output, settings, capture] { output->capturePhotoWithSettings(settings, capture); });
}

void Capture::captureOutputDidFinishProcessingPhoto(AVCapturePhotoOutput*, AVCapturePhoto* photo,
                                                    const NSError* error) {
  if (photo && photo->fileDataRepresentation()) {
    if (fileHandle) {
      fileHandle->writeData(*photo->fileDataRepresentation());
      fsync(fileHandle->fileDescriptor());
      fileHandle->closeAndReturnError(nullptr);  // a failed close changes nothing now
    }
  } else if (error) {
    NSWriteLine(error->description());
  } else {
    // Neither bytes nor a reason: reported the way a failed photo is, and the process ends too.
    NSWriteLine("photo finished without data and without an error");
  }
  requestTermination(NSApplication::sharedApplication());
}

void Capture::captureOutputDidStartRecordingToOutputFileAtURL(
    AVCaptureFileOutput*, const NSURL&, const std::vector<AVCaptureConnection*>&) {}

void Capture::captureOutputDidFinishRecordingToOutputFileAtURL(
    AVCaptureFileOutput*, const NSURL&, const std::vector<AVCaptureConnection*>&, const NSError*) {
  requestTermination(NSApplication::sharedApplication());
}

bool stopMovieRecording(Capture* capture) {
  auto movie = std::dynamic_pointer_cast<AVCaptureMovieFileOutput>(capture->output);
  if (!movie) return false;
  movie->stopRecording();
  return true;
}
