// Video and audio format descriptions.
#include <gtest/gtest.h>

#include <cstring>

#include <CoreMedia/CoreMedia.h>

#include "testing/coremedia/h264_fixture.h"

namespace {

TEST(FormatDescription, FromH264ParameterSetsWithCropping) {
  // 1080 lines are coded as 1088 and cropped: the description must say 1080.
  H264Fixture f = MakeH264Fixture(1920, 1080, 1);
  CMFormatDescriptionRef format = MakeFormat(f);
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(CMFormatDescriptionGetMediaType(format), kCMMediaType_Video);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format), kCMVideoCodecType_H264);
  CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  const uint8_t* pointer = nullptr;
  size_t size = 0, count = 0;
  int header = 0;
  // Index 1 is the picture parameter set, after the sequence parameter set at index 0. The header
  // value is the size in bytes of the length field placed before each NAL unit.
  ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 1, &pointer, &size, &count,
                                                               &header),
            noErr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(header, 4);
  ASSERT_EQ(size, f.pps.size());
  EXPECT_EQ(std::memcmp(pointer, f.pps.data(), size), 0);
  // Index 2 is one past the end. The call fails but still fills in the count.
  EXPECT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 2, &pointer, &size, &count,
                                                               &header),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(count, 2u);
  CFRelease(format);
}

TEST(FormatDescription, TruncatedSequenceParameterSetsNeverMisread) {
  H264Fixture f = MakeH264Fixture(1280, 720, 1);
  // Tries every prefix length from empty to the complete set, both ends included.
  for (size_t n = 0; n <= f.sps.size(); ++n) {
    const uint8_t* sets[2] = {f.sps.data(), f.pps.data()};
    // Only the size shrinks; the bytes after n are still there in memory. The parser has to stop
    // at the stated size to notice the cut.
    size_t sizes[2] = {n, f.pps.size()};
    CMFormatDescriptionRef format = nullptr;
    OSStatus status =
        CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format);
    // A cut set may be accepted or refused, but acceptance is valid only with the true dimensions.
    // A wrong size is the failure this loop looks for.
    if (status == noErr) {
      CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
      EXPECT_EQ(d.width, 1280) << n;
      EXPECT_EQ(d.height, 720) << n;
      CFRelease(format);
    } else {
      EXPECT_EQ(format, nullptr);
    }
    // The NAL header, profile, constraint and level bytes take 4 bytes, so anything shorter cannot
    // be a sequence parameter set.
    if (n < 4) {
      EXPECT_NE(status, noErr) << n;
    }
  }
}

TEST(FormatDescription, RefusesWhatIsNotParameterSets) {
  const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
  const uint8_t slice[] = {0x65, 0x88, 0x84};
  const uint8_t* sets[2] = {sps, slice};
  size_t sizes[2] = {sizeof(sps), sizeof(slice)};
  CMFormatDescriptionRef format = nullptr;
  EXPECT_EQ(
      CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format),
      kCMFormatDescriptionError_InvalidParameter);
  // A count of 1 passes the first set alone, leaving nothing to act as the picture parameter set.
  EXPECT_EQ(
      CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 1, sets, sizes, 4, &format),
      kCMFormatDescriptionError_InvalidParameter);
  H264Fixture f = MakeH264Fixture(640, 480, 1);
  const uint8_t* good[2] = {f.sps.data(), f.pps.data()};
  size_t goodSizes[2] = {f.sps.size(), f.pps.size()};
  // Both sets are well formed here, which isolates the last check: H.264 length fields are 1, 2 or
  // 4 bytes long, not 3.
  EXPECT_EQ(
      CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, good, goodSizes, 3, &format),
      kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(format, nullptr);
}

TEST(FormatDescription, RawVideoDescription) {
  CMFormatDescriptionRef a = nullptr, b = nullptr;
  ASSERT_EQ(
      CMVideoFormatDescriptionCreate(nullptr, kCMVideoCodecType_422YpCbCr8, 1280, 720, nullptr, &a),
      noErr);
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, TLFourCharCode("2vuy"), 1280, 720, nullptr, &b),
            noErr);
  // The code packs its four characters with the first in the highest byte: '2', 'v', 'u', 'y'
  // become 0x32, 0x76, 0x75, 0x79.
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(a), 0x32767579u);
  // a and b are separate objects built from the same values, so equality is by content.
  EXPECT_TRUE(CFEqual(a, b));
  // Starting at 99 proves that the 0 below was really written.
  size_t count = 99;
  // Asking a raw description for parameter sets is no error: it reports a count of 0, and the
  // outputs not wanted may be null.
  EXPECT_EQ(
      CMVideoFormatDescriptionGetH264ParameterSetAtIndex(a, 0, nullptr, nullptr, &count, nullptr),
      noErr);
  EXPECT_EQ(count, 0u);
  CFRelease(a);
  CFRelease(b);
}

TEST(FormatDescription, AudioWithLayoutAndStreamDescription) {
  AudioStreamBasicDescription asbd{};
  // The fractional rate would be damaged if it were stored as an integer anywhere on the way.
  asbd.mSampleRate = 48000.5;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
  asbd.mBytesPerPacket = 4;
  asbd.mFramesPerPacket = 1;
  // Non-interleaved audio keeps each channel in its own buffer, so a frame is one 32-bit sample of
  // 4 bytes although there are two channels.
  asbd.mBytesPerFrame = 4;
  asbd.mChannelsPerFrame = 2;
  asbd.mBitsPerChannel = 32;
  AudioChannelLayout layout{};
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
  CMAudioFormatDescriptionRef format = nullptr;
  ASSERT_EQ(CMAudioFormatDescriptionCreate(nullptr, &asbd, sizeof(layout), &layout, 0, nullptr,
                                           nullptr, &format),
            noErr);
  EXPECT_EQ(CMFormatDescriptionGetMediaType(format), kCMMediaType_Audio);
  const AudioStreamBasicDescription* back =
      CMAudioFormatDescriptionGetStreamBasicDescription(format);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::memcmp(back, &asbd, sizeof(asbd)), 0);
  size_t layoutSize = 0;
  const AudioChannelLayout* l = CMAudioFormatDescriptionGetChannelLayout(format, &layoutSize);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(layoutSize, sizeof(layout));
  // The layout lists no channel descriptions; the count of 2 follows from the stereo tag alone.
  EXPECT_EQ(TLAudioChannelLayoutGetNumberOfChannels(l), 2u);
  // Asking an audio description for video dimensions yields zero.
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(format).width, 0);
  CFRelease(format);

  ASSERT_EQ(
      CMAudioFormatDescriptionCreate(nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &format),
      noErr);
  // Without a layout the getter returns null and also resets the size, which still held the
  // earlier nonzero value.
  EXPECT_EQ(CMAudioFormatDescriptionGetChannelLayout(format, &layoutSize), nullptr);
  EXPECT_EQ(layoutSize, 0u);
  CFRelease(format);

  // A layout that claims more descriptions than its size holds is refused.
  layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
  // The structure has room for one channel description, so a claim of 3 would lead a reader past
  // the end of the supplied bytes.
  layout.mNumberChannelDescriptions = 3;
  EXPECT_EQ(CMAudioFormatDescriptionCreate(nullptr, &asbd, sizeof(layout), &layout, 0, nullptr,
                                           nullptr, &format),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(
      CMAudioFormatDescriptionCreate(nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, &format),
      kCMFormatDescriptionError_InvalidParameter);
}

}  // namespace
