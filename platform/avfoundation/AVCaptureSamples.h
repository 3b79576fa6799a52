// Building the sample buffers capture devices deliver: H.264 video (format from parameter sets,
// samples in length-prefixed form with the sync attachment) and 32-bit float non-interleaved PCM.
// Used by the simulated devices, and by tests that script their own samples.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <CoreMedia/CoreMedia.h>

namespace avf {

// Owns one CF reference.
class CFHolder {
 public:
  CFHolder() = default;
  explicit CFHolder(CFTypeRef ref) : ref_(ref) {}
  CFHolder(const CFHolder& other) : ref_(other.ref_ ? CFRetain(other.ref_) : nullptr) {}
  CFHolder(CFHolder&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  CFHolder& operator=(CFHolder other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~CFHolder() {
    if (ref_) CFRelease(ref_);
  }
  CFTypeRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  CMSampleBufferRef sample() const {
    return static_cast<CMSampleBufferRef>(const_cast<void*>(ref_));
  }
  CMFormatDescriptionRef format() const { return static_cast<CMFormatDescriptionRef>(ref_); }

 private:
  CFTypeRef ref_ = nullptr;
};

// An 'avc1' format from a sequence and a picture parameter set (without start codes), for samples
// with 4-byte lengths. Empty on failure.
CFHolder MakeH264Format(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
// An 'avc1' format of a given size that carries no parameter sets.
CFHolder MakeH264FormatWithoutParameterSets(int32_t width, int32_t height);

// Converts an access unit in start-code form to length-prefixed form (4-byte big-endian lengths),
// leaving out parameter sets and access unit delimiters (NAL types 7, 8, 9), which travel in the
// format description.
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size);

// One video sample over a copy of `data`. `notSync`: absent -> no attachment at all; true/false
// -> kCMSampleAttachmentKey_NotSync set to that boolean. Empty on failure.
CFHolder MakeVideoSample(CMFormatDescriptionRef format, const std::vector<uint8_t>& data,
                         CMTime presentationTime, CMTime duration, std::optional<bool> notSync);
// A sample that has a format and timing but no data buffer.
CFHolder MakeSampleWithoutData(CMFormatDescriptionRef format, CMTime presentationTime);

// A linear PCM format: 32-bit float, non-interleaved, `channels` channels at `sampleRate`, with a
// channel layout (mono or stereo tag, else channel descriptions). Empty on failure.
CFHolder MakeFloatAudioFormat(double sampleRate, uint32_t channels);
// One audio sample buffer of `frames` frames; `planes` holds channel 0's frames, then channel 1's,
// and so on (frames * channels floats). Empty on failure.
CFHolder MakeAudioSample(CMFormatDescriptionRef format, const std::vector<float>& planes,
                         uint32_t frames, CMTime presentationTime);

// True when the first sample attachment dictionary holds kCMSampleAttachmentKey_NotSync = true.
bool SampleIsNotSync(CMSampleBufferRef sample);

// The host clock that capture times use: CLOCK_MONOTONIC in nanoseconds.
CMTime HostTimeNow();

}  // namespace avf
