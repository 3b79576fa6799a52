// When pipewire_camera tries the daemon again after it went away.
#include <gtest/gtest.h>

#include "hosts/pipewire_camera/camera_node.h"

namespace pipewire_camera {
namespace {

TEST(ReconnectDelay, FirstTryWithinHalfASecondThenAtMostEveryTwoSeconds) {
  constexpr int64_t kMs = 1000000;
  EXPECT_EQ(ReconnectDelayNs(0), 250 * kMs);
  EXPECT_EQ(ReconnectDelayNs(1), 500 * kMs);
  EXPECT_EQ(ReconnectDelayNs(2), 1000 * kMs);
  for (int attempt : {3, 4, 10, 1000000}) EXPECT_EQ(ReconnectDelayNs(attempt), 2000 * kMs);
}

}  // namespace
}  // namespace pipewire_camera
