// A refused notification registration ends start-up with one plain line. Each case runs in a
// child process, because a process installs its radio only once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "hidlink/main_loop.h"
#include "testing/iobluetooth/scripted_radio.h"

namespace {

void RegisterWith(bool watchConnections, IOReturn listen17, IOReturn listen19) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death-test machinery reads stderr
  auto radio = std::make_unique<ScriptedRadio>();
  radio->watchConnectionsAnswer = watchConnections;
  radio->listenAnswers[17] = listen17;
  radio->listenAnswers[19] = listen19;
  IOBluetoothInstallBackend(std::move(radio));
  Main main;
  bool registered = main.registerNotifications();
  std::fflush(stdout);
  std::_Exit(registered ? 3 : 0);
}

TEST(RegistrationDeathTest, EachFailureHasItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterWith(false, kIOReturnSuccess, kIOReturnSuccess), ::testing::ExitedWithCode(0),
              "^failed to register for device connect\n$");
  EXPECT_EXIT(RegisterWith(true, kIOReturnNotPermitted, kIOReturnSuccess),
              ::testing::ExitedWithCode(0), "^failed to register: 17\n$");
  EXPECT_EXIT(RegisterWith(true, kIOReturnSuccess, kIOReturnNotPermitted),
              ::testing::ExitedWithCode(0), "^failed to registered: 19\n$");
  // Both granted: the registration succeeds and nothing is written.
  EXPECT_EXIT(RegisterWith(true, kIOReturnSuccess, kIOReturnSuccess), ::testing::ExitedWithCode(3),
              "^$");
}

}  // namespace
