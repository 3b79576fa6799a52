// Samples travelling the whole way: a scripted device hands them to the running session, the data
// outputs call the Capture object on the main queue, and the records land in the file.
#include <gtest/gtest.h>

#include <cstring>

#include "camtap/capture.h"
#include "camtap/capture_setup.h"
#include "camtap/screen_capture_devices.h"
#include "media/h264_encoder.h"
#include "platform/avfoundation/AVCaptureSamples.h"
#include "testing/avfoundation/AVCaptureScriptedDevice.h"
#include "tests/camtap/main_queue.h"
#include "tests/camtap/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected header bytes: each value takes four bytes, highest byte first, so 640
// becomes 00 00 02 80.
Bytes fields(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

avf::DeviceDescription description(const std::string& id, bool screen) {
  avf::DeviceDescription d;
  d.uniqueID = id;
  d.localizedName = id;
  d.manufacturer = "Tests";
  d.modelID = "Scripted1,1";
  d.screenCapture = screen;
  d.hasVideo = screen;
  d.hasAudio = !screen;
  return d;
}

// Wires real data outputs to scripted devices, with the main queue served by a separate thread.
// Tests start a capture, deliver samples, drain the main queue and then compare the whole output
// file.
class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    camtap_test::serveMainQueue();
    backend->add(screen);
    backend->add(microphone);
    avf::SetBackend(backend);
    enableScreenCaptureDevices();
  }
  void TearDown() override {
    capture.session = nullptr;  // stops the devices; nothing more reaches the main queue
    // Blocks that were queued earlier may still call the Capture, so they must finish before the
    // fixture destroys it.
    camtap_test::drainMainQueue();
    avf::SetBackend(nullptr);
  }
  void start(const std::string& type, const std::string& id) {
    testing::internal::CaptureStdout();
    startCapture(&capture,
                 {{"type", "capture"}, {"capture", type}, {"filename", path}, {"id", id}});
    // A failed ASSERT leaves this helper but not the test that called it, so the tests check that
    // the device is running before they deliver samples.
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
  }

  // Must stay declared before path, whose initializer uses it.
  camtap_test::TempDir dir;
  std::string path = dir.file("capture.bin");
  std::shared_ptr<avf::ScriptedBackend> backend = std::make_shared<avf::ScriptedBackend>();
  std::shared_ptr<avf::ScriptedDevice> screen =
      std::make_shared<avf::ScriptedDevice>(description("screen", true));
  std::shared_ptr<avf::ScriptedDevice> microphone =
      std::make_shared<avf::ScriptedDevice>(description("microphone", false));
  Capture capture;
};

// Keeps the raw parameter sets next to the format made from them, so a test can state which bytes
// the file should contain.
struct Encoded {
  avf::CFHolder format;
  Bytes sps, pps;
};
// The encoder is created for its parameter sets alone; no frame is encoded. ASSERT cannot be used
// in a function that returns a value, so a failure is recorded here and an empty format is
// returned for the caller to check.
Encoded encoded(int width, int height) {
  media::EncoderConfig config;
  config.width = width;
  config.height = height;
  config.preset = "superfast";
  std::string error;
  auto encoder = media::H264Encoder::Create(config, &error);
  if (!encoder) {
    ADD_FAILURE() << error;
    return {};
  }
  return {avf::MakeH264Format(encoder->sps(), encoder->pps()), encoder->sps(), encoder->pps()};
}

// Parameter sets are written before the first sample and again when the format changes from
// 640x480 to 480x640. Dropped samples leave no record of their own, but the running total appears
// in later records: 0 before the drops, then 2 at 200 ms and 233 ms.
TEST_F(Delivery, VideoSamplesAndDropsReachTheFileInOrder) {
  start("h264", "screen");
  ASSERT_TRUE(screen->isRunning());
  const Encoded wide = encoded(640, 480), tall = encoded(480, 640);
  ASSERT_TRUE(wide.format && tall.format);
  const Bytes a = {0, 0, 0, 1, 0x65}, b = {0, 0, 0, 1, 0x41}, c = {0, 0, 0, 1, 0x65};
  // With a timescale of 1000 the times are milliseconds, so the argument is the number expected in
  // the record. The notSync flag comes out inverted: false gives 1 in the fifth field, true gives
  // 0.
  auto sample = [](const Encoded& e, const Bytes& data, int64_t ms, bool notSync) {
    return avf::MakeVideoSample(e.format.format(), data, CMTimeMake(ms, 1000), CMTimeMake(1, 30),
                                notSync);
  };
  ASSERT_TRUE(screen->deliver(sample(wide, a, 100, false).sample()));
  ASSERT_TRUE(screen->drop(sample(wide, b, 133, true).sample()));
  ASSERT_TRUE(screen->drop(sample(wide, b, 166, true).sample()));
  ASSERT_TRUE(screen->deliver(sample(wide, b, 200, true).sample()));
  ASSERT_TRUE(screen->deliver(sample(tall, c, 233, false).sample()));
  // The delegate writes on the main queue, so the file is complete only after the queue has caught
  // up.
  camtap_test::drainMainQueue();

  // The first field is the record length without its own four bytes. Seven fields take 28 bytes,
  // which leaves 24 plus the set. A sample record has six fields, 20 bytes after the length, and 5
  // bytes of data, which gives 25.
  auto parameterSet = [](uint32_t w, uint32_t h, uint32_t t, uint32_t d, const Bytes& set) {
    return cat({fields({static_cast<uint32_t>(24 + set.size()), w, h, t, 0, d, 1}), set});
  };
  EXPECT_EQ(camtap_test::readFile(path),
            cat({parameterSet(640, 480, 100, 0, wide.sps), parameterSet(640, 480, 100, 0, wide.pps),
                 fields({25, 640, 480, 100, 1, 0}), a, fields({25, 640, 480, 200, 0, 2}), b,
                 parameterSet(480, 640, 233, 2, tall.sps), parameterSet(480, 640, 233, 2, tall.pps),
                 fields({25, 480, 640, 233, 1, 2}), c}));
  EXPECT_EQ(capture.dropped, 2);
}

// The length again leaves out its own four bytes: two floats give 24 + 8 and one float gives 24 +
// 4. The sample times differ, 0 and 2/48000 s, but are not part of an audio record, so the headers
// match apart from the length.
TEST_F(Delivery, AudioSamplesBecomeAudioRecords) {
  start("pcm", "microphone");
  ASSERT_TRUE(microphone->isRunning());
  avf::CFHolder format = avf::MakeFloatAudioFormat(48000, 1);
  const std::vector<float> first = {0.5f, -0.5f}, second = {0.125f};
  ASSERT_TRUE(microphone->deliver(
      avf::MakeAudioSample(format.format(), first, 2, CMTimeMake(0, 48000)).sample()));
  ASSERT_TRUE(microphone->deliver(
      avf::MakeAudioSample(format.format(), second, 1, CMTimeMake(2, 48000)).sample()));
  camtap_test::drainMainQueue();
  // The samples are expected in the byte order of the machine, unlike the header fields, which are
  // written highest byte first.
  auto bytes = [](const std::vector<float>& v) {
    Bytes b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  EXPECT_EQ(camtap_test::readFile(path),
            cat({fields({24 + 8, 1, 48000, 32, 1, 1, 4}), bytes(first),
                 fields({24 + 4, 1, 48000, 32, 1, 1, 4}), bytes(second)}));
}

}  // namespace
