// Feeds arbitrary bytes through a real socket into the camera packet reader, then splits the first
// packet into parameter sets and converts every later one as a picture, each in a buffer of exactly
// its payload's size so that any access beyond it is caught.
//
// One receive buffer serves every input, as one serves every packet of a connection: a fresh one
// per input made each length claim of up to 32 MiB a new allocation, and under AddressSanitizer
// poisoning and unmapping its shadow took two thirds of the time (the plain build only maps it).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dalcam/TLStream.h"
#include "fuzz/dalcam/socket_input.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int socket = SocketWithInput(data, size);
  if (socket < 0) return 0;
  static TLReceiveBuffer& buffer = *new TLReceiveBuffer();
  bool first = true;
  for (;;) {
    TLPacket packet;
    TLPacketStatus status = TLReadPacket(socket, &buffer, &packet);
    if (status != TLPacketStatus::Packet) break;
    Check(packet.payloadSize + kTLPacketHeaderSize == packet.length);
    Check(packet.payloadSize <= buffer.capacity);
    std::vector<uint8_t> payload(buffer.bytes.get(), buffer.bytes.get() + packet.payloadSize);
    // An exact-size heap copy: AddressSanitizer reports a single byte beyond it.
    auto exact = std::make_unique<uint8_t[]>(payload.size());
    if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
    if (first) {
      TLParameterSets sets;
      if (TLSplitParameterSets(exact.get(), payload.size(), &sets)) {
        Check(sets.sps >= exact.get() && sets.sps + sets.spsSize <= exact.get() + payload.size());
        Check(sets.pps >= exact.get() && sets.pps + sets.ppsSize <= exact.get() + payload.size());
        Check(sets.spsSize + sets.ppsSize + 8 <= payload.size());
      }
      first = false;
      continue;
    }
    TLPictureFrame frame;
    if (!TLConvertPicture(exact.get(), payload.size(), packet.sync, &frame)) {
      Check(payload.size() < 4);
      continue;
    }
    Check(frame.bytes >= exact.get());
    Check(frame.bytes + frame.length == exact.get() + payload.size());
    Check(frame.length >= 4);
    const uint32_t prefix = (uint32_t(frame.bytes[0]) << 24) | (uint32_t(frame.bytes[1]) << 16) |
                            (uint32_t(frame.bytes[2]) << 8) | frame.bytes[3];
    Check(prefix == uint32_t(frame.length - 4));
    // Only the four prefix bytes change.
    const size_t offset = size_t(frame.bytes - exact.get());
    Check(std::memcmp(exact.get(), payload.data(), offset) == 0);
    Check(std::memcmp(frame.bytes + 4, payload.data() + offset + 4, size_t(frame.length) - 4) == 0);
  }
  close(socket);
  return 0;
}
