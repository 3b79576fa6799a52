// Building H.264 and linear PCM sample buffers the way a capture device hands them over.
#include "platform/avfoundation/AVCaptureSamples.h"

#include <time.h>

#include <cstring>
#include <vector>

namespace avf {

namespace {

// A block buffer holding a copy of `size` bytes (at least one byte is allocated, so that an empty
// sample still has a data buffer).
CMBlockBufferRef CopyIntoBlockBuffer(const void* bytes, size_t size) {
  CMBlockBufferRef block = nullptr;
  // The memory is allocated at once, so a shortage shows up here. For size 0 one byte is allocated
  // while the data length stays 0.
  if (CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, size > 0 ? size : 1, nullptr, nullptr, 0,
                                         size, kCMBlockBufferAssureMemoryNowFlag,
                                         &block) != noErr) {
    return nullptr;
  }
  if (size > 0 && CMBlockBufferReplaceDataBytes(bytes, block, 0, size) != noErr) {
    CFRelease(block);
    return nullptr;
  }
  return block;
}

}  // namespace

// The 4 is the size of the length field before each NAL unit. It has to agree with the four bytes
// AnnexBToLengthPrefixed writes, or a decoder would split the samples wrongly.
CFHolder MakeH264Format(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  const uint8_t* pointers[2] = {sps.data(), pps.data()};
  const size_t sizes[2] = {sps.size(), pps.size()};
  CMFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, pointers, sizes, 4,
                                                          &format) != noErr) {
    return CFHolder();
  }
  return CFHolder(format);
}

CFHolder MakeH264FormatWithoutParameterSets(int32_t width, int32_t height) {
  CMFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_H264, width, height, nullptr,
                                     &format) != noErr) {
    return CFHolder();
  }
  return CFHolder(format);
}

// Replaces each start code by a four-byte big-endian length. 00 00 00 01 65 88 becomes 00 00 00 02
// 65 88: the code is found at 0, the unit starts at 4 and ends at 6, so its length is 2. Input
// without a start code gives an empty result.
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  // An estimate only: a unit behind a three-byte start code comes out one byte longer than it went
  // in.
  out.reserve(size);
  size_t i = 0;
  // Position just after the next start code at or after `from`, or `size`.
  auto nextStart = [&](size_t from, size_t* codeAt) {
    // `codeAt` receives where the code begins, taking in the extra zero of a four-byte code, so
    // that zero is not counted as part of the unit before it.
    for (size_t p = from; p + 3 <= size; ++p) {
      if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
        *codeAt = (p > from && data[p - 1] == 0) ? p - 1 : p;
        return p + 3;
      }
    }
    *codeAt = size;
    return size;
  };
  size_t codeAt = 0;
  i = nextStart(0, &codeAt);
  while (i < size) {
    size_t nextCode = 0;
    size_t next = nextStart(i, &nextCode);
    size_t end = nextCode;
    // Trailing zero bytes belong to no NAL unit.
    while (end > i && data[end - 1] == 0) --end;
    if (end > i) {
      // The low five bits are the NAL unit type: 0x65 gives 5, a sync picture, and is kept.
      // Parameter sets (7 and 8) are dropped because they travel in the format description, and so
      // are access unit delimiters (9).
      const int type = data[i] & 0x1f;
      if (type != 7 && type != 8 && type != 9) {
        const size_t n = end - i;
        out.push_back(static_cast<uint8_t>(n >> 24));
        out.push_back(static_cast<uint8_t>(n >> 16));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), data + i, data + end);
      }
    }
    i = next;
  }
  return out;
}

// Wraps one picture in a sample buffer. An empty `notSync` adds no attachment at all, while false
// writes the key explicitly. No decode time is given.
CFHolder MakeVideoSample(CMFormatDescriptionRef format, const std::vector<uint8_t>& data,
                         CMTime presentationTime, CMTime duration, std::optional<bool> notSync) {
  CMBlockBufferRef block = CopyIntoBlockBuffer(data.data(), data.size());
  if (block == nullptr) return CFHolder();
  CMSampleTimingInfo timing = {duration, presentationTime, kCMTimeInvalid};
  const size_t sampleSize = data.size();
  CMSampleBufferRef sample = nullptr;
  OSStatus status =
      CMSampleBufferCreateReady(nullptr, block, format, 1, 1, &timing, 1, &sampleSize, &sample);
  // The sample buffer retains the block, so the local reference is given up whether or not the
  // creation succeeded.
  CFRelease(block);
  if (status != noErr) return CFHolder();
  // From here on the holder owns the sample, so the early return below releases it.
  CFHolder held(sample);
  if (notSync.has_value()) {
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
    if (attachments == nullptr || CFArrayGetCount(attachments) < 1) return CFHolder();
    auto* dictionary = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(attachments, 0)));
    CFDictionarySetValue(dictionary, kCMSampleAttachmentKey_NotSync,
                         *notSync ? kCFBooleanTrue : kCFBooleanFalse);
  }
  return held;
}

// A sample count of one with timing but no block buffer and no sizes: enough to tell which picture
// was meant and when. The duration is left invalid.
CFHolder MakeSampleWithoutData(CMFormatDescriptionRef format, CMTime presentationTime) {
  CMSampleTimingInfo timing = {kCMTimeInvalid, presentationTime, kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  if (CMSampleBufferCreate(nullptr, nullptr, false, nullptr, nullptr, format, 1, 1, &timing, 0,
                           nullptr, &sample) != noErr) {
    return CFHolder();
  }
  return CFHolder(sample);
}

CFHolder MakeFloatAudioFormat(double sampleRate, uint32_t channels) {
  if (channels == 0) return CFHolder();
  AudioStreamBasicDescription asbd = {};
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags =
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  // Non-interleaved sizes describe a single channel, so a frame is 4 bytes however many channels
  // there are.
  asbd.mBytesPerPacket = 4;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 4;
  asbd.mChannelsPerFrame = channels;
  asbd.mBitsPerChannel = 32;
  // The layout is variable-sized: room for one description per channel.
  const size_t layoutSize = offsetof(AudioChannelLayout, mChannelDescriptions) +
                            sizeof(AudioChannelDescription) * channels;
  // The struct already contains one description, so its own size is the minimum. Three channels
  // need 12 + 3 * 20 = 72 bytes. The vector is zero-filled, which leaves the fields not set below
  // at zero.
  std::vector<uint8_t> storage(
      layoutSize > sizeof(AudioChannelLayout) ? layoutSize : sizeof(AudioChannelLayout));
  auto* layout = reinterpret_cast<AudioChannelLayout*>(storage.data());
  // Mono and stereo are fully described by their tag, so only the plain struct is passed on for
  // them.
  size_t usedSize = sizeof(AudioChannelLayout);
  if (channels == 1) {
    layout->mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
  } else if (channels == 2) {
    layout->mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  } else {
    layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    layout->mNumberChannelDescriptions = channels;
    for (uint32_t c = 0; c < channels; ++c) {
      // Discrete channel labels: 1 << 16 | index.
      layout->mChannelDescriptions[c].mChannelLabel = (1u << 16) | c;
    }
    usedSize = layoutSize;
  }
  CMFormatDescriptionRef format = nullptr;
  if (CMAudioFormatDescriptionCreate(nullptr, &asbd, usedSize, layout, 0, nullptr, nullptr,
                                     &format) != noErr) {
    return CFHolder();
  }
  return CFHolder(format);
}

// `planes` holds all frames of the first channel, then all of the second, and so on. 480 stereo
// frames need exactly 960 floats; any other count, or no frames, gives an empty holder.
CFHolder MakeAudioSample(CMFormatDescriptionRef format, const std::vector<float>& planes,
                         uint32_t frames, CMTime presentationTime) {
  const AudioStreamBasicDescription* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(format);
  if (asbd == nullptr || frames == 0 ||
      planes.size() != static_cast<size_t>(frames) * asbd->mChannelsPerFrame) {
    return CFHolder();
  }
  CMBlockBufferRef block = CopyIntoBlockBuffer(planes.data(), planes.size() * sizeof(float));
  if (block == nullptr) return CFHolder();
  // The duration is that of one frame, not of the buffer: 1/48000 s at 48 kHz, so 480 frames last
  // 10 ms.
  CMSampleTimingInfo timing = {CMTimeMake(1, static_cast<int32_t>(asbd->mSampleRate)),
                               presentationTime, kCMTimeInvalid};
  const size_t frameSize = asbd->mBytesPerFrame;
  CMSampleBufferRef sample = nullptr;
  OSStatus status =
      CMSampleBufferCreateReady(nullptr, block, format, frames, 1, &timing, 1, &frameSize, &sample);
  CFRelease(block);
  if (status != noErr) return CFHolder();
  return CFHolder(sample);
}

// Nanoseconds of the monotonic clock, which does not jump when the wall clock is set: 2 s and 5 ns
// give 2000000005 over 1000000000. The seconds are widened before multiplying, so a 32-bit time_t
// cannot overflow.
CMTime HostTimeNow() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return CMTimeMake(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, 1000000000);
}

}  // namespace avf
