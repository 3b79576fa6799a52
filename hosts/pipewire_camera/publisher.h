// Hands the plug-in's pictures to the camera node: checks each picture's pixel format, maps its
// time to the host clock, learns the phone's own size for the node's offer, and counts what
// became of every picture.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>

#include "hosts/pipewire_camera/camera_node.h"
#include "hosts/pipewire_camera/presentation_clock.h"
#include "hosts/pipewire_camera/video_layout.h"

namespace pipewire_camera {

struct PublishStats {
  int64_t published = 0, publishedStream = 0, publishedInactive = 0;
  int64_t noReader = 0, noBuffer = 0, skipped = 0, failed = 0, unsupported = 0;
  int64_t starts = 0, stops = 0;
  int64_t firstStreamNs = 0, lastStreamNs = 0;
  std::vector<double> latenciesMs;  // packet stamp to queued PipeWire buffer

  void Add(const PublishStats& other);
  nlohmann::json Json() const;
};

class Publisher {
 public:
  // With `measureLatency` the packets' stamps are taken as the host clock.
  Publisher(CameraNode* node, bool measureLatency) : node_(node), measureLatency_(measureLatency) {}

  // One sample buffer dequeued from the plug-in; `fromStream` is false for the inactive picture.
  void Picture(CMSampleBufferRef sample, bool fromStream);
  PublishStats TakeStats();
  // The size of the phone's last picture, 0x0 before the first.
  uint32_t phoneWidth() const { return phoneWidth_; }
  uint32_t phoneHeight() const { return phoneHeight_; }

 private:
  void Count(PublishResult result, CMSampleBufferRef sample, bool fromStream);

  CameraNode* node_;
  VideoLayout current_;
  bool measureLatency_;
  uint32_t phoneWidth_ = 0, phoneHeight_ = 0;
  PresentationClock clock_;
  PublishStats stats_;
  std::set<std::string> reported_;
};

}  // namespace pipewire_camera
