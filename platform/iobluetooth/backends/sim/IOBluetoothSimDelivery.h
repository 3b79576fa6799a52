// Turns one message from the simulated radio's remote side into a report to the platform.
// Malformed fields make the message count as unknown; nothing is trusted beyond its type.
#pragma once

#include <Foundation/Foundation.h>

#include "platform/iobluetooth/IOBluetoothBackend.h"

enum class SimMessageKind { Ready, Delivered, Unknown };

// `message` is an object with a text "op" (as SimParseMessage returns it).
SimMessageKind SimDeliverMessage(const NSJSONObject& message, IOBluetoothRadioEvents* events);
