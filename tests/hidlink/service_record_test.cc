#include "hidlink/service_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>

#include "tools/phonesim/bluetooth/hid_descriptor.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const NSPropertyList* Value(const NSPropertyList::Dictionary& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Collects every PSM of the record's protocol descriptor lists: [L2CAP uuid, {value: psm}].
void CollectPsms(const NSPropertyList& v, std::set<int64_t>* psms) {
  const NSPropertyList::Array* a = v.array();
  if (a == nullptr) return;
  if (a->size() >= 2 && (*a)[0].data() && *(*a)[0].data() == NSPropertyList::Data{0x01, 0x00}) {
    if (const NSPropertyList* value = (*a)[1].find("DataElementValue")) {
      if (auto psm = value->integer()) psms->insert(*psm);
    }
  }
  for (const auto& item : *a) CollectPsms(item, psms);
}

TEST(ServiceRecord, ShippedRecordDeclaresBothReportsOnBothChannels) {
  std::string error;
  auto list = NSPropertyListSerialization::propertyListWithData(ReadFile(HIDLINK_PLIST), &error);
  ASSERT_TRUE(list.has_value()) << error;
  const NSPropertyList::Dictionary* record = list->dictionary();
  ASSERT_NE(record, nullptr);

  // HID service class 0x1124.
  const NSPropertyList* classes = Value(*record, "0001 - ServiceClassIDList");
  ASSERT_NE(classes, nullptr);
  ASSERT_TRUE(classes->array() && !classes->array()->empty());
  EXPECT_EQ(*(*classes->array())[0].data(), (NSPropertyList::Data{0x11, 0x24}));

  std::set<int64_t> psms;
  CollectPsms(*Value(*record, "0004 - ProtocolDescriptorList"), &psms);
  CollectPsms(*Value(*record, "000D - AdditionalProtocolDescriptorLists"), &psms);
  EXPECT_EQ(psms, (std::set<int64_t>{17, 19}));

  const NSPropertyList* list206 = Value(*record, "0206 - HIDDescriptorList");
  ASSERT_NE(list206, nullptr);
  const NSPropertyList& entry = (*list206->array())[0];
  ASSERT_TRUE(entry.array() && entry.array()->size() == 2);
  EXPECT_EQ((*entry.array())[0].find("DataElementValue")->integer(), 0x22);
  const NSPropertyList::Data* descriptor = (*entry.array())[1].data();
  ASSERT_NE(descriptor, nullptr);

  auto reports = ParseHidReportDescriptor(*descriptor, &error);
  ASSERT_TRUE(reports.has_value()) << error;
  ASSERT_EQ(reports->size(), 2u);
  // Sizes with the id byte: 9 and 6, the structures the frames carry.
  EXPECT_EQ(reports->at(1).inputBits / 8 + 1, 9u);
  EXPECT_EQ(reports->at(2).inputBits / 8 + 1, 6u);
  EXPECT_EQ(reports->at(1).inputBits % 8, 0u);
  EXPECT_EQ(reports->at(2).inputBits % 8, 0u);
}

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
    char dir[] = "/tmp/hidlink-plist-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
  }
  void TearDown() override {
    std::remove((dir_ + "/hidlink.plist").c_str());
    EXPECT_EQ(chdir(old_), 0);
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text) { std::ofstream("hidlink.plist") << text; }
  char old_[PATH_MAX];
  std::string dir_;
};

TEST_F(ReadPlist, FailuresSayWhatWasWrong) {
  std::string error;
  EXPECT_FALSE(readhidlinkPlist(&error).has_value());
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
