// The camera socket's packets: 4-byte big-endian length (8 + payload), 4-byte big-endian
// millisecond timestamp, 4-byte sync flag, payload in start-code form.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/phonesim/camera/camera_encoder.h"

namespace phonesim_camera {

std::vector<uint8_t> MakePacket(uint32_t timestampMs, uint32_t sync,
                                const std::vector<uint8_t>& payload);
// 00 00 00 01 SPS 00 00 00 01 PPS
std::vector<uint8_t> ParameterSetPayload(const std::vector<uint8_t>& sps,
                                         const std::vector<uint8_t>& pps);
// The picture's payload: the slice, led by the parameter sets for a key frame when
// `withParameterSets`. `lateSlice` pads a key frame with zero bytes after the parameter sets so its
// slice's start code lies at payload offset 100 or beyond.
std::vector<uint8_t> PicturePayload(const EncodedPicture& picture, bool withParameterSets,
                                    bool lateSlice);

}  // namespace phonesim_camera
