/*
 * Drives the program from start to exit. Once the Bluetooth notifications are registered, the main
 * thread stays in the application loop while a worker queue reads standard input line by line,
 * parses each line and carries out the command. State that may be used from more than one thread
 * goes through small accessors that take the lock for just the copy or assignment. A quit command
 * or the end of input closes the remembered connection and then asks the main thread to terminate
 * the application.
 */
#include "hidlink/main_loop.h"

#include "hidlink/output.h"

// ---- Shared state ---------------------------------------------------------------------------

std::vector<BTDevice*> Main::devices() const {
  // The result is a snapshot in order of id, so the caller can walk it without the lock while the
  // table grows.
  std::lock_guard lock(lock_);
  std::vector<BTDevice*> out;
  for (const auto& [id, entry] : devices_) out.push_back(entry.get());
  return out;
}

BTDevice* Main::findDevice(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto it = devices_.find(id);
  // An unknown id gives null, which the command handlers take as nothing to do.
  return it == devices_.end() ? nullptr : it->second.get();
}

bool Main::accepting() const {
  std::lock_guard lock(lock_);
  return accepting_;
}

void Main::setAccepting(bool accepting) {
  std::lock_guard lock(lock_);
  accepting_ = accepting;
}

std::optional<std::string> Main::connectedDevice() const {
  std::lock_guard lock(lock_);
  // Returns a copy made under the lock, never a reference into the shared field.
  return connectedDevice_;
}

void Main::setConnectedDevice(std::optional<std::string> id) {
  std::lock_guard lock(lock_);
  connectedDevice_ = std::move(id);
}

// ---- Start and end --------------------------------------------------------------------------

Main::~Main() { NSNotificationCenter::defaultCenter()->removeObserver(this); }

// Works on a copy of the id, so the lock is already released when the platform is called. The id
// is compared with each paired device's address, and the first match is closed. With no id set, or
// none that matches, nothing happens.
void Main::disconnect() {
  std::optional<std::string> id = connectedDevice();
  if (!id) return;
  for (const auto& device : IOBluetoothDevice::pairedDevices()) {
    auto address = device->addressString();
    if (address && *address == *id) {
      device->closeConnection();
      return;
    }
  }
}

// Stops at the first registration that fails, so the power observers are added only when all three
// Bluetooth registrations succeeded.
bool Main::registerNotifications() {
  if (IOBluetoothDevice::registerForConnectNotifications(this, &Main::newDeviceConnected) ==
      nullptr) {
    printPlain("failed to register for device connect");
    return false;
  }
  // Control and interrupt channels are registered separately but share one handler, and the
  // direction filter limits both to incoming channels.
  if (IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
          this, &Main::newL2CAPChannelOpened, BTChannels::Control,
          kIOBluetoothUserNotificationChannelDirectionIncoming) == nullptr) {
    printPlain("failed to register: 17");
    return false;
  }
  if (IOBluetoothL2CAPChannel::registerForChannelOpenNotifications(
          this, &Main::newL2CAPChannelOpened, BTChannels::Interrupt,
          kIOBluetoothUserNotificationChannelDirectionIncoming) == nullptr) {
    printPlain("failed to registered: 19");
    return false;
  }
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  IOBluetoothHostController* host = IOBluetoothHostController::defaultController();
  center->addObserver(this, &Main::controllerPoweredOff,
                      IOBluetoothHostControllerPoweredOffNotification, host);
  center->addObserver(this, &Main::controllerPoweredOn,
                      IOBluetoothHostControllerPoweredOnNotification, host);
  return true;
}

void Main::controllerPoweredOff(NSNotification*) {
  printJson({{"type", "event"}, {"event", "bluetoothOff"}});
}

void Main::controllerPoweredOn(NSNotification*) {
  printJson({{"type", "event"}, {"event", "bluetoothOn"}});
}

// Registration comes first, so a failure returns before the worker exists and "ready" is never
// printed. The worker's block captures this object, which must therefore outlive the loop.
void Main::run() {
  if (!registerNotifications()) return;
  NSApplication* application = NSApplication::sharedApplication();
  // A null attribute makes the queue serial. The single block put on it runs the whole read loop,
  // so commands are handled one at a time in input order.
  dispatch_queue_t worker = dispatch_queue_create("worker", nullptr);
  dispatch_async(worker, [this, application] { workerLoop(application); });
  application->run();
}

// ---- The worker loop ------------------------------------------------------------------------

void Main::workerLoop(NSApplication* application) {
  // Written before the first read, and only after registration succeeded, so it tells the
  // controlling program that commands can be sent.
  printJson({{"type", "event"}, {"event", "ready"}});
  std::string line;
  for (;;) {
    NSReadLineResult result = NSReadStandardInputLine(&line);
    if (result == NSReadLineResult::End) break;
    if (result == NSReadLineResult::TooLong) continue;  // cannot be a command: ignored
    if (!handleLine(line)) break;
  }
  // Must come before the terminate request, because terminating ends the process and the
  // connection would no longer be closed here.
  disconnect();
  // AppKit has to be used from the main thread, so the request goes to the main queue, which the
  // application loop serves.
  dispatch_async(dispatch_get_main_queue(), [application] { application->terminate(nullptr); });
}

// Quit is the one command that never reaches handleCommand; every other line, even one that only
// earns a warning, keeps the loop going.
bool Main::handleLine(std::string_view line) {
  Command command = parseCommand(line);
  if (command.kind == CommandKind::Quit) return false;
  handleCommand(command);
  return true;
}

// Null and nameless devices are left out, while a device without an address stays in with a null
// id. An empty list still prints an envelope, with an empty array, so a request is always
// answered.
void Main::printDevices(const std::vector<IOBluetoothDeviceRef>& list) {
  NSJSONObject array = NSJSONObject::array();
  for (const auto& device : list) {
    if (device == nullptr) continue;
    auto name = device->name();
    if (!name) continue;
    auto address = device->addressString();
    array.push_back({{"name", *name},
                     {"id", address ? NSJSONObject(*address) : NSJSONObject(nullptr)},
                     {"connected", device->isConnected()}});
  }
  printJson({{"type", "devices"}, {"devices", std::move(array)}});
}

void Main::handleCommand(const Command& command) {
  switch (command.kind) {
    case CommandKind::Ignored:
    case CommandKind::Quit:
      return;
    case CommandKind::Warning:
      printWarning(command.warning);
      return;
    case CommandKind::Devices: {
      std::vector<IOBluetoothDeviceRef> list;
      for (BTDevice* entry : devices()) list.push_back(entry->device());
      printDevices(list);
      return;
    }
    case CommandKind::PairedDevices:
      printDevices(IOBluetoothDevice::pairedDevices());
      return;
    case CommandKind::Keycode:
      // An id that is not in the table is dropped without any output.
      if (BTDevice* entry = findDevice(command.id)) {
        const KeycodeParams& k = command.key;
        entry->pressHIDKey(k.keycode, k.meta, k.alt, k.shift, k.control);
      }
      return;
    case CommandKind::Mouse:
      if (BTDevice* entry = findDevice(command.id)) {
        const MouseParams& m = command.mouse;
        entry->sendMouse(m.x, m.y, m.button1, m.button2, m.button3, m.button4, m.button5, m.wheel,
                         m.pan);
      }
      return;
    case CommandKind::DeviceClass:
      if (IOBluetoothHostController* host = IOBluetoothHostController::defaultController()) {
        host->setClassOfDevice(command.deviceClass.deviceClass, command.deviceClass.seconds);
      }
      return;
    case CommandKind::Connect:
      connectPaired(command.id);
      return;
    case CommandKind::Accept:
      setAccepting(true);
      return;
    case CommandKind::StopAccept:
      setAccepting(false);
      return;
  }
}
