// The record dictionary as BlueZ's XML, byte for byte.
#include <gtest/gtest.h>

#include "platform/iobluetooth/backends/bluez/BlueZServiceRecordXML.h"

namespace {

// Turns record dictionaries into XML and compares the whole text, or looks for a fragment of the
// error when the record must be refused. The P overloads and Typed build the input in two shapes:
// a bare value, whose element type the converter has to choose, and a dictionary that names type
// and size itself. Wrap adds the document around one attribute, so the element table holds only
// the element's own lines.
NSPropertyList P(NSPropertyList::Dictionary d) { return NSPropertyList{std::move(d)}; }
NSPropertyList P(NSPropertyList::Array a) { return NSPropertyList{std::move(a)}; }
// Without this overload a string literal would convert to bool, since that pointer conversion
// beats building a property list, and P("x") would silently become true.
NSPropertyList P(const char* s) { return NSPropertyList{std::string(s)}; }
// Callers write int64_t{...} because a plain int literal converts equally well to int64_t and
// bool, which makes the call ambiguous.
NSPropertyList P(int64_t v) { return NSPropertyList{v}; }
NSPropertyList P(bool v) { return NSPropertyList{v}; }
NSPropertyList P(NSPropertyList::Data d) { return NSPropertyList{std::move(d)}; }

// Builds the explicit form of an element. With nullopt the DataElementSize key is left out
// altogether, which the text, URL and alternative rows use and which the integer type must refuse.
NSPropertyList Typed(int64_t type, std::optional<int64_t> size, NSPropertyList value) {
  NSPropertyList::Dictionary d{{"DataElementType", P(type)}, {"DataElementValue", value}};
  if (size) d["DataElementSize"] = P(*size);
  return P(std::move(d));
}

// The body must bring its own four-space indent and closing newline; nothing is added between it
// and the attribute tags.
std::string Wrap(const std::string& id, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<record>\n  <attribute id=\"" + id +
         "\">\n" + body + "  </attribute>\n</record>\n";
}

// Integers are padded to two hex digits per byte: 273 is 0x111, so at size 2 it prints as 0x0111.
// Bare integers become 32 bits wide, unsigned for 70000 and signed for -1. Signed values print in
// decimal, and bare data is taken as a UUID, not as text. A string with a line break switches to
// hex, so "a\nb" gives 610a62.
TEST(ServiceRecordXML, EachElementByteForByte) {
  struct Case {
    const char* what;
    NSPropertyList value;
    std::string body;
  } cases[] = {
      {"uint8", Typed(1, 1, P(int64_t{0x22})), "    <uint8 value=\"0x22\" />\n"},
      {"uint16", Typed(1, 2, P(int64_t{273})), "    <uint16 value=\"0x0111\" />\n"},
      {"uint32 bare integer", P(int64_t{70000}), "    <uint32 value=\"0x00011170\" />\n"},
      {"uint64", Typed(1, 8, P(int64_t{1})), "    <uint64 value=\"0x0000000000000001\" />\n"},
      {"uint128 from bytes", Typed(1, 16, P(NSPropertyList::Data(16, 0xAB))),
       "    <uint128 value=\"abababababababababababababababab\" />\n"},
      {"int8 negative", Typed(2, 1, P(int64_t{-5})), "    <int8 value=\"-5\" />\n"},
      {"int16", Typed(2, 2, P(int64_t{-32768})), "    <int16 value=\"-32768\" />\n"},
      {"int32 bare negative", P(int64_t{-1}), "    <int32 value=\"-1\" />\n"},
      {"uuid16 bare data", P(NSPropertyList::Data{0x11, 0x24}), "    <uuid value=\"0x1124\" />\n"},
      {"uuid32", Typed(3, 4, P(NSPropertyList::Data{0x00, 0x01, 0x11, 0x24})),
       "    <uuid value=\"0x00011124\" />\n"},
      {"uuid128",
       Typed(3, 16,
             P(NSPropertyList::Data{0x00, 0x00, 0x11, 0x24, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                    0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb})),
       "    <uuid value=\"00001124-0000-1000-8000-00805f9b34fb\" />\n"},
      {"text", P("Tolmer Keyboard"), "    <text value=\"Tolmer Keyboard\" />\n"},
      {"text escaped", P("a<b>&\"c'"), "    <text value=\"a&lt;b&gt;&amp;&quot;c&apos;\" />\n"},
      {"text from bytes is hex", Typed(4, std::nullopt, P(NSPropertyList::Data{0x05, 0x01, 0x00})),
       "    <text encoding=\"hex\" value=\"050100\" />\n"},
      {"text with a line break is hex", P("a\nb"),
       "    <text encoding=\"hex\" value=\"610a62\" />\n"},
      {"boolean bare", P(true), "    <boolean value=\"true\" />\n"},
      {"boolean typed from 0", Typed(5, 1, P(int64_t{0})), "    <boolean value=\"false\" />\n"},
      {"nil", P(NSPropertyList::Dictionary{{"DataElementType", P(int64_t{0})}}), "    <nil />\n"},
      {"url", Typed(8, std::nullopt, P("http://x.y/?a=1&b")),
       "    <url value=\"http://x.y/?a=1&amp;b\" />\n"},
      {"empty sequence", P(NSPropertyList::Array{}), "    <sequence>\n    </sequence>\n"},
      {"nested sequence",
       P(NSPropertyList::Array{P(
           NSPropertyList::Array{Typed(1, 1, P(int64_t{0x22})), Typed(4, std::nullopt, P("x"))})}),
       "    <sequence>\n      <sequence>\n        <uint8 value=\"0x22\" />\n"
       "        <text value=\"x\" />\n      </sequence>\n    </sequence>\n"},
      {"alternative", Typed(7, std::nullopt, P(NSPropertyList::Array{P(true)})),
       "    <alternate>\n      <boolean value=\"true\" />\n    </alternate>\n"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Only the hex digits at the front of the key count, so "0206 - Name" has to come out as
    // attribute 0x0206 with the rest ignored.
    auto xml = BlueZServiceRecordXMLFromDictionary({{"0206 - Name", c.value}}, &error);
    // This has to stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(xml.has_value()) << c.what << ": " << error;
    EXPECT_EQ(*xml, Wrap("0x0206", c.body)) << c.what;
  }
}

// Sorted as text these keys run "0100 - ServiceName*", "0a", "1", the exact reverse of their
// numeric order 1, 0x0a, 0x100. Output that followed the strings would therefore fail. Short keys
// are also padded to four digits in the id.
TEST(ServiceRecordXML, AttributesInAscendingOrderWhateverTheKeySpelling) {
  std::string error;
  auto xml = BlueZServiceRecordXMLFromDictionary({{"0100 - ServiceName*", P("n")},
                                                  {"1", P(NSPropertyList::Data{0x11, 0x24})},
                                                  {"0a", P(true)}},
                                                 &error);
  ASSERT_TRUE(xml.has_value()) << error;
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<record>\n"
            "  <attribute id=\"0x0001\">\n    <uuid value=\"0x1124\" />\n  </attribute>\n"
            "  <attribute id=\"0x000a\">\n    <boolean value=\"true\" />\n  </attribute>\n"
            "  <attribute id=\"0x0100\">\n    <text value=\"n\" />\n  </attribute>\n"
            "</record>\n");
}

// Each row breaks one rule. "12345" has too many digits for a 16-bit id, and "0001" and "1" are
// the same id spelled twice. Ranges are tried just outside their limits: 256 and -1 for one
// unsigned byte, 128 for one signed byte. The three-byte UUID sits inside an array, so an error in
// a nested element must refuse the whole record.
TEST(ServiceRecordXML, RefusalsSayWhy) {
  struct Case {
    NSPropertyList::Dictionary record;
    // A fragment of the expected message, not all of it, so the converter may add context such as
    // the key around it.
    const char* error;
  } cases[] = {
      {{{"ServiceName", P("x")}}, "does not start with a hexadecimal attribute id"},
      {{{"12345", P("x")}}, "does not start with a hexadecimal attribute id"},
      {{{"0001", P("x")}, {"1", P("y")}}, "already given"},
      {{{"0206", P(NSPropertyList::Data(111, 1))}}, "a UUID must be 2, 4 or 16 bytes, not 111"},
      {{{"0206", P(NSPropertyList::Dictionary{})}}, "needs an integer DataElementType"},
      {{{"0206", Typed(9, 1, P(int64_t{1}))}}, "DataElementType 9 is not an SDP type"},
      {{{"0206", Typed(1, 3, P(int64_t{1}))}}, "DataElementSize 1, 2, 4, 8 or 16"},
      {{{"0206", Typed(1, std::nullopt, P(int64_t{1}))}}, "DataElementSize 1, 2, 4, 8 or 16"},
      {{{"0206", Typed(1, 1, P(int64_t{256}))}}, "does not fit in 1 bytes"},
      {{{"0206", Typed(1, 1, P(int64_t{-1}))}}, "does not fit in 1 bytes"},
      {{{"0206", Typed(2, 1, P(int64_t{128}))}}, "does not fit in 1 bytes"},
      {{{"0206", Typed(1, 2, P(NSPropertyList::Data{1}))}}, "do not match DataElementSize"},
      {{{"0206", Typed(3, 4, P(NSPropertyList::Data{0x11, 0x24}))}}, "do not match"},
      {{{"0206", Typed(5, 1, P(int64_t{2}))}}, "true, false, 0 or 1"},
      {{{"0206", Typed(6, std::nullopt, P("x"))}}, "must be an array"},
      {{{"0206", NSPropertyList{1.5}}}, "no element for"},
      {{{"0206", Typed(8, std::nullopt, P("a\x01"))}}, "not printable ASCII"},
      {{{"0206", P(NSPropertyList::Array{P(NSPropertyList::Data{1, 2, 3})})}}, "not 3"},
      {{{"0206", P(std::string(70000, 'x').c_str())}}, "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The expected fragment is printed here because it is what tells one row from another.
    EXPECT_FALSE(BlueZServiceRecordXMLFromDictionary(c.record, &error).has_value()) << c.error;
    // Prints the message actually given, so a refusal for the wrong reason can be seen from the
    // log.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
