// Splits an H.264 byte stream in start-code form into its NAL units.
#include "media/annexb.h"

namespace media {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Offset of the next 00 00 01 at or after `from`, or kNone.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return kNone;
}

}  // namespace

std::vector<NalUnit> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  if (data == nullptr) return units;
  // Bytes before the first start code belong to no unit.
  size_t code = FindStartCode(data, size, 0);
  while (code != kNone) {
    const size_t start = code + 3;
    code = FindStartCode(data, size, start);
    // The unit ends where the next start code begins; zero bytes in front of that start code are
    // the 4-byte form's leading zero or trailing_zero_8bits, never unit data (a NAL unit does not
    // end in 00).
    size_t end = code == kNone ? size : code;
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) units.push_back(NalUnit{data + start, end - start});
  }
  return units;
}

}  // namespace media
