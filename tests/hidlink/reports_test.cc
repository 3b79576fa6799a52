/*
 * Compares the frames built by hidReportKey and hidReportMouse byte for byte with hand-written
 * ones. Each frame starts with 0xA1, the HIDP header of an input report, then the report id, 1 for
 * keyboard and 2 for mouse, then the state. Both functions take plain values and return the whole
 * frame, so no channel is needed.
 */
#include "hidlink/reports.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The flags stand in the argument order of hidReportKey, which is not the bit order: control is
// 0x01, shift 0x02, alt 0x04 and meta 0x08, so all four give 0x0F.
struct KeyCase {
  const char* name;
  int code;
  bool meta, alt, shift, control;
  Bytes frame;
};

TEST(Reports, KeyboardFrames) {
  const KeyCase cases[] = {
      {"shift a", 4, false, false, true, false, {0xA1, 0x01, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0}},
      {"all modifiers",
       4,
       true,
       true,
       true,
       true,
       {0xA1, 0x01, 0x0F, 0x00, 0x04, 0, 0, 0, 0, 0, 0}},
      {"control", 6, false, false, false, true, {0xA1, 0x01, 0x01, 0x00, 0x06, 0, 0, 0, 0, 0, 0}},
      {"alt", 7, false, true, false, false, {0xA1, 0x01, 0x04, 0x00, 0x07, 0, 0, 0, 0, 0, 0}},
      {"meta", 8, true, false, false, false, {0xA1, 0x01, 0x08, 0x00, 0x08, 0, 0, 0, 0, 0, 0}},
      {"release", 0, false, false, false, false, {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"highest code", 255, false, false, false, false, {0xA1, 0x01, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidReportKey(static_cast<uint8_t>(c.code), c.meta, c.alt, c.shift, c.control),
              c.frame)
        << c.name;
  }
}

struct MouseCase {
  const char* name;
  int x, y;
  bool b1, b2, b3, b4, b5;
  int wheel, pan;
  Bytes frame;
};

// The five buttons share the third byte: button 3 alone gives 0x04, all together 0x1F. Movements
// are two's complement bytes, so -1 becomes 0xFF and a wheel of -2 becomes 0xFE.
TEST(Reports, MouseFrames) {
  const MouseCase cases[] = {
      {"x -1 y 1",
       -1,
       1,
       false,
       false,
       false,
       false,
       false,
       0,
       0,
       {0xA1, 0x02, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00}},
      {"every button", 0, 0, true, true, true, true, true, 0, 0, {0xA1, 0x02, 0x1F, 0, 0, 0, 0, 0}},
      {"button 3 only",
       0,
       0,
       false,
       false,
       true,
       false,
       false,
       0,
       0,
       {0xA1, 0x02, 0x04, 0, 0, 0, 0, 0}},
      {"x -128",
       -128,
       0,
       false,
       false,
       false,
       false,
       false,
       0,
       0,
       {0xA1, 0x02, 0, 0x80, 0, 0, 0, 0}},
      {"x 127", 127, 0, false, false, false, false, false, 0, 0, {0xA1, 0x02, 0, 0x7F, 0, 0, 0, 0}},
      {"wheel and pan",
       0,
       0,
       false,
       false,
       false,
       false,
       false,
       -2,
       3,
       {0xA1, 0x02, 0, 0, 0, 0xFE, 0x03, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidReportMouse(static_cast<int8_t>(c.x), static_cast<int8_t>(c.y), c.b1, c.b2, c.b3,
                             c.b4, c.b5, static_cast<int8_t>(c.wheel), static_cast<int8_t>(c.pan)),
              c.frame)
        << c.name;
  }
}

// Steps of 17 from 0 to 255 make the low four bits run through 0 to 15, so all sixteen modifier
// combinations occur.
TEST(Reports, FrameLengthsNeverVary) {
  for (int code = 0; code < 256; code += 17) {
    EXPECT_EQ(
        hidReportKey(static_cast<uint8_t>(code), code & 1, code & 2, code & 4, code & 8).size(),
        11u);
  }
  for (int v = -128; v < 128; v += 31) {
    auto s = static_cast<int8_t>(v);
    EXPECT_EQ(hidReportMouse(s, s, v & 1, v & 2, v & 4, v & 8, v & 16, s, s).size(), 8u);
  }
}

}  // namespace
