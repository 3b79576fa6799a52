// The handshake the stream server expects: each of the three strings the client sends (host
// command, client command, password) is 4 ASCII hex digits giving the length of what follows,
// then that many bytes, as adb's smart sockets frame their requests. The server answers the first
// two with exactly 4 bytes, "OKAY" or "FAIL", in one write, and answers the password with nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stream {

inline constexpr size_t kHandshakePrefixLength = 4;

// Parses the 4 hex digits (either case). False when any of them is not a hex digit.
bool ParseHandshakeLength(std::string_view prefix, uint32_t* length);
// The framed form of `text` (which must be shorter than 65536 bytes): "%04x" followed by `text`.
std::string EncodeHandshakeString(std::string_view text);

// What the server answers to the host command: a host service request starts with "host:".
bool IsHostCommand(std::string_view command);

}  // namespace stream
