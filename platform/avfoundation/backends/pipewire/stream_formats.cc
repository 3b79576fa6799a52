// Reading a node's format parameters and building the formats our streams offer.
#include "platform/avfoundation/backends/pipewire/stream_formats.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/format.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <AVFoundation/AVFoundation.h>

namespace avf::pipewire {

namespace {

// Translates between SPA format pods and the plain structs the capture code works with. On the way
// in, a node's parameter bytes pass through AsObject, which checks the object's extent, then Read,
// which finds a property and checks its type and size, and At or Candidates, which copy the values
// out; BestVideoOffer and NativeAudioOffer build their results this way. On the way out, the two
// Build functions turn such an offer into the format a stream proposes. The last two functions are
// plain arithmetic on sizes and rates. Nothing is kept between calls.
struct FormatPair {
  PixelFormat ours;
  spa_video_format spa;
};

// Both lookups scan this table, so a format must stand in it once. One listed in AllPixelFormats
// but absent here would be offered as SPA_VIDEO_FORMAT_UNKNOWN and not recognised when a node
// names it.
constexpr FormatPair kPairs[] = {
    {PixelFormat::I420, SPA_VIDEO_FORMAT_I420}, {PixelFormat::YV12, SPA_VIDEO_FORMAT_YV12},
    {PixelFormat::NV12, SPA_VIDEO_FORMAT_NV12}, {PixelFormat::NV21, SPA_VIDEO_FORMAT_NV21},
    {PixelFormat::YUY2, SPA_VIDEO_FORMAT_YUY2}, {PixelFormat::UYVY, SPA_VIDEO_FORMAT_UYVY},
    {PixelFormat::YVYU, SPA_VIDEO_FORMAT_YVYU}, {PixelFormat::RGBx, SPA_VIDEO_FORMAT_RGBx},
    {PixelFormat::BGRx, SPA_VIDEO_FORMAT_BGRx}, {PixelFormat::xRGB, SPA_VIDEO_FORMAT_xRGB},
    {PixelFormat::xBGR, SPA_VIDEO_FORMAT_xBGR}, {PixelFormat::RGBA, SPA_VIDEO_FORMAT_RGBA},
    {PixelFormat::BGRA, SPA_VIDEO_FORMAT_BGRA}, {PixelFormat::ARGB, SPA_VIDEO_FORMAT_ARGB},
    {PixelFormat::ABGR, SPA_VIDEO_FORMAT_ABGR}, {PixelFormat::RGB, SPA_VIDEO_FORMAT_RGB},
    {PixelFormat::BGR, SPA_VIDEO_FORMAT_BGR},   {PixelFormat::GRAY8, SPA_VIDEO_FORMAT_GRAY8},
};

// The values of one property of a format object: the first is the default; with an Enum choice
// the others are the alternatives, with a Range they are the minimum and maximum.
struct Values {
  uint32_t choice = SPA_CHOICE_None;
  // Points into the parameter's own bytes, so a Values must not outlive the vector it was read
  // from.
  const uint8_t* first = nullptr;
  uint32_t count = 0;
  uint32_t stride = 0;  // bytes from one value to the next
};

// The pod in `bytes` when it is a whole object that lies within them.
const spa_pod* AsObject(const std::vector<uint8_t>& bytes) {
  // The size field can only be read once a whole pod header is there. SPA_POD_SIZE then adds that
  // header to the body: a body of 40 bytes needs 48 in the vector.
  if (bytes.size() < sizeof(spa_pod)) return nullptr;
  const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
  if (SPA_POD_SIZE(pod) > bytes.size() || !spa_pod_is_object(pod)) return nullptr;
  return pod;
}

// Reads property `key` whose values are of `type` and at least `size` bytes each.
bool Read(const spa_pod* object, uint32_t key, uint32_t type, uint32_t size, Values* out) {
  const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
  if (prop == nullptr) return false;
  const spa_pod* value = &prop->value;
  Values v;
  if (value->type == SPA_TYPE_Choice) {
    if (value->size < sizeof(spa_pod_choice_body)) return false;
    const spa_pod* child = SPA_POD_CHOICE_CHILD(value);
    // The size check also keeps the division below from dividing by zero, as callers pass the size
    // of a real type.
    if (child->type != type || child->size < size) return false;
    v.choice = SPA_POD_CHOICE_TYPE(value);
    v.stride = child->size;
    // The choice body takes 16 bytes (type, flags, child header) before the values. A size range
    // of 40 bytes thus holds (40 - 16) / 8 = 3 rectangles: default, minimum, maximum. A partial
    // value at the end is dropped.
    v.count = (value->size - static_cast<uint32_t>(sizeof(spa_pod_choice_body))) / child->size;
    v.first = static_cast<const uint8_t*>(SPA_POD_CHOICE_VALUES(value));
    if (v.choice == SPA_CHOICE_None) v.count = std::min(v.count, 1u);
  } else {
    if (value->type != type || value->size < size) return false;
    v.stride = value->size;
    v.count = 1;
    v.first = static_cast<const uint8_t*>(SPA_POD_BODY_CONST(value));
  }
  // An empty choice counts as absent, so after a successful Read value 0 exists and callers may
  // take it unchecked.
  if (v.count == 0) return false;
  *out = v;
  return true;
}

template <typename T>
T At(const Values& v, uint32_t i) {
  T value;
  // Copied rather than cast, since the bytes need not be aligned for T. T must be no larger than
  // the `size` given to Read; the step is the stored size, which may be larger.
  std::memcpy(&value, v.first + static_cast<size_t>(i) * v.stride, sizeof(T));
  return value;
}

bool IsMedia(const spa_pod* object, uint32_t mediaType, uint32_t mediaSubtype) {
  Values type, subtype;
  return Read(object, SPA_FORMAT_mediaType, SPA_TYPE_Id, sizeof(uint32_t), &type) &&
         Read(object, SPA_FORMAT_mediaSubtype, SPA_TYPE_Id, sizeof(uint32_t), &subtype) &&
         At<uint32_t>(type, 0) == mediaType && At<uint32_t>(subtype, 0) == mediaSubtype;
}

// A zero denominator gives 0, so such a rate loses to any real one.
double Rate(const spa_fraction& f) { return f.denom == 0 ? 0.0 : double(f.num) / f.denom; }

// The candidates of a property: every alternative of an Enum, the default (first) of anything
// else.
template <typename T>
std::vector<T> Candidates(const Values& v) {
  std::vector<T> all;
  if (v.choice == SPA_CHOICE_Enum) {
    // An enum lists its default first and again among the alternatives.
    for (uint32_t i = 0; i < v.count; ++i) all.push_back(At<T>(v, i));
  } else {
    // A range (a screen cast that follows its window, a camera with any rate): its default is
    // what the node will produce unless asked otherwise.
    all.push_back(At<T>(v, 0));
  }
  return all;
}

}  // namespace

uint32_t SpaVideoFormat(PixelFormat format) {
  for (const FormatPair& pair : kPairs) {
    if (pair.ours == format) return pair.spa;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

std::optional<PixelFormat> PixelFormatOfSpa(uint32_t spaFormat) {
  for (const FormatPair& pair : kPairs) {
    if (pair.spa == spaFormat) return pair.ours;
  }
  return std::nullopt;
}

// Size decides before rate: 1920x1080 at 30 beats 1280x720 at 60. Parameters that are malformed,
// not raw video, or lack a format or size are skipped.
std::optional<VideoOffer> BestVideoOffer(const std::vector<std::vector<uint8_t>>& params) {
  std::optional<VideoOffer> best;
  for (const std::vector<uint8_t>& bytes : params) {
    const spa_pod* object = AsObject(bytes);
    if (object == nullptr || !IsMedia(object, SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw)) {
      continue;
    }
    Values formats, sizes, rates;
    if (!Read(object, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id, sizeof(uint32_t), &formats) ||
        !Read(object, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle, sizeof(spa_rectangle), &sizes)) {
      continue;
    }
    bool taken = false;
    // One format we take is enough for the parameter to count. Which one is not reported, as the
    // stream later offers the whole list.
    for (uint32_t format : Candidates<uint32_t>(formats)) {
      if (PixelFormatOfSpa(format)) taken = true;
    }
    if (!taken) continue;
    // The frame rate is optional: without it the offer keeps 0/1, which means unknown.
    std::vector<spa_fraction> rateList = {SPA_FRACTION(0, 1)};
    if (Read(object, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction, sizeof(spa_fraction), &rates)) {
      rateList = Candidates<spa_fraction>(rates);
    }
    spa_fraction rate = rateList[0];
    for (const spa_fraction& r : rateList) {
      if (Rate(r) > Rate(rate)) rate = r;
    }
    for (const spa_rectangle& size : Candidates<spa_rectangle>(sizes)) {
      // The upper bound matches the largest size BuildVideoEnumFormat offers, and makes the casts
      // to int below lossless.
      if (size.width == 0 || size.height == 0 || size.width > 16384 || size.height > 16384) {
        continue;
      }
      const uint64_t area = uint64_t{size.width} * size.height;
      const uint64_t bestArea = best ? uint64_t(best->width) * uint64_t(best->height) : 0;
      const spa_fraction bestRate =
          best ? SPA_FRACTION(best->rateNum, best->rateDenom) : SPA_FRACTION(0, 1);
      // Both comparisons are strict, so on a full tie the earlier parameter stays.
      if (!best || area > bestArea || (area == bestArea && Rate(rate) > Rate(bestRate))) {
        best = VideoOffer{static_cast<int>(size.width), static_cast<int>(size.height), rate.num,
                          rate.denom};
      }
    }
  }
  return best;
}

// Returns the first usable parameter and compares no further, so the caller's order decides. Of a
// range or enum only the default is read.
std::optional<AudioOffer> NativeAudioOffer(const std::vector<std::vector<uint8_t>>& params) {
  for (const std::vector<uint8_t>& bytes : params) {
    const spa_pod* object = AsObject(bytes);
    if (object == nullptr || !IsMedia(object, SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw)) {
      continue;
    }
    Values rate, channels;
    if (!Read(object, SPA_FORMAT_AUDIO_rate, SPA_TYPE_Int, sizeof(int32_t), &rate) ||
        !Read(object, SPA_FORMAT_AUDIO_channels, SPA_TYPE_Int, sizeof(int32_t), &channels)) {
      continue;
    }
    const int32_t r = At<int32_t>(rate, 0), c = At<int32_t>(channels, 0);
    // Checked while still signed, so a negative number cannot turn into a huge unsigned one.
    if (r < 1 || r > 768000 || c < 1 || c > int32_t{SPA_AUDIO_MAX_CHANNELS}) continue;
    AudioOffer offer;
    offer.rate = static_cast<uint32_t>(r);
    offer.channels = static_cast<uint32_t>(c);
    // The positions are an array of ids, one per channel.
    const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, SPA_FORMAT_AUDIO_position);
    if (prop != nullptr && spa_pod_is_array(&prop->value)) {
      const auto* array = reinterpret_cast<const spa_pod_array*>(&prop->value);
      if (array->pod.size >= sizeof(spa_pod_array_body) && array->body.child.type == SPA_TYPE_Id &&
          array->body.child.size == sizeof(uint32_t)) {
        // The array body opens with an 8-byte child header: stereo has 16 bytes, so (16 - 8) / 4 =
        // 2 ids.
        const uint32_t n = (array->pod.size - static_cast<uint32_t>(sizeof(spa_pod_array_body))) /
                           sizeof(uint32_t);
        // A list that does not match the channel count is ignored; the offer is still returned,
        // with its positions empty.
        if (n == offer.channels) {
          const auto* ids = reinterpret_cast<const uint8_t*>(SPA_POD_ARRAY_VALUES(array));
          for (uint32_t i = 0; i < n; ++i) {
            uint32_t id;
            std::memcpy(&id, ids + i * sizeof(uint32_t), sizeof id);
            offer.positions.push_back(id);
          }
        }
      }
    }
    return offer;
  }
  return std::nullopt;
}

// The pod is written into the builder's buffer, so it is valid only as long as that buffer. The
// choice frame must be popped before the object frame that encloses it.
const spa_pod* BuildVideoEnumFormat(spa_pod_builder* b, const std::optional<VideoOffer>& best) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_prop(b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(b, &choice, SPA_CHOICE_Enum, 0);
  const std::vector<PixelFormat>& ours = AllPixelFormats();
  // An Enum choice holds its default first and then all alternatives, so the first format is
  // written twice.
  spa_pod_builder_id(b, SpaVideoFormat(ours.front()));  // the default
  for (PixelFormat format : ours) spa_pod_builder_id(b, SpaVideoFormat(format));
  spa_pod_builder_pop(b, &choice);
  spa_rectangle size = best ? SPA_RECTANGLE(uint32_t(best->width), uint32_t(best->height))
                            : SPA_RECTANGLE(1280, 720);
  spa_rectangle smallest = SPA_RECTANGLE(1, 1), largest = SPA_RECTANGLE(16384, 16384);
  // A rate of 0/1 is no useful preference, so 30/1 takes its place; the range still starts at 0/1,
  // which lets a variable rate be agreed.
  spa_fraction rate = best && best->rateNum > 0 ? SPA_FRACTION(best->rateNum, best->rateDenom)
                                                : SPA_FRACTION(30, 1);
  spa_fraction slowest = SPA_FRACTION(0, 1), fastest = SPA_FRACTION(1000, 1);
  spa_pod_builder_add(
      b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(b, &object));
}

const spa_pod* BuildAudioEnumFormat(spa_pod_builder* b, const std::optional<AudioOffer>& native) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  // Without a native offer rate and channels stay 0, and spa_format_audio_raw_build leaves zero
  // fields out, so the format does not constrain them.
  if (native) {
    info.rate = native->rate;
    info.channels = native->channels;
    if (native->positions.size() == native->channels) {
      for (uint32_t c = 0; c < native->channels && c < SPA_AUDIO_MAX_CHANNELS; ++c) {
        info.position[c] = native->positions[c];
      }
    } else {
      // Without this flag the zeroed positions would be written into the format as if they were
      // known.
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
  }
  return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &info);
}

void CaptureSize(const std::string& preset, int width, int height, int* outWidth, int* outHeight) {
  // Any other preset gets the full size, like High.
  const int divisor = preset == AVCaptureSessionPresetLow      ? 4
                      : preset == AVCaptureSessionPresetMedium ? 2
                                                               : 1;
  auto side = [divisor](int size) {
    const int full = std::max(size & ~1, 2);
    // Clearing the lowest bit makes the side even: 1366 at Medium gives 683, then 682. The floor
    // of 16 yields to a smaller picture: 20 at Low gives 16, but 10 stays 10. A side of 1 becomes
    // 2.
    return std::min(full, std::max((size / divisor) & ~1, 16));
  };
  *outWidth = side(width);
  *outHeight = side(height);
}

// The maximum is used only when the rate itself is zero or has no denominator: 0/1 with a maximum
// of 60/1 gives 60.
int FramesPerSecond(uint32_t num, uint32_t denom, uint32_t maxNum, uint32_t maxDenom) {
  double rate = denom ? double(num) / denom : 0.0;
  if (rate <= 0.0 && maxDenom) rate = double(maxNum) / maxDenom;
  if (!(rate > 0.0)) return 30;
  // 30000/1001 is 29.97 and rounds to 30; a rate of 0.4 rounds to 0 and is raised to 1.
  return static_cast<int>(std::clamp(std::lround(rate), 1L, 240L));
}

}  // namespace avf::pipewire
