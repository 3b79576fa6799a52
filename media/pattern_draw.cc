// Draws the test pattern: a moving background, and the frame-number band across the top.
#include <algorithm>
#include <cstddef>

#include "media/pattern.h"
#include "media/pattern_layout.h"

namespace media {
namespace {

// Triangle wave: rises 0..half-1, then falls back, period 2*half.
int Triangle(int64_t t, int half) {
  const int64_t period = 2 * int64_t{half};
  int64_t m = t % period;
  if (m < 0) m += period;
  return static_cast<int>(m < half ? m : period - 1 - m);
}

// `index` is already reduced to 0..65535, which keeps every product below in range.
void DrawBackground(int64_t index, int width, int height, int band_bottom, Frame* f) {
  // Diagonal luma and colour gradients sliding right by 4 pixels a frame, a vertical bar sweeping
  // left to right and a horizontal bar sweeping down, so that every frame differs from the one
  // before it. Luma and chroma slide together: one motion vector predicts the whole background, and
  // a modest bitrate still leaves enough bits for the band.
  const int bar_w = std::max(2, width / 16);
  const int bar_x = static_cast<int>((index * std::max(2, width / 160)) % width);
  const int below = std::max(1, height - band_bottom);
  const int bar_h = std::max(2, below / 12);
  const int bar_y = band_bottom + static_cast<int>((index * std::max(1, below / 120)) % below);
  for (int y = band_bottom; y < height; ++y) {
    uint8_t* row = f->y.data() + static_cast<size_t>(y) * width;
    const bool in_hbar = y >= bar_y && y < bar_y + bar_h;
    for (int x = 0; x < width; ++x) {
      const bool in_vbar = (x - bar_x + width) % width < bar_w;
      if (in_vbar) {
        row[x] = pattern::kWhite;
      } else if (in_hbar) {
        row[x] = pattern::kBlack;
      } else {
        row[x] =
            static_cast<uint8_t>(pattern::kBlack + Triangle(x + y - 4 * index, 256) * 219 / 255);
      }
    }
  }
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  for (int y = band_bottom / 2; y < ch; ++y) {
    uint8_t* u = f->u.data() + static_cast<size_t>(y) * cw;
    uint8_t* v = f->v.data() + static_cast<size_t>(y) * cw;
    for (int x = 0; x < cw; ++x) {
      u[x] = static_cast<uint8_t>(64 + Triangle(x - 2 * index, 64) * 2);
      v[x] = static_cast<uint8_t>(64 + Triangle(x + 2 * y - 2 * index, 64) * 2);
    }
  }
}

void DrawBand(int64_t index, int width, int height, Frame* f) {
  const uint32_t code = pattern::CodeWord(static_cast<uint16_t>(index & 0xffff));
  for (int r = 0; r < pattern::kRows; ++r) {
    const int y0 = pattern::RowEdge(r, height);
    const int y1 = pattern::RowEdge(r + 1, height);
    for (int c = 0; c < pattern::kColumns; ++c) {
      bool white;
      if (c == 0 || c == pattern::kColumns - 1) {
        white = pattern::MarkerIsWhite(r, c != 0);
      } else {
        const int bit = r * pattern::kDataColumns + (c - 1);
        white = (code >> (pattern::kCodeBits - 1 - bit)) & 1;
      }
      const uint8_t value = white ? pattern::kWhite : pattern::kBlack;
      const int x0 = pattern::ColumnEdge(c, width);
      const int x1 = pattern::ColumnEdge(c + 1, width);
      for (int y = y0; y < y1; ++y) {
        std::fill(f->y.begin() + static_cast<ptrdiff_t>(y) * width + x0,
                  f->y.begin() + static_cast<ptrdiff_t>(y) * width + x1, value);
      }
    }
  }
  // The band carries no colour.
  const int cw = (width + 1) / 2;
  const int band_chroma_rows = (pattern::RowEdge(pattern::kRows, height) + 1) / 2;
  std::fill(f->u.begin(), f->u.begin() + static_cast<ptrdiff_t>(band_chroma_rows) * cw, 128);
  std::fill(f->v.begin(), f->v.begin() + static_cast<ptrdiff_t>(band_chroma_rows) * cw, 128);
}

}  // namespace

void DrawTestPattern(int64_t index, int width, int height, Frame* out) {
  out->index = index;
  if (width <= 0 || height <= 0) {
    out->width = out->height = 0;
    out->y.clear();
    out->u.clear();
    out->v.clear();
    return;
  }
  out->width = width;
  out->height = height;
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  out->y.resize(static_cast<size_t>(width) * height);
  out->u.resize(chroma);
  out->v.resize(chroma);
  const int band_bottom = pattern::RowEdge(pattern::kRows, height);
  const int64_t wrapped = ((index % 65536) + 65536) % 65536;
  DrawBackground(wrapped, width, height, band_bottom, out);
  DrawBand(index, width, height, out);
}

}  // namespace media
