// Sources of frames for the simulators, benchmarks and tests.
#pragma once

#include <memory>
#include <string>

#include "media/frame.h"

namespace media {

// A source of frames: the test pattern, or a video file decoded with libavformat/libavcodec and
// scaled to the chosen size (looping at the end of the file when `loop` is set).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `out` with the next frame. False at the end of a non-looping file or on a decoding error
  // (then `error()` says why).
  virtual bool Next(Frame* out) = 0;
  virtual const std::string& error() const = 0;
};
std::unique_ptr<FrameSource> MakePatternSource(int width, int height);
// Null with `error` filled when the file cannot be opened or has no video stream.
std::unique_ptr<FrameSource> MakeFileSource(const std::string& path, int width, int height,
                                            bool loop, std::string* error);

}  // namespace media
