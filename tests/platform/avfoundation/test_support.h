// Shared pieces of the capture stand-in tests: a scripted backend installed for one test, the
// screen-capture permission, H.264 clips of the test pattern, and waiting for delegate calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <AVFoundation/AVFoundation.h>
#include <CoreMediaIO/CoreMediaIO.h>

#include "media/h264_encoder.h"
#include "media/pattern.h"
#include "platform/avfoundation/AVCaptureBackend.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "testing/avfoundation/AVCaptureScriptedDevice.h"

namespace avftest {

// Installs a scripted backend for the life of the object, then goes back to the default.
class ScopedScriptedBackend {
 public:
  ScopedScriptedBackend() : backend_(std::make_shared<avf::ScriptedBackend>()) {
    avf::SetBackend(backend_);
  }
  ~ScopedScriptedBackend() { avf::SetBackend(nullptr); }
  avf::ScriptedBackend& operator*() const { return *backend_; }
  avf::ScriptedBackend* operator->() const { return backend_.get(); }

 private:
  std::shared_ptr<avf::ScriptedBackend> backend_;
};

inline void AllowScreenCaptureDevices(bool allow) {
  const CMIOObjectPropertyAddress address = {kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                             kCMIOObjectPropertyScopeGlobal,
                                             kCMIOObjectPropertyElementMain};
  const UInt32 value = allow ? 1 : 0;
  CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof value, &value);
}

inline avf::DeviceDescription VideoDevice(const std::string& id, bool screen = false) {
  avf::DeviceDescription d;
  d.uniqueID = id;
  d.localizedName = "Name of " + id;
  d.manufacturer = "Maker of " + id;
  d.modelID = "Model of " + id;
  d.screenCapture = screen;
  d.hasVideo = true;
  return d;
}

inline avf::DeviceDescription AudioDevice(const std::string& id) {
  avf::DeviceDescription d = VideoDevice(id);
  d.hasVideo = false;
  d.hasAudio = true;
  return d;
}

// One encoded picture of a clip, ready to become a sample.
struct ClipPicture {
  avf::CFHolder format;
  std::vector<uint8_t> data;  // length-prefixed
  bool key = false;
  int64_t index = 0;
  int width = 0, height = 0;
};

// `count` pictures of the test pattern at 30 pictures per second; at each index listed in
// `turns`, width and height swap (a new encoder, so a new format and a sync picture).
inline std::vector<ClipPicture> EncodeClip(int width, int height, int count, int keyint,
                                           std::vector<int> turns = {}) {
  std::vector<ClipPicture> clip;
  std::unique_ptr<media::H264Encoder> encoder;
  avf::CFHolder format;
  media::Frame frame;
  media::AccessUnit unit;
  for (int i = 0; i < count; ++i) {
    const bool turn = std::find(turns.begin(), turns.end(), i) != turns.end();
    if (turn) std::swap(width, height);
    if (!encoder || turn) {
      media::EncoderConfig config;
      config.width = width;
      config.height = height;
      config.fps = 30;
      config.keyint = keyint;
      config.bitrate_kbps = 800;
      std::string error;
      encoder = media::H264Encoder::Create(config, &error);
      if (!encoder) return {};
      format = avf::MakeH264Format(encoder->sps(), encoder->pps());
    }
    media::DrawTestPattern(i, width, height, &frame);
    frame.index = i;
    if (!encoder->Encode(frame, &unit)) return {};
    ClipPicture picture;
    picture.format = format;
    picture.data = avf::AnnexBToLengthPrefixed(unit.data.data(), unit.data.size());
    picture.key = unit.key;
    picture.index = i;
    picture.width = width;
    picture.height = height;
    clip.push_back(std::move(picture));
  }
  return clip;
}

inline avf::CFHolder SampleOf(const ClipPicture& picture) {
  std::optional<bool> notSync;
  if (!picture.key) notSync = true;
  return avf::MakeVideoSample(picture.format.format(), picture.data, CMTimeMake(picture.index, 30),
                              CMTimeMake(1, 30), notSync);
}

// Waits for a condition that other threads make true; gives up after a long guard time so a
// broken build fails instead of hanging (the result is then checked by the caller).
class Waiter {
 public:
  template <typename F>
  void update(F change) {
    // Notified under the lock: the waiting test may destroy this object as soon as it returns.
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename P>
  bool waitFor(P predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), predicate);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Runs a shell command, returns its standard output (and the exit status in `status`).
inline std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

// A fresh directory under the test temporary directory.
inline std::string TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/avftest-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) return "";
  return path.data();
}

}  // namespace avftest
