// A short H.264 stream of the test pattern for the decoding tests: parameter sets and samples in
// 4-byte length-prefixed form.
#pragma once

#include <cstdint>
#include <vector>

#include <CoreMedia/CoreMedia.h>

struct H264Fixture {
  std::vector<uint8_t> sps, pps;
  std::vector<std::vector<uint8_t>> samples;  // one picture each, length-prefixed NAL units
  int width = 0, height = 0;
};

// Encodes `count` pattern pictures; fails the calling test on an encoder error.
H264Fixture MakeH264Fixture(int width, int height, int count);
// A description made from the fixture's parameter sets (owned by the caller).
CMFormatDescriptionRef MakeFormat(const H264Fixture& fixture);
// A ready sample buffer holding `bytes` with presentation time `ptsMs` milliseconds.
CMSampleBufferRef MakeSample(const std::vector<uint8_t>& bytes, CMFormatDescriptionRef format,
                             int64_t ptsMs);
