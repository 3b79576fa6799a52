/*
 * Turns HID frames into one log line each. The interrupt side recognises a keyboard or mouse frame
 * by its exact length and first two bytes, and prints anything else as raw; the control side
 * splits the first byte into transaction type and parameter. Both end with the full bytes in hex,
 * so fields that are not decoded can still be read there.
 */
#include "tools/phonesim/bluetooth/frame_text.h"

#include <cstdio>

#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  return "hex=" + SimHexEncode(bytes.data(), bytes.size());
}

// Joins the names of the set bits with '+'. Bits at or above `count` become one "extra": 0x22 with
// the four modifiers gives "shift+extra".
std::string Flags(uint8_t bits, const char* const names[], int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (bits & (1u << i)) {
      if (!out.empty()) out += '+';
      out += names[i];
    }
  }
  if (bits >> count) {
    if (!out.empty()) out += '+';
    out += "extra";
  }
  return out.empty() ? "none" : out;
}

// Movement bytes are two's complement, so 0xFF prints as -1 and 0x80 as -128.
std::string Signed(uint8_t byte) { return std::to_string(static_cast<int8_t>(byte)); }

}  // namespace

std::string DescribeInterruptFrame(const std::vector<uint8_t>& b) {
  static const char* const kModifiers[] = {"control", "shift", "alt", "meta"};
  static const char* const kButtons[] = {"1", "2", "3", "4", "5"};
  if (b.size() == 11 && b[0] == 0xA1 && b[1] == 0x01) {
    std::string keys = "key=" + std::to_string(b[4]);
    // The first key slot is printed even when 0, the other five only when used: slots 4, 5, 0, 0,
    // 0, 0 give "key=4,5", and no key at all gives "key=0".
    for (int i = 5; i < 10; ++i) {
      if (b[i] != 0) keys += "," + std::to_string(b[i]);
    }
    return "keyboard " + keys + " modifiers=" + Flags(b[2], kModifiers, 4) + " " + Hex(b);
  }
  if (b.size() == 8 && b[0] == 0xA1 && b[1] == 0x02) {
    return "mouse buttons=" + Flags(b[2], kButtons, 5) + " x=" + Signed(b[3]) +
           " y=" + Signed(b[4]) + " wheel=" + Signed(b[5]) + " pan=" + Signed(b[6]) + " " + Hex(b);
  }
  return "raw " + Hex(b);
}

std::string DescribeControlFrame(const std::vector<uint8_t>& b) {
  static const char* const kResults[16] = {"SUCCESSFUL",
                                           "NOT_READY",
                                           "ERR_INVALID_REPORT_ID",
                                           "ERR_UNSUPPORTED_REQUEST",
                                           "ERR_INVALID_PARAMETER",
                                           "5",
                                           "6",
                                           "7",
                                           "8",
                                           "9",
                                           "10",
                                           "11",
                                           "12",
                                           "13",
                                           "ERR_UNKNOWN",
                                           "ERR_FATAL"};
  static const char* const kTypes[16] = {
      "handshake",    "hid-control",  "reserved-2",  "reserved-3", "get-report", "set-report",
      "get-protocol", "set-protocol", "reserved-8",  "reserved-9", "data",       "datc",
      "reserved-12",  "reserved-13",  "reserved-14", "reserved-15"};
  if (b.empty()) return "empty " + Hex(b);
  // For example 0x52 has type 5 and parameter 2 and prints as "set-report param=2", while 0x0E is
  // a handshake with ERR_UNKNOWN. Both tables have 16 entries, so any nibble is a valid index.
  uint8_t type = b[0] >> 4;
  uint8_t param = b[0] & 0xF;
  if (type == 0) return std::string("handshake result=") + kResults[param] + " " + Hex(b);
  return std::string(kTypes[type]) + " param=" + std::to_string(param) + " " + Hex(b);
}
