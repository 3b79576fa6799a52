// Reads the frame number back from a picture of the test pattern.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "media/pattern.h"
#include "media/pattern_layout.h"

namespace media {
namespace {

// Marker cells must differ by at least this much (0..255 scale) before anything is read.
constexpr int kMinContrast = 48;
// Rows and columns whose samples stay within this range count as letterbox bars.
constexpr int kBarTolerance = 24;

// A grey value per pixel: the luma byte, or the mean of the three colour bytes of RGBA/BGRA.
struct Picture {
  const uint8_t* base;
  int width;
  int height;
  int64_t stride;
  int bytes_per_pixel;

  int At(int x, int y) const {
    const uint8_t* p = base + y * stride + int64_t{x} * bytes_per_pixel;
    if (bytes_per_pixel == 1) return p[0];
    return (p[0] + p[1] + p[2]) / 3;
  }
};

struct Rect {
  int x, y, w, h;
};

// Mean over the middle half (in both directions) of the cell from x0..x1, y0..y1, or -1 when that
// middle is empty. At most 16x16 samples per cell keep large pictures cheap.
int CellMean(const Picture& pic, int x0, int x1, int y0, int y1) {
  const int sx0 = x0 + (x1 - x0) / 4, sx1 = x1 - (x1 - x0) / 4;
  const int sy0 = y0 + (y1 - y0) / 4, sy1 = y1 - (y1 - y0) / 4;
  if (sx1 <= sx0 || sy1 <= sy0) return -1;
  const int step_x = std::max(1, (sx1 - sx0) / 16);
  const int step_y = std::max(1, (sy1 - sy0) / 16);
  int64_t sum = 0, count = 0;
  for (int y = sy0; y < sy1; y += step_y) {
    for (int x = sx0; x < sx1; x += step_x) {
      sum += pic.At(x, y);
      ++count;
    }
  }
  return static_cast<int>(sum / count);
}

int64_t ReadInRect(const Picture& pic, const Rect& r) {
  std::array<std::array<int, pattern::kColumns>, pattern::kRows> mean{};
  for (int row = 0; row < pattern::kRows; ++row) {
    const int y0 = r.y + pattern::RowEdge(row, r.h), y1 = r.y + pattern::RowEdge(row + 1, r.h);
    for (int c = 0; c < pattern::kColumns; ++c) {
      const int x0 = r.x + pattern::ColumnEdge(c, r.w), x1 = r.x + pattern::ColumnEdge(c + 1, r.w);
      mean[row][c] = CellMean(pic, x0, x1, y0, y1);
      if (mean[row][c] < 0) return -1;
    }
  }
  // The darkest white marker against the brightest black one.
  int white_min = 255, black_max = 0;
  for (int row = 0; row < pattern::kRows; ++row) {
    for (int side = 0; side < 2; ++side) {
      const int m = mean[row][side ? pattern::kColumns - 1 : 0];
      if (pattern::MarkerIsWhite(row, side != 0)) {
        white_min = std::min(white_min, m);
      } else {
        black_max = std::max(black_max, m);
      }
    }
  }
  if (white_min - black_max < kMinContrast) return -1;
  const int mid = (white_min + black_max) / 2;
  const int margin = (white_min - black_max) / 4;
  uint32_t code = 0;
  for (int row = 0; row < pattern::kRows; ++row) {
    for (int c = 1; c <= pattern::kDataColumns; ++c) {
      const int m = mean[row][c];
      if (std::abs(m - mid) <= margin) return -1;  // neither black nor white
      code = (code << 1) | (m > mid ? 1u : 0u);
    }
  }
  const uint16_t number = static_cast<uint16_t>(code >> pattern::kCrcBits);
  if ((code & 0xff) != pattern::Crc8(number)) return -1;
  return number;
}

bool RowIsBar(const Picture& pic, int y, int x0, int x1) {
  int lo = 255, hi = 0;
  for (int x = x0; x < x1; ++x) {
    const int v = pic.At(x, y);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo <= kBarTolerance;
}

bool ColumnIsBar(const Picture& pic, int x, int y0, int y1) {
  int lo = 255, hi = 0;
  for (int y = y0; y < y1; ++y) {
    const int v = pic.At(x, y);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return hi - lo <= kBarTolerance;
}

// The picture without uniform bars along its edges: a pattern shown letterboxed in a window.
Rect ContentRect(const Picture& pic) {
  int top = 0, bottom = pic.height, left = 0, right = pic.width;
  while (top < bottom && RowIsBar(pic, top, left, right)) ++top;
  while (bottom > top && RowIsBar(pic, bottom - 1, left, right)) --bottom;
  while (left < right && ColumnIsBar(pic, left, top, bottom)) ++left;
  while (right > left && ColumnIsBar(pic, right - 1, top, bottom)) --right;
  return Rect{left, top, right - left, bottom - top};
}

int64_t Read(const Picture& pic) {
  if (pic.base == nullptr || pic.width <= 0 || pic.height <= 0 ||
      std::abs(pic.stride) < int64_t{pic.width} * pic.bytes_per_pixel) {
    return -1;
  }
  const Rect full{0, 0, pic.width, pic.height};
  const int64_t number = ReadInRect(pic, full);
  if (number >= 0) return number;
  const Rect content = ContentRect(pic);
  if (content.w == full.w && content.h == full.h) return -1;
  return ReadInRect(pic, content);
}

}  // namespace

int64_t ReadFrameNumberFromLuma(const uint8_t* luma, int width, int height, int stride) {
  return Read(Picture{luma, width, height, stride, 1});
}

int64_t ReadFrameNumberFromRGBA(const uint8_t* rgba, int width, int height, int stride) {
  return Read(Picture{rgba, width, height, stride, 4});
}

}  // namespace media
