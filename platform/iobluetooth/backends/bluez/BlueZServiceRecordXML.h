// A service record in the XML form that bluetoothd's ProfileManager1.RegisterProfile takes as its
// "ServiceRecord" option.
#pragma once

#include <optional>
#include <string>

#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"

// The record as BlueZ's XML: one <attribute id="0x...."> per attribute in ascending order, each
// holding one element (<uint16 value="0x0100"/>, <uuid value="0x1124"/>, <boolean
// value="true"/>, <text value="..."/>, <sequence>...</sequence>, ...). Text that is not printable
// ASCII travels as encoding="hex". Nullopt (with `error`) for what the XML form cannot carry: a
// URL that is not printable ASCII.
std::optional<std::string> BlueZServiceRecordXML(const IOBluetoothSDPRecord& record,
                                                 std::string* error);

// The dictionary of hidlink.plist converted in one step (IOBluetoothSDPDataElement.h's rules).
std::optional<std::string> BlueZServiceRecordXMLFromDictionary(
    const NSPropertyList::Dictionary& dictionary, std::string* error);
