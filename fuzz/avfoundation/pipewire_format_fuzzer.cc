// Format parameters a PipeWire node answers with: whatever pods another process sends, reading
// the node's best picture and its audio format stays within them.
#include <cstdint>
#include <vector>

#include "platform/avfoundation/backends/pipewire/stream_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parameters are separated by the bytes "|P|" (the seeds are real pods).
  std::vector<std::vector<uint8_t>> params(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == '|' && data[i + 1] == 'P' && data[i + 2] == '|') {
      params.emplace_back();
      i += 2;
      continue;
    }
    params.back().push_back(data[i]);
  }
  avf::pipewire::BestVideoOffer(params);
  avf::pipewire::NativeAudioOffer(params);
  return 0;
}
