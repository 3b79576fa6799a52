// RGB pictures with four bytes per pixel to I420 of the same size, without libswscale, whose
// converter for these formats is plain C and cost capture more than encoding at some sizes.
#pragma once

#include <cstdint>

namespace avf::pipewire {

// Where the colours lie in a pixel; the fourth byte (padding or alpha) is ignored.
enum class Rgb32Order { kRGBx, kBGRx, kxRGB, kxBGR };

// Converts a `width` x `height` picture (both even) whose rows lie `stride` bytes apart into the
// three tight planes of I420 with BT.601 limited-range values, what a decoder and libswscale use.
// Chroma is the mean of each 2x2 block. Reads exactly `width` * 4 bytes of each row.
void ConvertRgb32ToI420(Rgb32Order order, const uint8_t* rgb, int64_t stride, int width, int height,
                        uint8_t* y, uint8_t* u, uint8_t* v);

}  // namespace avf::pipewire
