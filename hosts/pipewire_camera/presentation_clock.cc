// Mapping presentation times onto the host clock.
#include "hosts/pipewire_camera/presentation_clock.h"

namespace pipewire_camera {

int64_t PresentationClock::Map(int64_t ptsNs, int64_t nowNs) {
  int64_t mapped = anchored_ ? ptsNs + offset_ : 0;
  // A repeated time re-anchors as well: after time 0 at host 5000, another 0 at 9000 maps to 5000,
  // not past last_, and becomes 9000.
  if (!anchored_ || mapped <= last_ || mapped > nowNs + kMaxDriftNs ||
      mapped < nowNs - kMaxDriftNs) {
    offset_ = nowNs - ptsNs;
    anchored_ = true;
    ++anchors_;
    mapped = nowNs;
    if (mapped <= last_) mapped = last_ + 1;
  }
  last_ = mapped;
  return mapped;
}

}  // namespace pipewire_camera
