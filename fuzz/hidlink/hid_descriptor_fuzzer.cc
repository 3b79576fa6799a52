// Feeds arbitrary report descriptors to the reader phonesim uses on published service records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/phonesim/bluetooth/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto reports = ParseHidReportDescriptor(std::vector<uint8_t>(data, data + size), &error);
  if (!reports && error.empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
