#include "platform/avfoundation/backends/pipewire/rgb_to_i420.h"

#include <bit>
#include <cstring>

namespace avf::pipewire {
namespace {

// BT.601, limited range, in 8-bit fixed point: Y = 16 + 219/255 (0.299 R + 0.587 G + 0.114 B),
// U and V = 128 + 224/255 times (B - Y') / 1.772 and (R - Y') / 1.402.
inline uint8_t Luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
}
inline uint8_t ChromaU(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
}
inline uint8_t ChromaV(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
}

// Byte `index` (in memory order) of a pixel read as one 32-bit word.
inline uint32_t Channel(uint32_t pixel, int index) {
  const int byte = std::endian::native == std::endian::little ? index : 3 - index;
  return (pixel >> (8 * byte)) & 0xff;
}

inline uint32_t Pixel(const uint8_t* at) {
  uint32_t pixel;
  std::memcpy(&pixel, at, sizeof(pixel));
  return pixel;
}

// Each pixel is read as one 32-bit word and split with shifts and masks: the loads stay
// contiguous, so the compiler vectorises the loops without byte shuffles (picking bytes at a
// stride of four was three times slower). Constant byte positions make one loop per order; luma
// and chroma go in separate loops.
template <int R, int G, int B>
[[gnu::always_inline]] inline void ConvertRows(const uint8_t* rgb, int64_t stride, int width,
                                               int height, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int half = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* in = rgb + row * stride;
    uint8_t* out = y + static_cast<int64_t>(row) * width;
    for (int x = 0; x < width; ++x) {
      const uint32_t p = Pixel(in + 4 * x);
      out[x] = Luma(Channel(p, R), Channel(p, G), Channel(p, B));
    }
  }
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = rgb + row * stride;
    const uint8_t* bottom = top + stride;
    uint8_t* uu = u + static_cast<int64_t>(row / 2) * half;
    uint8_t* vv = v + static_cast<int64_t>(row / 2) * half;
    for (int x = 0; x < half; ++x) {
      const uint32_t p0 = Pixel(top + 8 * x), p1 = Pixel(top + 8 * x + 4);
      const uint32_t p2 = Pixel(bottom + 8 * x), p3 = Pixel(bottom + 8 * x + 4);
      // The mean of the 2x2 block, rounded.
      const auto mean = [&](int c) {
        return static_cast<int32_t>(
            (Channel(p0, c) + Channel(p1, c) + Channel(p2, c) + Channel(p3, c) + 2) >> 2);
      };
      const int32_t r = mean(R), g = mean(G), b = mean(B);
      uu[x] = ChromaU(r, g, b);
      vv[x] = ChromaV(r, g, b);
    }
  }
}

template <int R, int G, int B>
void Convert(const uint8_t* rgb, int64_t stride, int width, int height, uint8_t* y, uint8_t* u,
             uint8_t* v) {
  ConvertRows<R, G, B>(rgb, stride, width, height, y, u, v);
}

#if defined(__x86_64__)
// The same loops where the processor has AVX2: twice as many pixels per instruction, and 32-bit
// multiplies that plain x86-64 lacks.
template <int R, int G, int B>
[[gnu::target("avx2")]] void ConvertAvx2(const uint8_t* rgb, int64_t stride, int width, int height,
                                         uint8_t* y, uint8_t* u, uint8_t* v) {
  ConvertRows<R, G, B>(rgb, stride, width, height, y, u, v);
}
#endif

template <int R, int G, int B>
void Dispatch(const uint8_t* rgb, int64_t stride, int width, int height, uint8_t* y, uint8_t* u,
              uint8_t* v) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    return ConvertAvx2<R, G, B>(rgb, stride, width, height, y, u, v);
  }
#endif
  Convert<R, G, B>(rgb, stride, width, height, y, u, v);
}

}  // namespace

void ConvertRgb32ToI420(Rgb32Order order, const uint8_t* rgb, int64_t stride, int width, int height,
                        uint8_t* y, uint8_t* u, uint8_t* v) {
  // Byte positions in memory order: RGBx holds red in byte 0, BGRx blue, and so on.
  switch (order) {
    case Rgb32Order::kRGBx:
      return Dispatch<0, 1, 2>(rgb, stride, width, height, y, u, v);
    case Rgb32Order::kBGRx:
      return Dispatch<2, 1, 0>(rgb, stride, width, height, y, u, v);
    case Rgb32Order::kxRGB:
      return Dispatch<1, 2, 3>(rgb, stride, width, height, y, u, v);
    case Rgb32Order::kxBGR:
      return Dispatch<3, 2, 1>(rgb, stride, width, height, y, u, v);
  }
}

}  // namespace avf::pipewire
