// The node's list of formats, built as SPA params, and the reader's choice read back.
#include "hosts/pipewire_camera/format_offer.h"

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>

namespace pipewire_camera {
namespace {

constexpr spa_video_format kFormats[] = {SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_NV12,
                                         SPA_VIDEO_FORMAT_YUY2, SPA_VIDEO_FORMAT_UYVY,
                                         SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_ARGB};
constexpr uint32_t kRates[] = {60, 30};
struct Size {
  uint32_t width, height;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {640, 360}};
// Past this, a phone's own size is not offered (the common sizes still are).
constexpr uint32_t kMaxSide = 4096;

}  // namespace

std::vector<OfferedFormat> WebcamFormats(uint32_t phoneWidth, uint32_t phoneHeight) {
  std::vector<Size> sizes;
  // Even sides: every format here subsamples chroma by two.
  Size phone{phoneWidth & ~1u, phoneHeight & ~1u};
  if (phone.width >= 2 && phone.height >= 2 && phone.width <= kMaxSide &&
      phone.height <= kMaxSide) {
    sizes.push_back(phone);
  }
  for (const Size& size : kSizes) {
    bool known = std::any_of(sizes.begin(), sizes.end(), [&](const Size& s) {
      return s.width == size.width && s.height == size.height;
    });
    if (!known) sizes.push_back(size);
  }
  std::vector<OfferedFormat> offers;
  for (const Size& size : sizes) {
    for (spa_video_format format : kFormats) {
      for (uint32_t fps : kRates) offers.push_back({format, size.width, size.height, fps});
    }
  }
  return offers;
}

const spa_pod* BuildEnumFormat(spa_pod_builder* builder, const OfferedFormat& offered) {
  spa_video_info_raw info{};
  info.format = offered.format;
  info.size = spa_rectangle{offered.width, offered.height};
  info.framerate = spa_fraction{offered.fps, 1};
  return spa_format_video_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

bool ParseReaderFormat(const spa_pod* param, ReaderFormat* format, std::string* error) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (param == nullptr || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    *error = "the reader's format is not raw video";
    return false;
  }
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) {
    *error = "the reader's raw video format cannot be read";
    return false;
  }
  ReaderFormat result;
  if (!LayoutForVideoFormat(info.format, info.size.width, info.size.height, &result.layout,
                            error)) {
    return false;
  }
  if (info.framerate.denom != 0 && info.framerate.num != 0) result.framerate = info.framerate;
  *format = result;
  return true;
}

void ReaderPace::Reset(spa_fraction readerRate, double sourceFps) {
  delivered_ = false;
  periodNs_ = 0;
  if (readerRate.num == 0 || readerRate.denom == 0) return;
  if (readerRate.num >= sourceFps * 0.99 * readerRate.denom) return;
  periodNs_ = int64_t{1000000000} * readerRate.denom / readerRate.num;
  // The phone's pictures come with some jitter: early by a quarter period still counts, but never
  // by half a picture of the plug-in's, which would take the one before the due one.
  earlyNs_ = std::min<int64_t>(periodNs_ / 4, static_cast<int64_t>(0.5e9 / sourceFps));
}

bool ReaderPace::Due(int64_t ptsNs) const {
  return periodNs_ == 0 || !delivered_ || ptsNs >= dueNs_ - earlyNs_;
}

void ReaderPace::Delivered(int64_t ptsNs) {
  // The next picture is due one period after this one was; a reader left behind by more than a
  // period starts again from now, so the pace never bursts to catch up.
  dueNs_ = delivered_ && ptsNs - dueNs_ < periodNs_ ? dueNs_ + periodNs_ : ptsNs + periodNs_;
  delivered_ = true;
}

std::string DescribeOffered(const OfferedFormat& offered) {
  return std::string(VideoFormatName(offered.format)) + " " + std::to_string(offered.width) + "x" +
         std::to_string(offered.height) + " at " + std::to_string(offered.fps);
}

}  // namespace pipewire_camera
