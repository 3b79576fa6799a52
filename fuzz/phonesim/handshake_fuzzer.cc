// Arbitrary bytes as the first handshake bytes a client sends to the stream server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/phonesim/stream/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t length = 0;
  if (stream::ParseHandshakeLength(text.substr(0, stream::kHandshakePrefixLength), &length)) {
    // A length is never more than four hex digits hold.
    if (length > 0xffff) std::abort();
    // What parses re-encodes to the same length.
    std::string body(length, 'x');
    uint32_t again = 0;
    if (!stream::ParseHandshakeLength(stream::EncodeHandshakeString(body).substr(0, 4), &again) ||
        again != length) {
      std::abort();
    }
  }
  stream::IsHostCommand(text);
  return 0;
}
