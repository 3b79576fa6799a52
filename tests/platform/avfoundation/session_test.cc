// Sessions and the data outputs, driven by scripted devices: presets, what a session takes,
// delivery on the delegate's queue, late samples and drop notices, audio routing, stopping.
#include <gtest/gtest.h>

#include "tests/platform/avfoundation/test_support.h"

namespace {

// Records every delegate call: "out <pts value>" or "drop <pts value>", and whether it ran on the
// queue the delegate was given.
class Recorder : public AVCaptureVideoDataOutputSampleBufferDelegate,
                 public AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  // The queue must be the one given to the output along with this delegate, otherwise allOnQueue
  // turns false on the first call.
  explicit Recorder(dispatch_queue_t queue) : queue_(queue) {}
  void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sample,
                                          AVCaptureConnection*) override {
    note("out", output, sample);
  }
  void captureOutputDidDropSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sample,
                                        AVCaptureConnection*) override {
    note("drop", output, sample);
  }
  // True once at least `count` calls were recorded, false when the waiter gives up. It can't show
  // that no more calls follow; tests that need this drain the queue with dispatch_sync afterwards.
  bool waitForEvents(size_t count) {
    return waiter.waitFor([&] { return events.size() >= count; });
  }
  std::vector<std::string> snapshot() {
    // The delegate's queue may be appending at this moment, so the copy is made under the lock
    // that note() writes under.
    std::lock_guard<std::mutex> lock(waiter.mutex());
    return events;
  }

  avftest::Waiter waiter;
  // These fields change under the waiter's mutex. The three vectors grow together, so index i in
  // each belongs to the same call. Tests read them without the lock only when no further call is
  // expected.
  std::vector<std::string> events;
  std::vector<AVCaptureOutput*> outputs;
  std::vector<bool> dataPresent;
  bool allOnQueue = true;

 private:
  // The queue check has to run here, on the calling thread. Only values are taken from the sample,
  // so it need not be retained beyond the call.
  void note(const char* kind, AVCaptureOutput* output, CMSampleBufferRef sample) {
    const bool onQueue = dispatch_is_current_queue(queue_);
    const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample);
    const bool hasData = CMSampleBufferGetDataBuffer(sample) != nullptr;
    waiter.update([&] {
      events.push_back(std::string(kind) + " " + std::to_string(pts.value));
      outputs.push_back(output);
      dataPresent.push_back(hasData);
      // Once false it stays false, so a single call on a wrong queue shows at the end.
      allOnQueue = allOnQueue && onQueue;
    });
  }
  dispatch_queue_t queue_;
};

// The timestamp is ptsValue/30 seconds, and note() prints just the value, so VideoSample(3)
// appears as "out 3" or "drop 3". The data is one length-prefixed unit of a single byte.
avf::CFHolder VideoSample(int64_t ptsValue) {
  avf::CFHolder format = avf::MakeH264FormatWithoutParameterSets(64, 64);
  return avf::MakeVideoSample(format.format(), {0, 0, 0, 1, 0x65}, CMTimeMake(ptsValue, 30),
                              CMTimeMake(1, 30), std::nullopt);
}

// A queue whose thread is held until the object goes away, so samples pile up behind it.
class HeldQueue {
 public:
  // The queue must be serial, so that the blocked block keeps later ones from starting. The block
  // holds its own reference to the state, since it may still be waking up after the destructor has
  // returned.
  explicit HeldQueue(dispatch_queue_t queue) : state_(std::make_shared<State>()) {
    dispatch_async(queue, [state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      // The predicate covers a release that comes before the block has even started: the wait then
      // returns at once.
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~HeldQueue() {
    {
      // The flag is set under the mutex; otherwise the change could fall between the block's check
      // and its sleep, and the notification would be lost.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// The backend is declared first, so it is installed before the device is built and added. Members
// go away in reverse order: the session is released first, while device and backend still exist,
// and the default backend returns last.
struct Rig {
  Rig() : device(std::make_shared<avf::ScriptedDevice>(avftest::VideoDevice("cam"))) {
    (*backend).add(device);
    input =
        AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(device), nullptr);
    session = AVCaptureSession::create();
    session->addInput(input);
  }
  avftest::ScopedScriptedBackend backend;
  std::shared_ptr<avf::ScriptedDevice> device;
  std::shared_ptr<AVCaptureDeviceInput> input;
  std::shared_ptr<AVCaptureSession> session;
};

TEST(Session, PresetsReachTheDevice) {
  Rig rig;
  EXPECT_EQ(rig.session->sessionPreset(), AVCaptureSessionPresetHigh);
  EXPECT_TRUE(rig.session->canSetSessionPreset(AVCaptureSessionPresetLow));
  EXPECT_FALSE(rig.session->canSetSessionPreset("AVCaptureSessionPresetHIGH"));
  // Preset names are compared with case, so this one is unknown; setting it is ignored and High
  // stays.
  rig.session->setSessionPreset("AVCaptureSessionPresetHIGH");
  EXPECT_EQ(rig.session->sessionPreset(), AVCaptureSessionPresetHigh);
  rig.session->setSessionPreset(AVCaptureSessionPresetMedium);
  rig.session->startRunning();
  EXPECT_TRUE(rig.session->isRunning());
  EXPECT_TRUE(rig.device->isRunning());
  // The preset was set before the start, and starting hands it on to the device.
  EXPECT_EQ(rig.device->lastPreset(), AVCaptureSessionPresetMedium);
}

TEST(Session, InputsAndOutputsAreTakenOnce) {
  Rig rig;
  EXPECT_FALSE(rig.session->canAddInput(rig.input));
  // A second input for the same device is refused too.
  auto again = AVCaptureDeviceInput::initWithDevice(rig.input->device(), nullptr);
  // It is a different input object, so the refusal must come from comparing devices, not input
  // pointers.
  EXPECT_FALSE(rig.session->canAddInput(again));
  EXPECT_FALSE(rig.session->canAddInput(nullptr));

  auto output = AVCaptureVideoDataOutput::create();
  EXPECT_TRUE(rig.session->canAddOutput(output));
  rig.session->addOutput(output);
  EXPECT_FALSE(rig.session->canAddOutput(output));
  auto other = AVCaptureSession::create();
  // An output belongs to one session at a time, so even an empty session refuses it while the
  // first one lives.
  EXPECT_FALSE(other->canAddOutput(output));
  // Once its session is gone, the output can join another.
  rig.session.reset();
  EXPECT_TRUE(other->canAddOutput(output));
}

TEST(VideoDataOutput, DeliversOnTheDelegateQueueInOrder) {
  Rig rig;
  // A null attribute makes a serial queue, which the order of the events depends on.
  dispatch_queue_t queue = dispatch_queue_create("test.video.order", nullptr);
  Recorder recorder(queue);
  auto output = AVCaptureVideoDataOutput::create();
  // With discarding on, samples that arrive faster than the recorder handles them could be
  // dropped, and the five expected events would depend on timing.
  output->setAlwaysDiscardsLateVideoFrames(false);
  output->setSampleBufferDelegate(&recorder, queue);
  EXPECT_EQ(output->sampleBufferDelegate(), &recorder);
  EXPECT_EQ(output->sampleBufferCallbackQueue(), queue);
  EXPECT_TRUE(output->setVideoSettings({}));
  // Only the empty settings pass here. A refusal returns false and leaves the stored settings as
  // they were, which the next line checks.
  EXPECT_FALSE(output->setVideoSettings({{"PixelFormatType", int64_t{875704422}}}));
  EXPECT_TRUE(output->videoSettings().empty());
  rig.session->addOutput(output);

  // Not running yet: the device takes nothing.
  EXPECT_FALSE(rig.device->deliver(VideoSample(0).sample()));
  rig.session->startRunning();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(rig.device->deliver(VideoSample(i).sample()));
  ASSERT_TRUE(recorder.waitForEvents(5));
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"out 1", "out 2", "out 3", "out 4", "out 5"}));
  EXPECT_TRUE(recorder.allOnQueue);
  EXPECT_EQ(recorder.outputs[0], output.get());

  rig.session->stopRunning();
  EXPECT_FALSE(rig.device->isRunning());
  // deliver() returns false when nobody takes the sample, both before the start and after the
  // stop.
  EXPECT_FALSE(rig.device->deliver(VideoSample(6).sample()));
}

// While the queue is held, nothing is handed over, so the outcome is fixed. With discarding on,
// one sample may wait: of four, 0 comes out and 1 to 3 are dropped. With it off,
// kMaxQueuedVideoSamples may wait and the three after that are dropped. The oldest samples are
// kept, and the notices arrive after them, in order.
TEST(VideoDataOutput, LateSamplesAreDroppedAndReported) {
  struct Case {
    bool discards;
    int delivered;
    int expectedOut;
  } cases[] = {
      {true, 4, 1},
      {false, AVCaptureVideoDataOutput::kMaxQueuedVideoSamples + 3,
       AVCaptureVideoDataOutput::kMaxQueuedVideoSamples},
  };
  for (const Case& c : cases) {
    Rig rig;
    dispatch_queue_t queue = dispatch_queue_create("test.video.late", nullptr);
    Recorder recorder(queue);
    auto output = AVCaptureVideoDataOutput::create();
    output->setAlwaysDiscardsLateVideoFrames(c.discards);
    EXPECT_EQ(output->alwaysDiscardsLateVideoFrames(), c.discards);
    output->setSampleBufferDelegate(&recorder, queue);
    rig.session->addOutput(output);
    rig.session->startRunning();
    {
      // The hold has to enter the queue before the first sample. Its scope ends before the wait
      // below, which would otherwise run into its time limit.
      HeldQueue held(queue);
      for (int i = 0; i < c.delivered; ++i) rig.device->deliver(VideoSample(i).sample());
    }
    ASSERT_TRUE(recorder.waitForEvents(static_cast<size_t>(c.delivered)));
    std::vector<std::string> expected;
    for (int i = 0; i < c.delivered; ++i) {
      expected.push_back((i < c.expectedOut ? "out " : "drop ") + std::to_string(i));
    }
    EXPECT_EQ(recorder.snapshot(), expected) << "discards " << c.discards;
    // Drop notices keep the timing but carry no data.
    EXPECT_FALSE(recorder.dataPresent.back());
    EXPECT_TRUE(recorder.dataPresent.front());
  }
}

TEST(VideoDataOutput, DeviceDropsReachTheDelegateInOrder) {
  Rig rig;
  dispatch_queue_t queue = dispatch_queue_create("test.video.drops", nullptr);
  Recorder recorder(queue);
  auto output = AVCaptureVideoDataOutput::create();
  // Sample 4 must not be dropped as late if the recorder is still busy with the events before it.
  output->setAlwaysDiscardsLateVideoFrames(false);
  output->setSampleBufferDelegate(&recorder, queue);
  rig.session->addOutput(output);
  rig.session->startRunning();
  rig.device->deliver(VideoSample(1).sample());
  // A drop reported by the device takes the same queue as the samples, so it keeps its place
  // between them.
  rig.device->drop(VideoSample(2).sample());
  rig.device->drop(VideoSample(3).sample());
  rig.device->deliver(VideoSample(4).sample());
  ASSERT_TRUE(recorder.waitForEvents(4));
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"out 1", "drop 2", "drop 3", "out 4"}));
}

TEST(DataOutputs, EachOutputTakesItsMediaOnly) {
  avftest::ScopedScriptedBackend backend;
  auto mic = std::make_shared<avf::ScriptedDevice>(avftest::AudioDevice("mic"));
  backend->add(mic);
  auto session = AVCaptureSession::create();
  session->addInput(
      AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(mic), nullptr));
  dispatch_queue_t queue = dispatch_queue_create("test.media", nullptr);
  // Both recorders share one serial queue, so a single dispatch_sync later drains the calls for
  // both.
  Recorder videoRecorder(queue), audioRecorder(queue);
  auto video = AVCaptureVideoDataOutput::create();
  video->setSampleBufferDelegate(&videoRecorder, queue);
  auto audio = AVCaptureAudioDataOutput::create();
  audio->setSampleBufferDelegate(&audioRecorder, queue);
  session->addOutput(video);
  session->addOutput(audio);
  session->startRunning();

  avf::CFHolder format = avf::MakeFloatAudioFormat(48000, 2);
  // Two channels of 16 frames, 32 floats in all, to agree with the frame count given to
  // MakeAudioSample.
  std::vector<float> planes(2 * 16, 0.5f);
  avf::CFHolder sample = avf::MakeAudioSample(format.format(), planes, 16, CMTimeMake(7, 48000));
  ASSERT_TRUE(sample);
  mic->deliver(sample.sample());
  // A sample without a format goes by the device's only media type.
  avf::CFHolder bare = avf::MakeSampleWithoutData(nullptr, CMTimeMake(9, 48000));
  ASSERT_TRUE(bare);
  mic->deliver(bare.sample());
  ASSERT_TRUE(audioRecorder.waitForEvents(2));
  // An empty block run synchronously on a serial queue returns after everything queued before it.
  // A sample wrongly sent to the video output would be recorded by now, so the empty check below
  // means something.
  dispatch_sync(queue, [] {});
  EXPECT_EQ(audioRecorder.snapshot(), (std::vector<std::string>{"out 7", "out 9"}));
  EXPECT_TRUE(videoRecorder.snapshot().empty());
  EXPECT_EQ(audioRecorder.outputs[0], audio.get());
}

// Samples 0 to limit - 1 wait in the queue and the five after them are lost. Unlike video, the
// loss brings no notice: a "drop" event would raise the total above limit + 1.
TEST(AudioDataOutput, ASlowDelegateLosesAudioBeyondTheQueueLimit) {
  avftest::ScopedScriptedBackend backend;
  auto mic = std::make_shared<avf::ScriptedDevice>(avftest::AudioDevice("mic"));
  backend->add(mic);
  auto session = AVCaptureSession::create();
  session->addInput(
      AVCaptureDeviceInput::initWithDevice(std::make_shared<AVCaptureDevice>(mic), nullptr));
  dispatch_queue_t queue = dispatch_queue_create("test.audio.slow", nullptr);
  Recorder recorder(queue);
  auto audio = AVCaptureAudioDataOutput::create();
  audio->setSampleBufferDelegate(&recorder, queue);
  session->addOutput(audio);
  session->startRunning();
  avf::CFHolder format = avf::MakeFloatAudioFormat(48000, 1);
  const int limit = AVCaptureAudioDataOutput::kMaxQueuedAudioSamples;
  {
    HeldQueue held(queue);
    for (int i = 0; i < limit + 5; ++i) {
      avf::CFHolder sample =
          avf::MakeAudioSample(format.format(), std::vector<float>(4), 4, CMTimeMake(i, 48000));
      mic->deliver(sample.sample());
    }
  }
  // Once the delegate catches up, audio flows again.
  avf::CFHolder later =
      avf::MakeAudioSample(format.format(), std::vector<float>(4), 4, CMTimeMake(1000, 48000));
  ASSERT_TRUE(recorder.waitForEvents(static_cast<size_t>(limit)));
  // The wait can end while the last callback is still returning. Draining the queue makes sure the
  // backlog is gone before the next sample, which could otherwise be lost as well.
  dispatch_sync(queue, [] {});
  mic->deliver(later.sample());
  ASSERT_TRUE(recorder.waitForEvents(static_cast<size_t>(limit) + 1));
  const std::vector<std::string> events = recorder.snapshot();
  // Asserted before indexing, since a shorter list would make the lines below read past its end.
  ASSERT_EQ(events.size(), static_cast<size_t>(limit) + 1);
  EXPECT_EQ(events[static_cast<size_t>(limit) - 1], "out " + std::to_string(limit - 1));
  EXPECT_EQ(events.back(), "out 1000");
}

TEST(VideoDataOutput, WithoutDelegateNothingIsDelivered) {
  Rig rig;
  dispatch_queue_t queue = dispatch_queue_create("test.video.none", nullptr);
  Recorder recorder(queue);
  auto output = AVCaptureVideoDataOutput::create();
  output->setSampleBufferDelegate(&recorder, queue);
  rig.session->addOutput(output);
  rig.session->startRunning();
  rig.device->deliver(VideoSample(1).sample());
  // Sample 1 may still be queued when the delegate is removed, yet it must arrive; sample 2,
  // delivered afterwards, must not. The recorder therefore has to outlive calls already on their
  // way.
  output->setSampleBufferDelegate(nullptr, nullptr);
  rig.device->deliver(VideoSample(2).sample());
  ASSERT_TRUE(recorder.waitForEvents(1));
  dispatch_sync(queue, [] {});
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"out 1"}));
}

// Settings pass either empty or with all four keys describing 32-bit float planar PCM. Values are
// read as numbers, so 32.0 serves for 32 and 1 for true, but text is refused.
TEST(AudioDataOutput, AcceptsOnlyFloatNonInterleavedPCM) {
  const AVSettings pcm = {{AVFormatIDKey, static_cast<int64_t>(kAudioFormatLinearPCM)},
                          {AVLinearPCMIsFloatKey, true},
                          {AVLinearPCMBitDepthKey, int64_t{32}},
                          {AVLinearPCMIsNonInterleaved, true}};
  struct Case {
    std::string name;
    AVSettings settings;
    bool accepted;
  } cases[] = {
      {"empty", {}, true},
      {"float32 planar", pcm, true},
      {"numbers for booleans",
       {{AVFormatIDKey, 1819304813.0},
        {AVLinearPCMIsFloatKey, int64_t{1}},
        {AVLinearPCMBitDepthKey, 32.0},
        {AVLinearPCMIsNonInterleaved, int64_t{1}}},
       true},
      {"16 bit",
       {{AVFormatIDKey, static_cast<int64_t>(kAudioFormatLinearPCM)},
        {AVLinearPCMIsFloatKey, true},
        {AVLinearPCMBitDepthKey, int64_t{16}},
        {AVLinearPCMIsNonInterleaved, true}},
       false},
      {"interleaved",
       {{AVFormatIDKey, static_cast<int64_t>(kAudioFormatLinearPCM)},
        {AVLinearPCMIsFloatKey, true},
        {AVLinearPCMBitDepthKey, int64_t{32}},
        {AVLinearPCMIsNonInterleaved, false}},
       false},
      {"not pcm",
       {{AVFormatIDKey, int64_t{0x61616320}},
        {AVLinearPCMIsFloatKey, true},
        {AVLinearPCMBitDepthKey, int64_t{32}},
        {AVLinearPCMIsNonInterleaved, true}},
       false},
      {"key missing",
       {{AVFormatIDKey, static_cast<int64_t>(kAudioFormatLinearPCM)},
        {AVLinearPCMIsFloatKey, true},
        {AVLinearPCMBitDepthKey, int64_t{32}}},
       false},
      {"text value",
       {{AVFormatIDKey, std::string("lpcm")},
        {AVLinearPCMIsFloatKey, true},
        {AVLinearPCMBitDepthKey, int64_t{32}},
        {AVLinearPCMIsNonInterleaved, true}},
       false},
  };
  for (const Case& c : cases) {
    auto output = AVCaptureAudioDataOutput::create();
    // Valid settings go in first, so a refused row can be seen to leave them in place. Accepted
    // ones are stored as given, without turning 32.0 into 32, and the empty row replaces the
    // earlier settings.
    output->setAudioSettings(pcm);
    EXPECT_EQ(output->setAudioSettings(c.settings), c.accepted) << c.name;
    EXPECT_EQ(output->audioSettings(), c.accepted ? c.settings : pcm) << c.name;
  }
}

TEST(Session, ReleasingARunningSessionStopsItsDevice) {
  Rig rig;
  rig.session->startRunning();
  EXPECT_TRUE(rig.device->isRunning());
  // The rig keeps its own reference to the device, so the device can still be asked after the
  // session has gone.
  rig.session.reset();
  EXPECT_FALSE(rig.device->isRunning());
}

TEST(Session, ANewSessionTakesTheDeviceOver) {
  Rig rig;
  dispatch_queue_t queue = dispatch_queue_create("test.takeover", nullptr);
  Recorder first(queue), second(queue);
  auto firstOutput = AVCaptureVideoDataOutput::create();
  firstOutput->setSampleBufferDelegate(&first, queue);
  rig.session->addOutput(firstOutput);
  rig.session->startRunning();

  auto session = AVCaptureSession::create();
  // The second session gets a new input on the same device; the rule of one input per device holds
  // within a session, not across sessions.
  session->addInput(AVCaptureDeviceInput::initWithDevice(rig.input->device(), nullptr));
  auto secondOutput = AVCaptureVideoDataOutput::create();
  secondOutput->setSampleBufferDelegate(&second, queue);
  session->addOutput(secondOutput);
  session->startRunning();
  // The device is started again although the first session never stopped it, so the count is 2.
  EXPECT_EQ(rig.device->startCount(), 2);
  rig.device->deliver(VideoSample(1).sample());
  ASSERT_TRUE(second.waitForEvents(1));
  // Any call for the first recorder would sit on this same queue, so it is drained before that
  // recorder is checked to be empty.
  dispatch_sync(queue, [] {});
  EXPECT_TRUE(first.snapshot().empty());
  // The old session's stop leaves the new one running.
  rig.session.reset();
  EXPECT_TRUE(rig.device->isRunning());
}

TEST(Session, AFailedStartLeavesTheSessionWithoutSamples) {
  Rig rig;
  // The failure has to be set up before startRunning, which reports nothing to its caller; it
  // shows only in the device's state and in samples not being taken.
  rig.device->failStart("unplugged");
  rig.session->startRunning();
  EXPECT_FALSE(rig.device->isRunning());
  EXPECT_FALSE(rig.device->deliver(VideoSample(1).sample()));
}

TEST(Session, ADeviceThatFailsStopsTheSessionUntilItStartsAgain) {
  Rig rig;
  dispatch_queue_t queue = dispatch_queue_create("test.failure", nullptr);
  Recorder recorder(queue);
  auto output = AVCaptureVideoDataOutput::create();
  output->setSampleBufferDelegate(&recorder, queue);
  rig.session->addOutput(output);
  rig.session->startRunning();
  rig.device->deliver(VideoSample(1).sample());
  // The capture must begin before the failure is reported, because the session may write its
  // message from another thread soon after.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.device->fail(std::make_shared<NSError>(
      AVFoundationErrorDomain, AVErrorDeviceWasDisconnected, "The camera was unplugged")));
  // The session stops the device on a queue of its own, not inside the device's report.
  rig.device->waitUntilRunning(false);
  EXPECT_FALSE(rig.session->isRunning());
  // The text is read once the device has stopped, so the session must write its message before
  // that stop. The part after "a device failed: " is the error's description(), with -11808 from
  // AVErrorDeviceWasDisconnected.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "AVCaptureSession: stopped, a device failed: Error Domain=AVFoundationErrorDomain "
            "Code=-11808 "
            "\"The camera was unplugged\"\n");
  EXPECT_FALSE(rig.device->deliver(VideoSample(2).sample()));
  ASSERT_TRUE(recorder.waitForEvents(1));
  // Started again, it runs as before.
  rig.session->startRunning();
  EXPECT_TRUE(rig.device->isRunning());
  // The failure and the stop don't count; the two starts are the first one and the restart.
  EXPECT_EQ(rig.device->startCount(), 2);
  rig.device->deliver(VideoSample(3).sample());
  ASSERT_TRUE(recorder.waitForEvents(2));
  dispatch_sync(queue, [] {});
  // The two events belong to samples 1 and 3. Sample 2 was refused while the device was stopped
  // and must not turn up after the restart.
  EXPECT_EQ(recorder.snapshot().size(), 2u);
}

}  // namespace
