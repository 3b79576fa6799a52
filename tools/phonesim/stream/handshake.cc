/*
 * Builds and reads the length-prefixed strings of the handshake and recognizes a host command by
 * its first five characters. The functions keep no state and do no input or output; the caller
 * moves the bytes.
 */
#include "tools/phonesim/stream/handshake.h"

#include <cstdio>

namespace stream {

bool ParseHandshakeLength(std::string_view prefix, uint32_t* length) {
  if (prefix.size() != kHandshakePrefixLength) return false;
  uint32_t v = 0;
  for (char c : prefix) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // "001a" runs through 0, 0, 1 and 26.
    v = v * 16 + digit;
  }
  *length = v;
  return true;
}

std::string EncodeHandshakeString(std::string_view text) {
  char prefix[8];
  // The mask keeps the prefix at four digits; "host:version" is framed as "000chost:version".
  std::snprintf(prefix, sizeof(prefix), "%04x", static_cast<unsigned>(text.size() & 0xffff));
  return std::string(prefix) + std::string(text);
}

bool IsHostCommand(std::string_view command) { return command.substr(0, 5) == "host:"; }

}  // namespace stream
