// Hands the plug-in's pictures to the camera node: maps each picture's pixel format and size to a
// PipeWire format, its time to the host clock, and counts what became of every picture.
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
  int64_t noReader = 0, noBuffer = 0, held = 0, failed = 0, unsupported = 0;
  int64_t starts = 0, stops = 0;
  int64_t firstStreamNs = 0, lastStreamNs = 0;
  std::vector<double> latenciesMs;  // packet stamp to queued PipeWire buffer

  void Add(const PublishStats& other);
  nlohmann::json Json() const;
};

class Publisher {
 public:
  // `offered` is the format the node offers before the first picture; with `measureLatency` the
  // packets' stamps are taken as the host clock.
  Publisher(CameraNode* node, const VideoLayout& offered, bool measureLatency)
      : node_(node), current_(offered), measureLatency_(measureLatency) {}

  // One sample buffer dequeued from the plug-in; `fromStream` is false for the inactive picture.
  void Picture(CMSampleBufferRef sample, bool fromStream);
  // Publishes a picture held for a format change once the readers have taken the format.
  void PublishHeld();
  PublishStats TakeStats();

 private:
  void Count(PublishResult result, CMSampleBufferRef sample, bool fromStream);

  CameraNode* node_;
  VideoLayout current_;
  bool measureLatency_;
  bool heldFromStream_ = false;
  PresentationClock clock_;
  PublishStats stats_;
  std::set<std::string> reported_;
};

}  // namespace pipewire_camera
