// The OpenStep (old-style ASCII) property-list format, read by our own parser: libplist 2.2 only
// reads XML and binary.
//
//   { key = value; "quoted key" = ( item, item, ); data = <0fbd 77a8>; }
//
// Strings are quoted ("..." or '...', with \\ \" \n \t \r \a \b \f \v, \ooo octal and \Uhhhh
// escapes) or bare (letters, digits and _$+/:.-). Comments are // to the end of the line and
// /* ... */. Plain OpenStep has only strings as scalars, so the typed scalars of the GNUstep
// extension are read too: <*I42> and <*I-5> integers, <*R1.5> reals, <*BY> and <*BN> booleans.
// Dates (<*D...>) are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <Foundation/Foundation.h>

// Depth and size bounds: nesting deeper than 64 containers, or more than 16 MiB of text, is
// refused with a message.
std::optional<NSPropertyList> NSReadOpenStepPropertyList(std::string_view text, std::string* error);

// True when `data` is an XML or binary property list by its first bytes (which libplist reads);
// anything else is given to the OpenStep reader.
bool NSPropertyListLooksXMLOrBinary(std::string_view data);
