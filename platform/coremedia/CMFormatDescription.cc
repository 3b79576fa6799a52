// Format descriptions: video (H.264 from parameter sets, raw pictures) and audio (PCM).
#include <cstring>
#include <optional>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include "platform/corefoundation/CFRuntime.h"
#include "platform/coremedia/H264SPS.h"
#include "platform/corevideo/FailureHook.h"

// Describes the format of media as an immutable value: a media type and subtype, plus picture
// dimensions and H.264 parameter sets for video, or a stream description and channel layout for
// audio. Each create call clears its out pointer, consults the failure hook, validates its input
// and only then publishes a filled object. Parameter sets and layouts are copied in, so the
// caller's memory is not needed afterwards. Getters hand back pointers into those copies, which
// last only as long as the description does.
struct OpaqueCMFormatDescription : CFRuntimeObject {
  OpaqueCMFormatDescription() : CFRuntimeObject(kCFTypeIDFormatDescription) {}
  bool equalTo(const CFRuntimeObject& other) const override {
    // The cast is unchecked, so the other object must already be known to be a format description.
    const auto& o = static_cast<const OpaqueCMFormatDescription&>(other);
    // The presence test comes first because both optionals are dereferenced for memcmp. The
    // comparison is bytewise, so reserved fields count too.
    bool asbdEqual = asbd.has_value() == o.asbd.has_value() &&
                     (!asbd || std::memcmp(&*asbd, &*o.asbd, sizeof(*asbd)) == 0);
    return mediaType == o.mediaType && subType == o.subType &&
           dimensions.width == o.dimensions.width && dimensions.height == o.dimensions.height &&
           parameterSets == o.parameterSets && nalUnitHeaderLength == o.nalUnitHeaderLength &&
           asbdEqual && layout == o.layout;
  }
  std::string description() const override {
    auto code = [](FourCharCode c) {
      std::string s;
      // Takes the highest byte first, so 0x61766331 reads as avc1. Bytes outside printable ASCII
      // become question marks, which keeps the text readable for numeric codes.
      for (int shift = 24; shift >= 0; shift -= 8) {
        char ch = static_cast<char>((c >> shift) & 0xFF);
        s += (ch >= 32 && ch < 127) ? ch : '?';
      }
      return s;
    };
    std::string text = "<CMFormatDescription '" + code(mediaType) + "' '" + code(subType) + "'";
    if (mediaType == kCMMediaType_Video) {
      text += " " + std::to_string(dimensions.width) + "x" + std::to_string(dimensions.height);
    } else if (asbd) {
      // The cast drops any fraction of the sample rate, so 22050.5 prints as 22050.
      text += " " + std::to_string(static_cast<int64_t>(asbd->mSampleRate)) + " Hz " +
              std::to_string(asbd->mChannelsPerFrame) + " ch";
    }
    return text + ">";
  }
  CMMediaType mediaType = 0;
  FourCharCode subType = 0;
  CMVideoDimensions dimensions{0, 0};
  std::vector<std::vector<uint8_t>> parameterSets;
  // Stays 0 for descriptions not built from H.264 parameter sets.
  int nalUnitHeaderLength = 0;
  std::optional<AudioStreamBasicDescription> asbd;
  std::vector<uint8_t> layout;  // the layout's bytes, empty when none
};

namespace {
// Gives null for an object of another type, which lets the getters answer with an empty value
// instead of reading foreign memory.
const OpaqueCMFormatDescription* AsDescription(CMFormatDescriptionRef d) {
  return CFRuntimeCast<const OpaqueCMFormatDescription>(d, kCFTypeIDFormatDescription);
}
}  // namespace

CFTypeID CMFormatDescriptionGetTypeID() { return kCFTypeIDFormatDescription; }

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef desc) {
  const auto* d = AsDescription(desc);
  return d == nullptr ? 0 : d->mediaType;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef desc) {
  const auto* d = AsDescription(desc);
  return d == nullptr ? 0 : d->subType;
}

Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef desc1, CMFormatDescriptionRef desc2) {
  return CFEqual(desc1, desc2);
}

// Stores the codec type unchecked and accepts zero dimensions; only negative ones are refused. No
// parameter sets are attached, even for H.264.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMVideoFormatDescriptionCreate")) return failure;
  if (width < 0 || height < 0) return kCMFormatDescriptionError_InvalidParameter;
  auto* d = new OpaqueCMFormatDescription();
  d->mediaType = kCMMediaType_Video;
  d->subType = codecType;
  d->dimensions = {width, height};
  *formatDescriptionOut = d;
  return noErr;
}

// Builds a description from raw parameter sets without start codes or length prefixes, since the
// first byte of each is read as the NAL header. The dimensions come from the first SPS, not from
// the caller.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    CFAllocatorRef, size_t parameterSetCount, const uint8_t* const* parameterSetPointers,
    const size_t* parameterSetSizes, int NALUnitHeaderLength,
    CMFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMVideoFormatDescriptionCreateFromH264ParameterSets")) {
    return failure;
  }
  // One SPS and one PPS are the minimum, hence two sets. A length prefix of 3 bytes is refused
  // along with everything else outside 1, 2 and 4.
  if (parameterSetCount < 2 || parameterSetPointers == nullptr || parameterSetSizes == nullptr ||
      (NALUnitHeaderLength != 1 && NALUnitHeaderLength != 2 && NALUnitHeaderLength != 4)) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  auto* d = new OpaqueCMFormatDescription();
  d->mediaType = kCMMediaType_Video;
  d->subType = kCMVideoCodecType_H264;
  d->nalUnitHeaderLength = NALUnitHeaderLength;
  bool haveSps = false, havePps = false;
  for (size_t i = 0; i < parameterSetCount; ++i) {
    const uint8_t* p = parameterSetPointers[i];
    size_t size = parameterSetSizes[i];
    // A parameter set must fit a 16-bit length in the decoder configuration record.
    if (p == nullptr || size == 0 || size > 0xFFFF) {
      delete d;
      return kCMFormatDescriptionError_InvalidParameter;
    }
    // The low five bits of the NAL header give the type: 0x67 yields 7, an SPS, and 0x68 yields 8,
    // a PPS.
    int type = p[0] & 0x1F;
    if (type == 7 && !haveSps) {
      // Only the first SPS is parsed. Later ones skip this branch and are stored without a check
      // of their contents, so they cannot change the dimensions.
      if (!TLH264ParseSPSDimensions(p, size, &d->dimensions.width, &d->dimensions.height)) {
        delete d;
        return kCMFormatDescriptionError_InvalidParameter;
      }
      haveSps = true;
    } else if (type == 8) {
      havePps = true;
    } else if (type != 7) {
      // Reached for types other than 7 and 8. One such set rejects the whole list.
      delete d;
      return kCMFormatDescriptionError_InvalidParameter;
    }
    // Copies the bytes in the caller's order, so index i in the getter matches index i here.
    d->parameterSets.emplace_back(p, p + size);
  }
  // The count alone is not enough: two SPS and no PPS get this far and fail here.
  if (!haveSps || !havePps) {
    delete d;
    return kCMFormatDescriptionError_InvalidParameter;
  }
  *formatDescriptionOut = d;
  return noErr;
}

// Serves both to count the sets and to fetch one. The returned bytes belong to the description and
// must not be freed by the caller.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                            size_t parameterSetIndex,
                                                            const uint8_t** parameterSetPointerOut,
                                                            size_t* parameterSetSizeOut,
                                                            size_t* parameterSetCountOut,
                                                            int* NALUnitHeaderLengthOut) {
  const auto* d = AsDescription(videoDesc);
  if (d == nullptr || d->mediaType != kCMMediaType_Video) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  // Count and prefix length are written before the index is checked, so they are filled in even
  // when the call then fails for a bad index.
  if (parameterSetCountOut != nullptr) *parameterSetCountOut = d->parameterSets.size();
  if (NALUnitHeaderLengthOut != nullptr) *NALUnitHeaderLengthOut = d->nalUnitHeaderLength;
  if (parameterSetIndex >= d->parameterSets.size()) {
    // An index past the end is an error only if set data was asked for. A caller can therefore
    // query the count with both data pointers null, even when there are no sets.
    return (parameterSetPointerOut == nullptr && parameterSetSizeOut == nullptr)
               ? noErr
               : kCMFormatDescriptionError_InvalidParameter;
  }
  const auto& set = d->parameterSets[parameterSetIndex];
  if (parameterSetPointerOut != nullptr) *parameterSetPointerOut = set.data();
  if (parameterSetSizeOut != nullptr) *parameterSetSizeOut = set.size();
  return noErr;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef videoDesc) {
  const auto* d = AsDescription(videoDesc);
  if (d == nullptr || d->mediaType != kCMMediaType_Video) return {0, 0};
  return d->dimensions;
}

// Describes uncompressed pictures: the subtype is the pixel format and the dimensions are the
// buffer's own, so the result matches that buffer in CMVideoFormatDescriptionMatchesImageBuffer.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMVideoFormatDescriptionCreateForImageBuffer")) {
    return failure;
  }
  if (CFGetTypeID(imageBuffer) != kCFTypeIDPixelBuffer) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  auto* d = new OpaqueCMFormatDescription();
  d->mediaType = kCMMediaType_Video;
  d->subType = CVPixelBufferGetPixelFormatType(imageBuffer);
  d->dimensions = {static_cast<int32_t>(CVPixelBufferGetWidth(imageBuffer)),
                   static_cast<int32_t>(CVPixelBufferGetHeight(imageBuffer))};
  *formatDescriptionOut = d;
  return noErr;
}

// Compares pixel format, width and height only. A buffer pool that changes size or format
// therefore needs a new description before its pictures match again.
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef desc,
                                                   CVImageBufferRef imageBuffer) {
  const auto* d = AsDescription(desc);
  if (d == nullptr || CFGetTypeID(imageBuffer) != kCFTypeIDPixelBuffer) return false;
  return d->mediaType == kCMMediaType_Video &&
         d->subType == CVPixelBufferGetPixelFormatType(imageBuffer) &&
         static_cast<size_t>(d->dimensions.width) == CVPixelBufferGetWidth(imageBuffer) &&
         static_cast<size_t>(d->dimensions.height) == CVPixelBufferGetHeight(imageBuffer);
}

// The tag decides where the count comes from. Two special tags point to the description list or to
// the bitmap, where each set bit is one channel, so 0x3 gives 2. Any other tag carries the count
// itself.
UInt32 TLAudioChannelLayoutGetNumberOfChannels(const AudioChannelLayout* layout) {
  if (layout == nullptr) return 0;
  if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions) {
    return layout->mNumberChannelDescriptions;
  }
  if (layout->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelBitmap) {
    return static_cast<UInt32>(__builtin_popcount(layout->mChannelBitmap));
  }
  return AudioChannelLayoutTag_GetNumberOfChannels(layout->mChannelLayoutTag);
}

// Copies the stream description and an optional channel layout. A null layout or a zero size means
// no layout. The unnamed size, pointer and dictionary parameters are ignored.
OSStatus CMAudioFormatDescriptionCreate(CFAllocatorRef, const AudioStreamBasicDescription* asbd,
                                        size_t layoutSize, const AudioChannelLayout* layout, size_t,
                                        const void*, CFDictionaryRef,
                                        CMAudioFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut == nullptr) return kCMFormatDescriptionError_InvalidParameter;
  *formatDescriptionOut = nullptr;
  if (OSStatus failure = TLCMCheckFailure("CMAudioFormatDescriptionCreate")) return failure;
  if (asbd == nullptr) return kCMFormatDescriptionError_InvalidParameter;
  std::vector<uint8_t> layoutBytes;
  if (layout != nullptr && layoutSize > 0) {
    constexpr size_t kFixed = offsetof(AudioChannelLayout, mChannelDescriptions);
    // The description count lies in the fixed head, so the head must be known to be present before
    // the next statement reads it.
    if (layoutSize < kFixed) return kCMFormatDescriptionError_InvalidParameter;
    // Widening the count to size_t before multiplying avoids 32-bit wraparound. With Apple's
    // layout of 12 fixed bytes and 20 per description, two descriptions need 52 bytes.
    size_t needed =
        kFixed + size_t{layout->mNumberChannelDescriptions} * sizeof(AudioChannelDescription);
    // Rejects a layout that claims more descriptions than its size covers, and anything above 1
    // MiB.
    if (layoutSize < needed || layoutSize > (1u << 20)) {
      return kCMFormatDescriptionError_InvalidParameter;
    }
    // Keep at least the declared size so the struct can be read whole.
    layoutBytes.assign(
        sizeof(AudioChannelLayout) > layoutSize ? sizeof(AudioChannelLayout) : layoutSize, 0);
    // Copies only what the caller supplied; padding beyond it stays zero. A 12-byte layout with
    // just a tag is thus stored as a full struct.
    std::memcpy(layoutBytes.data(), layout, layoutSize);
  }
  // Created after the last check, so the error returns above have nothing to delete.
  auto* d = new OpaqueCMFormatDescription();
  d->mediaType = kCMMediaType_Audio;
  d->subType = asbd->mFormatID;
  d->asbd = *asbd;
  d->layout = std::move(layoutBytes);
  *formatDescriptionOut = d;
  return noErr;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) {
  const auto* d = AsDescription(desc);
  if (d == nullptr || !d->asbd) return nullptr;
  return &*d->asbd;
}

// The size reported is the stored one, which can exceed the size passed at creation because short
// layouts are padded. Without a layout it is 0 and the result is null.
const AudioChannelLayout* CMAudioFormatDescriptionGetChannelLayout(CMAudioFormatDescriptionRef desc,
                                                                   size_t* sizeOut) {
  const auto* d = AsDescription(desc);
  if (sizeOut != nullptr) *sizeOut = 0;
  if (d == nullptr || d->layout.empty()) return nullptr;
  if (sizeOut != nullptr) *sizeOut = d->layout.size();
  return reinterpret_cast<const AudioChannelLayout*>(d->layout.data());
}
