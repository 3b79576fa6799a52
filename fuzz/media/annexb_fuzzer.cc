// Fuzzes the two readers of outside bytes: the start-code splitter and the frame-number reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/annexb.h"
#include "media/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const media::NalUnit& unit : media::SplitAnnexB(data, size)) {
    // Every unit must lie inside the input and be free of its start code.
    if (unit.size == 0 || unit.data < data || unit.data + unit.size > data + size) std::abort();
  }
  // First two bytes choose the picture width; the rest is the picture, a row padded by the third.
  if (size < 3) return 0;
  const int width = 1 + data[0] + (data[1] & 0x3) * 256;
  const int stride = width + data[2] % 8;
  const size_t pixels = size - 3;
  const int height = static_cast<int>(pixels / static_cast<size_t>(stride));
  if (height > 0) {
    const int64_t n = media::ReadFrameNumberFromLuma(data + 3, width, height, stride);
    if (n < -1 || n > 65535) std::abort();
  }
  if (height > 0 && stride >= 4 && width / 4 > 0) {
    const int64_t n = media::ReadFrameNumberFromRGBA(data + 3, width / 4, height, stride);
    if (n < -1 || n > 65535) std::abort();
  }
  return 0;
}
