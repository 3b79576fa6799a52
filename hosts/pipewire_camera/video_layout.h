// How a picture is laid out in a PipeWire buffer: its PipeWire video format, and the planes'
// strides and offsets in one memory block. Both sides of the node use it: the plug-in's pictures
// (mapped from their pixel format) and the format a reader agreed to.
#pragma once

#include <spa/param/video/raw.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <CoreVideo/CoreVideo.h>

namespace pipewire_camera {

struct VideoLayout {
  OSType pixelFormat = 0;  // the plug-in's, 0 for a layout a reader asked for
  spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
  spa_video_color_range colorRange = SPA_VIDEO_COLOR_RANGE_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planes = 0;
  uint32_t stride[3] = {};
  uint32_t offset[3] = {};
  uint32_t rows[3] = {};      // rows of each plane
  uint32_t rowBytes[3] = {};  // bytes of picture in each row (stride minus padding)
  uint32_t size = 0;          // bytes of the whole picture

  // Same PipeWire format and size: the bytes of one can be copied as they are into the other.
  bool SameFormat(const VideoLayout& other) const {
    return format == other.format && colorRange == other.colorRange && width == other.width &&
           height == other.height;
  }
};

// The layout of a width x height picture in PipeWire video format `format`. Rows are padded to 4
// bytes per plane, the layout GStreamer and most PipeWire readers assume for a plain buffer.
// False with `error` for a format the node does not write or an unusable size.
bool LayoutForVideoFormat(spa_video_format format, size_t width, size_t height, VideoLayout* layout,
                          std::string* error);

// The layout of one of the plug-in's pictures: its pixel format's PipeWire format at its size.
bool LayoutForPixelFormat(OSType pixelFormat, size_t width, size_t height, VideoLayout* layout,
                          std::string* error);

// Copies the picture into `destination` (capacity bytes) in `layout`, which must describe the
// picture's own format and size. False when it does not, or when the capacity is too small.
bool CopyPicture(CVPixelBufferRef picture, const VideoLayout& layout, uint8_t* destination,
                 size_t capacity);

// "I420", "YUY2", ...; "?" for a format the node does not know.
const char* VideoFormatName(spa_video_format format);

// "I420 1280x720" style text.
std::string DescribeLayout(const VideoLayout& layout);

}  // namespace pipewire_camera
