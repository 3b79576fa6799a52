// Arbitrary bytes from the adb server to the device's side of the transport. The first byte picks
// the device (version, max payload, streams); the rest arrives in reads whose sizes the input also
// picks. Whatever comes, the device answers only with well-formed messages no larger than it may
// send, holds no more streams than allowed, and takes nothing after it has failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/phonesim/adbd/message.h"
#include "tools/phonesim/adbd/transport.h"

namespace {

class SmallFeed : public adbd::StreamFeed {
 public:
  bool Next(Piece* piece) override {
    if (left_ == 0) return false;
    --left_;
    piece->bytes.assign(5000, 0x42);
    piece->due_us = 0;
    piece->after = left_ == 1 ? After::kHoldThenClose : After::kMore;
    piece->hold_ms = 1;
    return true;
  }
  void Delivered() override {}
  std::string Summary() const override { return "done"; }

 private:
  int left_ = 3;
};

class SmallService : public adbd::StreamService {
 public:
  bool AcceptsService(std::string_view name) override { return name.substr(0, 6) == "video:"; }
  bool AcceptsPassword(std::string_view password) override { return password != "bad"; }
  std::unique_ptr<adbd::StreamFeed> OpenFeed(std::string*) override {
    return std::make_unique<SmallFeed>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  adbd::DeviceConfig config;
  config.version = (data[0] & 1) ? adbd::kVersionMin : adbd::kVersionSkipChecksum;
  config.max_payload = (data[0] & 2) ? adbd::kMaxPayloadV1 : adbd::kMaxPayloadLimit;
  config.max_streams = 1 + ((data[0] >> 2) & 3);
  const size_t piece = 1 + data[1];
  data += 2;
  size -= 2;
  SmallService service;
  adbd::DeviceTransport device(config, &service);
  adbd::MessageReader out_reader(adbd::kMaxPayloadLimit);
  out_reader.set_check_checksum(config.version < adbd::kVersionSkipChecksum);
  int64_t now = 0;
  size_t at = 0;
  while (at < size) {
    size_t n = std::min(piece, size - at);
    size_t taken = device.Received(data + at, n, now);
    if (taken > n || (taken < n && !device.failed())) std::abort();
    if (device.failed() && device.Received(data, size, now) != 0) std::abort();
    at += n;
    now += 1000;
    device.Pump(now);
    if (device.open_streams() > config.max_streams) std::abort();
    std::vector<uint8_t>& out = device.output();
    size_t pos = 0;
    while (pos < out.size()) {
      size_t used = 0;
      adbd::MessageReader::Result r = out_reader.Take(out.data() + pos, out.size() - pos, &used);
      pos += used;
      if (r == adbd::MessageReader::Result::kError) std::abort();
      if (r == adbd::MessageReader::Result::kMessage &&
          out_reader.message().payload.size() > config.max_payload) {
        std::abort();
      }
    }
    out.clear();
    device.TakeNotes();
  }
  return 0;
}
