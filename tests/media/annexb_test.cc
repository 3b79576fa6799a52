// Splitting start-code streams into NAL units.
#include "media/annexb.h"

#include <gtest/gtest.h>

namespace media {
namespace {

using Bytes = std::vector<uint8_t>;

// The units list holds the exact payloads in stream order, without start codes and without the
// zeros that trail a unit. The name only labels a failure.
struct Case {
  const char* name;
  Bytes input;
  std::vector<Bytes> units;
};

TEST(SplitAnnexB, TableOfCases) {
  // Zeros after a payload are not part of it, since a NAL unit cannot end in a zero byte: {0, 0,
  // 1, 0x65, 7, 0, 0} gives {0x65, 7}. Two adjacent start codes enclose nothing, and no empty unit
  // is reported for them.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no start code", {0x65, 0x88, 0x01}, {}},
      {"only zeros", {0, 0, 0, 0, 0}, {}},
      {"truncated start code", {0, 0}, {}},
      {"start code with nothing after it", {0, 0, 0, 1}, {}},
      {"4-byte start code", {0, 0, 0, 1, 0x67, 0x42, 0x00}, {{0x67, 0x42}}},
      {"3-byte start code", {0, 0, 1, 0x68, 0xce}, {{0x68, 0xce}}},
      {"mixed start codes",
       {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 4},
       {{0x67, 1}, {0x68, 2}, {0x65, 3, 4}}},
      {"trailing zeros at the end", {0, 0, 1, 0x65, 7, 0, 0}, {{0x65, 7}}},
      {"trailing zeros before the next unit",
       {0, 0, 1, 0x06, 5, 0, 0, 0, 0, 1, 0x65, 9},
       {{0x06, 5}, {0x65, 9}}},
      {"bytes before the first start code", {9, 9, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"back-to-back start codes", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
      {"emulation prevention stays in the unit",
       {0, 0, 1, 0x41, 0, 0, 3, 1, 7},
       {{0x41, 0, 0, 3, 1, 7}}},
      {"start code at the very end", {0, 0, 1, 0x41, 5, 0, 0, 0, 1}, {{0x41, 5}}},
      {"single byte unit at the end", {0, 0, 0, 1, 0x09}, {{0x09}}},
  };
  for (const Case& c : cases) {
    const std::vector<NalUnit> got = SplitAnnexB(c.input.data(), c.input.size());
    std::vector<Bytes> bytes;
    // Units are views into the input, so they are copied into owned vectors. The comparison after
    // the loop then catches a wrong count as well as a wrong byte.
    for (const NalUnit& u : got) {
      // Units point into the input, never past it.
      ASSERT_GE(u.data, c.input.data()) << c.name;
      // A fatal check is needed here, because the copy that follows would read outside the input.
      ASSERT_LE(u.data + u.size, c.input.data() + c.input.size()) << c.name;
      bytes.emplace_back(u.data, u.data + u.size);
    }
    EXPECT_EQ(bytes, c.units) << c.name;
  }
}

TEST(SplitAnnexB, NullInputAndUnitType) {
  EXPECT_TRUE(SplitAnnexB(nullptr, 0).empty());
  // A null pointer with a non-zero size must give no units instead of being read.
  EXPECT_TRUE(SplitAnnexB(nullptr, 10).empty());
  const Bytes stream = {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0xb8};
  const std::vector<NalUnit> units = SplitAnnexB(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  // The type is the low five bits of the first byte: 0x67 & 0x1f is 7, 0x68 gives 8 and 0x65 gives
  // 5.
  EXPECT_EQ(units[0].type(), 7);
  EXPECT_EQ(units[1].type(), 8);
  EXPECT_EQ(units[2].type(), 5);
  // Five bits give 0 to 31, so -1 cannot be confused with a real type.
  EXPECT_EQ(NalUnit{}.type(), -1);
}

}  // namespace
}  // namespace media
