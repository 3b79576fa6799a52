// Turns the plug-in's presentation times into PipeWire's clock. PipeWire readers take a buffer's
// time as CLOCK_MONOTONIC nanoseconds (the host clock here); the plug-in's times count from the
// phone's stream start (or are 0 for the inactive picture). The distance between two pictures is
// kept as the plug-in gives it; the pair is anchored to the host clock at the first picture and
// again whenever the plug-in's times stop following the host clock (a new connection restarts
// them, the inactive picture always has 0).
#pragma once

#include <cstdint>

namespace pipewire_camera {

class PresentationClock {
 public:
  // How far the mapped time may run ahead of or behind the host clock before re-anchoring.
  static constexpr int64_t kMaxDriftNs = 1000000000;

  // The host-clock time for a picture with presentation time `ptsNs`, received at `nowNs`.
  // Times given out never go backwards.
  int64_t Map(int64_t ptsNs, int64_t nowNs);
  int64_t anchors() const { return anchors_; }

 private:
  bool anchored_ = false;
  int64_t offset_ = 0;  // host time minus presentation time
  int64_t last_ = 0;
  int64_t anchors_ = 0;
};

}  // namespace pipewire_camera
