// The framed sample stream, byte for byte: the worked example, parameter sets before the first
// sample and after each size change, formats without parameter sets, the sync flag, drop counts,
// audio records, samples that are left out, a file that keeps its old tail, and a write that fails.
#include "camtap/sample_stream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>

#include "camtap/capture.h"
#include "camtap/capture_setup.h"
#include "media/h264_encoder.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "tests/camtap/test_files.h"
#include "tools/camtap_reader/sample_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Highest byte first, like each header field in the stream: 500 is 0x1F4 and becomes 00 00 01 F4.
void put32(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

Bytes header(std::initializer_list<uint32_t> fields) {
  Bytes b;
  for (uint32_t f : fields) put32(&b, f);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Parameter sets of a real encoder at a given size.
struct ParameterSets {
  Bytes sps, pps;
};
ParameterSets encoderParameterSets(int width, int height) {
  media::EncoderConfig config;
  config.width = width;
  config.height = height;
  std::string error;
  auto encoder = media::H264Encoder::Create(config, &error);
  if (!encoder) {
    ADD_FAILURE() << error;
    return {};
  }
  return {encoder->sps(), encoder->pps()};
}

CMTime ms(int64_t value) { return CMTimeMake(value, 1000); }

// gtest builds a new fixture for each test, so each has its own folder, file and Capture. Members
// are destroyed in reverse order, so capture lets go of its file handle before dir removes the
// folder; keep dir declared first.
class SampleStream : public testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("capture.bin");
    capture.fileHandle = openOutputFile(path);
    ASSERT_TRUE(capture.fileHandle);
  }
  // Calls the capture callback directly, on the test's own thread. The ASSERT returns only from
  // this helper: a sample that could not be built marks the test as failed, but the test body goes
  // on.
  void deliver(const avf::CFHolder& sample) {
    ASSERT_TRUE(sample);
    capture.captureOutputDidOutputSampleBuffer(nullptr, sample.sample(), nullptr);
  }
  void drop() { capture.captureOutputDidDropSampleBuffer(nullptr, nullptr, nullptr); }
  // Reads the file while the capture still holds it open, so a record shows up only if the
  // callback has already passed it to the system.
  Bytes written() const { return camtap_test::readFile(path); }

  camtap_test::TempDir dir;
  std::string path;
  Capture capture;
};

TEST_F(SampleStream, WorkedExample) {
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(640, 480);
  deliver(avf::MakeVideoSample(format.format(), {0xAB, 0xCD, 0xEF}, ms(500), ms(33), std::nullopt));
  // The length 0x17 is 23 and counts what follows it: five four-byte fields (20) and three payload
  // bytes. Then come width 0x280 (640), height 0x1E0 (480), time 0x1F4 (500), sync 1 and drop
  // count 0. The 33 ms duration is not stored.
  EXPECT_EQ(written(), (Bytes{0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x02, 0x80, 0x00,
                              0x00, 0x01, 0xE0, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00,
                              0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(capture.lastWidth, 640);
  EXPECT_EQ(capture.lastHeight, 480);
}

TEST_F(SampleStream, ParameterSetsBeforeTheFirstSampleAndAfterEachSizeChange) {
  ParameterSets landscape = encoderParameterSets(640, 480);
  ParameterSets portrait = encoderParameterSets(480, 640);
  avf::CFHolder wide = avf::MakeH264Format(landscape.sps, landscape.pps);
  avf::CFHolder tall = avf::MakeH264Format(portrait.sps, portrait.pps);
  ASSERT_TRUE(wide);
  ASSERT_TRUE(tall);
  const Bytes a = {0, 0, 0, 1, 0x65}, b = {0, 0, 0, 1, 0x41}, c = {0, 0, 0, 2, 0x65, 0x11};
  // The last argument sets the NotSync attachment, so false gives sync 1 and true gives sync 0.
  // The second sample keeps the size and gets no parameter sets; the third turns to 480x640 and
  // gets the new pair.
  deliver(avf::MakeVideoSample(wide.format(), a, ms(1000), ms(33), false));
  deliver(avf::MakeVideoSample(wide.format(), b, ms(1033), ms(33), true));
  deliver(avf::MakeVideoSample(tall.format(), c, ms(1066), ms(33), false));

  // A parameter-set record has six fields after its length (24 bytes), one more than a sample
  // record (20 bytes). It repeats the size and time of the sample it precedes, but its sync field
  // is 0.
  auto parameterSet = [](uint32_t w, uint32_t h, uint32_t t, const Bytes& set) {
    return cat({header({static_cast<uint32_t>(24 + set.size()), w, h, t, 0, 0, 1}), set});
  };
  auto sample = [](uint32_t w, uint32_t h, uint32_t t, uint32_t sync, const Bytes& data) {
    return cat({header({static_cast<uint32_t>(20 + data.size()), w, h, t, sync, 0}), data});
  };
  const Bytes expected =
      cat({parameterSet(640, 480, 1000, landscape.sps), parameterSet(640, 480, 1000, landscape.pps),
           sample(640, 480, 1000, 1, a), sample(640, 480, 1033, 0, b),
           parameterSet(480, 640, 1066, portrait.sps), parameterSet(480, 640, 1066, portrait.pps),
           sample(480, 640, 1066, 1, c)});
  const Bytes file = written();
  EXPECT_EQ(file, expected);

  // The reader agrees: every length reaches exactly to the next record.
  camtap_reader::VideoSummary summary;
  std::string error;
  ASSERT_TRUE(camtap_reader::readVideoStream(file.data(), file.size(), {}, &summary, &error))
      << error;
  EXPECT_EQ(summary.parameterSets, 4u);
  EXPECT_EQ(summary.samples, 3u);
  EXPECT_EQ(summary.sizes.size(), 2u);
}

// The size changes between the two samples, yet only sample records come out, each with length 20
// + 1 = 21.
TEST_F(SampleStream, FormatWithoutParameterSetsGivesNone) {
  avf::CFHolder wide = avf::MakeH264FormatWithoutParameterSets(640, 480);
  avf::CFHolder tall = avf::MakeH264FormatWithoutParameterSets(480, 640);
  deliver(avf::MakeVideoSample(wide.format(), {1}, ms(0), ms(33), std::nullopt));
  deliver(avf::MakeVideoSample(tall.format(), {2}, ms(33), ms(33), std::nullopt));
  EXPECT_EQ(written(),
            cat({header({21, 640, 480, 0, 1, 0}), {1}, header({21, 480, 640, 33, 1, 0}), {2}}));
}

TEST_F(SampleStream, SyncFlagRules) {
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(2, 2);
  // A value of the wrong type under the key counts as no answer.
  avf::CFHolder oddValue = avf::MakeVideoSample(format.format(), {9}, ms(3), ms(1), false);
  ASSERT_TRUE(oddValue);
  {
    // The false asks for an array that is already there. The sample was built with a NotSync value
    // for this reason, so the block only has to swap that value.
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(oddValue.sample(), false);
    ASSERT_TRUE(attachments);
    auto* first = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(attachments, 0)));
    // A 1 could pass for true, so code that skipped the type check could report sync 0 here and
    // fail the case below.
    int32_t one = 1;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFDictionarySetValue(first, kCMSampleAttachmentKey_NotSync, number);
    CFRelease(number);
  }
  // An attachments array whose first dictionary does not hold the key.
  avf::CFHolder noKey = avf::MakeVideoSample(format.format(), {9}, ms(4), ms(1), std::nullopt);
  ASSERT_TRUE(CMSampleBufferGetSampleAttachmentsArray(noKey.sample(), true));

  const struct {
    const char* name;
    avf::CFHolder sample;
    uint32_t sync;
  } cases[] = {
      {"no attachments", avf::MakeVideoSample(format.format(), {9}, ms(0), ms(1), std::nullopt), 1},
      {"NotSync true", avf::MakeVideoSample(format.format(), {9}, ms(1), ms(1), true), 0},
      {"NotSync false", avf::MakeVideoSample(format.format(), {9}, ms(2), ms(1), false), 1},
      {"NotSync a number", oddValue, 1},
      {"no NotSync key", noKey, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camtap::sampleSyncFlag(c.sample.sample()), c.sync) << c.name;
  }
}

TEST_F(SampleStream, DropCountsInEveryLaterVideoRecord) {
  ParameterSets sets = encoderParameterSets(64, 64);
  avf::CFHolder format = avf::MakeH264Format(sets.sps, sets.pps);
  deliver(avf::MakeVideoSample(format.format(), {7}, ms(0), ms(1), std::nullopt));
  drop();
  drop();
  drop();
  EXPECT_EQ(capture.dropped, 3);
  deliver(avf::MakeVideoSample(format.format(), {8}, ms(1), ms(1), true));
  const Bytes file = written();
  // The record is 24 header bytes and one payload byte. Only the end of the file is compared,
  // because the parameter sets before the first sample come from the encoder and their lengths are
  // not fixed here.
  const Bytes last = cat({header({21, 64, 64, 1, 0, 3}), {8}});
  ASSERT_GE(file.size(), last.size());
  EXPECT_EQ(Bytes(file.end() - static_cast<long>(last.size()), file.end()), last);
}

TEST_F(SampleStream, AudioRecordsCarryTheFormat) {
  capture.isVideo = false;
  capture.dropped = 5;  // never written into audio records
  avf::CFHolder format = avf::MakeFloatAudioFormat(44100.0, 2);
  ASSERT_TRUE(format);
  const std::vector<float> planes = {0.5f, -0.5f, 0.25f, -0.25f};  // two frames, two channels
  deliver(avf::MakeAudioSample(format.format(), planes, 2, ms(10)));
  Bytes data(sizeof(float) * planes.size());
  std::memcpy(data.data(), planes.data(), data.size());
  // Six fields follow the length (24 bytes), then four floats of four bytes (16), so the length is
  // 40. The sample's 10 ms presentation time appears nowhere in the record.
  EXPECT_EQ(written(), cat({header({24 + 16, 2, 44100, 32, 2, 1, 4}), data}));
}

TEST_F(SampleStream, AudioWithoutLayoutTakesTheChannelsOfTheStreamDescription) {
  capture.isVideo = false;
  AudioStreamBasicDescription asbd = {};
  asbd.mSampleRate = 16000.75;  // the fraction is dropped
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
  asbd.mBytesPerPacket = 4;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 4;
  asbd.mChannelsPerFrame = 3;
  asbd.mBitsPerChannel = 32;
  CMAudioFormatDescriptionRef raw = nullptr;
  // Layout size 0 and a null layout give a description without a channel layout, so the channel
  // count can come only from mChannelsPerFrame.
  ASSERT_EQ(CMAudioFormatDescriptionCreate(nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &raw),
            noErr);
  avf::CFHolder format(raw);
  deliver(avf::MakeAudioSample(format.format(), std::vector<float>(3, 0.0f), 1, ms(0)));
  // One frame of three floats is 12 bytes. The channel count 3 stands in the first and the fourth
  // field after the length.
  EXPECT_EQ(written(), cat({header({24 + 12, 3, 16000, 32, 3, 1, 4}), Bytes(12, 0)}));
}

TEST_F(SampleStream, AudioWithoutStreamDescriptionIsLeftOut) {
  capture.isVideo = false;
  avf::CFHolder video = avf::MakeH264FormatWithoutParameterSets(2, 2);
  deliver(avf::MakeVideoSample(video.format(), {1, 2, 3, 4}, ms(0), ms(1), std::nullopt));
  EXPECT_TRUE(written().empty());
}

TEST_F(SampleStream, SampleWithoutDataIsSkippedAndLeavesTheSizeAlone) {
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(640, 480);
  deliver(avf::MakeSampleWithoutData(format.format(), ms(0)));
  EXPECT_TRUE(written().empty());
  // The size has to stay 0: had this sample stored 640x480, the next one of that size could pass
  // for unchanged and go out without its parameter sets.
  EXPECT_EQ(capture.lastWidth, 0);
  EXPECT_EQ(capture.lastHeight, 0);
}

TEST_F(SampleStream, TimesWrapAtTwoToTheThirtyTwoAndOnlyTimesThatAreNoNumberAreLeftOut) {
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(640, 480);
  for (CMTime time : {kCMTimeInvalid, kCMTimePositiveInfinity, kCMTimeNegativeInfinity}) {
    deliver(avf::MakeVideoSample(format.format(), {1}, time, ms(1), std::nullopt));
  }
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(capture.lastWidth, 0);
  // The capture clock past 2^32 ms (about 49.7 days) goes on in the field from 0.
  const struct {
    CMTime time;
    uint32_t field;
  } cases[] = {
      {CMTimeMake(4294967295LL, 1000), 4294967295u},
      {CMTimeMake(4294967296LL, 1000), 0},
      {CMTimeMake(4294967296LL + 1500, 1000), 1500},
      {CMTimeMake(3 * 4294967296LL + 7, 1000), 7},
      {CMTimeMake(-1, 10000), 0},  // a fraction below 0 truncates to 0
      {CMTimeMake(-1, 1000), 4294967295u},
  };
  Bytes expected;
  // The field is the time modulo 2^32: 4294967296 + 1500 gives 1500, and -1 ms gives 4294967295.
  // All samples go into one file, so the expected bytes grow with each case.
  for (const auto& c : cases) {
    deliver(avf::MakeVideoSample(format.format(), {9}, c.time, ms(1), std::nullopt));
    expected = cat({expected, header({21, 640, 480, c.field, 1, 0}), {9}});
  }
  EXPECT_EQ(written(), expected);
}

TEST_F(SampleStream, DroppedCountBeyondTheFieldStaysAtItsMaximum) {
  // 2^33 modulo 2^32 is 0, which would read as no drops at all. The count is held at 0xFFFFFFFF
  // instead, unlike times, which wrap.
  capture.dropped = int64_t{1} << 33;
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(2, 2);
  deliver(avf::MakeVideoSample(format.format(), {1}, ms(0), ms(1), std::nullopt));
  EXPECT_EQ(written(), cat({header({21, 2, 2, 0, 1, 0xFFFFFFFFu}), {1}}));
}

TEST_F(SampleStream, ALongerOldFileKeepsItsTail) {
  // Lets go of the handle from SetUp before the file is filled with 40 old bytes. The new handle
  // starts at offset 0 without emptying the file, so a 27-byte record leaves 40 - 27 = 13 old
  // bytes.
  capture.fileHandle = nullptr;
  camtap_test::writeFile(path, Bytes(40, 0xEE));
  capture.fileHandle = openOutputFile(path);
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(640, 480);
  deliver(avf::MakeVideoSample(format.format(), {0xAB, 0xCD, 0xEF}, ms(500), ms(33), std::nullopt));
  EXPECT_EQ(written(),
            cat({header({23, 640, 480, 500, 1, 0}), {0xAB, 0xCD, 0xEF}, Bytes(13, 0xEE)}));
}

// A file size limit fails writes the way full storage does: the bytes up to the limit go out (a
// short write), then the next write fails (EFBIG; its signal is ignored here, as a full disk sends
// none).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Must come before the limit is set, since SIGXFSZ ends the process by default.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered: an ordinary process cannot raise a lowered hard limit again,
    // and the destructor has to restore the old value. The limit holds for the whole process, not
    // just for the capture file.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // Lifts the limit before the old signal handler returns, so no write can run into the limit
    // with the signal active.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(SampleStream, AFailedWriteCutsBackToTheLastWholeSampleWarnsOnceAndStops) {
  ParameterSets sets = encoderParameterSets(64, 64);
  avf::CFHolder square = avf::MakeH264Format(sets.sps, sets.pps);
  avf::CFHolder wide = avf::MakeH264FormatWithoutParameterSets(640, 480);
  ASSERT_TRUE(square);
  const Bytes payload = {0xAB, 0xCD, 0xEF};
  const Bytes wideSample = cat({header({23, 640, 480, 0, 1, 0}), payload});  // 27 bytes
  const Bytes squareSample =
      cat({header({static_cast<uint32_t>(24 + sets.sps.size()), 64, 64, 0, 0, 0, 1}), sets.sps,
           header({static_cast<uint32_t>(24 + sets.pps.size()), 64, 64, 0, 0, 0, 1}), sets.pps,
           header({23, 64, 64, 0, 1, 0}), payload});
  // The records start 1 MiB into the file, so the limit spares the test's own output capture.
  constexpr size_t kStart = 1 << 20;
  // Offset of the square sample's own record: the two wide samples take 54 bytes, and the square
  // group minus its last 27 bytes is just the parameter-set records.
  const size_t setsEnd = kStart + 54 + squareSample.size() - 27;
  // Two wide samples, a square one with its parameter sets, a wide one again: the limit falls
  // inside a parameter-set record, inside the sample after its parameter sets, and inside a plain
  // sample record. Each time the file ends with the last whole sample.
  const struct {
    const char* name;
    // An absolute file offset. The first case stops 10 bytes into the first parameter-set record,
    // the second right after the length field of the square sample, the third 10 bytes into the
    // last wide sample.
    size_t limit;
    Bytes kept;
  } cases[] = {
      {"in a parameter-set record", kStart + 54 + 10, cat({wideSample, wideSample})},
      {"in the sample after its parameter sets", setsEnd + 4, cat({wideSample, wideSample})},
      {"in a plain sample record", setsEnd + 27 + 10, cat({wideSample, wideSample, squareSample})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camtap_test::writeFile(path, {});
    // Each case needs a new Capture, because one that has met a failed write stops writing for
    // good, as the end of this loop checks.
    Capture writer;
    writer.fileHandle = openOutputFile(path);
    ASSERT_TRUE(writer.fileHandle);
    // Moves the shared file offset before the first delivery, so the records land at kStart. The
    // skipped 1 MiB becomes a hole that reads as zeros.
    ASSERT_EQ(lseek(writer.fileHandle->fileDescriptor(), kStart, SEEK_SET), off_t{kStart});
    auto deliverTo = [&](const avf::CFHolder& format) {
      avf::CFHolder sample =
          avf::MakeVideoSample(format.format(), payload, ms(0), ms(1), std::nullopt);
      writer.captureOutputDidOutputSampleBuffer(nullptr, sample.sample(), nullptr);
    };
    auto records = [&] {
      const Bytes file = written();
      return file.size() < kStart ? Bytes{} : Bytes(file.begin() + kStart, file.end());
    };
    std::string out;
    {
      FileSizeLimit limit(c.limit);
      testing::internal::CaptureStdout();
      // The square sample fails in the first two cases, the last wide one in the third. In the
      // second case the cut leaves room for at least 60 bytes below the limit, enough for the
      // 27-byte wide sample that follows, yet that sample must not be written.
      for (const avf::CFHolder* format : {&wide, &wide, &square, &wide}) deliverTo(*format);
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "{\"type\":\"warning\",\"warning\":\"capture write failed: File too large\"}\n");
    EXPECT_EQ(records(), c.kept);
    // Nothing more is written, even with room again.
    testing::internal::CaptureStdout();
    deliverTo(square);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(records(), c.kept);
  }
}

TEST(SampleRecords, GathersFieldsAndPayloadsIntoOneWrite) {
  camtap_test::TempDir dir;
  std::shared_ptr<NSFileHandle> file = openOutputFile(dir.file("f"));
  ASSERT_TRUE(file);
  camtap::SampleRecords records;
  EXPECT_TRUE(records.putUInt32BE(0x01020304));
  EXPECT_TRUE(records.putUInt32BE(0));
  // A value outside 0 to 4294967295 is refused, not cut to 32 bits, and adds no bytes. The size
  // check below shows this: two fields, three payload bytes and 100 fields make 411.
  EXPECT_FALSE(records.putUInt32BE(-1));
  EXPECT_FALSE(records.putUInt32BE(4294967296LL));
  EXPECT_FALSE(records.putUInt32BE(std::numeric_limits<int64_t>::min()));
  const Bytes payload = {7, 8, 9};
  records.putPayload(payload.data(), payload.size());
  records.putPayload(payload.data(), 0);
  // Enough fields after the payload to move the header bytes while gathering.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(records.putUInt32BE(4294967295LL));
  EXPECT_EQ(records.size(), 8u + 3u + 400u);
  std::string error;
  ASSERT_TRUE(records.write(file->fileDescriptor(), &error)) << error;
  EXPECT_EQ(records.size(), 0u);
  EXPECT_EQ(camtap_test::readFile(dir.file("f")),
            cat({Bytes{1, 2, 3, 4, 0, 0, 0, 0, 7, 8, 9}, Bytes(400, 0xFF)}));
}

// The fraction goes before the wrap: 4294967295999 / 1000000 s is 4294967295.999 ms and gives
// 4294967295, where rounding up would reach 2^32 and give 0. Times that are no number give
// nullopt, which a caller can tell from a real 0.
TEST(PresentationMilliseconds, TruncatesTowardZeroAndWrapsAtTwoToTheThirtyTwo) {
  const struct {
    CMTime time;
    std::optional<int64_t> field;
  } cases[] = {
      {CMTimeMake(1999, 1000000), 1},
      {CMTimeMake(-999, 1000000), 0},
      {CMTimeMake(-1, 1000), 4294967295LL},
      {CMTimeMake(4294967295999LL, 1000000), 4294967295LL},
      {CMTimeMake(4294967296000LL, 1000000), 0},
      {CMTimeMake(4294967296123LL, 1000), 123},
      {CMTimeMake(std::numeric_limits<int64_t>::max(), 1), 0},  // far beyond 2^53 ms: no trap
      {kCMTimeInvalid, std::nullopt},
      {kCMTimePositiveInfinity, std::nullopt},
      {kCMTimeNegativeInfinity, std::nullopt},
  };
  // The largest int64 value gives 0 because of double rounding: it becomes 2^63 seconds, and 2^63
  // * 1000 is a multiple of 2^32. Exact integer arithmetic would give 4294966296, so a change of
  // number type breaks this case.
  for (const auto& c : cases) {
    EXPECT_EQ(camtap::presentationMilliseconds(c.time), c.field) << c.time.value;
  }
}

}  // namespace
