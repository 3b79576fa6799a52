// camera_client's counting of what it dequeues: decoded and inactive pictures, sequence gaps, the
// queue-altered callbacks and the pattern's frame numbers.
#include "hosts/dal_client/receiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>

#include "media/pattern.h"

namespace {

// A 4:2:0 picture of the test pattern, or a 32-bit ARGB one (how the still picture comes).
CVPixelBufferRef Picture(bool decoded, int64_t frameNumber) {
  CVPixelBufferRef buffer = nullptr;
  if (!decoded) {
    EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 64, kCVPixelFormatType_32ARGB, nullptr, &buffer), 0);
    return buffer;
  }
  EXPECT_EQ(
      CVPixelBufferCreate(nullptr, 320, 240, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &buffer),
      0);
  media::Frame frame;
  media::DrawTestPattern(frameNumber, 320, 240, &frame);
  auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  // Row by row, because Core Video may pad the buffer's rows while the frame's are packed at 320
  // bytes. Only luma is filled, which is where the pattern's number is read from.
  for (int y = 0; y < 240; ++y) std::memcpy(luma + y * stride, frame.y.data() + y * 320, 320);
  return buffer;
}

CMSampleBufferRef Sample(bool decoded, uint64_t sequence, int64_t frameNumber) {
  CVPixelBufferRef picture = Picture(decoded, frameNumber);
  CMFormatDescriptionRef format = nullptr;
  EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, picture, &format), noErr);
  // Duration 100/6000 s, that is 1/60 s, shown at time 0, with no decode time.
  CMSampleTimingInfo timing{CMTimeMake(100, 6000), CMTimeMake(0, 6000), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  EXPECT_EQ(
      CMIOSampleBufferCreateForImageBuffer(nullptr, picture, format, &timing, sequence, 0, &sample),
      noErr);
  // The sample buffer holds its own references to the format and the picture, so both are let go
  // here and the caller owns just the sample.
  CFRelease(format);
  CFRelease(picture);
  return sample;
}

// Both kinds share one sequence: 1 -> 2 and 4 -> 5 change kind without a gap. Inactive pictures
// therefore count for the sequence, but not for callbacks or frame numbers.
TEST(CameraClientReceiver, CountsKindsGapsCallbacksAndFrameNumbers) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(nullptr, 60, &queue), noErr);
  dal_client::Receiver receiver(queue);
  receiver.setCheckPattern(true);
  // The cycle opens before the first callback, so that all five fall into the statistics EndCycle
  // returns.
  receiver.BeginCycle();
  struct Item {
    bool decoded;
    uint64_t sequence;
    int64_t frameNumber;
  };
  // Sequence 3 is missing (one gap); 2^64-1 is followed by 0 (no gap).
  const Item items[] = {{false, 1, 0},
                        {true, 2, 7},
                        {true, 4, 8},
                        {false, 5, 0},
                        {true, ~uint64_t{0} - 1, 9},
                        {true, ~uint64_t{0}, 10},
                        {true, 0, 11}};
  for (const Item& item : items) {
    CMSampleBufferRef sample = Sample(item.decoded, item.sequence, item.frameNumber);
    // CMSimpleQueue keeps bare pointers and retains nothing, so the reference made by Sample goes
    // along with the entry and is not released here.
    ASSERT_EQ(CMSimpleQueueEnqueue(queue, sample), noErr);
    // The plug-in calls back only for decoded pictures.
    if (item.decoded) dal_client::Receiver::QueueAltered(4, sample, &receiver);
  }
  std::vector<bool> kinds;
  EXPECT_EQ(receiver.Drain(0, [&](CMSampleBufferRef, bool decoded) { kinds.push_back(decoded); }),
            7);
  dal_client::CycleStats stats = receiver.EndCycle();
  EXPECT_EQ(kinds, (std::vector<bool>{false, true, true, false, true, true, true}));
  EXPECT_EQ(stats.frames, 7);
  EXPECT_EQ(stats.streamFrames, 5);
  EXPECT_EQ(stats.inactiveFrames, 2);
  EXPECT_EQ(stats.callbacks, 5);
  EXPECT_EQ(stats.sequenceGaps, 2);  // 2 -> 4, and 5 -> 2^64-2
  EXPECT_EQ(stats.patternRead, 5);
  EXPECT_EQ(stats.patternUnreadable, 0);
  // The inactive items carry frame number 0, which Picture never draws. First and last thus come
  // from the decoded ones alone, 7 to 11.
  EXPECT_EQ(stats.patternFirst, 7);
  EXPECT_EQ(stats.patternLast, 11);
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
  CFRelease(queue);
}

TEST(CameraClientReceiver, PercentilesOfLatency) {
  dal_client::CycleStats stats;
  // Without any latencies the answer is 0 rather than a read from an empty list.
  EXPECT_EQ(stats.Percentile(50), 0);
  // Added from 100 down to 1, so a percentile taken by position without ordering the values first
  // would come out wrong.
  for (int i = 100; i >= 1; --i) stats.latenciesMs.push_back(i);
  // With the values 1 to 100 the percentile equals the value at that rank: the 50th is 50, not the
  // 50.5 that averaging the middle two would give.
  EXPECT_EQ(stats.Percentile(50), 50);
  EXPECT_EQ(stats.Percentile(99), 99);
  EXPECT_EQ(stats.Percentile(100), 100);
}

}  // namespace
