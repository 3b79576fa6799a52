// The radio as BlueZ offers it: bluetoothd on the system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured), reached with sd-bus.
//
//   - The service record is registered with ProfileManager1.RegisterProfile: its service class
//     UUID, its L2CAP PSM and the record as BlueZ's XML. Every other PSM that hidlink listens on
//     gets a profile of its own under a private UUID (bluetoothd publishes a generic record for
//     it). A registration only counts once its UUID shows up in Adapter1.UUIDs, because bluetoothd
//     accepts a UUID whose PSM it cannot listen on and then silently publishes nothing.
//   - Incoming channels arrive as Profile1.NewConnection; bluetoothd keeps its own copy of the fd,
//     so a channel is ended with shutdown(). Outgoing channels are L2CAP sockets of our own
//     (BlueZL2CAP.h).
//   - Devices are the adapter's Device1 objects (ObjectManager, InterfacesAdded/Removed,
//     PropertiesChanged); closeConnection is Device1.Disconnect.
//   - Adapter1.Class is read-only (main.conf's Class=), so setClassOfDevice makes the adapter
//     discoverable for the interval and says in the log when the class differs.
//   - bluetoothd leaving the bus, or its adapter going away (InterfacesRemoved), is a lost radio
//     until bluetoothd has an owner and an adapter again: then every profile is registered again
//     with the same checks as at start, and the radio is back (BlueZReturn.cc). The bus itself
//     going away is a lost radio for good.
// One thread owns the bus and every socket; the seam's calls are handed to it.
#pragma once

#include <memory>

#include "platform/iobluetooth/IOBluetoothBackend.h"
#include "platform/iobluetooth/backends/bluez/BlueZL2CAP.h"

std::unique_ptr<IOBluetoothBackend> IOBluetoothMakeBlueZBackend(
    std::unique_ptr<BlueZL2CAPConnector> connector);

// The UUID under which a PSM without a record of its own is registered.
std::string BlueZPrivateUUID(uint16_t psm);
