// What the stream server serves once a client has connected, apart from how the bytes travel:
// which client commands and passwords it takes, and the packets of one connection in order, each
// with the time it is due. `phonesim stream` writes them to its own socket; `phonesim adbd` writes
// them into a stream of the adb transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phonesim/stream/options.h"
#include "tools/phonesim/stream/video_feed.h"

namespace stream {

// Any client command but an empty one names the video.
bool AcceptsClientCommand(std::string_view command);
// An empty `expected` takes any password.
bool AcceptsPassword(std::string_view expected, std::string_view given);

// One framed handshake string (4 hex digits of length, then the bytes), from pieces as they come.
class FramedStringReader {
 public:
  enum class State { kMore, kDone, kMalformed };
  // Takes bytes up to the end of the string and returns how many it took.
  size_t Take(const uint8_t* data, size_t size);
  State state() const { return state_; }
  const std::string& text() const { return text_; }

 private:
  State state_ = State::kMore;
  std::string prefix_;
  uint32_t length_ = 0;
  bool have_length_ = false;
  std::string text_;
};

// The packets of one connection as the options shape them: paced, limited in number, or broken
// on purpose at a chosen packet.
class PacketPlan {
 public:
  enum class Step {
    kPacket,           // a whole packet; call Sent() once it has left
    kMalformedLength,  // a malformed length prefix; then hold the connection hold_ms and close
    kCloseMidPacket,   // the first half of a packet; then close
    kEnd,              // nothing more (note() says why when it is not the frame limit)
  };

  // `feed` and `dump` (may be null) outlive the plan.
  PacketPlan(const Options& options, VideoFeed* feed, FILE* dump);
  // The next step: the bytes to write, and when they are due, in microseconds from the start of
  // the connection (0 when unpaced).
  Step Next(std::vector<uint8_t>* bytes, int64_t* due_us);
  void Sent();

  // The frame number of the packet Next() gave last.
  int64_t frame() const { return index_ - 1; }
  int64_t sent() const { return sent_; }
  int64_t bytes() const { return bytes_; }
  const std::string& note() const { return note_; }

 private:
  const Options& options_;
  VideoFeed* feed_;
  FILE* dump_;
  int64_t index_ = 0;
  int64_t sent_ = 0;
  int64_t bytes_ = 0;
  media::AccessUnit au_;
  std::string note_;
};

}  // namespace stream
