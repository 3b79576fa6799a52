// The test pattern as a frame source: frame 0, 1, 2, ... at a fixed size.
#include "media/frame_source.h"
#include "media/pattern.h"

namespace media {
namespace {

class PatternSource : public FrameSource {
 public:
  PatternSource(int width, int height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) error_ = "the picture size must be positive";
  }
  bool Next(Frame* out) override {
    if (!error_.empty()) return false;
    DrawTestPattern(next_++, width_, height_, out);
    return true;
  }
  const std::string& error() const override { return error_; }

 private:
  int width_, height_;
  int64_t next_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<FrameSource> MakePatternSource(int width, int height) {
  return std::make_unique<PatternSource>(width, height);
}

}  // namespace media
