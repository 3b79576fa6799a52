// Feeds arbitrary lines, as the simulated radio's remote side would send them, to the message
// parser and its delivery alone, into a recorder instead of the Bluetooth state: the fast
// counterpart of radio_message_fuzzer, which drives a whole hidlink session with them. Every
// report delivered must carry only what the line said.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/iobluetooth/IOBluetoothBackend.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimDelivery.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Counts the reports and checks each against the message it came from.
class Recorder final : public IOBluetoothRadioEvents {
 public:
  const NSJSONObject* message = nullptr;
  int reports = 0;

  void deviceChanged(const IOBluetoothRemoteDevice& device) override {
    ++reports;
    Check(SimGetU32(*message, "device") == device.handle);
    Check(SimGetString(*message, "address") == device.address);
    Check(SimGetString(*message, "name") == device.name);
  }
  void listenResult(uint16_t psm, IOReturn status) override {
    ++reports;
    Check(SimGetU32(*message, "psm") == psm);
    Check(SimGetI32(*message, "status") == status);
  }
  void channelOpenedByRemote(uint32_t channel, uint32_t device, uint16_t psm) override {
    ++reports;
    Check(SimGetU32(*message, "channel") == channel);
    Check(SimGetU32(*message, "device") == device);
    Check(SimGetU32(*message, "psm") == psm);
  }
  void channelOpenResult(uint32_t channel, IOReturn status) override {
    ++reports;
    Check(SimGetU32(*message, "channel") == channel);
    Check(SimGetI32(*message, "status") == status);
  }
  void channelData(uint32_t channel, const uint8_t* data, size_t length) override {
    ++reports;
    Check(SimGetU32(*message, "channel") == channel);
    // The bytes, written again as hex, are the text that carried them (up to letter case).
    std::string text = SimGetString(*message, "data").value_or("");
    for (char& c : text) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    Check(SimHexEncode(data, length) == text);
  }
  void channelClosed(uint32_t channel) override {
    ++reports;
    Check(SimGetU32(*message, "channel") == channel);
  }
  void radioLost() override { Check(false); }  // never a message's doing
  void radioRestored() override { Check(false); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Recorder recorder;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    if (auto message = SimParseMessage(input.substr(0, end))) {
      Check(message->is_object() && SimGetString(*message, "op").has_value());
      recorder.message = &*message;
      const int before = recorder.reports;
      const SimMessageKind kind = SimDeliverMessage(*message, &recorder);
      Check(recorder.reports - before == (kind == SimMessageKind::Delivered ? 1 : 0));
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
