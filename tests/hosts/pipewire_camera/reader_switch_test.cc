// Starting and stopping the plug-in's stream as PipeWire readers come and go.
#include "hosts/pipewire_camera/reader_switch.h"

#include <gtest/gtest.h>

namespace pipewire_camera {
namespace {

using Action = ReaderSwitch::Action;
constexpr int64_t kMs = 1000000;

TEST(ReaderSwitch, StartsWithTheFirstReaderAndStopsAfterTheGraceTime) {
  ReaderSwitch s(1500 * kMs);
  EXPECT_EQ(s.Update(false, 0), Action::kNone);  // no reader: nothing runs
  EXPECT_EQ(s.Update(true, 100 * kMs), Action::kStart);
  EXPECT_EQ(s.Update(true, 200 * kMs), Action::kNone);
  EXPECT_EQ(s.Update(false, 1699 * kMs), Action::kNone);
  EXPECT_EQ(s.Update(false, 1700 * kMs), Action::kStop);
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.Update(false, 5000 * kMs), Action::kNone);
  EXPECT_EQ(s.Update(true, 5001 * kMs), Action::kStart);
}

TEST(ReaderSwitch, AReaderBackWithinTheGraceTimeKeepsTheStreamRunning) {
  ReaderSwitch s(1500 * kMs);
  EXPECT_EQ(s.Update(true, 0), Action::kStart);
  EXPECT_EQ(s.Update(false, 1000 * kMs), Action::kNone);  // a renegotiation's pause
  EXPECT_EQ(s.Update(true, 1400 * kMs), Action::kNone);
  EXPECT_EQ(s.Update(false, 2800 * kMs), Action::kNone);  // grace counts from 1400
  EXPECT_EQ(s.Update(false, 2900 * kMs), Action::kStop);
}

}  // namespace
}  // namespace pipewire_camera
