// The system log as NSLog writes to it: one formatted line per call, "%@" taking a CF object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>

#include "platform/foundation/SystemLog.h"

namespace {

TEST(SystemLog, LinesReachTheHook) {
  std::vector<std::string> lines;
  TLSystemLogSetEcho(false);
  TLSystemLogSetHook([&](const std::string& line) { lines.push_back(line); });
  NSLog("PINH: %s %@(%d) self=%p settable=%d", "HardwarePlugIn_ObjectIsPropertySettable",
        CFSTR("TLDevice"), 3, nullptr, 1);
  NSLog("could not create context");
  TLSystemLogSetHook(nullptr);
  TLSystemLogSetEcho(true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("PINH: HardwarePlugIn_ObjectIsPropertySettable TLDevice(3) self=", 0),
            0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " settable=1");
  EXPECT_EQ(lines[1], "could not create context");
}

}  // namespace
