/*
 * Checks the property list that describes the HID service, from the file to the SDP record built
 * from it. Record parses bytes into a dictionary and the dictionary into a record; Shape reduces a
 * record's elements to type names that a table can hold. OpenStep rewrites the same list in a
 * third text format, so three encodings can be compared. The last tests call readhidlinkPlist
 * itself, which looks in the working directory and therefore gets a scratch one.
 */
#include "hidlink/service_record.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"
#include "tools/phonesim/bluetooth/hid_descriptor.h"

namespace {

// A file that cannot be opened yields an empty vector, so the failure appears later, when the
// parser gets no bytes.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The shipped record, read as the platform builds the SDP record from it: every attribute has
// the element type the HID profile gives it, both reports are declared, and the XML, binary and
// OpenStep forms of the same dictionary publish the same record.
using Element = IOBluetoothSDPDataElement;

// Failures are recorded with EXPECT and an empty record is returned, because ASSERT cannot be used
// in a function that returns a value. Callers notice through their own size checks.
IOBluetoothSDPRecord Record(const std::vector<uint8_t>& bytes) {
  std::string error;
  auto list = NSPropertyListSerialization::propertyListWithData(bytes, &error);
  EXPECT_TRUE(list.has_value()) << error;
  if (!list || !list->dictionary()) return {};
  auto record = IOBluetoothSDPRecordFromDictionary(*list->dictionary(), &error);
  EXPECT_TRUE(record.has_value()) << error;
  return record.value_or(IOBluetoothSDPRecord{});
}

// Types only: "seq(seq(uint8, text))".
std::string Shape(const Element& e) {
  // The width comes from the stored bytes, so an unsigned integer of two bytes reads "uint16" and
  // a UUID of two bytes "uuid16".
  std::string bits = std::to_string(e.bytes.size() * 8);
  switch (e.type) {
    case Element::kUnsignedInt:
      return "uint" + bits;
    case Element::kSignedInt:
      return "int" + bits;
    case Element::kUUID:
      return "uuid" + bits;
    case Element::kBoolean:
      return "bool";
    case Element::kString:
      return "text";
    case Element::kSequence: {
      std::string out = "seq(";
      for (size_t i = 0; i < e.elements.size(); ++i) {
        out += (i ? ", " : "") + Shape(e.elements[i]);
      }
      return out + ")";
    }
    // No entry of the table contains "other", so an element of an unexpected type fails the
    // comparison instead of slipping through.
    default:
      return "other";
  }
}

TEST(ShippedServiceRecord, EveryAttributeHasTheHIDProfilesType) {
  IOBluetoothSDPRecord record = Record(ReadFile(HIDLINK_PLIST));
  const std::map<uint16_t, std::string> table = {
      {0x0001, "seq(uuid16)"},
      {0x0004, "seq(seq(uuid16, uint16), seq(uuid16))"},
      {0x0005, "seq(uuid16)"},
      {0x0006, "seq(uint16, uint16, uint16)"},
      {0x0009, "seq(seq(uuid16, uint16))"},
      {0x000D, "seq(seq(seq(uuid16, uint16), seq(uuid16)))"},
      {0x0100, "text"},
      {0x0101, "text"},
      {0x0102, "text"},
      {0x0201, "uint16"},                    // HIDParserVersion
      {0x0202, "uint8"},                     // HIDDeviceSubclass
      {0x0203, "uint8"},                     // HIDCountryCode
      {0x0204, "bool"},                      // HIDVirtualCable
      {0x0205, "bool"},                      // HIDReconnectInitiate
      {0x0206, "seq(seq(uint8, text))"},     // HIDDescriptorList
      {0x0207, "seq(seq(uint16, uint16))"},  // HIDLANGIDBaseList
      {0x020B, "uint16"},                    // HIDProfileVersion
      {0x020C, "uint16"},                    // HIDSupervisionTimeout
      {0x020D, "bool"},                      // HIDNormallyConnectable
      {0x020E, "bool"},                      // HIDBootDevice
  };
  // Equal sizes together with the lookup of each id below mean that the record has neither missing
  // nor additional attributes.
  ASSERT_EQ(record.size(), table.size());
  for (const auto& [id, shape] : table) {
    // Must stop the test when the id is absent, since at() on the next line would throw.
    ASSERT_EQ(record.count(id), 1u) << std::hex << id;
    EXPECT_EQ(Shape(record.at(id)), shape) << "attribute 0x" << std::hex << id;
  }
  // The fixed values: the HID service class, L2CAP on PSMs 17 and 19 with HIDP above it, the
  // report descriptor's type 0x22.
  EXPECT_EQ(IOBluetoothSDPDescribe(record.at(0x0001)), "seq(uuid16 0x1124)");
  EXPECT_EQ(IOBluetoothSDPDescribe(record.at(0x0004)),
            "seq(seq(uuid16 0x0100, uint16 0x0011), seq(uuid16 0x0011))");
  EXPECT_EQ(IOBluetoothSDPDescribe(record.at(0x000D)),
            "seq(seq(seq(uuid16 0x0100, uint16 0x0013), seq(uuid16 0x0011)))");
  // The descriptor list holds pairs of type and data: element 0 of the pair is the type byte,
  // element 1 the report descriptor itself.
  const Element& descriptor = record.at(0x0206).elements[0];
  EXPECT_EQ(descriptor.elements[0].bytes, std::vector<uint8_t>{0x22});

  std::string error;
  auto reports = ParseHidReportDescriptor(descriptor.elements[1].bytes, &error);
  ASSERT_TRUE(reports.has_value()) << error;
  ASSERT_EQ(reports->size(), 2u);
  // Sizes with the id byte: 9 and 6, the structures the frames carry.
  EXPECT_EQ(reports->at(1).inputBits, 8u * 8);
  // Keys are report ids and sizes are in bits without the id: report 2 has 5 bytes, 40 bits, and
  // makes 6 bytes with its id.
  EXPECT_EQ(reports->at(2).inputBits, 5u * 8);
}

// Our own OpenStep writer: quoted strings, <hex> data, GNUstep's typed integers and booleans.
std::string OpenStep(plist_t node) {
  // Recurses through dictionaries and arrays, and returns text for a single value at the leaves.
  // The node stays owned by the caller.
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::string out = "{\n";
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // libplist signals the end of the dictionary with a null value, not with a return code.
        if (value == nullptr) break;
        out += "  \"" + std::string(key) + "\" = " + OpenStep(value) + ";\n";
        // The key is a copy made by libplist and belongs to the caller, while the value still
        // belongs to the dictionary and must not be freed.
        free(key);
      }
      free(it);
      return out + "}";
    }
    case PLIST_ARRAY: {
      std::string out = "(";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        out += (i ? ", " : "") + OpenStep(plist_array_get_item(node, i));
      }
      return out + ")";
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string out = "\"" + std::string(s) + "\"";
      free(s);
      return out;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The cast prints values with the top bit set as negative numbers: 18446744073709551615
      // becomes <*I-1>.
      return "<*I" + std::to_string(static_cast<int64_t>(v)) + ">";
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return v ? "<*BY>" : "<*BN>";
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      std::string out = "<";
      char hex[3];
      for (uint64_t i = 0; i < length; ++i) {
        // Without the cast, a signed char such as 0x85 would be widened to ffffff85, and the
        // three-byte buffer would keep just "ff".
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<uint8_t>(bytes[i]));
        out += hex;
      }
      free(bytes);
      return out + ">";
    }
    default:
      // Node types outside this list, reals and dates for instance, fail the test, so extending
      // the record with one means adding a case here.
      ADD_FAILURE() << "unexpected node type in the shipped record";
      return "";
  }
}

TEST(ShippedServiceRecord, XmlBinaryAndOpenStepPublishTheSameRecord) {
  std::vector<uint8_t> xml = ReadFile(HIDLINK_PLIST);
  plist_t root = nullptr;
  plist_from_xml(reinterpret_cast<const char*>(xml.data()), static_cast<uint32_t>(xml.size()),
                 &root);
  ASSERT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t binLength = 0;
  plist_to_bin(root, &bin, &binLength);
  // Copied first because the buffer from plist_to_bin has to be freed by hand.
  std::vector<uint8_t> binary(bin, bin + binLength);
  free(bin);
  // The leading comment line also makes the OpenStep parser prove that it skips comments.
  std::string text = "// the shipped record, OpenStep form\n" + OpenStep(root) + "\n";
  std::vector<uint8_t> openstep(text.begin(), text.end());
  plist_free(root);
  // Makes sure the second form really is binary; otherwise the comparison below could pass on XML
  // parsed twice.
  ASSERT_EQ(std::string(binary.begin(), binary.begin() + 6), "bplist");

  IOBluetoothSDPRecord fromXml = Record(xml);
  ASSERT_EQ(fromXml.size(), 20u);
  EXPECT_EQ(Record(binary), fromXml);
  EXPECT_EQ(Record(openstep), fromXml);
  // Compares the encoded bytes too, which are what a remote device would receive.
  EXPECT_EQ(IOBluetoothSDPEncodeRecord(Record(openstep)), IOBluetoothSDPEncodeRecord(fromXml));
}

// Each input breaks one rule of the HID report descriptor format. The parser must return nothing
// and also fill in the error text.
TEST(ServiceRecord, DescriptorParserRejectsBrokenInput) {
  const std::vector<uint8_t> broken[] = {
      {0x05},        // item cut short
      {0xC0},        // end without collection
      {0xA1, 0x01},  // collection never closed
      {0x85, 0x00},  // report id 0
      {0xB4},        // pop without push
      {0xFE, 0x10},  // long item cut short
  };
  for (const auto& d : broken) {
    std::string error;
    EXPECT_FALSE(ParseHidReportDescriptor(d, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// readhidlinkPlist reads from the working directory, so each case runs in a scratch one.
class ReadPlist : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char dir[] = "/tmp/hidlink-plist-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only empty directories, and the working directory
    // is restored before the scratch one is deleted. In the case without a file, remove fails and
    // its result is ignored.
    std::remove((dir_ + "/hidlink.plist").c_str());
    EXPECT_EQ(chdir(old_), 0);
    rmdir(dir_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read.
  void Write(const std::string& text) { std::ofstream("hidlink.plist") << text; }
  char old_[PATH_MAX];
  std::string dir_;
};

TEST_F(ReadPlist, FailuresSayWhatWasWrong) {
  std::string error;
  // Must come before the first Write, while the directory is still empty.
  EXPECT_FALSE(readhidlinkPlist(&error).has_value());
  // A position of 0 from rfind with start 0 means that the text begins with this prefix; the rest,
  // which depends on the system or the parser, is left open.
  EXPECT_EQ(error.rfind("cannot read ./hidlink.plist: ", 0), 0u) << error;

  Write("this is not a property list");
  EXPECT_FALSE(readhidlinkPlist(&error).has_value());
  EXPECT_EQ(error.rfind("./hidlink.plist is not a property list", 0), 0u) << error;

  Write(
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><string>x</string></array></plist>)");
  EXPECT_FALSE(readhidlinkPlist(&error).has_value());
  EXPECT_EQ(error, "./hidlink.plist does not hold a dictionary");
}

TEST_F(ReadPlist, ReadsTheShippedRecord) {
  std::vector<uint8_t> bytes = ReadFile(HIDLINK_PLIST);
  // Copies the bytes in binary mode into the scratch directory, where readhidlinkPlist will find
  // them under its fixed name.
  std::ofstream("hidlink.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  std::string error;
  auto record = readhidlinkPlist(&error);
  ASSERT_TRUE(record.has_value()) << error;
  EXPECT_EQ(record->size(), 20u);
  EXPECT_EQ(*record->at("0100 - ServiceName*").string(), "Tolmer Keyboard and Mouse");
}

}  // namespace
