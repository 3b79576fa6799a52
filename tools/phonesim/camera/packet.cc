// Packet framing for the camera socket.
#include "tools/phonesim/camera/packet.h"

namespace phonesim_camera {

namespace {
// Shifts instead of copying memory, so the result does not depend on the host's byte order:
// 0x0000016C becomes 00 00 01 6C.
void PutBE32(uint32_t v, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}  // namespace

std::vector<uint8_t> MakePacket(uint32_t timestampMs, uint32_t sync,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet;
  packet.reserve(12 + payload.size());
  // The length covers the timestamp, the sync flag and the payload, but not its own 4 bytes. A
  // payload of 100 bytes gives a length of 108 and a packet of 112 bytes.
  PutBE32(static_cast<uint32_t>(8 + payload.size()), &packet);
  PutBE32(timestampMs, &packet);
  PutBE32(sync, &packet);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

std::vector<uint8_t> ParameterSetPayload(const std::vector<uint8_t>& sps,
                                         const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> payload(kStartCode, kStartCode + 4);
  payload.insert(payload.end(), sps.begin(), sps.end());
  payload.insert(payload.end(), kStartCode, kStartCode + 4);
  payload.insert(payload.end(), pps.begin(), pps.end());
  return payload;
}

std::vector<uint8_t> PicturePayload(const EncodedPicture& picture, bool withParameterSets,
                                    bool lateSlice) {
  std::vector<uint8_t> payload;
  // `lateSlice` brings the parameter sets in even when `withParameterSets` is false. With 40 bytes
  // of them, 60 zeros follow; with 100 or more, none do. Other pictures get neither sets nor
  // padding.
  if (picture.key && (withParameterSets || lateSlice)) {
    payload = picture.parameterSets;
    // Zero bytes between NAL units are allowed in start-code form.
    if (lateSlice) {
      while (payload.size() < 100) payload.push_back(0);
    }
  }
  payload.insert(payload.end(), picture.slice.begin(), picture.slice.end());
  return payload;
}

}  // namespace phonesim_camera
