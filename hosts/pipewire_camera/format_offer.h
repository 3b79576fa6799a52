// What the node offers its readers, and what a reader agreed to. The node offers what webcams
// offer: a short list of common sizes, the raw formats readers ask for most, at 60 and 30
// pictures per second, each combination a fixed format of its own (readers such as the browsers'
// PipeWire camera code list only fixed formats as capabilities). The reader picks one, and the
// node then writes every picture in it for as long as that reader streams.
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hosts/pipewire_camera/video_layout.h"

namespace pipewire_camera {

struct OfferedFormat {
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;

  bool operator==(const OfferedFormat& o) const {
    return format == o.format && width == o.width && height == o.height && fps == o.fps;
  }
};

// The format a reader agreed to: the layout the node writes, and the pace it delivers at.
struct ReaderFormat {
  VideoLayout layout;
  spa_fraction framerate{0, 1};  // 0/1: as the plug-in delivers
};

// Delivers a reader's rate: a reader that agreed to fewer pictures per second than the plug-in
// delivers gets every n-th, evenly; one that takes the plug-in's rate or more gets every picture.
class ReaderPace {
 public:
  void Reset(spa_fraction readerRate, double sourceFps);
  // Whether the picture at `ptsNs` (host clock) is one to deliver.
  bool Due(int64_t ptsNs) const;
  // The picture at `ptsNs` was delivered.
  void Delivered(int64_t ptsNs);

 private:
  int64_t periodNs_ = 0;  // 0: every picture
  int64_t earlyNs_ = 0;   // how early a picture may come and still count as due
  int64_t dueNs_ = 0;
  bool delivered_ = false;
};

// The formats to offer, preferred first: the phone's own size leads when it is known (0x0 when
// not), then 1280x720, 1920x1080 and 640x360; I420 first among the formats.
std::vector<OfferedFormat> WebcamFormats(uint32_t phoneWidth, uint32_t phoneHeight);

// One EnumFormat param with fixed format, size and frame rate.
const spa_pod* BuildEnumFormat(spa_pod_builder* builder, const OfferedFormat& offered);

// The fixed Format param a link settled on. False with `error` when it is not a raw video format
// the node writes.
bool ParseReaderFormat(const spa_pod* param, ReaderFormat* format, std::string* error);

// "I420 1280x720 at 60" style text.
std::string DescribeOffered(const OfferedFormat& offered);

}  // namespace pipewire_camera
