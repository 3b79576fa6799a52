// The moving test pattern that carries its frame number, and reading the number back out of a
// decoded picture.
#pragma once

#include <cstdint>

#include "media/frame.h"

namespace media {

// Number of bits of the frame number drawn into the pattern (the number wraps at 2^kFrameBits).
inline constexpr int kFrameBits = 16;

// Draws frame `index` of the test pattern: a moving background, and across the top a band of
// large black and white blocks that hold `index` modulo 2^kFrameBits, framed by fixed marker blocks
// so a reader can tell a pattern from anything else. Works for any even size from 64x64 up.
void DrawTestPattern(int64_t index, int width, int height, Frame* out);

// Reads the frame number back from a picture of the pattern (possibly scaled and lossy-compressed).
// Returns -1 when the marker blocks are not found.
int64_t ReadFrameNumberFromLuma(const uint8_t* luma, int width, int height, int stride);
// Same for RGBA (or BGRA: only the mean of the three colour bytes is used), 4 bytes per pixel.
int64_t ReadFrameNumberFromRGBA(const uint8_t* rgba, int width, int height, int stride);

}  // namespace media
