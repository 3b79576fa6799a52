/*
 * Turns a parsed "capture" command into a running session held by the Capture object. startCapture
 * checks the keys, finds the device by its id, wraps it in an input and attaches the one output
 * that fits the type. Each piece is stored in Capture's fields as it is made, because the
 * platform's callbacks arrive on that same object later and work from those fields. Where this
 * code opens the file itself, it does so before the session starts. The running flag is set last,
 * so a setup that returned early does not block the next command.
 */
#include "camtap/capture_setup.h"

#include "camtap/capture.h"
#include "camtap/photo_movie.h"
#include "camtap/screen_capture_devices.h"

namespace {

// The result points into `object` and is valid only as long as that object is neither changed nor
// destroyed.
const std::string* stringValue(const NSJSONObject& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

AVSettings pcmAudioSettings() {
  return {{AVFormatIDKey, static_cast<int64_t>(kAudioFormatLinearPCM)},
          {AVLinearPCMIsFloatKey, true},
          {AVLinearPCMBitDepthKey, int64_t{32}},
          {AVLinearPCMIsNonInterleaved, true}};
}

}  // namespace

std::optional<CaptureRequest> readCaptureRequest(const NSJSONObject& command) {
  if (!command.is_object()) return std::nullopt;
  const std::string* type = stringValue(command, "capture");
  const std::string* filename = stringValue(command, "filename");
  const std::string* id = stringValue(command, "id");
  if (!type || !filename || !id) return std::nullopt;
  // The strings are copied here, so the request does not depend on the command's lifetime.
  CaptureRequest request{*type, *filename, *id, std::nullopt};
  if (const std::string* preset = stringValue(command, "preset")) request.preset = *preset;
  return request;
}

std::optional<std::string> sessionPresetFor(const std::string& preset) {
  if (preset == "high") return AVCaptureSessionPresetHigh;
  if (preset == "medium") return AVCaptureSessionPresetMedium;
  if (preset == "low") return AVCaptureSessionPresetLow;
  return std::nullopt;
}

std::shared_ptr<NSFileHandle> openOutputFile(const std::string& path) {
  NSFileManager* files = NSFileManager::defaultManager();
  // Creation is limited to a missing file, so that the contents of an existing one are left alone.
  if (!files->fileExistsAtPath(path)) {
    // Whether this worked shows in the open below.
    files->createFileAtPath(path, nullptr, nullptr);
  }
  return NSFileHandle::fileHandleForWritingAtPath(path);
}

void startCapture(Capture* capture, const NSJSONObject& command) {
  std::optional<CaptureRequest> request = readCaptureRequest(command);
  if (!request) {
    printWarning("capture missing parameter");
    return;
  }

  std::shared_ptr<AVCaptureDevice> found;
  for (const auto& device : externalDeviceDiscoverySession()->devices()) {
    if (device->uniqueID() == request->id) {
      found = device;
      break;
    }
  }
  if (!found) {
    printWarning("capture device not found");
    return;
  }
  capture->device = found;

  std::shared_ptr<NSError> error;
  std::shared_ptr<AVCaptureDeviceInput> input = AVCaptureDeviceInput::initWithDevice(found, &error);
  if (!input) {
    // Clears the device again, so that the field does not name a device that has no input.
    capture->device = nullptr;
    printWarning("capture error " + (error ? error->description() : std::string("unknown")));
    return;
  }
  capture->input = input;
  capture->session = AVCaptureSession::create();
  AVCaptureSession* session = capture->session.get();

  // Without a "preset" key the session keeps its default. A name that is present but unknown, such
  // as "max", ends the setup instead of falling back to that default.
  if (request->preset) {
    std::optional<std::string> preset = sessionPresetFor(*request->preset);
    if (!preset) {
      printWarning("capture unknown preset");
      return;
    }
    session->setSessionPreset(*preset);
  }
  session->addInput(input);

  const std::string& type = request->capture;
  if (type == "h264") {
    auto video = AVCaptureVideoDataOutput::create();
    capture->output = video;
    // H.264 frames build on earlier ones, so discarding a late frame would spoil those that follow
    // it; late frames are therefore kept.
    video->setAlwaysDiscardsLateVideoFrames(false);
    video->setSampleBufferDelegate(capture, dispatch_get_main_queue());
    video->setVideoSettings({});
    // A "pcm" capture that failed to open its file may have left the audio layout chosen.
    capture->isVideo = true;
    // The file is opened before the output joins the session: once startRunning is called samples
    // may arrive, and they need the handle in place.
    std::shared_ptr<NSFileHandle> file = openOutputFile(request->filename);
    if (!file) {
      printWarning("capture output failed to open file");
      return;
    }
    capture->fileHandle = file;
    session->addOutput(video);
    session->startRunning();
  } else if (type == "pcm") {
    auto audio = AVCaptureAudioDataOutput::create();
    capture->output = audio;
    // Tells the sample callback, which serves both kinds of output, to treat what arrives as
    // audio.
    capture->isVideo = false;
    audio->setSampleBufferDelegate(capture, dispatch_get_main_queue());
    audio->setAudioSettings(pcmAudioSettings());
    std::shared_ptr<NSFileHandle> file = openOutputFile(request->filename);
    if (!file) {
      printWarning("capture output failed to open file");
      return;
    }
    capture->fileHandle = file;
    session->addOutput(audio);
    session->startRunning();
  } else if (type == "mp4") {
    auto movie = AVCaptureMovieFileOutput::create();
    // An invalid interval turns movie fragments off, so the file is playable only after the
    // recording has been finished properly.
    movie->setMovieFragmentInterval(kCMTimeInvalid);
    capture->output = movie;
    session->addOutput(movie);
    session->startRunning();
    // The movie output writes the file itself, so no handle is opened here. Recording needs a
    // running session, hence the order.
    movie->startRecordingToOutputFileURL(NSURL::fileURLWithPath(request->filename), capture);
  } else if (type == "jpg") {
    auto photo = AVCapturePhotoOutput::create();
    capture->output = photo;
    std::shared_ptr<AVCapturePhotoSettings> settings =
        AVCapturePhotoSettings::photoSettingsWithFormat({{AVVideoCodecKey, AVVideoCodecTypeJPEG}});
    std::shared_ptr<NSFileHandle> file = openOutputFile(request->filename);
    if (!file) {
      printWarning("capture output failed to open file");
      return;
    }
    capture->fileHandle = file;
    session->addOutput(photo);
    session->startRunning();
    // The photo is requested after a delay, not at once; the callback then writes it through the
    // fileHandle set above.
    schedulePhotoRequest(photo, settings, capture);
  } else {
    // The type is checked last, so the device, input and session are already stored by now. Since
    // `running` stays false, a later command can replace them.
    printWarning("unknown capture type");
    return;
  }
  capture->running = true;
}
