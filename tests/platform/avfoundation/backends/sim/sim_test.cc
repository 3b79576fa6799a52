// The simulated devices, running for real: the phone screen's H.264 samples (sync flags,
// parameter sets, turning, lost pictures, presets) and the microphone's tone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "platform/avfoundation/backends/sim/AVCaptureSimulated.h"
#include "platform/avfoundation/photo_encoder.h"
#include "tests/platform/avfoundation/test_support.h"

namespace {

// Runs real capture sessions on the simulated screen and microphone and checks the samples that
// reach the delegate. A rig installs the simulated backend, joins device, session and output, and
// starts them; its collector notes each sample, delivered or dropped, on the dispatch queue. The
// test thread waits until enough have come and then examines a copy of the list. The backend is
// set for the whole process, so a rig must be gone before the next one is made. The last test
// needs no session and reads the screen's configuration from environment variables.
struct Seen {
  bool dropped = false;
  bool sync = false;
  int width = 0, height = 0;
  size_t parameterSets = 0;
  avf::CFHolder sample;
};

// Delivered and dropped samples go into one list in order of arrival, so a sample's index is its
// place in the stream, losses included.
class Collector : public AVCaptureVideoDataOutputSampleBufferDelegate,
                  public AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  void captureOutputDidOutputSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sample,
                                          AVCaptureConnection*) override {
    add(sample, false);
  }
  void captureOutputDidDropSampleBuffer(AVCaptureOutput*, CMSampleBufferRef sample,
                                        AVCaptureConnection*) override {
    add(sample, true);
  }
  // More than count samples may be there by the time this returns, so the tests cut the list to a
  // fixed length with first().
  bool waitFor(size_t count) {
    return waiter.waitFor([&] { return seen.size() >= count; });
  }
  std::vector<Seen> first(size_t count) {
    // The queue may be appending while the test reads, and a growing vector can move its elements.
    // Hence a copy, made under the waiter's lock.
    std::lock_guard<std::mutex> lock(waiter.mutex());
    return std::vector<Seen>(seen.begin(), seen.begin() + std::min(count, seen.size()));
  }
  avftest::Waiter waiter;
  std::vector<Seen> seen;

 private:
  void add(CMSampleBufferRef sample, bool dropped) {
    Seen s;
    s.dropped = dropped;
    // The sample carries the negative flag, "not sync", so it is turned round here.
    s.sync = !avf::SampleIsNotSync(sample);
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    // Audio samples skip this block and keep a size of 0x0 and no parameter sets.
    if (format && CMFormatDescriptionGetMediaType(format) == kCMMediaType_Video) {
      const CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
      s.width = size.width;
      s.height = size.height;
      // Only the number of parameter sets is wanted, so the other results are passed as null.
      CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr,
                                                         &s.parameterSets, nullptr);
    }
    // The callback only lends the sample. The extra reference keeps it readable for the test
    // afterwards.
    s.sample = avf::CFHolder(CFRetain(sample));
    // The entry is complete before it is added, and adding it through the waiter lets a waiting
    // test check its condition again.
    waiter.update([&] { seen.push_back(std::move(s)); });
  }
};

// A session on one simulated device with one data output, for the length of a test.
struct SimRig {
  SimRig(const avf::SimScreenConfig& config, const AVCaptureSessionPreset& preset, bool screen)
      : backend(std::make_shared<avf::SimulatedBackend>(config, avf::SimMicrophoneConfig{})),
        queue(dispatch_queue_create("test.sim", nullptr)) {
    avf::SetBackend(backend);
    std::shared_ptr<avf::DeviceDriver> driver = backend->microphone();
    if (screen) driver = backend->screen();
    session = AVCaptureSession::create();
    session->setSessionPreset(preset);
    session->addInput(
        AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(driver), nullptr));
    if (screen) {
      auto video = AVCaptureVideoDataOutput::create();
      // Otherwise a slow run could discard late pictures, and the tests that count on exact
      // positions would see losses that were not configured.
      video->setAlwaysDiscardsLateVideoFrames(false);
      video->setSampleBufferDelegate(&collector, queue);
      output = video;
    } else {
      auto audio = AVCaptureAudioDataOutput::create();
      audio->setSampleBufferDelegate(&collector, queue);
      output = audio;
    }
    session->addOutput(output);
    session->startRunning();
  }
  ~SimRig() {
    // The order matters. Releasing the session comes first, then the empty block waits for
    // callbacks already on the serial queue, since they use a plain pointer to the collector. Only
    // then is the backend taken away.
    session.reset();
    dispatch_sync(queue, [] {});
    avf::SetBackend(nullptr);
  }
  std::shared_ptr<avf::SimulatedBackend> backend;
  dispatch_queue_t queue;
  Collector collector;
  std::shared_ptr<AVCaptureSession> session;
  std::shared_ptr<AVCaptureOutput> output;
};

avf::SimScreenConfig SmallScreen() {
  avf::SimScreenConfig config;
  config.width = 320;
  config.height = 240;
  // A short interval, so that a run of a few dozen pictures holds several sync pictures.
  config.keyint = 10;
  return config;
}

TEST(SimulatedScreen, DeliversH264WithSyncEveryKeyInterval) {
  SimRig rig(SmallScreen(), AVCaptureSessionPresetHigh, true);
  // Pictures 0 to 21 include three sync pictures, at 0, 10 and 20, so the interval is seen to
  // repeat.
  ASSERT_TRUE(rig.collector.waitFor(22));
  const std::vector<Seen> seen = rig.collector.first(22);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].dropped) << i;
    EXPECT_EQ(seen[i].sync, i % 10 == 0) << i;
    EXPECT_EQ(seen[i].width, 320) << i;
    EXPECT_EQ(seen[i].height, 240) << i;
    // H.264 needs two: the sequence and the picture parameter set.
    EXPECT_EQ(seen[i].parameterSets, 2u) << i;
  }
  // Presentation times come from the host clock and grow.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LT(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(seen[i - 1].sample.sample()),
                            CMSampleBufferGetPresentationTimeStamp(seen[i].sample.sample())),
              0);
  }
  // The pictures decode to the pattern with its frame numbers: make a photo of the run.
  std::vector<avf::CFHolder> run;
  // The run starts at picture 0 because it is a sync picture; the four after it cannot be decoded
  // without it.
  for (size_t i = 0; i < 5; ++i) run.push_back(seen[i].sample);
  std::vector<uint8_t> jpeg;
  std::string error;
  ASSERT_TRUE(avf::EncodePhotoFromSamples(
      CMSampleBufferGetFormatDescription(seen[0].sample.sample()), run, &jpeg, &error))
      << error;
}

TEST(SimulatedScreen, PresetsScaleThePicture) {
  struct Case {
    AVCaptureSessionPreset preset;
    int width, height;
  } cases[] = {{AVCaptureSessionPresetHigh, 320, 240},
               {AVCaptureSessionPresetMedium, 160, 120},
               {AVCaptureSessionPresetLow, 80, 64}};
  for (const Case& c : cases) {
    // Made inside the loop, so each case's session and backend are torn down before the next case
    // installs its own.
    SimRig rig(SmallScreen(), c.preset, true);
    ASSERT_TRUE(rig.collector.waitFor(1));
    const Seen first = rig.collector.first(1)[0];
    EXPECT_EQ(first.width, c.width) << c.preset;
    EXPECT_EQ(first.height, c.height) << c.preset;
    EXPECT_TRUE(first.sync) << c.preset;
  }
}

TEST(SimulatedScreen, TurningSwapsTheSizeWithNewParameterSets) {
  SimRig rig(SmallScreen(), AVCaptureSessionPresetHigh, true);
  // Upright pictures have to come first, so that there is one just before the turn to compare
  // with.
  ASSERT_TRUE(rig.collector.waitFor(3));
  rig.backend->screen()->rotate();
  // Wait until a turned picture has come, and a few after it.
  ASSERT_TRUE(rig.collector.waiter.waitFor([&] {
    size_t turned = 0;
    for (const Seen& s : rig.collector.seen) turned += s.width == 240 ? 1 : 0;
    return turned >= 3;
  }));
  const std::vector<Seen> seen = rig.collector.first(rig.collector.seen.size());
  // This search ends because the wait above saw three turned pictures. The same wait guarantees
  // that the picture at firstTurned + 1 exists.
  size_t firstTurned = 0;
  while (seen[firstTurned].width != 240) ++firstTurned;
  // The new size comes with new parameter sets, so decoding has to start afresh at this picture.
  // The one after it is an ordinary picture again.
  EXPECT_TRUE(seen[firstTurned].sync);
  EXPECT_EQ(seen[firstTurned].height, 320);
  EXPECT_EQ(seen[firstTurned].parameterSets, 2u);
  EXPECT_FALSE(seen[firstTurned + 1].sync);
  EXPECT_FALSE(CMFormatDescriptionEqual(
      CMSampleBufferGetFormatDescription(seen[firstTurned - 1].sample.sample()),
      CMSampleBufferGetFormatDescription(seen[firstTurned].sample.sample())));
  for (size_t i = firstTurned; i < seen.size(); ++i) EXPECT_EQ(seen[i].width, 240) << i;
}

TEST(SimulatedScreen, TurnsAndLosesPicturesWhenConfigured) {
  avf::SimScreenConfig config = SmallScreen();
  config.rotateEvery = 6;
  config.dropEvery = 4;
  SimRig rig(config, AVCaptureSessionPresetHigh, true);
  ASSERT_TRUE(rig.collector.waitFor(13));
  const std::vector<Seen> seen = rig.collector.first(13);
  std::string shape;
  for (const Seen& s : seen) {
    // One letter for each picture: d is lost, S or s has the original width, T or t is turned, and
    // a capital marks a sync picture. Picture 10 is a small t although the key interval is 10,
    // because the interval counts again from the sync picture at 6.
    shape += s.dropped ? "d" : (s.width == 320 ? (s.sync ? "S" : "s") : (s.sync ? "T" : "t"));
  }
  // Pictures 3, 7, 11 are lost; 6 and 12 begin a turn with a sync picture.
  EXPECT_EQ(shape, "SssdssTdtttdS");
  // A lost picture's notice has no data.
  EXPECT_EQ(CMSampleBufferGetDataBuffer(seen[3].sample.sample()), nullptr);
}

TEST(SimulatedMicrophone, DeliversTheToneAsFloatPlanes) {
  SimRig rig(SmallScreen(), AVCaptureSessionPresetHigh, false);
  ASSERT_TRUE(rig.collector.waitFor(3));
  const std::vector<Seen> seen = rig.collector.first(3);
  CMTime previous = kCMTimeInvalid;
  for (size_t b = 0; b < seen.size(); ++b) {
    CMSampleBufferRef sample = seen[b].sample.sample();
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    const AudioStreamBasicDescription* asbd =
        CMAudioFormatDescriptionGetStreamBasicDescription(format);
    ASSERT_NE(asbd, nullptr);
    EXPECT_EQ(asbd->mSampleRate, 48000);
    EXPECT_EQ(asbd->mChannelsPerFrame, 2u);
    EXPECT_EQ(asbd->mBitsPerChannel, 32u);
    EXPECT_NE(asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
    EXPECT_EQ(TLAudioChannelLayoutGetNumberOfChannels(
                  CMAudioFormatDescriptionGetChannelLayout(format, nullptr)),
              2u);
    EXPECT_EQ(CMSampleBufferGetNumSamples(sample), 1024);
    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    // The planes lie one behind the other in a single block: 1024 floats of the first channel,
    // then 1024 of the second, 8192 bytes in all.
    ASSERT_EQ(CMBlockBufferGetDataLength(block), 2 * 1024 * sizeof(float));
    std::vector<float> planes(2 * 1024);
    ASSERT_EQ(CMBlockBufferCopyDataBytes(block, 0, planes.size() * sizeof(float), planes.data()),
              noErr);
    std::vector<float> expected(2 * 1024);
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t i = 0; i < 1024; ++i) {
        // The position counts from the start of the stream, not of the buffer: buffer 2 begins at
        // sample 2048. A tone that started again in each buffer would fail here.
        expected[c * 1024 + i] = avf::SimMicrophoneDevice::ToneSample(c, b * 1024 + i, 48000);
      }
    }
    // The bytes can be compared exactly because the expected values come from the device's own
    // tone function.
    EXPECT_EQ(std::memcmp(planes.data(), expected.data(), planes.size() * sizeof(float)), 0) << b;
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
    EXPECT_EQ(pts.timescale, 48000);
    if (b > 0) {
      // With a timescale of 48000 the time value counts samples, so a step of 1024 means that the
      // buffers join without gap or overlap.
      EXPECT_EQ(pts.value - previous.value, 1024);
    }
    previous = pts;
  }
  // The tone itself: a quarter of full scale, 440 Hz on the first channel, 880 Hz on the second.
  EXPECT_EQ(avf::SimMicrophoneDevice::ToneSample(0, 0, 48000), 0.0f);
  // Sample 120 is 2.5 ms into the tone, which is 1.1 periods at 440 Hz and 2.2 at 880 Hz. The
  // expected values, about 0.147 and 0.238, tell the two channels apart.
  EXPECT_NEAR(avf::SimMicrophoneDevice::ToneSample(0, 120, 48000),
              0.25 * std::sin(2 * M_PI * 440 * 120 / 48000.0), 1e-6);
  EXPECT_NEAR(avf::SimMicrophoneDevice::ToneSample(1, 120, 48000),
              0.25 * std::sin(2 * M_PI * 880 * 120 / 48000.0), 1e-6);
}

TEST(SimulatedScreen, ConfigurationFromTheEnvironment) {
  struct Case {
    const char* screen;
    const char* fps;
    const char* rotate;
    int width, height, expectFps, expectRotate;
  } cases[] = {
      {"640x360", "60", "90", 640, 360, 60, 90},
      {"641x360", "0", "-1", 720, 1280, 30, 0},  // odd width, fps out of range, negative
      {"64x64x", "abc", "", 720, 1280, 30, 0},   // trailing text, not a number, empty
      {"8x8", "241", "5", 720, 1280, 30, 5},     // too small, too fast
  };
  for (const Case& c : cases) {
    // The final 1 overwrites the value left by the previous case.
    setenv("TOLMER_CAPTURE_SIM_SCREEN", c.screen, 1);
    setenv("TOLMER_CAPTURE_SIM_FPS", c.fps, 1);
    setenv("TOLMER_CAPTURE_SIM_ROTATE_EVERY", c.rotate, 1);
    const avf::SimScreenConfig config = avf::SimScreenConfigFromEnvironment();
    EXPECT_EQ(config.width, c.width) << c.screen;
    EXPECT_EQ(config.height, c.height) << c.screen;
    EXPECT_EQ(config.fps, c.expectFps) << c.fps;
    EXPECT_EQ(config.rotateEvery, c.expectRotate) << c.rotate;
  }
  // The environment belongs to the whole process, so it is cleared for whatever runs afterwards.
  unsetenv("TOLMER_CAPTURE_SIM_SCREEN");
  unsetenv("TOLMER_CAPTURE_SIM_FPS");
  unsetenv("TOLMER_CAPTURE_SIM_ROTATE_EVERY");
}

}  // namespace
