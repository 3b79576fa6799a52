// When the plug-in's stream should run: from the moment a PipeWire reader streams from the node
// until no reader has streamed for a while. The grace time rides over the short pauses of a format
// renegotiation and a reader that restarts, so the phone's stream is not reconnected for them.
#pragma once

#include <cstdint>

namespace pipewire_camera {

class ReaderSwitch {
 public:
  enum class Action { kNone, kStart, kStop };

  explicit ReaderSwitch(int64_t graceNs) : graceNs_(graceNs) {}

  // Called regularly with whether a reader streams now.
  Action Update(bool readerStreaming, int64_t nowNs);
  bool running() const { return running_; }

 private:
  int64_t graceNs_;
  bool running_ = false;
  int64_t lastReaderNs_ = 0;
};

}  // namespace pipewire_camera
