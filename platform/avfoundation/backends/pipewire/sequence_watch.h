// Pictures a node lost before they reached us: producers number their buffers (the header's
// sequence number: a camera driver's frame counter, a program's picture count), and a jump in
// that number is pictures that never arrived (PipeWire skips a picture when a cycle runs late).
#pragma once

#include <cstdint>
#include <optional>

namespace avf::pipewire {

class SequenceWatch {
 public:
  // A jump larger than this is a producer that started counting again, not lost pictures.
  static constexpr uint64_t kMaxGap = 300;

  // How many pictures were lost right before the one numbered `seq`.
  uint64_t missedBefore(uint64_t seq) {
    uint64_t missed = 0;
    if (last_ && seq > *last_ && seq - *last_ - 1 <= kMaxGap) missed = seq - *last_ - 1;
    last_ = seq;
    return missed;
  }
  // The next number starts a new count (a new format, a restart).
  void reset() { last_.reset(); }

 private:
  std::optional<uint64_t> last_;
};

}  // namespace avf::pipewire
