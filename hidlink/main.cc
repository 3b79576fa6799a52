// hidlink: makes this machine a Bluetooth HID keyboard and mouse towards a paired phone or
// tablet. Commands arrive as JSON lines on standard input; events leave as JSON lines on
// standard output.
#include <memory>
#include <string>

#include <IOBluetooth/IOBluetooth.h>

#include "hidlink/main_loop.h"
#include "hidlink/output.h"
#include "hidlink/service_record.h"

int main() {
  // These live as long as the process: run() only returns when start-up failed, and the
  // application loop ends the process from inside.
  IOBluetoothHostController* bluetoothHost = IOBluetoothHostController::defaultController();
  if (bluetoothHost == nullptr) {
    // Nothing can work without a controller; say so once and stop.
    printWarning("no bluetooth host controller");
    return 1;
  }
  std::string error;
  std::optional<NSPropertyList::Dictionary> sdpDict = readhidlinkPlist(&error);
  if (!sdpDict) {
    printWarning(error);
    return 1;
  }
  std::shared_ptr<IOBluetoothSDPServiceRecord> service =
      IOBluetoothSDPServiceRecord::publishedServiceRecordWithDictionary(*sdpDict);
  Main main;
  main.run();
  return 0;
}
