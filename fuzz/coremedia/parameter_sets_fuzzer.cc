// Fuzzes the parameter-set parser: arbitrary bytes split into a sequence and a picture parameter
// set, as a camera socket's first packet may hold them.
#include <cstddef>
#include <cstdint>

#include <CoreMedia/CoreMedia.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split = data[0] % (size);
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;
  if (split > restSize) split = restSize;
  const uint8_t* sets[2] = {rest, rest + split};
  size_t sizes[2] = {split, restSize - split};
  CMFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4, &format) ==
      noErr) {
    CMVideoDimensions d = CMVideoFormatDescriptionGetDimensions(format);
    if (d.width <= 0 || d.height <= 0) __builtin_trap();
    CFRelease(format);
  }
  return 0;
}
