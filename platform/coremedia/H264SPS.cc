// Sequence parameter set reader: just far enough to get the cropped picture size.
#include "platform/coremedia/H264SPS.h"

#include <vector>

namespace {

// Reads the bit fields and Exp-Golomb codes of a parameter set, most significant bit first. A read
// past the end or a corrupt code sets failed_, which is never cleared, so the parser can read a
// run of fields and check once before it uses them.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool failed() const { return failed_; }

  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= size_ * 8) {
        failed_ = true;
        return 0;
      }
      value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  // Unsigned Exp-Golomb; values above 2^31 are treated as corrupt.
  uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    // For the bits 00101, two zeros and then 01 after the marker bit give 4 - 1 + 1 = 4.
    uint64_t value = (uint64_t{1} << zeros) - 1 + bits(zeros);
    // This limit leaves room for the + 1 in se and in the width and height fields.
    if (value > 0x7FFFFFFFu) {
      failed_ = true;
      return 0;
    }
    return static_cast<uint32_t>(value);
  }
  int32_t se() {
    uint32_t k = ue();
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  bool failed_ = false;
};

bool SkipScalingList(BitReader* r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // Once next is 0 the list has no more codes, and reading on would shift every later field. A
    // first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the list after one code.
    if (next != 0) {
      int32_t delta = r->se();
      if (r->failed() || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

bool HasChromaInfo(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool TLH264ParseSPSDimensions(const uint8_t* nal, size_t size, int32_t* width, int32_t* height) {
  if (nal == nullptr || size < 4 || (nal[0] & 0x1F) != 7) return false;
  // Drop the emulation-prevention bytes (00 00 03 -> 00 00).
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    // 00 00 03 01 becomes 00 00 01. The count restarts, so a second 03 straight after is kept as
    // data.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  BitReader r(rbsp.data(), rbsp.size());
  uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  if (r.ue() > 31) return false;
  // 4:2:0, which holds for profiles that do not send the field.
  uint32_t chromaFormat = 1;
  bool separatePlanes = false;
  if (HasChromaInfo(profile)) {
    chromaFormat = r.ue();
    if (chromaFormat > 3) return false;
    if (chromaFormat == 3) separatePlanes = r.bits(1) != 0;
    if (r.ue() > 6 || r.ue() > 6) return false;  // bit depths minus 8
    r.bits(1);                                   // qpprime_y_zero_transform_bypass
    if (r.bits(1)) {                             // scaling matrix present
      int lists = chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (r.bits(1) && !SkipScalingList(&r, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  if (r.ue() > 12) return false;  // log2_max_frame_num_minus4
  uint32_t pocType = r.ue();
  if (pocType == 0) {
    if (r.ue() > 12) return false;
  } else if (pocType == 1) {
    r.bits(1);
    r.se();
    r.se();
    uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  } else if (pocType != 2) {
    return false;
  }
  // Unused values are still read: codes vary in length, so later fields are reached only by
  // walking over earlier ones.
  r.ue();     // max_num_ref_frames
  r.bits(1);  // gaps_in_frame_num_allowed
  uint32_t widthMbs = r.ue() + 1;
  uint32_t heightMapUnits = r.ue() + 1;
  bool frameMbsOnly = r.bits(1) != 0;
  if (!frameMbsOnly) r.bits(1);  // mb_adaptive_frame_field
  r.bits(1);                     // direct_8x8_inference
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bits(1)) {
    cropLeft = r.ue();
    cropRight = r.ue();
    cropTop = r.ue();
    cropBottom = r.ue();
  }
  // Reads past the end yield 0, which could pass for real values, so failure is checked before a
  // size is computed.
  if (r.failed() || widthMbs > 1024 || heightMapUnits > 1024) return false;
  uint32_t chromaArrayType = separatePlanes ? 0 : chromaFormat;
  int64_t cropUnitX = chromaArrayType == 0 ? 1 : (chromaArrayType == 3 ? 1 : 2);
  // Vertical crop counts chroma rows, doubled when frameMbsOnly is false. In 4:2:0, 68 map units
  // with bottom crop 4 give 1088 - 2 * 4 = 1080; 34 units with frameMbsOnly false and crop 2 give
  // 1088 - 4 * 2 = 1080.
  int64_t cropUnitY =
      (chromaArrayType == 0 ? 1 : (chromaArrayType == 1 ? 2 : 1)) * (frameMbsOnly ? 1 : 2);
  int64_t w = int64_t{widthMbs} * 16 - cropUnitX * (int64_t{cropLeft} + cropRight);
  int64_t h = int64_t{heightMapUnits} * 16 * (frameMbsOnly ? 1 : 2) -
              cropUnitY * (int64_t{cropTop} + cropBottom);
  // Crop larger than the picture ends here, with width and height not yet written.
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}
