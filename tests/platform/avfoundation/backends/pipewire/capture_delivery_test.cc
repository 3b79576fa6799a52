// The delivery thread of a PipeWire capture: order, the bounded wait for the encoder, drop
// notices, audio limits and the final error.
#include "platform/avfoundation/backends/pipewire/capture_delivery.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "media/pattern.h"

namespace avf::pipewire {
namespace {

// Records what reaches it; can hold the delivery thread inside a call until released.
class RecordingSink : public DeviceSink {
 public:
  struct Event {
    char kind;  // 's' sample, 'd' drop, 'f' failure
    int64_t timeMs;
    int width;
  };

  void deviceDidOutputSample(CMSampleBufferRef sample) override { record('s', sample); }
  void deviceDidDropSample(CMSampleBufferRef sample) override { record('d', sample); }
  void deviceDidFail(const std::shared_ptr<NSError>& error) override {
    std::unique_lock<std::mutex> lock(mutex);
    events.push_back({'f', -1, 0});
    failure = error;
    changed.notify_all();
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
  }
  // Waits until the delivery thread sits inside a held call.
  void waitForHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  std::vector<Event> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; });
    return events;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::shared_ptr<NSError> failure;
  bool held = false;
  bool waiting = false;

 private:
  void record(char kind, CMSampleBufferRef sample) {
    std::unique_lock<std::mutex> lock(mutex);
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(sample);
    CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
    const int width = format ? CMVideoFormatDescriptionGetDimensions(format).width : 0;
    events.push_back({kind, t.timescale ? t.value * 1000 / t.timescale : -1, width});
    changed.notify_all();
    waiting = held;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
    waiting = false;
  }
};

media::Frame Picture(CaptureDelivery& delivery, int64_t n) {
  media::Frame frame = delivery.takeFrame();
  media::DrawTestPattern(n, 128, 96, &frame);
  return frame;
}

media::Frame Picture(CaptureDelivery& delivery, int64_t n, int w, int h) {
  media::Frame frame = delivery.takeFrame();
  media::DrawTestPattern(n, w, h, &frame);
  return frame;
}

TEST(CaptureDelivery, PicturesBeyondTheWaitingLimitAreDroppedInOrder) {
  RecordingSink sink;
  CaptureDelivery delivery(&sink, "test camera");
  sink.hold();
  delivery.postPicture(Picture(delivery, 0), 30, CMTimeMake(0, 1000));
  sink.waitForHeld();  // picture 0 is being delivered; the line is empty
  const int posted = CaptureDelivery::kMaxWaitingPictures + 3;
  for (int n = 1; n <= posted; ++n) {
    delivery.postPicture(Picture(delivery, n), 30, CMTimeMake(n * 10, 1000));
  }
  EXPECT_EQ(delivery.picturesDropped(), 3);
  delivery.postDrop(CMTimeMake((posted + 1) * 10, 1000), 128, 96);
  sink.release();
  const std::vector<RecordingSink::Event> events = sink.waitFor(posted + 2);
  ASSERT_EQ(events.size(), size_t(posted + 2));
  for (int i = 0; i <= posted + 1; ++i) {
    // The first ones wait and are encoded; the last three found the line full; then the drop.
    const char kind = i <= int(CaptureDelivery::kMaxWaitingPictures) ? 's' : 'd';
    EXPECT_EQ(events[i].kind, kind) << i;
    EXPECT_EQ(events[i].timeMs, i * 10) << i;
    EXPECT_EQ(events[i].width, 128) << i;
  }
}

TEST(CaptureDelivery, LargePicturesWaitWithinTheByteBound) {
  RecordingSink sink;
  CaptureDelivery delivery(&sink, "test camera");
  sink.hold();
  delivery.postPicture(Picture(delivery, 0, 1920, 1080), 30, CMTimeMake(0, 1000));
  sink.waitForHeld();
  // A 1920x1080 picture holds 3.1 MB: 48 MiB take 16 of them.
  for (int n = 1; n <= 20; ++n) {
    delivery.postPicture(Picture(delivery, n, 1920, 1080), 30, CMTimeMake(n, 1000));
  }
  EXPECT_EQ(delivery.picturesDropped(), 4);
  sink.release();
  EXPECT_EQ(sink.waitFor(21).size(), 21u);
}

TEST(CaptureDelivery, TheFailureComesLastAndOnce) {
  RecordingSink sink;
  CaptureDelivery delivery(&sink, "test camera");
  delivery.postPicture(Picture(delivery, 0), 30, CMTimeMake(0, 1000));
  delivery.postFailure(
      std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorDeviceWasDisconnected, "gone"));
  delivery.postFailure(std::make_shared<NSError>(AVFoundationErrorDomain, AVErrorUnknown, "x"));
  delivery.postPicture(Picture(delivery, 1), 30, CMTimeMake(33, 1000));
  delivery.postDrop(CMTimeMake(66, 1000), 128, 96);
  const std::vector<RecordingSink::Event> events = sink.waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, 's');
  EXPECT_EQ(events[1].kind, 'f');
  ASSERT_NE(sink.failure, nullptr);
  EXPECT_EQ(sink.failure->code(), AVErrorDeviceWasDisconnected);
  // Nothing after the failure, however long one waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.events.size(), 2u);
}

TEST(CaptureDelivery, AudioBeyondItsLimitIsDiscardedAndNothingArrivesAfterTheEnd) {
  RecordingSink sink;
  CFHolder format = MakeFloatAudioFormat(48000, 1);
  std::vector<float> planes(480, 0.5f);
  auto delivery = std::make_unique<CaptureDelivery>(&sink, "test microphone");
  sink.hold();
  delivery->postSample(MakeAudioSample(format.format(), planes, 480, CMTimeMake(0, 48000)));
  sink.waitForHeld();
  for (size_t i = 1; i <= CaptureDelivery::kMaxWaitingAudio + 5; ++i) {
    delivery->postSample(
        MakeAudioSample(format.format(), planes, 480, CMTimeMake(int64_t(i) * 480, 48000)));
  }
  EXPECT_EQ(delivery->audioDiscarded(), 5);
  // Ended while the thread is inside a call: what waits is discarded once the call returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.release();
  });
  delivery.reset();
  releaser.join();
  std::lock_guard<std::mutex> lock(sink.mutex);
  EXPECT_EQ(sink.events.size(), 1u);
}

}  // namespace
}  // namespace avf::pipewire
