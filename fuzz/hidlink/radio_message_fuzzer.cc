// Feeds arbitrary lines, as the simulated radio's remote side would send them, through the
// platform's message delivery into the Bluetooth state and on to hidlink's callbacks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/hidlink/fuzz_session.h"
#include "platform/iobluetooth/IOBluetoothRadio.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimDelivery.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSession& s = fuzzSession();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    if (auto message = SimParseMessage(input.substr(0, end))) {
      SimDeliverMessage(*message, &IOBluetoothRadio::shared());
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  s.radio->drain();
  s.radio->clearRecords();
  return 0;
}
