// hidlink: makes this machine a Bluetooth HID keyboard and mouse towards a paired phone or
// tablet. Commands arrive as JSON lines on standard input; events leave as JSON lines on
// standard output.
#include <memory>
#include <string>

#include "IOBluetooth.h"
#include "main_loop.h"
#include "output.h"
#include "service_record.h"

namespace {
// Process-wide values held until the process ends.
IOBluetoothHostController* bluetoothHost = nullptr;
NSPropertyList::Dictionary* sdpDict = nullptr;
std::shared_ptr<IOBluetoothSDPServiceRecord>* service = nullptr;
Main* mainObject = nullptr;
}  // namespace

int main() {
  bluetoothHost = IOBluetoothHostController::defaultController();
  if (bluetoothHost == nullptr) {
    // Nothing can work without a controller; say so once and stop.
    printWarning("no bluetooth host controller");
    return 1;
  }
  std::string error;
  auto record = readhidlinkPlist(&error);
  if (!record) {
    printWarning(error);
    return 1;
  }
  sdpDict = new NSPropertyList::Dictionary(std::move(*record));
  service = new std::shared_ptr<IOBluetoothSDPServiceRecord>(
      IOBluetoothSDPServiceRecord::publishedServiceRecordWithDictionary(*sdpDict));
  mainObject = new Main();
  mainObject->run();
  return 0;
}
