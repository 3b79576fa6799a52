// Feeds arbitrary stream bytes, in arbitrary read sizes, to the packet reader alone: the reads a
// connection's socket would bring, with no host, instance or decoder around it (packet_reader_
// fuzzer drives the same reader through a loaded plug-in). The reader must hand out exactly the
// payloads an independent reading of the same bytes finds, ask for no read beyond its buffer, and
// stop at the first bad length prefix. One reader serves every input, as the plug-in keeps one
// over its connections, each new one starting with Start().
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framesink/packet_reader.h"
#include "fuzz/framesink/expected_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PacketReader& reader = *new PacketReader();
  reader.Start();
  FuzzedDataProvider input(data, size);
  std::string stream;
  std::vector<std::string> payloads;
  bool stopped = false;
  // The stream in pieces of 1 to 300 bytes, each what the socket has when a read comes.
  while (input.remaining_bytes() > 0 && !stopped) {
    const std::string piece =
        input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 300));
    if (piece.empty()) break;
    stream += piece;
    size_t at = 0;
    while (at < piece.size()) {
      uint8_t* target = reader.ReadBuffer();
      const int32_t room = reader.ReadSize();
      if (room < 1) std::abort();
      const size_t count = std::min(piece.size() - at, static_cast<size_t>(room));
      std::memcpy(target, piece.data() + at, count);
      at += count;
      const PacketReader::Result result = reader.Received(static_cast<int32_t>(count));
      if (result == PacketReader::Result::kPacket) {
        payloads.emplace_back(reinterpret_cast<const char*>(reader.payload()),
                              reader.payload_size());
      } else if (result != PacketReader::Result::kMore) {
        if (result != PacketReader::Result::kBadLength) std::abort();
        stopped = true;
        break;
      }
    }
  }
  if (payloads != ExpectedPayloads(stream)) std::abort();
  return 0;
}
