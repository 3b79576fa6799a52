// Geometry and bit code of the frame-number band, shared by the drawing and the reading side.
//
// The band covers the top third of the picture as a grid of kColumns x kRows cells. Every cell
// edge is a fixed fraction of the picture size, so a scaled picture (even one scaled with another
// aspect ratio) keeps the cells where the reader expects them. Column 0 and the last column are
// markers (left: white, black, white, black from the top; right: the inverse); the cells between
// them hold the bits, row by row, most significant first: the 16-bit frame number, then a CRC-8
// over it, so that a picture that merely resembles the markers is not read as a number.
#pragma once

#include <cstdint>

namespace media::pattern {

inline constexpr int kColumns = 8;
inline constexpr int kRows = 4;
// Rows of the band in twelfths of the picture height: the band is the top third.
inline constexpr int kRowDivisions = 12;
inline constexpr int kDataColumns = kColumns - 2;
inline constexpr int kCodeBits = kDataColumns * kRows;  // 16 number bits + 8 CRC bits
inline constexpr int kNumberBits = 16;
inline constexpr int kCrcBits = kCodeBits - kNumberBits;
static_assert(kCrcBits == 8);

// Limited-range luma: what an H.264 decoder and any RGB conversion treat as black and white.
inline constexpr uint8_t kBlack = 16;
inline constexpr uint8_t kWhite = 235;

// Left edge of column `c` (c may be kColumns for the right edge of the band).
inline int ColumnEdge(int c, int width) { return static_cast<int>(int64_t{c} * width / kColumns); }
// Top edge of row `r` (r may be kRows for the bottom of the band).
inline int RowEdge(int r, int height) {
  return static_cast<int>(int64_t{r} * height / kRowDivisions);
}

// Whether the marker cell in `row` of the left (or right) column is white.
inline bool MarkerIsWhite(int row, bool right) { return ((row % 2) == 0) != right; }

// CRC-8 (polynomial x^8+x^2+x+1) over the two bytes of the number.
inline uint8_t Crc8(uint16_t number) {
  uint8_t crc = 0;
  const uint8_t bytes[2] = {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

// The 24 code bits for `number`, bit 23 first (the number, then its CRC).
inline uint32_t CodeWord(uint16_t number) { return (uint32_t{number} << kCrcBits) | Crc8(number); }

}  // namespace media::pattern
