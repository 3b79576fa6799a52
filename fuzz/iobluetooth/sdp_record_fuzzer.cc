// A record dictionary from outside (the property-list bytes of hidlink.plist, in any format) on
// its way to BlueZ's XML and to the wire: whatever the input, no crash, and what is encoded
// decodes back to the same record.
#include <cstdlib>

#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"
#include "platform/iobluetooth/backends/bluez/BlueZServiceRecordXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto list = NSPropertyListSerialization::propertyListWithData(
      std::vector<uint8_t>(data, data + size), &error);
  if (!list || list->dictionary() == nullptr) return 0;
  auto record = IOBluetoothSDPRecordFromDictionary(*list->dictionary(), &error);
  if (!record) return 0;
  BlueZServiceRecordXML(*record, &error);
  std::vector<uint8_t> wire = IOBluetoothSDPEncodeRecord(*record);
  auto back = IOBluetoothSDPDecodeRecord(wire.data(), wire.size(), &error);
  if (!back || *back != *record) std::abort();
  return 0;
}
