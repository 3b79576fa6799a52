// Splitting start-code-form H.264 into NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace media {

// Splits a start-code-form buffer (3- or 4-byte start codes) into NAL units, without start codes.
struct NalUnit {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int type() const { return size ? (data[0] & 0x1f) : -1; }
};
std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size);

}  // namespace media
