// Everything hidlink writes to standard output: JSON lines (events, warnings, device lists) and
// the few plain lines. Each line is written whole and flushed at once, from either thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <Foundation/Foundation.h>
#include <IOBluetooth/IOBluetooth.h>

// Writes the object as one compact JSON line; absent values are JSON null.
void printJson(const NSJSONObject& envelope);
void printWarning(std::string_view warning);
// A plain text line, not JSON.
void printPlain(std::string_view text);
// {"type":"event","event":event,"id":address or null}
void deviceEvent(std::string_view event, const IOBluetoothDeviceRef& device);
// The seven-key channel event. Without a channel nothing is written.
void channelEvent(std::string_view event, const IOBluetoothL2CAPChannelRef& channel,
                  std::optional<std::string_view> extra = std::nullopt);
