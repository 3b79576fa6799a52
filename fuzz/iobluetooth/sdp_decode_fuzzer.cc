// An encoded attribute list from outside (what phonesim reads off the simulated radio).
#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto record = IOBluetoothSDPDecodeRecord(data, size, &error);
  if (record) {
    for (const auto& [id, element] : *record) IOBluetoothSDPDescribe(element);
  }
  return 0;
}
