// Decoding video files: an MP4 and a raw H.264 stream made here from the encoded pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "media/frame_source.h"
#include "media/h264_encoder.h"
#include "media/pattern.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace media {
namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 25, kFrames = 30;

// Gives one access unit per picture and copies out the parameter sets, which the MP4 header needs
// separately. Any failure returns an empty list, which SetUp catches by its count check.
std::vector<AccessUnit> EncodePattern(std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
  EncoderConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.keyint = 10;
  config.bitrate_kbps = 600;
  auto encoder = H264Encoder::Create(config, nullptr);
  std::vector<AccessUnit> units;
  if (!encoder) return units;
  *sps = encoder->sps();
  *pps = encoder->pps();
  Frame frame;
  for (int64_t i = 0; i < kFrames; ++i) {
    DrawTestPattern(i, kWidth, kHeight, &frame);
    // Declared inside the loop because its contents are moved into the list.
    AccessUnit au;
    if (!encoder->Encode(frame, &au)) return {};
    units.push_back(std::move(au));
  }
  return units;
}

// A raw H.264 file is just the access units joined together, since their start codes already
// separate the units.
bool WriteRaw(const std::string& path, const std::vector<AccessUnit>& units) {
  std::ofstream out(path, std::ios::binary);
  for (const AccessUnit& au : units) {
    out.write(reinterpret_cast<const char*>(au.data.data()),
              static_cast<std::streamsize>(au.data.size()));
  }
  return static_cast<bool>(out);
}

// Muxes the access units into an MP4 with libavformat (which turns start codes into lengths).
bool WriteMp4(const std::string& path, const std::vector<AccessUnit>& units,
              const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()) < 0) return false;
  bool ok = false;
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVPacket* pkt = av_packet_alloc();
  if (st && pkt) {
    // Builds the codec header in start-code form, SPS first and then PPS. The MP4 muxer turns it
    // into its own configuration record.
    std::vector<uint8_t> extra = {0, 0, 0, 1};
    extra.insert(extra.end(), sps.begin(), sps.end());
    extra.insert(extra.end(), {0, 0, 0, 1});
    extra.insert(extra.end(), pps.begin(), pps.end());
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = kWidth;
    st->codecpar->height = kHeight;
    // The stream owns this buffer and avformat_free_context releases it, so it must come from
    // FFmpeg's allocator. The zeroed padding after the data is required by FFmpeg's readers.
    st->codecpar->extradata =
        static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extra.begin(), extra.end(), st->codecpar->extradata);
    st->codecpar->extradata_size = static_cast<int>(extra.size());
    // Only a suggestion: avformat_write_header may replace it, which is why each packet is
    // rescaled further down.
    st->time_base = AVRational{1, kFps};
    ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(oc, nullptr) >= 0;
    // The first failure clears ok and leaves the loop, so the cleanup at the end runs on every
    // path past the context allocation.
    for (const AccessUnit& au : units) {
      if (!ok) break;
      ok = av_new_packet(pkt, static_cast<int>(au.data.size())) >= 0;
      if (!ok) break;
      std::copy(au.data.begin(), au.data.end(), pkt->data);
      // Decoding and display times are equal because this encoder configuration outputs pictures
      // in order. One tick is one picture here.
      pkt->pts = pkt->dts = au.index;
      pkt->duration = 1;
      pkt->flags = au.key ? AV_PKT_FLAG_KEY : 0;
      // Must use the time base as it stands after the header was written. If that were 1/12800,
      // index 3 would become 1536.
      av_packet_rescale_ts(pkt, AVRational{1, kFps}, st->time_base);
      // The call takes over the packet's data and leaves the packet blank, so the same one can be
      // filled again in the next round.
      ok = av_interleaved_write_frame(oc, pkt) >= 0;
    }
    // The trailer completes the MP4 index and is only valid after a header, so it is skipped once
    // anything has failed.
    ok = ok && av_write_trailer(oc) >= 0;
  }
  av_packet_free(&pkt);
  // The file handle is stored in the context, so it has to be closed before the context is freed.
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

// Runs each test once per container. The parameter is the file extension, which also decides how
// the file is written.
class FileSourceTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::vector<uint8_t> sps, pps;
    const std::vector<AccessUnit> units = EncodePattern(&sps, &pps);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a missing
    // or short file.
    ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    path_ = ::testing::TempDir() + "media_" + std::to_string(getpid()) + GetParam();
    if (std::string(GetParam()) == ".mp4") {
      ASSERT_TRUE(WriteMp4(path_, units, sps, pps));
    } else {
      ASSERT_TRUE(WriteRaw(path_, units));
    }
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_P(FileSourceTest, ReadsEveryFrameScaledThenEnds) {
  std::string error;
  auto source = MakeFileSource(path_, 160, 120, false, &error);
  ASSERT_TRUE(source) << error;
  Frame f;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(source->Next(&f)) << i << ": " << source->error();
    EXPECT_EQ(f.index, i);
    ASSERT_EQ(f.width, 160);
    ASSERT_EQ(f.height, 120);
    ASSERT_EQ(f.y.size(), 160u * 120);
    ASSERT_EQ(f.u.size(), 80u * 60);
    EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 160, 120, 160), i);
  }
  EXPECT_FALSE(source->Next(&f));
  // A normal end and a failure both return false, and only the error text tells them apart: at the
  // end of the file it stays empty.
  EXPECT_EQ(source->error(), "");
  // Asking again after the end must give the same answer and not start over.
  EXPECT_FALSE(source->Next(&f));
}

TEST_P(FileSourceTest, LoopsFromTheStart) {
  std::string error;
  auto source = MakeFileSource(path_, 330, 250, true, &error);
  ASSERT_TRUE(source) << error;
  Frame f;
  // Two full passes and 5 more pictures. The index keeps counting from 0 to 64 while the picture
  // number restarts, so index 30 shows picture 0 and index 64 shows picture 4.
  for (int i = 0; i < 2 * kFrames + 5; ++i) {
    ASSERT_TRUE(source->Next(&f)) << i << ": " << source->error();
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 330, 250, 330), i % kFrames) << i;
  }
}

TEST_P(FileSourceTest, DamagedFileEndsWithoutHarm) {
  // Overwrite a stretch in the middle of the file with noise: the source must stop or skip, never
  // hand out a picture of another size, and never run past a sane number of frames.
  {
    // Opening for both reading and writing keeps the existing contents. The enclosing block closes
    // the file, so the noise is flushed before the source opens it.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // With more than 4000 bytes, the 1500 written from the middle stay inside the file and do not
    // lengthen it.
    ASSERT_GT(size, 4000);
    file.seekp(size / 2);
    // A fixed seed makes the damage the same on every run. The top byte is used because the low
    // bits of such a generator repeat quickly.
    uint32_t x = 12345;
    for (int i = 0; i < 1500; ++i) {
      x = x * 1664525u + 1013904223u;
      file.put(static_cast<char>(x >> 24));
    }
  }
  std::string error;
  auto source = MakeFileSource(path_, 160, 120, false, &error);
  // Refusing the damaged file outright is also acceptable, as long as a reason is given.
  if (!source) {
    EXPECT_FALSE(error.empty());
    return;
  }
  Frame f;
  int frames = 0, readable = 0;
  // The cap ends the loop even if the source never does. The check after the loop then fails.
  while (frames <= 2 * kFrames && source->Next(&f)) {
    ASSERT_EQ(f.width, 160);
    ASSERT_EQ(f.y.size(), 160u * 120);
    // Counts pictures whose number equals their position. After a skipped picture the later ones
    // are shifted and no longer count.
    readable += ReadFrameNumberFromLuma(f.y.data(), 160, 120, 160) == frames;
    ++frames;
  }
  EXPECT_LE(frames, kFrames);
  // The first key interval lies before the damage.
  EXPECT_GE(readable, 10);
}

INSTANTIATE_TEST_SUITE_P(Containers, FileSourceTest, ::testing::Values(".mp4", ".h264"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Skips the leading dot, which GoogleTest does not allow in a test
                           // name.
                           return std::string(info.param + 1);
                         });

TEST(FileSource, UnreadableFilesGiveAnError) {
  std::string error;
  EXPECT_EQ(MakeFileSource("/nonexistent/clip.mp4", 64, 64, false, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/clip.mp4"), std::string::npos) << error;

  const std::string text = ::testing::TempDir() + "media_" + std::to_string(getpid()) + ".txt";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // source opens it.
  std::ofstream(text) << "just some words, no video here\n";
  error.clear();
  EXPECT_EQ(MakeFileSource(text, 64, 64, true, &error), nullptr);
  EXPECT_FALSE(error.empty());
  std::remove(text.c_str());

  error.clear();
  EXPECT_EQ(MakeFileSource(text, 0, 64, false, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace media
