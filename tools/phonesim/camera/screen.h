// The phone's screen size, which changes when the phone is turned. A connection encodes at the
// size current when it opens; the camera's reader takes its size from the parameter sets at the
// start of a connection, so a turn ends every open connection and the reader's next connection
// brings the new size, as the desktop application does when the phone turns.
#pragma once

#include <cstdint>
#include <mutex>

namespace phonesim_camera {

class Screen {
 public:
  struct Size {
    int width;
    int height;
    uint64_t turns;  // turns so far, when the size was taken
  };

  Screen(int width, int height) : size_{width, height, 0} {}

  // Portrait becomes landscape and the other way round; returns the new size.
  Size Turn() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = Size{size_.height, size_.width, size_.turns + 1};
    return size_;
  }

  Size Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

  // Whether the screen turned after `size` was taken.
  bool TurnedSince(const Size& size) const { return Current().turns != size.turns; }

 private:
  mutable std::mutex mutex_;
  Size size_;
};

}  // namespace phonesim_camera
