#include "camtap/photo_movie.h"

#include <unistd.h>

#include <cstdio>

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
    AVCaptureFileOutput*, const NSURL&, const std::vector<AVCaptureConnection*>&,
    const NSError* error) {
  if (error) {
    auto whole = error->userInfo().find(AVErrorRecordingSuccessfullyFinishedKey);
    if (whole != error->userInfo().end() && whole->second) {
      // Cut short (its device went away) but finished: the movie plays, the end is a normal one.
      std::fprintf(stderr, "camtap: the movie recording ended early: %s\n",
                   error->description().c_str());
    } else {
      // The movie is missing or unplayable: the application must not take the end for success.
      std::fprintf(stderr, "camtap: the movie recording failed: %s\n",
                   error->description().c_str());
      dispatch_async(dispatch_get_main_queue(), [] { NSExitProcess(1); });
      return;
    }
  }
  requestTermination(NSApplication::sharedApplication());
}

bool stopMovieRecording(Capture* capture) {
  auto movie = std::dynamic_pointer_cast<AVCaptureMovieFileOutput>(capture->output);
  if (!movie) return false;
  movie->stopRecording();
  return true;
}

void terminateAfterMovie(Capture* capture, NSApplication* app) {
  auto movie = std::dynamic_pointer_cast<AVCaptureMovieFileOutput>(capture->output);
  if (!movie || !movie->isRecording()) {
    requestTermination(app);
    return;
  }
  // Without its index (written when the recording finishes) the movie cannot be played.
  movie->stopRecording();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kMovieFinishWaitNanoseconds),
                 dispatch_get_main_queue(), [] {
                   std::fprintf(stderr,
                                "camtap: the movie was not finished within %lld seconds; "
                                "ending without it\n",
                                static_cast<long long>(kMovieFinishWaitNanoseconds / NSEC_PER_SEC));
                   NSExitProcess(1);
                 });
}
