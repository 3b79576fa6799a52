/*
 * Supplies the content of one connection without touching a socket or waiting: a resumable reader
 * collects a handshake string from pieces of any size, and a packet plan turns the feed's access
 * units into bytes with due times. The caller writes those bytes and reports a whole packet
 * through Sent(). Next() and Sent() share the last access unit, so Sent() must run before Next()
 * replaces it.
 */
#include "tools/phonesim/stream/service.h"

#include <algorithm>

#include "tools/phonesim/stream/handshake.h"
#include "tools/phonesim/stream/packet.h"

namespace stream {

bool AcceptsClientCommand(std::string_view command) { return !command.empty(); }

bool AcceptsPassword(std::string_view expected, std::string_view given) {
  return expected.empty() || given == expected;
}

size_t FramedStringReader::Take(const uint8_t* data, size_t size) {
  size_t used = 0;
  while (state_ == State::kMore && used < size) {
    if (!have_length_) {
      prefix_.push_back(static_cast<char>(data[used++]));
      if (prefix_.size() < kHandshakePrefixLength) continue;
      if (!ParseHandshakeLength(prefix_, &length_)) {
        state_ = State::kMalformed;
        break;
      }
      have_length_ = true;
    } else {
      size_t want = std::min<size_t>(length_ - text_.size(), size - used);
      text_.append(reinterpret_cast<const char*>(data + used), want);
      used += want;
    }
    // Checked in the same pass that parses the length, so a zero-length string completes without
    // waiting for another byte.
    if (have_length_ && text_.size() == length_) state_ = State::kDone;
  }
  return used;
}

PacketPlan::PacketPlan(const Options& options, VideoFeed* feed, FILE* dump)
    : options_(options), feed_(feed), dump_(dump) {}

PacketPlan::Step PacketPlan::Next(std::vector<uint8_t>* bytes, int64_t* due_us) {
  *due_us = 0;
  if (options_.frames >= 0 && index_ >= options_.frames) return Step::kEnd;
  const int64_t i = index_++;
  // Decided before the feed is asked, so no picture is consumed, though the frame number is used
  // up.
  if (i == options_.bad_length_at) {
    *bytes = LengthPrefix(static_cast<int32_t>(options_.bad_length_value));
    note_ = "sent a malformed length " + std::to_string(options_.bad_length_value) + " after " +
            std::to_string(sent_) + " frames";
    return Step::kMalformedLength;
  }
  if (!feed_->Next(&au_)) {
    note_ = "video ended: " + feed_->error();
    return Step::kEnd;
  }
  uint32_t pts = static_cast<uint32_t>(i * 1000 / options_.fps);
  if (options_.raw) {
    // The access unit alone: a raw H.264 byte stream.
    *bytes = au_.data;
  } else if (!BuildPacket(static_cast<uint32_t>(i), pts, au_.data.data(), au_.data.size(), bytes)) {
    note_ = "access unit too large";
    return Step::kEnd;
  }
  // Computed from the frame number rather than by adding up intervals, so rounding does not build
  // up: at 60 fps frame 1 is due at 16666 and frame 3 at exactly 50000.
  if (!options_.unpaced) *due_us = i * 1000000 / options_.fps;
  if (i == options_.close_mid_packet) {
    size_t whole = bytes->size();
    bytes->resize(kPacketLengthSize + kPacketHeaderSize + au_.data.size() / 2);
    note_ = "closed in the middle of packet " + std::to_string(i) + " after " +
            std::to_string(bytes->size()) + " of its " + std::to_string(whole) + " bytes";
    return Step::kCloseMidPacket;
  }
  return Step::kPacket;
}

void PacketPlan::Sent() {
  if (dump_) std::fwrite(au_.data.data(), 1, au_.data.size(), dump_);
  ++sent_;
  const size_t framing = options_.raw ? 0 : kPacketLengthSize + kPacketHeaderSize;
  bytes_ += static_cast<int64_t>(framing + au_.data.size());
}

}  // namespace stream
