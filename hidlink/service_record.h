// The HID service record that start-up publishes, read from "./hidlink.plist".
#pragma once

#include <optional>
#include <string>

#include <Foundation/Foundation.h>

// The dictionary held in "./hidlink.plist" (or, when there is no such file, in the hidlink.plist
// installed with the program), or nullopt with `error` saying what was wrong (file unreadable,
// not a property list, or no dictionary at the top).
std::optional<NSPropertyList::Dictionary> readhidlinkPlist(std::string* error);
