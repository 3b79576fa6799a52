#include "platform/avfoundation/backends/pipewire/rgb_to_i420.h"

namespace avf::pipewire {
namespace {

// BT.601, limited range: Y = 16 + 219/255 (0.299 R + 0.587 G + 0.114 B), U and V = 128 + 224/255
// times (B - Y') / 1.772 and (R - Y') / 1.402, in 8-bit fixed point. Every intermediate fits in 16
// bits, so the loops vectorise with 16-bit lanes on any x86-64 (32-bit multiplies would need
// SSE4.1).
inline uint8_t Luma(int r, int g, int b) {
  const uint16_t sum = static_cast<uint16_t>(66 * r + 129 * g + 25 * b + 128);
  return static_cast<uint8_t>(16 + (sum >> 8));
}

// From the means of a 2x2 block.
inline uint8_t ChromaU(int r, int g, int b) {
  const int16_t sum = static_cast<int16_t>(-38 * r - 74 * g + 112 * b + 128);
  return static_cast<uint8_t>(128 + (sum >> 8));
}
inline uint8_t ChromaV(int r, int g, int b) {
  const int16_t sum = static_cast<int16_t>(112 * r - 94 * g - 18 * b + 128);
  return static_cast<uint8_t>(128 + (sum >> 8));
}

// Constant byte positions let the compiler vectorise each loop; luma and chroma go in separate
// loops over a row so that each is a plain run of interleaved loads.
template <int R, int G, int B>
[[gnu::always_inline]] inline void ConvertRows(const uint8_t* rgb, int64_t stride, int width,
                                               int height, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int half = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* p = rgb + row * stride;
    uint8_t* out = y + static_cast<int64_t>(row) * width;
    for (int x = 0; x < width; ++x) out[x] = Luma(p[4 * x + R], p[4 * x + G], p[4 * x + B]);
  }
  for (int row = 0; row < height; row += 2) {
    const uint8_t* a = rgb + row * stride;
    const uint8_t* b = a + stride;
    uint8_t* uu = u + static_cast<int64_t>(row / 2) * half;
    uint8_t* vv = v + static_cast<int64_t>(row / 2) * half;
    for (int x = 0; x < half; ++x) {
      const int r = (a[8 * x + R] + a[8 * x + 4 + R] + b[8 * x + R] + b[8 * x + 4 + R] + 2) >> 2;
      const int g = (a[8 * x + G] + a[8 * x + 4 + G] + b[8 * x + G] + b[8 * x + 4 + G] + 2) >> 2;
      const int bl = (a[8 * x + B] + a[8 * x + 4 + B] + b[8 * x + B] + b[8 * x + 4 + B] + 2) >> 2;
      uu[x] = ChromaU(r, g, bl);
      vv[x] = ChromaV(r, g, bl);
    }
  }
}

template <int R, int G, int B>
void Convert(const uint8_t* rgb, int64_t stride, int width, int height, uint8_t* y, uint8_t* u,
             uint8_t* v) {
  ConvertRows<R, G, B>(rgb, stride, width, height, y, u, v);
}

#if defined(__x86_64__)
// The same loops where the processor has AVX2: byte shuffles and wide 16-bit lanes make them
// several times faster than what plain x86-64 allows.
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
  if (__builtin_cpu_supports("avx2"))
    return ConvertAvx2<R, G, B>(rgb, stride, width, height, y, u, v);
#endif
  Convert<R, G, B>(rgb, stride, width, height, y, u, v);
}

}  // namespace

void ConvertRgb32ToI420(Rgb32Order order, const uint8_t* rgb, int64_t stride, int width, int height,
                        uint8_t* y, uint8_t* u, uint8_t* v) {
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
