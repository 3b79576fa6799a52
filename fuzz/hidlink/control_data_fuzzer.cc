// Feeds arbitrary bytes to the control-channel data handler, on the control channel and on both
// interrupt channels, as the platform would deliver them.
#include <cstddef>
#include <cstdint>

#include "fuzz/hidlink/fuzz_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSession& s = fuzzSession();
  s.device->l2capChannelData(s.device->controlChannel(), data, size);
  s.device->l2capChannelData(s.device->interruptChannel(), data, size);
  s.device->l2capChannelData(s.device->outInterruptChannel(), data, size);
  s.radio->clearRecords();
  return 0;
}
