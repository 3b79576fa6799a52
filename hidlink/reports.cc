/*
 * Builds the byte frames for keyboard and mouse input: each function fills a packed report, and a
 * shared helper wraps it.
 */
#include "hidlink/reports.h"

#include <cstring>

namespace {

// Copying raw bytes works because the reports are packed: 9 bytes become 1 + 9 + 1 = 11.
template <class Report>
std::vector<uint8_t> frame(const Report& report) {
  std::vector<uint8_t> bytes(sizeof(Report));
  std::memcpy(bytes.data(), &report, sizeof(Report));
  bytes.insert(bytes.begin(), kHIDDataInputHeader);
  // The host's parser expects one trailing byte after the report.
  bytes.push_back(0x00);
  return bytes;
}

}  // namespace

std::vector<uint8_t> hidReportKey(uint8_t keyCode, bool meta, bool alt, bool shift, bool control) {
  inputReport01_t report{};
  report.reportId = 1;
  // Shift with meta gives 2 + 8 = 10.
  report.modifiers = static_cast<uint8_t>(control * 1 + shift * 2 + alt * 4 + meta * 8);
  report.pad_2 = 0;
  // One key per report; the other five slots stay zero.
  report.Keyboard[0] = keyCode;
  return frame(report);
}

std::vector<uint8_t> hidReportMouse(int8_t x, int8_t y, bool button1, bool button2, bool button3,
                                    bool button4, bool button5, int8_t wheel, int8_t pan) {
  inputReport02_t report{};
  report.reportId = 2;
  // Buttons 1 and 3 together give 1 + 4 = 5.
  report.buttons =
      static_cast<uint8_t>(button1 * 1 + button2 * 2 + button3 * 4 + button4 * 8 + button5 * 16);
  report.GD_MousePointerX = x;
  report.GD_MousePointerY = y;
  report.GD_MousePointerWheel = wheel;
  report.CD_MousePointerAcPan = pan;
  return frame(report);
}
