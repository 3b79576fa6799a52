// SDP elements from record dictionaries: the wire bytes, reading them back, and the refusals of
// the decoder that phonesim uses on what the Mac publishes.
#include <gtest/gtest.h>

#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spells out an element's type and size, where a bare value leaves the choice to the encoder. A
// bare 5 becomes a uint32 (0x0A) and a bare 1 << 40 a uint64 (0x0B), so narrower integers such as
// uint8 need this form.
NSPropertyList Typed(int64_t type, int64_t size, NSPropertyList value) {
  return NSPropertyList{NSPropertyList::Dictionary{{"DataElementType", NSPropertyList{type}},
                                                   {"DataElementSize", NSPropertyList{size}},
                                                   {"DataElementValue", std::move(value)}}};
}

// Builds a record with one attribute, whose key "0100" is read as hexadecimal and becomes the id
// 0x0100. A refused value fails the test without ending it and gives empty bytes, so a caller's
// loop still reaches its other cases.
Bytes Encoded(NSPropertyList value) {
  std::string error;
  auto record = IOBluetoothSDPRecordFromDictionary({{"0100", std::move(value)}}, &error);
  EXPECT_TRUE(record.has_value()) << error;
  return record ? IOBluetoothSDPEncodeRecord(*record) : Bytes{};
}

TEST(SDPDataElement, WireBytes) {
  // Every record is a sequence of (uint16 0x0100, value); the prefix is 35 len 09 01 00.
  auto wrap = [](const Bytes& value) {
    // The 3 counts the id element 09 01 00 inside the sequence. For uint8 0x22 the value takes two
    // bytes, giving 35 05 09 01 00 08 22. The single length byte holds because the longest value
    // here, the uint128, takes 17 bytes.
    Bytes out{0x35, static_cast<uint8_t>(3 + value.size()), 0x09, 0x01, 0x00};
    // Byte by byte: GCC 12 sees a false out-of-bounds memmove in an inlined insert here.
    for (uint8_t byte : value) out.push_back(byte);
    return out;
  };
  struct Case {
    const char* what;
    NSPropertyList value;
    Bytes bytes;
  } cases[] = {
      {"uint8", Typed(1, 1, NSPropertyList{int64_t{0x22}}), {0x08, 0x22}},
      {"uint16", Typed(1, 2, NSPropertyList{int64_t{0x0111}}), {0x09, 0x01, 0x11}},
      {"bare uint32", NSPropertyList{int64_t{5}}, {0x0A, 0, 0, 0, 5}},
      {"bare uint64", NSPropertyList{int64_t{1} << 40}, {0x0B, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"int16 -2", Typed(2, 2, NSPropertyList{int64_t{-2}}), {0x11, 0xFF, 0xFE}},
      {"uint128 1",
       Typed(1, 16, NSPropertyList{int64_t{1}}),
       {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"uuid16", NSPropertyList{NSPropertyList::Data{0x11, 0x24}}, {0x19, 0x11, 0x24}},
      {"bool", NSPropertyList{true}, {0x28, 0x01}},
      {"text", NSPropertyList{std::string("ab")}, {0x25, 0x02, 'a', 'b'}},
      {"nil",
       NSPropertyList{NSPropertyList::Dictionary{{"DataElementType", NSPropertyList{int64_t{0}}}}},
       {0x00}},
      {"sequence",
       NSPropertyList{NSPropertyList::Array{NSPropertyList{true}}},
       {0x35, 0x02, 0x28, 0x01}},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.value), wrap(c.bytes)) << c.what;

  // Lengths beyond one byte take the 16-bit form.
  Bytes long_text = Encoded(NSPropertyList{std::string(300, 'x')});
  // Guards the iterator range below, which would run off the end if encoding had failed. The text
  // is 300 = 0x012C bytes behind a three-byte header, so the outer length is 3 + 303 = 306 =
  // 0x0132.
  ASSERT_GT(long_text.size(), 8u);
  EXPECT_EQ(Bytes(long_text.begin(), long_text.begin() + 8),
            (Bytes{0x36, 0x01, 0x32, 0x09, 0x01, 0x00, 0x26, 0x01}));
}

TEST(SDPDataElement, DecodesWhatItEncodesAndDescribesIt) {
  // The ids are listed out of order, yet the decoder refuses descending ids, so the round trip
  // also shows that they reach the wire in ascending order.
  NSPropertyList::Dictionary dictionary{
      {"0001",
       NSPropertyList{NSPropertyList::Array{NSPropertyList{NSPropertyList::Data{0x11, 0x24}}}}},
      {"0206", NSPropertyList{NSPropertyList::Array{NSPropertyList{NSPropertyList::Array{
                   Typed(1, 1, NSPropertyList{int64_t{0x22}}),
                   Typed(4, 0, NSPropertyList{NSPropertyList::Data(111, 0x05)})}}}}},
      {"0204", Typed(5, 1, NSPropertyList{true})},
      {"0006",
       Typed(7, 0,
             NSPropertyList{NSPropertyList::Array{Typed(2, 8, NSPropertyList{int64_t{-1}})}})},
  };
  std::string error;
  auto record = IOBluetoothSDPRecordFromDictionary(dictionary, &error);
  ASSERT_TRUE(record.has_value()) << error;
  Bytes wire = IOBluetoothSDPEncodeRecord(*record);
  auto back = IOBluetoothSDPDecodeRecord(wire.data(), wire.size(), &error);
  ASSERT_TRUE(back.has_value()) << error;
  // Compares whole elements, so the decoder has to restore the types and sizes as well as the
  // values.
  EXPECT_EQ(*back, *record);
  EXPECT_EQ(IOBluetoothSDPDescribe(back->at(0x0001)), "seq(uuid16 0x1124)");
  EXPECT_EQ(IOBluetoothSDPDescribe(back->at(0x0206)), "seq(seq(uint8 0x22, text[111]))");
  EXPECT_EQ(IOBluetoothSDPDescribe(back->at(0x0204)), "bool true");
  // Signed integers are described by their two's complement bits at full width, so -1 in eight
  // bytes shows sixteen f digits.
  EXPECT_EQ(IOBluetoothSDPDescribe(back->at(0x0006)), "alt(int64 0xffffffffffffffff)");
}

// The short lists each break one rule. For example, 0x48 carries type 9 in its upper five bits,
// 0x0D asks for a length prefix on an integer, and 36 00 has one of the two length bytes it needs.
TEST(SDPDataElement, DecoderRefusesMalformedLists) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"not a sequence", {0x08, 0x01}},
      {"odd number of items", {0x35, 0x03, 0x09, 0x01, 0x00}},
      {"id is not uint16", {0x35, 0x04, 0x08, 0x01, 0x08, 0x01}},
      {"ids out of order",
       {0x35, 0x0A, 0x09, 0x00, 0x02, 0x08, 0x01, 0x09, 0x00, 0x01, 0x08, 0x01}},
      {"length beyond the data", {0x35, 0x09, 0x09, 0x00, 0x01}},
      {"child longer than its sequence", {0x35, 0x04, 0x09, 0x00, 0x01, 0x25, 0x05, 'a'}},
      {"unknown type", {0x35, 0x04, 0x09, 0x00, 0x01, 0x48}},
      {"uuid of 1 byte", {0x35, 0x05, 0x09, 0x00, 0x01, 0x18, 0x01}},
      {"boolean of 2", {0x35, 0x05, 0x09, 0x00, 0x01, 0x28, 0x02}},
      {"length prefix on an integer", {0x35, 0x06, 0x09, 0x00, 0x01, 0x0D, 0x01, 0x00}},
      {"bytes after the list", {0x35, 0x00, 0x00}},
      {"cut length", {0x36, 0x00}},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so a message left by an earlier refusal cannot satisfy the
    // check.
    std::string error;
    EXPECT_FALSE(IOBluetoothSDPDecodeRecord(c.bytes.data(), c.bytes.size(), &error).has_value())
        << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // Deep nesting stops at the bound instead of recursing on.
  Bytes deep;
  for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x35, 0x00});
  // Pair i gets the size of all pairs after it: 198 for the first, 0 for the last. Each sequence
  // thus exactly fills its parent, and no length error can come before the depth check.
  for (size_t i = 0; i < 100; ++i) deep[2 * i + 1] = static_cast<uint8_t>((99 - i) * 2);
  std::string error;
  EXPECT_FALSE(IOBluetoothSDPDecodeRecord(deep.data(), deep.size(), &error).has_value());
  EXPECT_EQ(error, "elements nest too deeply");
}

}  // namespace
