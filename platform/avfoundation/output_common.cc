// Helpers the outputs share: the delegate queue, reading settings values, sample properties.
#include <cmath>

#include "platform/avfoundation/output_core.h"

namespace avf {

// Reads loosely typed settings values and answers questions about samples, and supplies one shared
// queue for delegate calls. The queue is a function static, created by the first call and returned
// by later ones; the null attribute makes it serial. The sample helpers look no further than the
// attachments and the format description, so media data stays untouched.
dispatch_queue_t DelegateQueue() {
  static dispatch_queue_t queue =
      dispatch_queue_create("com.tolmer.avfoundation.delegate", nullptr);
  return queue;
}

std::optional<int64_t> SettingInteger(const AVSettingValue& value) {
  if (const bool* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  if (const int64_t* i = std::get_if<int64_t>(&value)) return *i;
  if (const double* d = std::get_if<double>(&value)) {
    // The bound lies just under 2^63 (about 9.22e18), so the cast cannot overflow. 3.0 gives 3,
    // while 3.5, NaN and infinity give none.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.0e18) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<bool> SettingBool(const AVSettingValue& value) {
  // Reals are tested before the integer route, which would reject a fraction: 0.5 reads as true
  // here.
  if (const double* d = std::get_if<double>(&value)) return *d != 0.0;
  std::optional<int64_t> i = SettingInteger(value);
  if (!i) return std::nullopt;
  return *i != 0;
}

bool SampleIsNotSync(CMSampleBufferRef sample) {
  // Passing false avoids creating an attachments array just to look; a sample without one counts
  // as sync.
  CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (attachments == nullptr || CFArrayGetCount(attachments) == 0) return false;
  CFTypeRef first = CFArrayGetValueAtIndex(attachments, 0);
  if (first == nullptr || CFGetTypeID(first) != CFDictionaryGetTypeID()) return false;
  CFTypeRef notSync =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(first), kCMSampleAttachmentKey_NotSync);
  if (notSync == nullptr || CFGetTypeID(notSync) != CFBooleanGetTypeID()) return false;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(notSync));
}

AVMediaType SampleMediaType(CMSampleBufferRef sample) {
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
  if (format == nullptr) return "";
  switch (CMFormatDescriptionGetMediaType(format)) {
    case kCMMediaType_Video:
      return AVMediaTypeVideo;
    case kCMMediaType_Audio:
      return AVMediaTypeAudio;
    default:
      return "";
  }
}

}  // namespace avf
