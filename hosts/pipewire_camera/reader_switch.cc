// Starting and stopping the plug-in's stream as readers come and go.
#include "hosts/pipewire_camera/reader_switch.h"

namespace pipewire_camera {

ReaderSwitch::Action ReaderSwitch::Update(bool readerStreaming, int64_t nowNs) {
  if (readerStreaming) {
    lastReaderNs_ = nowNs;
    if (running_) return Action::kNone;
    running_ = true;
    return Action::kStart;
  }
  if (running_ && nowNs - lastReaderNs_ >= graceNs_) {
    running_ = false;
    return Action::kStop;
  }
  return Action::kNone;
}

}  // namespace pipewire_camera
