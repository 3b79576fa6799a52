/*
 * Writes an SDP record as XML text by walking the element tree of each attribute and appending to
 * one string. Simple values become single tags, while sequences and alternatives recurse one level
 * deeper. A failure at any depth sets the error text and ends the walk, and the partial text is
 * dropped, so a caller gets a whole document or none. A dictionary is first converted to a record
 * and then takes the same path.
 */
#include "platform/iobluetooth/backends/bluez/BlueZServiceRecordXML.h"

#include <cstdio>

namespace {

using Element = IOBluetoothSDPDataElement;

// Tabs, line breaks and bytes above 0x7E count as not printable. An empty value counts as
// printable and is written as value="".
bool Printable(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// Replaces the five characters that have a meaning in XML markup. Other bytes pass unchanged, so
// callers test with Printable() first.
std::string Escaped(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    switch (b) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string HexDigits(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating null.
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

// Holds at most eight bytes; with more, the leading ones are shifted out. Write() therefore sends
// 16-byte integers through HexDigits().
uint64_t BigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::string Decimal(const std::vector<uint8_t>& bytes) {
  // Sign-extend the big-endian two's complement value.
  uint64_t v = BigEndian(bytes);
  size_t bits = bytes.size() * 8;
  // The single byte 0xFE gives v = 254 and bits = 8; its top bit is set, so the bits from 8 up are
  // filled and the result is -2. Eight bytes already fill v, and shifting by 64 would be
  // undefined.
  if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~uint64_t{0} << bits;
  return std::to_string(static_cast<int64_t>(v));
}

std::string UUIDText(const std::vector<uint8_t>& bytes) {
  // A short UUID stays short: the bytes 11 24 become 0x1124. Only the 16-byte form is split into
  // groups of 8, 4, 4, 4 and 12 digits.
  if (bytes.size() != 16) return "0x" + HexDigits(bytes);
  std::string hex = HexDigits(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string Leaf(const char* tag, const std::string& value) {
  return std::string("<") + tag + " value=\"" + value + "\" />\n";
}

// Appends one element, indented two spaces per level of `depth`. On false, `error` is set and
// `out` may end in the middle of an open sequence.
bool Write(const Element& e, int depth, std::string* out, std::string* error) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  // The tag name follows from the stored length: an unsigned integer of two bytes becomes uint16.
  std::string bits = std::to_string(e.bytes.size() * 8);
  switch (e.type) {
    case Element::kNil:
      *out += indent + "<nil />\n";
      return true;
    case Element::kUnsignedInt:
      // BlueZ reads 128-bit integers as bare hex digits, the others with a 0x prefix.
      *out += indent + Leaf(("uint" + bits).c_str(),
                            (e.bytes.size() == 16 ? "" : "0x") + HexDigits(e.bytes));
      return true;
    case Element::kSignedInt:
      *out += indent + Leaf(("int" + bits).c_str(),
                            e.bytes.size() == 16 ? HexDigits(e.bytes) : Decimal(e.bytes));
      return true;
    case Element::kUUID:
      *out += indent + Leaf("uuid", UUIDText(e.bytes));
      return true;
    // Only the first byte counts, and any value but zero is true. An element without bytes is
    // written as false.
    case Element::kBoolean:
      *out += indent + Leaf("boolean", !e.bytes.empty() && e.bytes[0] ? "true" : "false");
      return true;
    case Element::kString:
      if (Printable(e.bytes)) {
        *out += indent + Leaf("text", Escaped(e.bytes));
      } else {
        *out += indent + "<text encoding=\"hex\" value=\"" + HexDigits(e.bytes) + "\" />\n";
      }
      return true;
    case Element::kURL:
      if (!Printable(e.bytes)) {
        *error = "a URL that is not printable ASCII cannot be written as BlueZ's XML";
        return false;
      }
      *out += indent + Leaf("url", Escaped(e.bytes));
      return true;
    case Element::kSequence:
    case Element::kAlternative: {
      const char* tag = e.type == Element::kSequence ? "sequence" : "alternate";
      *out += indent + "<" + tag + ">\n";
      // The first child that fails ends the loop and leaves the tag unclosed. Without children,
      // just the opening and closing tags are written.
      for (const Element& child : e.elements) {
        if (!Write(child, depth + 1, out, error)) return false;
      }
      *out += indent + "</" + tag + ">\n";
      return true;
    }
  }
  *error = "an element of unknown type";
  return false;
}

}  // namespace

std::optional<std::string> BlueZServiceRecordXML(const IOBluetoothSDPRecord& record,
                                                 std::string* error) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<record>\n";
  char id[16];
  for (const auto& [attribute, value] : record) {
    // Padded to four digits, so attribute 1 becomes 0x0001.
    std::snprintf(id, sizeof(id), "0x%04x", attribute);
    out += std::string("  <attribute id=\"") + id + "\">\n";
    if (!Write(value, 2, &out, error)) return std::nullopt;
    out += "  </attribute>\n";
  }
  out += "</record>\n";
  return out;
}

std::optional<std::string> BlueZServiceRecordXMLFromDictionary(
    const NSPropertyList::Dictionary& dictionary, std::string* error) {
  auto record = IOBluetoothSDPRecordFromDictionary(dictionary, error);
  if (!record) return std::nullopt;
  return BlueZServiceRecordXML(*record, error);
}
