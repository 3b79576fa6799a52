// The reader of framed sample files: what it accepts, what it rejects and where, and the bytes of
// the H.264 and WAV it makes.
#include "tools/camtap_reader/sample_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v with its highest byte first, so 20 becomes 00 00 00 14. The shift has to be signed: it
// ends the loop by going from 0 to -8.
void put32(Bytes* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// A video record as camtap lays it out: length, width, height, time, flag, dropped, payload.
Bytes videoRecord(uint32_t w, uint32_t h, uint32_t t, uint32_t flag, uint32_t dropped,
                  const Bytes& payload) {
  Bytes b;
  // The length leaves out its own four bytes and counts the five header fields plus the payload.
  // With the seven-byte kIdr it is 27, and the whole record takes 31 bytes.
  put32(&b, static_cast<uint32_t>(20 + payload.size()));
  put32(&b, w);
  put32(&b, h);
  put32(&b, t);
  put32(&b, flag);
  put32(&b, dropped);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Parameter sets come in start code form, while the sample payloads below carry a length prefix.
// The low five bits of the byte after the prefix give the NAL type: 0x67 is 7 (SPS) and 0x68 is 8
// (PPS).
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0, 0, 0, 3, 0x65, 0x88, 0x84};  // length-prefixed IDR slice
const Bytes kSlice = {0, 0, 0, 2, 0x41, 0x9a};      // length-prefixed non-IDR slice

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Two sizes, parameter sets before the first sample of each.
Bytes goodVideo() {
  // The records take 32, 32, 31, 30, 32, 32 and 31 bytes, 220 in all. Each group of parameter sets
  // repeats the size and time of the sample after it, which the reader insists on. The offsets
  // expected in the salvage test rest on this layout.
  return cat({videoRecord(640, 480, 500, 0, 0, kSps), videoRecord(640, 480, 500, 0, 0, kPps),
              videoRecord(640, 480, 500, 1, 0, kIdr), videoRecord(640, 480, 516, 0, 2, kSlice),
              videoRecord(480, 640, 533, 0, 2, kSps), videoRecord(480, 640, 533, 0, 2, kPps),
              videoRecord(480, 640, 533, 1, 2, kIdr)});
}

TEST(SampleFileVideo, SummarisesAGoodStream) {
  Bytes file = goodVideo();
  camtap_reader::VideoSummary s;
  std::string error;
  int visited = 0;
  ASSERT_TRUE(camtap_reader::readVideoStream(
      file.data(), file.size(), [&](const camtap_reader::VideoRecord&) { ++visited; }, &s, &error))
      << error;
  EXPECT_EQ(visited, 7);
  EXPECT_EQ(s.records, 7u);
  EXPECT_EQ(s.parameterSets, 4u);
  EXPECT_EQ(s.samples, 3u);
  EXPECT_EQ(s.syncSamples, 2u);
  EXPECT_EQ(s.firstTimeMs, 500);
  EXPECT_EQ(s.lastTimeMs, 533);
  // The field is a running count, so the summary holds its last value, 2, and not the sum over the
  // records.
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.sizeChangesWithoutParameterSets, 0u);
  ASSERT_EQ(s.sizes.size(), 2u);
  EXPECT_EQ(s.sizes[1].width, 480u);
  EXPECT_EQ(s.sizes[1].height, 640u);
  // Counts samples from 0 and leaves out parameter sets: the 640x480 samples are 0 and 1, so the
  // first one at 480x640 is 2.
  EXPECT_EQ(s.sizes[1].firstSample, 2u);
}

TEST(SampleFileVideo, EmptyFileIsAnEmptyStream) {
  camtap_reader::VideoSummary s;
  std::string error;
  // A null buffer of size 0 and an empty visitor are both accepted.
  EXPECT_TRUE(camtap_reader::readVideoStream(nullptr, 0, {}, &s, &error));
  EXPECT_EQ(s.records, 0u);
}

// One broken stream and a fragment of the message it must produce.
struct BadVideo {
  const char* name;
  Bytes file;
  const char* why;
};

TEST(SampleFileVideo, RejectsBrokenStreams) {
  Bytes truncated = goodVideo();
  truncated.pop_back();
  Bytes shortLength = goodVideo();
  shortLength.resize(shortLength.size() - 1);
  Bytes lowLength = {0, 0, 0, 19};
  // Nineteen bytes follow the length field, just as it says, so the record is not cut short and
  // the fault is that 19 is less than the 20-byte header.
  lowLength.resize(23, 0);
  const BadVideo cases[] = {
      {"length past the end", truncated, "runs past the end"},
      {"tail of a length field", cat({goodVideo(), {0, 0}}), "truncated length field"},
      {"length below the header", lowLength, "below 20"},
      {"sync field 2", videoRecord(640, 480, 0, 2, 0, kIdr), "sync field 2"},
      {"dropped going down",
       cat({videoRecord(0, 0, 0, 1, 3, kIdr), videoRecord(0, 0, 1, 1, 2, kIdr)}),
       "dropped count goes down"},
      {"parameter sets of another size",
       cat({videoRecord(640, 480, 0, 0, 0, kSps), videoRecord(320, 240, 0, 1, 0, kIdr)}),
       "not followed by a sample of their header"},
      {"parameter sets of another time",
       cat({videoRecord(640, 480, 0, 0, 0, kSps), videoRecord(640, 480, 0, 0, 0, kPps),
            videoRecord(640, 480, 7, 1, 0, kIdr)}),
       "not followed by a sample of their header"},
      {"parameter sets with no size change",
       cat({videoRecord(640, 480, 0, 0, 0, kSps), videoRecord(640, 480, 0, 1, 0, kIdr),
            videoRecord(640, 480, 1, 0, 0, kSps), videoRecord(640, 480, 1, 1, 0, kIdr)}),
       "without a size change"},
      {"parameter sets at the end", cat({videoRecord(640, 480, 0, 0, 0, kSps)}),
       "at the end with no sample"},
  };
  for (const BadVideo& c : cases) {
    std::string error;
    EXPECT_FALSE(camtap_reader::readVideoStream(c.file.data(), c.file.size(), {}, nullptr, &error))
        << c.name;
    // Looks for a fragment because the full message begins with the offset of the record.
    EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
  }
}

TEST(SampleFileVideo, SalvageKeepsTheWholeSamplesBeforeTheFirstBadRecord) {
  Bytes truncated = goodVideo();
  // The last record still claims 27 bytes but only 26 are left.
  truncated.pop_back();
  const Bytes good = goodVideo();
  // Offset of the last record, 220 - 31 = 189. Taking off the two 32-byte parameter sets before it
  // gives 125, where the second size begins.
  const size_t lastAt = good.size() - videoRecord(480, 640, 533, 1, 2, kIdr).size();
  const size_t secondSizeAt = lastAt - videoRecord(480, 640, 533, 0, 2, kSps).size() -
                              videoRecord(480, 640, 533, 0, 2, kPps).size();
  // The offset where reading stopped and the number of bytes kept can differ. In the first case
  // the bad record is at 189, but the parameter sets at 125 and 157 have lost their sample, so 125
  // bytes and 4 records are kept. In the second case the good records after the bad one are not
  // picked up again: 7 are kept, not 14.
  const struct {
    const char* name;
    Bytes file;
    size_t stoppedAt;
    const char* why;
    uint64_t records;  // kept
    size_t keptBytes;
  } cases[] = {
      // The last sample is cut: its parameter sets go with it.
      {"cut in the last record", truncated, lastAt, "length 27 runs past the end of the file", 4,
       secondSizeAt},
      {"a bad record in the middle", cat({good, videoRecord(480, 640, 550, 9, 2, kSlice), good}),
       good.size(), "sync field 9", 7, good.size()},
      {"parameter sets at the end", cat({good, videoRecord(640, 480, 600, 0, 2, kSps)}),
       good.size(), "parameter sets at the end with no sample", 7, good.size()},
      {"nothing whole", Bytes{0, 0, 0}, 0, "truncated length field", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camtap_reader::VideoSummary s;
    camtap_reader::Salvage salvage;
    std::string error;
    uint64_t visited = 0;
    // Given a salvage argument, the reader returns true even when it stops early, so a caller has
    // to look at stopped to learn that something was left out.
    ASSERT_TRUE(camtap_reader::readVideoStream(
        c.file.data(), c.file.size(), [&](const camtap_reader::VideoRecord&) { ++visited; }, &s,
        &error, &salvage));
    EXPECT_TRUE(salvage.stopped);
    EXPECT_EQ(salvage.offset, c.stoppedAt);
    EXPECT_EQ(salvage.reason, c.why);
    EXPECT_EQ(s.records, c.records);
    // The visitor must not be shown parameter sets that are later dropped, so they cannot be
    // handed over before their sample has been accepted.
    EXPECT_EQ(visited, c.records);
    EXPECT_EQ(salvage.keptBytes, c.keptBytes);
    // What was kept reads as a whole file, and the strict reading names the same record.
    EXPECT_TRUE(
        camtap_reader::readVideoStream(c.file.data(), salvage.keptBytes, {}, nullptr, &error))
        << error;
    EXPECT_FALSE(camtap_reader::readVideoStream(c.file.data(), c.file.size(), {}, nullptr, &error));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind("record at offset " + std::to_string(c.stoppedAt) + ": ", 0), 0u)
        << error;
  }
  // A whole file is kept whole.
  camtap_reader::Salvage salvage;
  std::string error;
  ASSERT_TRUE(
      camtap_reader::readVideoStream(good.data(), good.size(), {}, nullptr, &error, &salvage));
  // For an intact file the salvage result still reports the bytes kept, here the full size.
  EXPECT_FALSE(salvage.stopped);
  EXPECT_EQ(salvage.keptBytes, good.size());
}

// Each step is taken as the shorter way round the 32-bit field and added to a 64-bit clock. From
// 4294967290 to 10 is 16 ms forward, giving 4294967306; from 5 to 4294967290 is 11 ms back, giving
// -6. In that second case the field passes 0 once each way and the expected number of wraps is 0.
TEST(SampleFileVideo, CarriesTheClockAcrossTheWrapOfTheTimeField) {
  const struct {
    const char* name;
    std::vector<uint32_t> fields;
    std::vector<int64_t> clock;
    int64_t wraps;
    uint64_t goingBack;
  } cases[] = {
      {"forward across 2^32 ms, then a step back",
       {4294967000u, 4294967290u, 10, 300, 250},
       {4294967000LL, 4294967290LL, 4294967306LL, 4294967596LL, 4294967546LL},
       1,
       1},
      {"back across 0", {5, 4294967290u, 20}, {5, -6, 20}, 0, 1},
      {"twice round",
       {4294967290u, 5, 2147483000u, 4294000000u, 3},
       {4294967290LL, 4294967301LL, 6442450296LL, 8588967296LL, 8589934595LL},
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file;
    // Size, flag and payload stay the same, so the time field is the one thing that varies between
    // records.
    for (uint32_t t : c.fields) file = cat({file, videoRecord(2, 2, t, 1, 0, kIdr)});
    std::vector<int64_t> clock;
    camtap_reader::VideoSummary s;
    std::string error;
    ASSERT_TRUE(camtap_reader::readVideoStream(
        file.data(), file.size(),
        [&](const camtap_reader::VideoRecord& r) { clock.push_back(r.clockMs); }, &s, &error))
        << error;
    EXPECT_EQ(clock, c.clock);
    EXPECT_EQ(s.firstTimeMs, c.clock.front());
    EXPECT_EQ(s.lastTimeMs, c.clock.back());
    // In the last case the clock ends at 8589934595, which is twice 2^32 plus 3, hence two wraps.
    EXPECT_EQ(s.timeWraps, c.wraps);
    EXPECT_EQ(s.timesGoingBack, c.goingBack);
  }
}

TEST(SampleFileVideo, NamesTheOffsetOfTheBadRecord) {
  Bytes file = cat({videoRecord(640, 480, 0, 0, 0, kSps), videoRecord(640, 480, 0, 1, 0, kIdr),
                    videoRecord(640, 480, 1, 5, 0, kSlice)});
  std::string error;
  ASSERT_FALSE(camtap_reader::readVideoStream(file.data(), file.size(), {}, nullptr, &error));
  // The first two records take 32 and 31 bytes, so the third begins at 63. The offset points at
  // the record's length field and not at the bad flag inside it.
  EXPECT_EQ(error, "record at offset 63: sync field 5");
}

TEST(SampleFileVideo, CountsSizeChangesWithoutParameterSets) {
  Bytes file = cat({videoRecord(640, 480, 0, 1, 0, kIdr), videoRecord(480, 640, 1, 1, 0, kIdr)});
  camtap_reader::VideoSummary s;
  std::string error;
  ASSERT_TRUE(camtap_reader::readVideoStream(file.data(), file.size(), {}, &s, &error)) << error;
  // The first size counts as a change too, so two sizes without parameter sets give 2. The stream
  // is accepted all the same; this is a count and not an error.
  EXPECT_EQ(s.sizeChangesWithoutParameterSets, 2u);
  EXPECT_EQ(s.parameterSets, 0u);
}

TEST(SampleFileVideo, NonSyncSampleInStartCodeFormIsASample) {
  // A slice after a start code is sample data, not a parameter set.
  Bytes annexBSlice = {0, 0, 0, 1, 0x41, 0x9a};
  Bytes file = cat({videoRecord(0, 0, 0, 0, 0, annexBSlice)});
  camtap_reader::VideoSummary s;
  std::string error;
  ASSERT_TRUE(camtap_reader::readVideoStream(file.data(), file.size(), {}, &s, &error)) << error;
  // The NAL type decides, not the start code: the low five bits of 0x41 are 1, a plain slice,
  // where the parameter sets above have 7 and 8.
  EXPECT_EQ(s.samples, 1u);
  EXPECT_EQ(s.syncSamples, 0u);
}

TEST(SampleFileAnnexB, ConvertsLengthPrefixedAndKeepsStartCodeForm) {
  Bytes out;
  // Two units of 2 and 3 bytes. Each four-byte length is replaced by a four-byte start code, so
  // the result has the same 13 bytes in size.
  Bytes twoNals = {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(camtap_reader::appendAnnexB(twoNals.data(), twoNals.size(), &out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88, 0x84}));

  // The function appends, so the output of the previous conversion has to be removed first.
  out.clear();
  // A three-byte start code is passed through as it is and not widened to four bytes.
  Bytes annexB = {0, 0, 1, 0x65, 0x88};
  ASSERT_TRUE(camtap_reader::appendAnnexB(annexB.data(), annexB.size(), &out));
  EXPECT_EQ(out, annexB);

  // Nothing at all, a length of 9 with one byte behind it, three bytes that are too short for a
  // length, and 00 00 02 65, which as a length would be 613.
  const Bytes neither[] = {{}, {0, 0, 0, 9, 0x65}, {0x65, 0x88, 0x84}, {0, 0, 2, 0x65}};
  for (const Bytes& b : neither) {
    out.clear();
    EXPECT_FALSE(camtap_reader::appendAnnexB(b.data(), b.size(), &out)) << b.size();
    // A refusal must leave no partial output behind.
    EXPECT_TRUE(out.empty());
  }
}

// Lays out an audio record: the length, six fields of four bytes and the data. The length again
// leaves itself out, so eight bytes of data give a length of 32 and a record of 36 bytes.
Bytes audioRecord(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t perFrame,
                  uint32_t framesPerPacket, uint32_t bytesPerFrame, const Bytes& data) {
  Bytes b;
  put32(&b, static_cast<uint32_t>(24 + data.size()));
  put32(&b, channels);
  put32(&b, rate);
  put32(&b, bits);
  put32(&b, perFrame);
  put32(&b, framesPerPacket);
  put32(&b, bytesPerFrame);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(SampleFileAudio, InterleavesNonInterleavedFloatChannels) {
  // Two frames of two channels: left plane L0 L1, right plane R0 R1 (4 bytes each).
  Bytes data = {'L', '0', 'l', '0', 'L', '1', 'l', '1', 'R', '0', 'r', '0', 'R', '1', 'r', '1'};
  // Four bytes per frame with two 32-bit channels means that a frame covers one channel, so the
  // data is read as separate planes; interleaved stereo would need 8. Sixteen bytes are then two
  // planes of two samples.
  Bytes file = audioRecord(2, 48000, 32, 2, 1, 4, data);
  camtap_reader::AudioSummary s;
  Bytes pcm;
  std::string error;
  ASSERT_TRUE(camtap_reader::readAudioStream(
      file.data(), file.size(),
      [&](const camtap_reader::AudioRecord& r) { camtap_reader::appendInterleaved(r, &pcm); }, &s,
      &error))
      << error;
  EXPECT_EQ(s.channels, 2u);
  EXPECT_EQ(s.sampleRate, 48000u);
  EXPECT_TRUE(s.nonInterleaved);
  EXPECT_EQ(s.frames, 2u);
  // Samples move as whole groups of four bytes: L0 L1 R0 R1 becomes L0 R0 L1 R1, with the byte
  // order inside each sample unchanged.
  EXPECT_EQ(
      pcm, (Bytes{'L', '0', 'l', '0', 'R', '0', 'r', '0', 'L', '1', 'l', '1', 'R', '1', 'r', '1'}));
}

TEST(SampleFileAudio, RejectsBrokenStreams) {
  // Eight bytes make two mono frames or one planar stereo frame at 32 bits. The partial frame case
  // uses 12 instead, which leaves 6 bytes, one and a half samples, for each of two channels.
  Bytes eight(8, 0);
  struct {
    const char* name;
    Bytes file;
    const char* why;
  } cases[] = {
      {"short length",
       {0, 0, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "below 24"},
      {"no channels", audioRecord(0, 48000, 32, 0, 1, 4, eight), "channel count 0"},
      {"layout and frame disagree", audioRecord(2, 48000, 32, 1, 1, 4, eight),
       "channels per frame differ"},
      {"rate 0", audioRecord(1, 0, 32, 1, 1, 4, eight), "sample rate 0"},
      {"odd bits", audioRecord(1, 48000, 12, 1, 1, 4, eight), "bits per channel 12"},
      {"odd bytes per frame", audioRecord(2, 48000, 32, 2, 1, 6, eight), "bytes per frame 6"},
      {"partial frame", audioRecord(2, 48000, 32, 2, 1, 4, Bytes(12, 0)), "no whole frames"},
      {"format change",
       cat({audioRecord(1, 48000, 32, 1, 1, 4, eight), audioRecord(1, 44100, 32, 1, 1, 4, eight)}),
       "format changes"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(camtap_reader::readAudioStream(c.file.data(), c.file.size(), {}, nullptr, &error))
        << c.name;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
  }
}

TEST(SampleFileAudio, SalvageKeepsTheWholeRecordsBeforeTheFirstBadOne) {
  const Bytes record = audioRecord(1, 48000, 32, 1, 1, 4, Bytes(8, 0));  // 36 bytes
  Bytes cut = cat({record, record});
  // The second record begins at 36 and claims to reach 72, but the file now ends at 69.
  cut.resize(cut.size() - 3);
  const struct {
    const char* name;
    Bytes file;
    size_t stoppedAt;
    const char* why;
    uint64_t records;
  } cases[] = {
      {"cut in the last record", cut, 36, "length 32 runs past the end of the file", 1},
      {"format change", cat({record, record, audioRecord(2, 48000, 32, 2, 1, 4, Bytes(8, 0))}), 72,
       "audio format changes within the stream", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camtap_reader::AudioSummary s;
    camtap_reader::Salvage salvage;
    std::string error;
    ASSERT_TRUE(
        camtap_reader::readAudioStream(c.file.data(), c.file.size(), {}, &s, &error, &salvage));
    EXPECT_TRUE(salvage.stopped);
    EXPECT_EQ(salvage.offset, c.stoppedAt);
    EXPECT_EQ(salvage.reason, c.why);
    // Audio has no records that wait for a later one, so everything before the bad record is kept
    // and the two offsets agree, unlike with video.
    EXPECT_EQ(salvage.keptBytes, c.stoppedAt);
    EXPECT_EQ(s.records, c.records);
    // Each kept record has eight bytes of 32-bit mono, which is two frames.
    EXPECT_EQ(s.frames, 2 * c.records);
  }
}

TEST(SampleFileAudio, WavHeaderForFloatStereo) {
  camtap_reader::AudioSummary format;
  format.channels = 2;
  format.sampleRate = 48000;
  format.bitsPerChannel = 32;
  Bytes header;
  // The 16 is the number of data bytes to follow. The header itself takes 58 bytes, and its RIFF
  // size of 66 is 58 + 16 less the 8 bytes of the RIFF tag and size field. Numbers are written
  // lowest byte first, the reverse of the records read above.
  ASSERT_TRUE(camtap_reader::wavHeader(format, 16, &header));
  const Bytes expected = {
      'R',  'I',  'F', 'F', 66,   0,    0,    0, 'W', 'A', 'V', 'E',  // 4 + 26 + 12 + 8 + 16
      'f',  'm',  't', ' ', 18,   0,    0,    0, 3,   0,   2,   0,    // IEEE float, 2 channels
      0x80, 0xbb, 0,   0,   0x00, 0xdc, 0x05, 0, 8,   0,   32,  0,   0, 0,  // 48000 Hz, 384000 B/s
      'f',  'a',  'c', 't', 4,    0,    0,    0, 2,   0,   0,   0,          // 2 frames
      'd',  'a',  't', 'a', 16,   0,    0,    0};
  EXPECT_EQ(header, expected);
}

TEST(SampleFileAudio, WavHeaderRefusesWhatDoesNotFit) {
  camtap_reader::AudioSummary format;
  format.channels = 2;
  format.sampleRate = 48000;
  format.bitsPerChannel = 32;
  Bytes header;
  // The data size alone fits in 32 bits, but the RIFF size adds 50 bytes of header to it:
  // 4294967280 + 50 is above 4294967295.
  EXPECT_FALSE(camtap_reader::wavHeader(format, 0xfffffff0ull, &header));
  // Now the data is small but the byte rate, the sample rate times 8 bytes per frame, no longer
  // fits its 32-bit field.
  format.sampleRate = 0xffffffffu;
  EXPECT_FALSE(camtap_reader::wavHeader(format, 16, &header));
}

}  // namespace
