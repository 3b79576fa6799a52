/*
 * Walks a HID report descriptor item by item, keeping the current global values and adding each
 * Input item to the layout of the report id in force. Nesting and the push stack are checked on
 * the way; unclosed collections and a mix of numbered and unnumbered reports can only be judged at
 * the end.
 */
#include "tools/phonesim/bluetooth/hid_descriptor.h"

namespace {

// The global state that Push saves and Pop restores as a whole; reportId 0 means that no id has
// been set.
struct Globals {
  uint32_t usagePage = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportId = 0;
};

}  // namespace

std::optional<std::map<uint8_t, HidReportLayout>> ParseHidReportDescriptor(
    const std::vector<uint8_t>& d, std::string* error) {
  std::map<uint8_t, HidReportLayout> reports;
  std::vector<Globals> stack;
  Globals g;
  int depth = 0;
  size_t i = 0;
  while (i < d.size()) {
    uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: skip it whole
      if (i + 2 >= d.size()) {
        *error = "truncated long item";
        return std::nullopt;
      }
      // A long item is the prefix, a length byte, a tag byte and then the data, hence 3 plus the
      // length.
      i += 3 + d[i + 1];
      continue;
    }
    size_t size = prefix & 3;
    // The two size bits encode 0, 1, 2 or 4 data bytes, so 3 stands for 4.
    if (size == 3) size = 4;
    if (i + 1 + size > d.size()) {
      *error = "truncated item at byte " + std::to_string(i);
      return std::nullopt;
    }
    uint32_t value = 0;
    // Data is little-endian: 05 01 has one data byte, type 1 and tag 0, and so sets the usage page
    // to 1.
    for (size_t k = 0; k < size; ++k) value |= uint32_t{d[i + 1 + k]} << (8 * k);
    uint8_t type = (prefix >> 2) & 3;
    uint8_t tag = prefix >> 4;
    if (type == 0) {     // main items
      if (tag == 0x8) {  // Input
        // Multiplied in 64 bits, so a huge size and count cannot wrap round and slip under the
        // limit of 1048576 bits per report.
        uint64_t bits = uint64_t{g.reportSize} * g.reportCount;
        HidReportLayout& layout = reports[g.reportId];
        if (layout.inputBits + bits > 1u << 20) {
          *error = "input report too large";
          return std::nullopt;
        }
        layout.inputBits += static_cast<uint32_t>(bits);
        // Bit 0 of the item marks constant padding. Three 8-bit fields on usage page 1 are listed
        // as "page1:8x3" and add 24 bits.
        layout.fields.push_back(((value & 1) ? "const" : "page" + std::to_string(g.usagePage)) +
                                ":" + std::to_string(g.reportSize) + "x" +
                                std::to_string(g.reportCount));
      } else if (tag == 0xA) {  // Collection
        ++depth;
      } else if (tag == 0xC) {  // End Collection
        if (--depth < 0) {
          *error = "End Collection without Collection";
          return std::nullopt;
        }
      }
    } else if (type == 1) {  // global items
      switch (tag) {
        case 0x0:
          g.usagePage = value;
          break;
        case 0x7:
          g.reportSize = value;
          break;
        case 0x8:
          if (value == 0 || value > 255) {
            *error = "bad report id";
            return std::nullopt;
          }
          g.reportId = static_cast<uint8_t>(value);
          break;
        case 0x9:
          g.reportCount = value;
          break;
        case 0xA:  // Push
          if (stack.size() >= 64) {
            *error = "push too deep";
            return std::nullopt;
          }
          stack.push_back(g);
          break;
        case 0xB:  // Pop
          if (stack.empty()) {
            *error = "pop without push";
            return std::nullopt;
          }
          g = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    }
    i += 1 + size;
  }
  if (depth != 0) {
    *error = "unclosed collection";
    return std::nullopt;
  }
  // Input items seen before the first report id land under key 0, which is valid only if no other
  // id has input.
  if (reports.count(0) != 0 && reports.size() > 1) {
    *error = "input items outside a report id";
    return std::nullopt;
  }
  return reports;
}
