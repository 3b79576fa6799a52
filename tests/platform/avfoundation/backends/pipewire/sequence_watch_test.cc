// Pictures a node lost, from the jumps in its buffers' sequence numbers.
#include "platform/avfoundation/backends/pipewire/sequence_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace avf::pipewire {
namespace {

// Feeds each list of sequence numbers to a fresh watch, one call per buffer, and compares the
// returned losses with the expected ones. A jump forward of n means n - 1 lost pictures, so 3 to 7
// gives 3. A repeat, a step back or a jump of more than 301 gives 0.
TEST(SequenceWatch, JumpsAreLostPicturesRestartsAreNot) {
  const struct {
    const char* what;
    std::vector<uint64_t> numbers;
    std::vector<uint64_t> missed;
  } cases[] = {
      {"in order", {7, 8, 9}, {0, 0, 0}},
      {"one and three lost", {0, 2, 3, 7}, {0, 1, 0, 3}},
      {"the same number again", {5, 5, 6}, {0, 0, 0}},
      {"counting again from zero", {900, 0, 1}, {0, 0, 0}},
      {"the largest gap", {10, 311}, {0, 300}},
      {"beyond it: a new count", {10, 312, 313}, {0, 0, 0}},
      {"a producer that never counts", {0, 0, 0}, {0, 0, 0}},
      {"near the top of the range", {UINT64_MAX - 3, UINT64_MAX}, {0, 2}},
      {"past the top of the range", {UINT64_MAX, 5}, {0, 0}},
  };
  for (const auto& c : cases) {
    SequenceWatch watch;
    std::vector<uint64_t> missed;
    for (uint64_t n : c.numbers) missed.push_back(watch.missedBefore(n));
    EXPECT_EQ(missed, c.missed) << c.what;
  }
  SequenceWatch watch;
  watch.missedBefore(4);
  // Without the reset, 9 after 4 would report 4 lost pictures.
  watch.reset();
  EXPECT_EQ(watch.missedBefore(9), 0u) << "a new format counts afresh";
  EXPECT_EQ(watch.missedBefore(11), 1u);
}

}  // namespace
}  // namespace avf::pipewire
