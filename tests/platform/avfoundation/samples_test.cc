// Building samples: H.264 forms, the sync attachment, audio formats, settings values, errors.
#include <gtest/gtest.h>

#include "media/annexb.h"
#include "platform/avfoundation/output_core.h"
#include "platform/avfoundation/photo_encoder.h"
#include "tests/platform/avfoundation/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The low five bits of a unit's first byte give its type: 0x09 is a delimiter (9), 0x67 an SPS
// (7), 0x68 a PPS (8), 0x06 SEI (6), 0x65 an IDR picture (5). So of the five units in the longest
// row only the last two come out, each behind a 4-byte big-endian length of 2. A start code may be
// three or four bytes long, and the extra zero must not be counted into the unit before it.
TEST(AnnexBToLengthPrefixed, KeepsPicturesDropsParameterSetsAndDelimiters) {
  struct Case {
    std::string name;
    Bytes in, out;
  } cases[] = {
      {"empty", {}, {}},
      {"one slice, 4-byte start code",
       {0, 0, 0, 1, 0x65, 0xAA, 0xBB},
       {0, 0, 0, 3, 0x65, 0xAA, 0xBB}},
      {"3-byte start code", {0, 0, 1, 0x41, 0x01}, {0, 0, 0, 2, 0x41, 0x01}},
      {"sps pps aud sei idr",
       {0, 0,    0,    1, 0x09, 0xF0, 0,    0,    0, 1, 0x67, 0x42, 0,    0,   0,
        1, 0x68, 0xCE, 0, 0,    1,    0x06, 0x05, 0, 0, 0,    1,    0x65, 0x88},
       {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88}},
      {"trailing zero bytes belong to no unit",
       {0, 0, 0, 1, 0x65, 0x11, 0, 0},
       {0, 0, 0, 2, 0x65, 0x11}},
      {"bytes before the first start code are ignored",
       {0x12, 0x34, 0, 0, 1, 0x41},
       {0, 0, 0, 1, 0x41}},
      {"no start code", {0x65, 0x66}, {}},
  };
  for (const Case& c : cases) {
    // The row name is streamed so that a failure tells which row broke, and EXPECT lets the
    // remaining rows still run.
    EXPECT_EQ(avf::AnnexBToLengthPrefixed(c.in.data(), c.in.size()), c.out) << c.name;
  }
}

// Lengths may take 1, 2 or 4 bytes; 3 is refused. A length has to be compared with the bytes left
// rather than added to an offset: 4 + 0xFFFFFFFF wraps to 3 in 32 bits and would seem to fit. In
// the 1-byte row the final 0 is a unit of length zero, which adds no start code to the output.
// Empty input succeeds with empty output.
TEST(LengthPrefixedToAnnexB, ConvertsAndRefusesOverruns) {
  struct Case {
    std::string name;
    Bytes in;
    int lengthSize;
    bool ok;
    Bytes out;
  } cases[] = {
      {"two units",
       {0, 0, 0, 1, 0x41, 0, 0, 0, 2, 0x65, 0x01},
       4,
       true,
       {0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65, 0x01}},
      {"2-byte lengths", {0, 1, 0x41}, 2, true, {0, 0, 0, 1, 0x41}},
      {"1-byte lengths", {1, 0x41, 0}, 1, true, {0, 0, 0, 1, 0x41}},
      {"length past the end", {0, 0, 0, 5, 0x41}, 4, false, {}},
      {"cut length field", {0, 0, 0}, 4, false, {}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, 4, false, {}},
      {"bad length size", {0, 0, 1, 0x41}, 3, false, {}},
      {"empty", {}, 4, true, {}},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_EQ(avf::LengthPrefixedToAnnexB(c.in.data(), c.in.size(), c.lengthSize, &out), c.ok)
        << c.name;
    // After a refusal the content of the output is left open, so callers can rely on it only when
    // the result is true.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(VideoSamples, SyncAttachmentShapes) {
  // Nothing is decoded here, so a format that lacks SPS and PPS is enough.
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(640, 480);
  ASSERT_TRUE(format);
  const Bytes data = {0, 0, 0, 1, 0x65};
  struct Case {
    std::string name;
    // Each row holds a function, so its sample is built inside the loop. The lambdas capture the
    // format and the data by reference; both are declared before the table and outlive it.
    std::function<avf::CFHolder()> make;
    bool notSync;
  } cases[] = {
      {"no attachments",
       [&] {
         return avf::MakeVideoSample(format.format(), data, kCMTimeZero, kCMTimeInvalid,
                                     std::nullopt);
       },
       false},
      {"NotSync true",
       [&] {
         return avf::MakeVideoSample(format.format(), data, kCMTimeZero, kCMTimeInvalid, true);
       },
       true},
      {"NotSync false",
       [&] {
         return avf::MakeVideoSample(format.format(), data, kCMTimeZero, kCMTimeInvalid, false);
       },
       false},
      {"NotSync as a number",
       [&] {
         avf::CFHolder s =
             avf::MakeVideoSample(format.format(), data, kCMTimeZero, kCMTimeInvalid, std::nullopt);
         // Passing true creates the attachment array, with one dictionary for the single sample,
         // when there is none yet. The dictionary is mutable although the array hands it out as a
         // const pointer, hence the casts.
         CFArrayRef array = CMSampleBufferGetSampleAttachmentsArray(s.sample(), true);
         auto* dict = static_cast<CFMutableDictionaryRef>(
             const_cast<void*>(CFArrayGetValueAtIndex(array, 0)));
         const int one = 1;
         CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &one);
         // The number 1 is stored where a CFBoolean belongs. The expected answer is false, so
         // SampleIsNotSync has to look at the value's type and not just at the key's presence.
         CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, number);
         // The dictionary retains what it stores, so the reference from CFNumberCreate is given
         // back here.
         CFRelease(number);
         return s;
       },
       false},
      {"empty attachment dictionary",
       [&] {
         avf::CFHolder s =
             avf::MakeVideoSample(format.format(), data, kCMTimeZero, kCMTimeInvalid, std::nullopt);
         // Called for its side effect alone: the dictionary now exists but has no NotSync key,
         // which must read the same as no attachments.
         CMSampleBufferGetSampleAttachmentsArray(s.sample(), true);
         return s;
       },
       false},
  };
  for (const Case& c : cases) {
    avf::CFHolder sample = c.make();
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(avf::SampleIsNotSync(sample.sample()), c.notSync) << c.name;
  }
}

TEST(VideoSamples, CarryDataFormatAndTiming) {
  // One picture is enough, and as the first from a new encoder it has index 0, hence the timestamp
  // 0/30 checked at the end.
  const auto clip = avftest::EncodeClip(320, 240, 1, 30);
  ASSERT_EQ(clip.size(), 1u);
  avf::CFHolder sample = avftest::SampleOf(clip[0]);
  ASSERT_TRUE(sample);
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample.sample());
  ASSERT_NE(format, nullptr);
  const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
  EXPECT_EQ(size.width, 320);
  EXPECT_EQ(size.height, 240);
  size_t count = 0;
  int lengthSize = 0;
  const uint8_t* sps = nullptr;
  size_t spsSize = 0;
  // Index 0 asks for the SPS, while the count covers all parameter sets: the SPS and one PPS. The
  // length size must be 4 to match the prefixes that AnnexBToLengthPrefixed writes.
  ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, &sps, &spsSize, &count,
                                                               &lengthSize),
            noErr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(lengthSize, 4);
  EXPECT_EQ(sps[0] & 0x1f, 7);
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample.sample());
  ASSERT_NE(block, nullptr);
  Bytes copy(CMBlockBufferGetDataLength(block));
  ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, copy.size(), copy.data()), noErr);
  EXPECT_EQ(copy, clip[0].data);
  // Every unit of a sample is a length-prefixed picture unit, never a parameter set.
  Bytes annexB;
  // SplitAnnexB looks for start codes, so the length-prefixed copy is converted back before its
  // units can be listed.
  ASSERT_TRUE(avf::LengthPrefixedToAnnexB(copy.data(), copy.size(), 4, &annexB));
  for (const auto& nal : media::SplitAnnexB(annexB.data(), annexB.size())) {
    EXPECT_NE(nal.type(), 7);
    EXPECT_NE(nal.type(), 8);
  }
  EXPECT_EQ(
      CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample.sample()), CMTimeMake(0, 30)), 0);
}

// In a non-interleaved format each buffer carries one channel, so the bytes per frame stay at 4
// for any channel count: six channels still give 4, not 24. Mono and stereo have layout tags of
// their own; six channels are described one by one.
TEST(AudioSamples, FloatNonInterleavedFormat) {
  struct Case {
    uint32_t channels;
    AudioChannelLayoutTag tag;
  } cases[] = {{1, kAudioChannelLayoutTag_Mono},
               {2, kAudioChannelLayoutTag_Stereo},
               {6, kAudioChannelLayoutTag_UseChannelDescriptions}};
  for (const Case& c : cases) {
    avf::CFHolder format = avf::MakeFloatAudioFormat(44100, c.channels);
    ASSERT_TRUE(format) << c.channels;
    const AudioStreamBasicDescription* asbd =
        CMAudioFormatDescriptionGetStreamBasicDescription(format.format());
    ASSERT_NE(asbd, nullptr);
    EXPECT_EQ(asbd->mSampleRate, 44100);
    EXPECT_EQ(asbd->mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(asbd->mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                      kAudioFormatFlagIsNonInterleaved);
    EXPECT_EQ(asbd->mBitsPerChannel, 32u);
    EXPECT_EQ(asbd->mChannelsPerFrame, c.channels);
    EXPECT_EQ(asbd->mFramesPerPacket, 1u);
    EXPECT_EQ(asbd->mBytesPerFrame, 4u);
    EXPECT_EQ(asbd->mBytesPerPacket, 4u);
    const AudioChannelLayout* layout =
        CMAudioFormatDescriptionGetChannelLayout(format.format(), nullptr);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->mChannelLayoutTag, c.tag);
    EXPECT_EQ(TLAudioChannelLayoutGetNumberOfChannels(layout), c.channels);
  }
  // With zero channels there is no format to describe, and the holder comes back empty.
  EXPECT_FALSE(avf::MakeFloatAudioFormat(48000, 0));
}

TEST(AudioSamples, BufferHoldsThePlanesUnchanged) {
  avf::CFHolder format = avf::MakeFloatAudioFormat(48000, 2);
  // The planes lie one after the other: the first three values are channel 0, the last three
  // channel 1. Two channels of three frames make 6 floats.
  const std::vector<float> planes = {0.5f, -0.5f, 0.25f, 1.0f, -1.0f, 0.0f};
  avf::CFHolder sample = avf::MakeAudioSample(format.format(), planes, 3, CMTimeMake(480, 48000));
  ASSERT_TRUE(sample);
  EXPECT_EQ(CMSampleBufferGetNumSamples(sample.sample()), 3);
  CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample.sample());
  std::vector<float> copy(6);
  ASSERT_EQ(CMBlockBufferGetDataLength(block), sizeof(float) * 6);
  ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, sizeof(float) * 6, copy.data()), noErr);
  EXPECT_EQ(copy, planes);
  // The planes must match the frame count and the channels.
  EXPECT_FALSE(avf::MakeAudioSample(format.format(), planes, 2, kCMTimeZero));
  // Zero frames and no values do agree with each other (2 * 0 = 0), so this is refused for being
  // empty and not for a mismatch.
  EXPECT_FALSE(avf::MakeAudioSample(format.format(), {}, 0, kCMTimeZero));
}

// A double counts as an integer only when it is whole; 32.5 gives nothing instead of being cut to
// 32. For a bool any nonzero number is true, so 0.5 must not pass through an integer first. Text
// is never parsed, not even "32".
TEST(Settings, NumbersReadLikeNSNumber) {
  EXPECT_EQ(avf::SettingInteger(AVSettingValue{int64_t{32}}), 32);
  EXPECT_EQ(avf::SettingInteger(AVSettingValue{32.0}), 32);
  EXPECT_EQ(avf::SettingInteger(AVSettingValue{32.5}), std::nullopt);
  EXPECT_EQ(avf::SettingInteger(AVSettingValue{true}), 1);
  EXPECT_EQ(avf::SettingInteger(AVSettingValue{std::string("32")}), std::nullopt);
  EXPECT_EQ(avf::SettingBool(AVSettingValue{int64_t{0}}), false);
  EXPECT_EQ(avf::SettingBool(AVSettingValue{0.5}), true);
  EXPECT_EQ(avf::SettingBool(AVSettingValue{std::string("yes")}), std::nullopt);
}

// The whole string is compared because the session prints the same form to stderr when a device
// fails.
TEST(NSError, DescriptionNamesDomainCodeAndText) {
  NSError error(AVFoundationErrorDomain, AVErrorFileAlreadyExists, "A file already exists");
  EXPECT_EQ(error.description(),
            "Error Domain=AVFoundationErrorDomain Code=-11823 \"A file already exists\"");
}

}  // namespace
