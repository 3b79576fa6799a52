// SDP data elements and the service record built from a dictionary, the way the platform builds
// one for publishedServiceRecordWithDictionary:.
//
// Dictionary rules. Each key starts with the attribute id in hexadecimal ("0206" or
// "0206 - HIDDescriptorList"). A value becomes an element by its kind:
//   - a dictionary with DataElementType (and DataElementSize, DataElementValue) is that element,
//     spelt out: type 0 nil, 1 unsigned and 2 signed integers (size 1, 2, 4, 8 or 16 bytes; the
//     value an integer or that many big-endian bytes), 3 UUID (2, 4 or 16 bytes of data), 4 text
//     (a string or raw bytes), 5 boolean (true/false or 0/1), 6 sequence and 7 alternative (an
//     array), 8 URL (a string);
//   - an array is a sequence; a string is text; data of 2, 4 or 16 bytes is a UUID;
//   - a bare integer is a 32-bit unsigned integer (64-bit when it does not fit, signed when
//     negative); a bare boolean is an SDP boolean.
// Anything else (reals, dates, data of another length, a dictionary without DataElementType) is
// refused with a message naming the attribute, so a record never goes out half-understood.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Foundation/Foundation.h>

struct IOBluetoothSDPDataElement {
  enum Type : uint8_t {
    kNil = 0,
    kUnsignedInt = 1,
    kSignedInt = 2,
    kUUID = 3,
    kString = 4,
    kBoolean = 5,
    kSequence = 6,
    kAlternative = 7,
    kURL = 8,
  };
  Type type = kNil;
  // Integers and UUIDs: their width in bytes, and `bytes` holds the value big-endian. Booleans:
  // one byte, 0 or 1. Text and URLs: the bytes. Sequences and alternatives: `elements`.
  std::vector<uint8_t> bytes;
  std::vector<IOBluetoothSDPDataElement> elements;

  bool operator==(const IOBluetoothSDPDataElement&) const = default;
};

// Attribute id -> value, in ascending id order.
using IOBluetoothSDPRecord = std::map<uint16_t, IOBluetoothSDPDataElement>;

// Encoded attribute lists never exceed this; a larger dictionary is refused.
inline constexpr size_t kIOBluetoothSDPMaxRecordBytes = 64 * 1024;

std::optional<IOBluetoothSDPRecord> IOBluetoothSDPRecordFromDictionary(
    const NSPropertyList::Dictionary& dictionary, std::string* error);

// The record as SDP sends it: a sequence of (uint16 attribute id, value) pairs.
std::vector<uint8_t> IOBluetoothSDPEncodeRecord(const IOBluetoothSDPRecord& record);
// Reads an encoded attribute list back; nullopt (with `error`) for anything malformed: a header
// that promises more bytes than there are, an unknown type or size, nesting deeper than 32, an id
// that is not a uint16, ids out of order.
std::optional<IOBluetoothSDPRecord> IOBluetoothSDPDecodeRecord(const uint8_t* data, size_t length,
                                                               std::string* error);

// Short text of an element's type and shape, for logs: "uint16 0x0100", "bool true",
// "uuid16 0x1124", "text[111]", "seq(uint8 0x22, text[111])".
std::string IOBluetoothSDPDescribe(const IOBluetoothSDPDataElement& element);
