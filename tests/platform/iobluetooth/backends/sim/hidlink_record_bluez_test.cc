// hidlink's service record as the simulated radio carries it, read by BlueZ's own SDP library the
// way BlueZ's HID host reads a device's record: the attributes a host needs to take the record
// for a keyboard and mouse, and the report descriptor byte for byte as hidlink.plist holds it.
// Only this test links libbluetooth; nothing of the product does.
#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hidlink/service_record.h"
#include "platform/iobluetooth/IOBluetoothBackend.h"
#include "platform/iobluetooth/backends/sim/IOBluetoothSimProtocol.h"

namespace {

class QuietEvents final : public IOBluetoothRadioEvents {
 public:
  void deviceChanged(const IOBluetoothRemoteDevice&) override {}
  void listenResult(uint16_t, IOReturn) override {}
  void channelOpenedByRemote(uint32_t, uint32_t, uint16_t) override {}
  void channelOpenResult(uint32_t, IOReturn) override {}
  void channelData(uint32_t, const uint8_t*, size_t) override {}
  void channelClosed(uint32_t) override {}
  void radioLost() override {}
  void radioRestored() override {}
};

// The radio's end of the simulator socket: answers hello with ready and keeps the first record.
class RadioPeer {
 public:
  RadioPeer() {
    char dir_template[] = "/tmp/hidlink-record-XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/radio";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 1) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }

  ~RadioPeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

  std::optional<std::string> WaitForRecord() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return record_.has_value() || done_; });
    return record_;
  }

 private:
  void Serve() {
    fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ >= 0) {
      SimLineReader reader(fd_);
      std::string line;
      while (reader.next(&line) == SimLineReader::Result::Line) {
        auto m = SimParseMessage(line);
        if (!m) break;
        auto op = SimGetString(*m, "op");
        if (op == "hello") SimWriteAll(fd_, "{\"op\":\"ready\"}\n");
        if (op == "sdp") {
          std::lock_guard lock(mutex_);
          record_ = SimGetString(*m, "record");
          changed_.notify_all();
        }
      }
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> record_;
  bool done_ = false;
};

// The bytes of the report descriptor in hidlink.plist, read with libplist directly rather than
// through our own property-list stand-in, so that both sides of the comparison do not share code.
std::vector<uint8_t> DescriptorInPlist(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  std::vector<uint8_t> bytes;
  if (!root) return bytes;
  plist_t list = plist_dict_get_item(root, "0206 - HIDDescriptorList");
  plist_t first = list ? plist_array_get_item(list, 0) : nullptr;
  plist_t data_element = first ? plist_array_get_item(first, 1) : nullptr;
  plist_t value = data_element ? plist_dict_get_item(data_element, "DataElementValue") : nullptr;
  if (value && plist_get_node_type(value) == PLIST_DATA) {
    char* data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(value, &data, &length);
    bytes.assign(data, data + length);
    free(data);
  }
  plist_free(root);
  return bytes;
}

// The L2CAP PSM in a protocol descriptor list BlueZ read from the record, or -1.
int L2capPsm(const sdp_record_t* record, bool additional) {
  sdp_list_t* protos = nullptr;
  int got = additional ? sdp_get_add_access_protos(record, &protos)
                       : sdp_get_access_protos(record, &protos);
  if (got != 0) return -1;
  int psm = sdp_get_proto_port(protos, L2CAP_UUID);
  sdp_list_foreach(protos, reinterpret_cast<sdp_list_func_t>(sdp_list_free), nullptr);
  sdp_list_free(protos, nullptr);
  return psm;
}

class HidlinkRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hidlink reads "./hidlink.plist" from where it runs.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(chdir(HIDLINK_DIR), 0);
    std::string error;
    std::optional<NSPropertyList::Dictionary> dictionary = readhidlinkPlist(&error);
    ASSERT_TRUE(dictionary.has_value()) << error;

    RadioPeer peer;
    QuietEvents events;
    std::unique_ptr<IOBluetoothBackend> backend = IOBluetoothMakeSimBackend(peer.path());
    ASSERT_TRUE(backend->start(&events));
    ASSERT_TRUE(backend->publishServiceRecord(*dictionary));
    std::optional<std::string> hex = peer.WaitForRecord();
    backend.reset();  // ends the connection, so the peer's thread ends
    ASSERT_TRUE(hex.has_value()) << "the radio never received a record";
    std::optional<std::vector<uint8_t>> bytes = SimHexDecode(*hex);
    ASSERT_TRUE(bytes.has_value());
    wire_ = *bytes;
    int scanned = 0;
    record_ = sdp_extract_pdu(wire_.data(), static_cast<int>(wire_.size()), &scanned);
    ASSERT_NE(record_, nullptr) << "BlueZ cannot read the record";
    EXPECT_EQ(static_cast<size_t>(scanned), wire_.size()) << "BlueZ read part of the record";
  }

  void TearDown() override {
    if (record_) sdp_record_free(record_);
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
  }

  std::string cwd_;
  std::vector<uint8_t> wire_;
  sdp_record_t* record_ = nullptr;
};

TEST_F(HidlinkRecordTest, HidAttributesReadAsAHostReadsThem) {
  struct Case {
    uint16_t id;
    uint8_t type;
    int value;
  } cases[] = {
      {0x0201, SDP_UINT16, 0x0111},  // HID parser version 1.11
      {0x0202, SDP_UINT8, 0xC0},     // device subclass: keyboard and pointing device
      {0x0203, SDP_UINT8, 0},        // country code: not localised
      {0x0204, SDP_BOOL, 1},         // virtual cable
      {0x0205, SDP_BOOL, 1},         // reconnect initiate
      {0x020E, SDP_BOOL, 0},         // boot device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attribute 0x" << std::hex << c.id);
    const sdp_data_t* data = sdp_data_get(record_, c.id);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->dtd, c.type);
    int value = -1;
    ASSERT_EQ(sdp_get_int_attr(record_, c.id, &value), 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(HidlinkRecordTest, ControlAndInterruptPsms) {
  EXPECT_EQ(L2capPsm(record_, false), 0x11);
  EXPECT_EQ(L2capPsm(record_, true), 0x13);
}

TEST_F(HidlinkRecordTest, ReportDescriptorIsThePlistsByteForByte) {
  const std::vector<uint8_t> expected =
      DescriptorInPlist(std::string(HIDLINK_DIR) + "/hidlink.plist");
  ASSERT_GT(expected.size(), 0u);
  // HIDDescriptorList: a sequence of (class descriptor type, descriptor) sequences; type 0x22 is
  // a report descriptor. BlueZ keeps a text element's length plus its added terminator.
  const sdp_data_t* list = sdp_data_get(record_, 0x0206);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(SDP_IS_SEQ(list->dtd));
  const sdp_data_t* first = list->val.dataseq;
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(SDP_IS_SEQ(first->dtd));
  const sdp_data_t* type = first->val.dataseq;
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->dtd, SDP_UINT8);
  EXPECT_EQ(type->val.uint8, 0x22);
  const sdp_data_t* descriptor = type->next;
  ASSERT_NE(descriptor, nullptr);
  ASSERT_TRUE(SDP_IS_TEXT_STR(descriptor->dtd));
  ASSERT_GE(descriptor->unitSize, 1u);
  const std::vector<uint8_t> read(descriptor->val.str,
                                  descriptor->val.str + descriptor->unitSize - 1);
  EXPECT_EQ(read, expected);
}

}  // namespace
