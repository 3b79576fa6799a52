// Fuzzes the conversions between start-code and length-prefixed H.264, which read sample data
// from devices: no read out of bounds, and a conversion's output always converts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/avfoundation/AVCaptureSamples.h"
#include "platform/avfoundation/photo_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int lengthSizes[3] = {1, 2, 4};
  const int lengthSize = lengthSizes[data[0] % 3];
  std::vector<uint8_t> annexB;
  avf::LengthPrefixedToAnnexB(data + 1, size - 1, lengthSize, &annexB);

  const std::vector<uint8_t> prefixed = avf::AnnexBToLengthPrefixed(data + 1, size - 1);
  std::vector<uint8_t> back;
  if (!avf::LengthPrefixedToAnnexB(prefixed.data(), prefixed.size(), 4, &back)) std::abort();
  // Units survive a second round unchanged.
  if (avf::AnnexBToLengthPrefixed(back.data(), back.size()) != prefixed) std::abort();
  return 0;
}
