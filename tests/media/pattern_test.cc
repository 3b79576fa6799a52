// The test pattern read back from exact, scaled, letterboxed and unrelated pictures.
#include "media/pattern.h"

#include <gtest/gtest.h>

#include <random>

#include "media/frame_source.h"
#include "tests/media/test_decoder.h"

namespace media {
namespace {

// The remainder keeps the sign of the index in C++, so 65536 is added and the remainder taken
// again: -1 becomes 65535, while 5 goes to 65541 and back to 5.
int64_t Wrapped(int64_t index) { return ((index % 65536) + 65536) % 65536; }

// Frame rows are packed, so the stride equals the width.
int64_t ReadLuma(const Frame& f) {
  return ReadFrameNumberFromLuma(f.y.data(), f.width, f.height, f.width);
}

TEST(TestPattern, FillsTheFrame) {
  Frame f;
  DrawTestPattern(7, 320, 240, &f);
  EXPECT_EQ(f.width, 320);
  EXPECT_EQ(f.height, 240);
  EXPECT_EQ(f.index, 7);
  EXPECT_EQ(f.y.size(), 320u * 240);
  EXPECT_EQ(f.u.size(), 160u * 120);
  EXPECT_EQ(f.v.size(), 160u * 120);
}

TEST(TestPattern, ReadsBackAtManySizesAndIndices) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{64, 64},    {66, 64},     {64, 200},   {100, 64},   {320, 240},
                        {1280, 720}, {1920, 1080}, {720, 1280}, {3840, 2160}};
  // Covers both sides of the 16-bit limit. 65535 reads as itself, 65536 as 0, 65537 as 1, -1 as
  // 65535 and the last value as 7.
  const int64_t indices[] = {0,     1,     2,     255,   256, 12345,
                             32768, 65535, 65536, 65537, -1,  (int64_t{1} << 40) + 7};
  Frame f;
  for (const Size& s : sizes) {
    for (int64_t index : indices) {
      DrawTestPattern(index, s.w, s.h, &f);
      EXPECT_EQ(ReadLuma(f), Wrapped(index)) << s.w << "x" << s.h << " frame " << index;
    }
  }
}

TEST(TestPattern, ReadsBackAtEveryEvenSizeNear64) {
  Frame f;
  // Many of these sizes do not divide evenly into the band's 8 columns and 4 rows, so the rounding
  // of cell edges is exercised as well.
  for (int w = 64; w <= 160; w += 2) {
    for (int h = 64; h <= 130; h += 2) {
      // The factor 131 is larger than the range of heights, so no two sizes share an index and a
      // number left over from an earlier size cannot pass.
      const int64_t index = w * 131 + h;
      DrawTestPattern(index, w, h, &f);
      ASSERT_EQ(ReadLuma(f), Wrapped(index)) << w << "x" << h;
    }
  }
}

TEST(TestPattern, BackgroundChangesEveryFrame) {
  Frame a, b;
  // The number band fills the top third, here rows 0 to 79. It changes with the index anyway, so
  // only the luma from row 80 down is compared.
  const int band_bottom = 240 / 3;
  for (int64_t i = 0; i < 10; ++i) {
    DrawTestPattern(i, 320, 240, &a);
    DrawTestPattern(i + 1, 320, 240, &b);
    const size_t from = static_cast<size_t>(band_bottom) * 320;
    EXPECT_FALSE(std::equal(a.y.begin() + from, a.y.end(), b.y.begin() + from)) << i;
    EXPECT_NE(a.u, b.u) << i;
  }
}

TEST(TestPattern, ReadsFromScaledRGBA) {
  Frame f;
  DrawTestPattern(4242, 1280, 720, &f);
  struct Size {
    int w, h;
  };
  // Down, up, and with another aspect ratio (a texture of some other size).
  for (const Size& s : {Size{640, 360}, Size{500, 300}, Size{1920, 1080}, Size{96, 64},
                        Size{300, 500}, Size{1024, 1024}}) {
    const std::vector<uint8_t> rgba = testing::ToRGBA(f, s.w, s.h);
    // The stride is in bytes, four per pixel: 640 pixels make 2560.
    EXPECT_EQ(ReadFrameNumberFromRGBA(rgba.data(), s.w, s.h, s.w * 4), 4242) << s.w << "x" << s.h;
  }
}

TEST(TestPattern, ReadsFromScaledLumaWithPaddedRows) {
  Frame f;
  DrawTestPattern(999, 720, 1280, &f);
  const std::vector<uint8_t> small = testing::ScaleLuma(f, 180, 320);
  // Each row has 20 unused bytes after its 180 pixels. A reader that stepped by the width would
  // drift 20 bytes further off with every row.
  const int stride = 200;
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * 320, 0);
  for (int y = 0; y < 320; ++y) {
    std::copy_n(small.begin() + y * 180, 180, padded.begin() + y * stride);
  }
  EXPECT_EQ(ReadFrameNumberFromLuma(padded.data(), 180, 320, stride), 999);
}

TEST(TestPattern, ReadsWhenLetterboxed) {
  // A 16:9 picture shown in a square window: black bars above and below.
  Frame f;
  DrawTestPattern(31337, 1280, 720, &f);
  const std::vector<uint8_t> inner = testing::ToRGBA(f, 400, 225);
  // The 225 picture rows leave 175 free: 87 above, by integer division, and 88 below.
  const int size = 400, top = (400 - 225) / 2;
  std::vector<uint8_t> window(static_cast<size_t>(size) * size * 4, 0);
  // Every fourth byte is alpha. Setting it makes the zeroed window opaque black.
  for (size_t i = 3; i < window.size(); i += 4) window[i] = 255;
  std::copy(inner.begin(), inner.end(), window.begin() + static_cast<ptrdiff_t>(top) * size * 4);
  EXPECT_EQ(ReadFrameNumberFromRGBA(window.data(), size, size, size * 4), 31337);
}

TEST(TestPattern, ReadsWhenPillarboxed) {
  // A portrait picture shown in a landscape window: bars left and right, grey this time.
  Frame f;
  DrawTestPattern(2024, 720, 1280, &f);
  const std::vector<uint8_t> inner = testing::ToRGBA(f, 270, 480);
  // Scaling 720x1280 to a height of 480 gives a width of 270, which leaves 185 columns on each
  // side.
  const int w = 640, h = 480, left = (640 - 270) / 2;
  std::vector<uint8_t> window(static_cast<size_t>(w) * h * 4, 90);
  // The window is wider than the picture, so rows are placed one at a time, each starting left
  // pixels in.
  for (int y = 0; y < h; ++y) {
    std::copy_n(inner.begin() + static_cast<ptrdiff_t>(y) * 270 * 4, 270 * 4,
                window.begin() + (static_cast<ptrdiff_t>(y) * w + left) * 4);
  }
  EXPECT_EQ(ReadFrameNumberFromRGBA(window.data(), w, h, w * 4), 2024);
}

TEST(TestPattern, ReadsBottomUpRowsWithNegativeStride) {
  // A picture read back from OpenGL comes bottom row first.
  Frame f;
  DrawTestPattern(77, 320, 240, &f);
  const std::vector<uint8_t> rgba = testing::ToRGBA(f, 320, 240);
  std::vector<uint8_t> flipped(rgba.size());
  for (int y = 0; y < 240; ++y) {
    std::copy_n(rgba.begin() + y * 320 * 4, 320 * 4, flipped.begin() + (239 - y) * 320 * 4);
  }
  // The pointer starts at the last row in memory, which is the top of the picture, and the
  // negative stride steps back towards the first.
  EXPECT_EQ(ReadFrameNumberFromRGBA(flipped.data() + 239 * 320 * 4, 320, 240, -320 * 4), 77);
  // Read in memory order, the same bytes are upside down with the band at the bottom, so no number
  // may be found.
  EXPECT_EQ(ReadFrameNumberFromRGBA(flipped.data(), 320, 240, 320 * 4), -1);
}

TEST(TestPattern, UnrelatedPicturesReadAsMinusOne) {
  const int w = 640, h = 480;
  // The fixed seed gives the same noise and blocks on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::vector<uint8_t> noise(static_cast<size_t>(w) * h);
  for (int round = 0; round < 20; ++round) {
    for (auto& p : noise) p = static_cast<uint8_t>(rng());
    EXPECT_EQ(ReadFrameNumberFromLuma(noise.data(), w, h, w), -1) << "noise " << round;
  }
  // Flat pictures have no contrast to tell black cells from white ones, whatever their brightness.
  for (int value : {0, 16, 128, 235, 255}) {
    const std::vector<uint8_t> flat(static_cast<size_t>(w) * h, static_cast<uint8_t>(value));
    EXPECT_EQ(ReadFrameNumberFromLuma(flat.data(), w, h, w), -1) << "flat " << value;
  }
  // Vertical stripes: strong contrast, but not in the marker layout.
  std::vector<uint8_t> stripes(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) stripes[y * w + x] = (x / 40) % 2 ? 235 : 16;
  }
  EXPECT_EQ(ReadFrameNumberFromLuma(stripes.data(), w, h, w), -1);
  // Blocks of random black and white exactly on the band's grid.
  std::vector<uint8_t> blocks(static_cast<size_t>(w) * h);
  int numbers_read = 0;
  for (int round = 0; round < 200; ++round) {
    // One generator call gives 32 bits, one for each of the band's 4 * 8 cells.
    uint32_t bits = rng();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Cells are 80 pixels wide and 40 high, numbered 0 to 31 row by row. For example, x 170
        // and y 45 fall in column 2 of row 1, which is cell 10. The remainder by 4 repeats the
        // band's rows down the picture.
        const int cell = (y / (h / 12)) % 4 * 8 + x / (w / 8);
        blocks[y * w + x] = (bits >> cell) & 1 ? 235 : 16;
      }
    }
    numbers_read += ReadFrameNumberFromLuma(blocks.data(), w, h, w) >= 0;
  }
  // A random band has to get both the markers and the check bits right to be read as a number, and
  // none of the 200 may.
  EXPECT_EQ(numbers_read, 0);
}

TEST(TestPattern, DamagedPatternReadsAsMinusOne) {
  const int w = 320, h = 240;
  Frame f;
  struct Damage {
    const char* what;
    int column, row;
  };
  for (const Damage& d : {Damage{"left marker", 0, 0}, Damage{"right marker", 7, 3},
                          Damage{"number bit", 3, 1}, Damage{"check bit", 6, 3}}) {
    // Redrawn for each case, so that only one cell is wrong at a time.
    DrawTestPattern(1000, w, h, &f);
    // Invert one cell of the band: black and white swap.
    for (int y = d.row * h / 12; y < (d.row + 1) * h / 12; ++y) {
      for (int x = d.column * w / 8; x < (d.column + 1) * w / 8; ++x) {
        // Subtracting from 251 swaps the two levels, 16 and 235.
        f.y[y * w + x] = static_cast<uint8_t>(16 + 235 - f.y[y * w + x]);
      }
    }
    EXPECT_EQ(ReadLuma(f), -1) << d.what;
  }
}

TEST(TestPattern, BadArgumentsReadAsMinusOne) {
  Frame f;
  DrawTestPattern(5, 64, 64, &f);
  EXPECT_EQ(ReadFrameNumberFromLuma(nullptr, 64, 64, 64), -1);
  EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 0, 64, 64), -1);
  EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 64, -3, 64), -1);
  EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 64, 64, 63), -1);  // stride shorter than a row
  EXPECT_EQ(ReadFrameNumberFromLuma(f.y.data(), 8, 8, 64), -1);    // too small to hold the band
  // 16 RGBA pixels take 64 bytes, so a stride of 63 is one byte short of a row.
  EXPECT_EQ(ReadFrameNumberFromRGBA(f.y.data(), 16, 64, 63), -1);
  // The frame still holds the 64x64 picture from above. A size that cannot be drawn must clear it
  // and not leave old pixels behind.
  DrawTestPattern(5, 0, 64, &f);
  EXPECT_EQ(f.width, 0);
  EXPECT_TRUE(f.y.empty());
}

TEST(PatternSource, CountsFrames) {
  auto source = MakePatternSource(128, 96);
  Frame f;
  for (int64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(source->Next(&f));
    EXPECT_EQ(f.index, i);
    EXPECT_EQ(f.width, 128);
    EXPECT_EQ(ReadLuma(f), i);
  }
  EXPECT_TRUE(source->error().empty());
  // Unlike MakeFileSource, a bad size still gives a source object here. The failure shows up at
  // the first Next, with error() giving the reason.
  auto bad = MakePatternSource(0, 96);
  EXPECT_FALSE(bad->Next(&f));
  EXPECT_FALSE(bad->error().empty());
}

}  // namespace
}  // namespace media
