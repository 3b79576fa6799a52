// Serves arbitrary bytes as one camera connection to a real stream object: packet reading,
// parameter sets, conversion, sample buffers and the real H.264 decoder, then drains the queue.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "dalcam/TLStream.h"
#include "fuzz/dalcam/socket_input.h"
#include "platform/foundation/SystemLog.h"

namespace {

std::shared_ptr<TLStream> ServingStream() {
  static std::shared_ptr<TLStream> stream = [] {
    TLSystemLogSetEcho(false);
    auto made = std::make_shared<TLStream>(nullptr);
    // Without HOME the reader thread ends at once and leaves the stream serving, so that this
    // thread can play the reader's part for each input.
    unsetenv("HOME");
    made->startServingFrames();
    while (made->isReaderRunning()) std::this_thread::yield();
    return made;
  }();
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<TLStream> stream = ServingStream();
  const int socket = SocketWithInput(data, size);
  if (socket < 0) return 0;
  stream->serveConnection(socket);  // closes it
  CMSimpleQueueRef queue = stream->queue();
  while (const void* sample = CMSimpleQueueDequeue(queue)) CFRelease(sample);
  return 0;
}
