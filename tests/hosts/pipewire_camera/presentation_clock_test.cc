// The plug-in's presentation times on PipeWire's clock.
#include "hosts/pipewire_camera/presentation_clock.h"

#include <gtest/gtest.h>

namespace pipewire_camera {
namespace {

constexpr int64_t kMs = 1000000;

TEST(PresentationClock, KeepsThePlugInsSpacingOnTheHostClock) {
  PresentationClock clock;
  const int64_t start = 5000 * kMs;
  EXPECT_EQ(clock.Map(0, start), start);
  // Pictures 1/60 s apart that arrive unevenly keep their own spacing.
  EXPECT_EQ(clock.Map(16 * kMs, start + 30 * kMs), start + 16 * kMs);
  EXPECT_EQ(clock.Map(33 * kMs, start + 31 * kMs), start + 33 * kMs);
  EXPECT_EQ(clock.anchors(), 1);
}

TEST(PresentationClock, ReanchorsWhenTimesRestartOrDriftAndNeverGoesBack) {
  PresentationClock clock;
  const int64_t start = 5000 * kMs;
  clock.Map(1000 * kMs, start);
  // A new connection starts its times at 0 again: the time is now, not in the past.
  EXPECT_EQ(clock.Map(0, start + 100 * kMs), start + 100 * kMs);
  EXPECT_EQ(clock.anchors(), 2);
  // Times that run away from the host clock by more than a second are re-anchored.
  EXPECT_EQ(clock.Map(5000 * kMs, start + 200 * kMs), start + 200 * kMs);
  EXPECT_EQ(clock.anchors(), 3);
  // The inactive picture always has time 0: each one is placed at its arrival, in order.
  PresentationClock inactive;
  int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    int64_t mapped = inactive.Map(0, start + i * 1000 * kMs);
    EXPECT_EQ(mapped, start + i * 1000 * kMs);
    EXPECT_GT(mapped, last);
    last = mapped;
  }
  // Even when the host clock is read twice in the same nanosecond.
  EXPECT_GT(inactive.Map(0, last), last);
}

}  // namespace
}  // namespace pipewire_camera
