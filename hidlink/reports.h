// The keyboard and mouse input reports and the frames that carry them on the interrupt channel.
#pragma once

#include <cstdint>
#include <vector>

#pragma pack(push, 1)
struct inputReport01_t {
  uint8_t reportId;
  uint8_t modifiers;  // bit 0 control, 1 shift, 2 alt, 3 meta
  uint8_t pad_2;
  uint8_t Keyboard[6];
};
struct inputReport02_t {
  uint8_t reportId;
  uint8_t buttons;  // bits 0 to 4: buttons 1 to 5
  int8_t GD_MousePointerX;
  int8_t GD_MousePointerY;
  int8_t GD_MousePointerWheel;
  int8_t CD_MousePointerAcPan;
};
#pragma pack(pop)
static_assert(sizeof(inputReport01_t) == 9);
static_assert(sizeof(inputReport02_t) == 6);

// Header byte of a frame: DATA transaction carrying an input report.
inline constexpr uint8_t kHIDDataInputHeader = 0xA1;

// The 11-byte keyboard frame: A1, report 1, 00.
std::vector<uint8_t> hidReportKey(uint8_t keyCode, bool meta, bool alt, bool shift, bool control);
// The 8-byte mouse frame: A1, report 2, 00.
std::vector<uint8_t> hidReportMouse(int8_t x, int8_t y, bool button1, bool button2, bool button3,
                                    bool button4, bool button5, int8_t wheel, int8_t pan);
