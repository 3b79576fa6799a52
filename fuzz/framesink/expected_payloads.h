// An independent reading of the stream server's packets, for the fuzzers to compare the plug-in's
// reader against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Payloads of the complete, well-formed packets at the front of `stream`: a 4-byte little-endian
// length of at least 8 and at most 32 MiB, an 8-byte header, the payload.
inline std::vector<std::string> ExpectedPayloads(const std::string& stream) {
  constexpr int64_t kMaxLength = 32 * 1024 * 1024;
  std::vector<std::string> payloads;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (p[1] << 8) |
                                                (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    if (length < 8 || length > kMaxLength) break;
    if (stream.size() - at - 4 < static_cast<size_t>(length)) break;
    payloads.push_back(stream.substr(at + 12, length - 8));
    at += 4 + length;
  }
  return payloads;
}
