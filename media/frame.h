// A picture as the media helpers pass it around.
#pragma once

#include <cstdint>
#include <vector>

namespace media {

// One picture in planar YUV 4:2:0 (I420), tightly packed: y is width*height bytes, u and v are
// ((width+1)/2)*((height+1)/2) bytes each.
struct Frame {
  int width = 0;
  int height = 0;
  int64_t index = 0;  // frame number, counted from 0
  std::vector<uint8_t> y, u, v;
};

}  // namespace media
