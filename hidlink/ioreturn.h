// Short English texts for the I/O return codes that a channel open can fail with.
#pragma once

#include <optional>
#include <string_view>

#include <IOKit/IOReturn.h>

// The code's text, or nullopt for a code without one (the number itself is never shown).
std::optional<std::string_view> convertIOReturnToString(IOReturn code);
