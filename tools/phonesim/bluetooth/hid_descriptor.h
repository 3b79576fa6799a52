// Reads a HID report descriptor the way a host does, far enough to learn each report's id and the
// size of its input report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct HidReportLayout {
  uint32_t inputBits = 0;  // without the report id byte
  // Input fields in order: (usage page, bit size x count), for printing.
  std::vector<std::string> fields;
};

// Report id -> layout. Nullopt (with `error`) for a malformed descriptor: a short item, an End
// Collection without a Collection, a report id of 0, or items outside any report id after one
// has been used.
std::optional<std::map<uint8_t, HidReportLayout>> ParseHidReportDescriptor(
    const std::vector<uint8_t>& descriptor, std::string* error);
