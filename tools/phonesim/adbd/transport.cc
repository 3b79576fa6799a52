/*
 * Runs the device end of an adb connection without doing any I/O itself. Received feeds bytes to
 * the message reader and handles the messages it completes, Pump moves the streams on by the
 * clock, and both leave their replies in output_. A stream goes from password to feeding,
 * sometimes on to holding, and then closes. Closing only marks it: Received and Pump erase marked
 * streams at their end, so a Stream pointer stays valid while a handler works on it. Pump has to
 * run after Received, because that is where a new feed's first piece is fetched.
 */
#include "tools/phonesim/adbd/transport.h"

#include <algorithm>
#include <cstdio>

namespace adbd {

namespace {

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", v);
  return text;
}

}  // namespace

// kPassword collects the client's password, kFeeding sends the feed's pieces, and kHolding keeps
// the stream open without writing until hold_until_us.
struct DeviceTransport::Stream {
  enum class Phase { kPassword, kFeeding, kHolding };

  // In WRTE and OKAY from the server, arg0 is remote_id and arg1 is local_id; Send gets them the
  // other way round.
  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  std::string service;
  Phase phase = Phase::kPassword;
  bool closed = false;
  stream::FramedStringReader password;
  // Null until the password is accepted; a stream that closes without a feed is not counted as
  // finished.
  std::unique_ptr<StreamFeed> feed;
  int64_t start_us = 0;
  // Stays true from the Next that filled `piece` until the server has acknowledged its last byte.
  bool have_piece = false;
  StreamFeed::Piece piece;
  size_t piece_sent = 0;
  bool awaiting_ready = false;  // a WRTE of ours has not been answered with OKAY yet
  int64_t hold_until_us = 0;
  int64_t writes = 0;
  size_t largest_write = 0;
};

namespace {

// How a stream's bytes went out, for the log.
std::string Tally(int64_t writes, size_t largest) {
  if (writes == 0) return "";
  return " (" + std::to_string(writes) + " WRTE messages of at most " + std::to_string(largest) +
         " bytes)";
}

}  // namespace

DeviceTransport::DeviceTransport(const DeviceConfig& config, StreamService* service)
    : config_(config), service_(service), reader_(config.max_payload) {
  // Until the CNXNs are exchanged the peer may be of any version, so payloads carry checksums.
  reader_.set_check_checksum(true);
}

// Defined here because destroying streams_ needs the complete Stream type, which the header only
// declares.
DeviceTransport::~DeviceTransport() = default;

std::vector<std::string> DeviceTransport::TakeNotes() {
  std::vector<std::string> notes;
  notes.swap(notes_);
  return notes;
}

// Keeps the first reason only. Once failed_ is set, Received stops reading and Pump does nothing.
void DeviceTransport::Fail(const std::string& why) {
  if (failed_) return;
  failed_ = true;
  error_ = why;
  Note("closing the connection: " + why);
}

size_t DeviceTransport::Received(const uint8_t* data, size_t size, int64_t now_us) {
  size_t done = 0;
  while (!failed_ && done < size) {
    size_t used = 0;
    MessageReader::Result r = reader_.Take(data + done, size - done, &used);
    done += used;
    if (r == MessageReader::Result::kError) {
      Fail(reader_.error());
    } else if (r == MessageReader::Result::kMessage) {
      Handle(reader_.message(), now_us);
    }
  }
  // A stream that had a feed counts as finished even when the server closed it early.
  std::erase_if(streams_, [this](const std::unique_ptr<Stream>& s) {
    if (s->closed && s->feed) ++finished_streams_;
    return s->closed;
  });
  return done;
}

void DeviceTransport::Handle(const Message& m, int64_t now_us) {
  // Taken before the connected_ check so that HandleConnect also sees, and fails on, a second
  // CNXN.
  if (m.command == kCommandCnxn) {
    HandleConnect(m);
    return;
  }
  if (!connected_) {
    // Nothing counts before the server's CNXN.
    Note("ignored " + CommandName(m.command) + " before CNXN");
    return;
  }
  switch (m.command) {
    case kCommandOpen:
      HandleOpen(m);
      break;
    case kCommandWrte:
      HandleWrite(m, now_us);
      break;
    case kCommandOkay:
      HandleReady(m);
      break;
    case kCommandClse:
      HandleClose(m);
      break;
    case kCommandAuth:
      Fail("AUTH, though this device asked for no authentication");
      break;
    case kCommandStls:
      Fail("STLS, though this device offers no TLS");
      break;
    default:
      Fail(CommandName(m.command) + " is not used on the wire");
      break;
  }
}

void DeviceTransport::HandleConnect(const Message& m) {
  if (connected_) {
    Fail("a second CNXN");
    return;
  }
  if (m.arg0 < kVersionMin) {
    Fail("CNXN of version " + Hex(m.arg0) + ", below " + Hex(kVersionMin));
    return;
  }
  if (m.arg1 < kMaxPayloadV1) {
    Fail("CNXN with a max payload of " + std::to_string(m.arg1) + ", below " +
         std::to_string(kMaxPayloadV1));
    return;
  }
  // The smaller value wins on both counts: if the server offers 1048576 bytes and the config
  // allows 262144, no WRTE from here carries more than 262144.
  version_ = std::min(m.arg0, config_.version);
  peer_max_payload_ = std::min(m.arg1, config_.max_payload);
  reader_.set_check_checksum(version_ < kVersionSkipChecksum);
  connected_ = true;
  std::string banner(m.payload.begin(), m.payload.end());
  Note("server CNXN: version " + Hex(m.arg0) + ", max payload " + std::to_string(m.arg1) +
       ", banner \"" + banner.substr(0, 200) + "\"; using version " + Hex(version_) +
       ", payloads of at most " + std::to_string(peer_max_payload_) + " bytes");
  const std::string& own = config_.banner;
  // Announces the configured limits, not the agreed ones, but version_ is already settled and
  // decides whether this message carries a checksum.
  Send(kCommandCnxn, config_.version, config_.max_payload,
       reinterpret_cast<const uint8_t*>(own.data()), own.size());
}

void DeviceTransport::HandleOpen(const Message& m) {
  if (m.arg0 == 0 || m.arg1 != 0) {
    Fail("OPEN(" + std::to_string(m.arg0) + ", " + std::to_string(m.arg1) + ")");
    return;
  }
  std::string name(m.payload.begin(), m.payload.end());
  while (!name.empty() && name.back() == '\0') name.pop_back();
  std::string refusal;
  if (name.empty() || name.find('\0') != std::string::npos ||
      name.size() > config_.max_service_name) {
    refusal = "a malformed service name";
  } else if (static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) {
               // Streams closed earlier in the same Received call are still listed, so they must
               // not use up the limit or block an id.
               return !s->closed;
             })) >= config_.max_streams) {
    refusal = "already " + std::to_string(config_.max_streams) + " streams open";
  } else if (std::any_of(streams_.begin(), streams_.end(),
                         [&](const auto& s) { return !s->closed && s->remote_id == m.arg0; })) {
    refusal = "the server's id " + std::to_string(m.arg0) + " is in use";
  } else if (!service_->AcceptsService(name)) {
    refusal = "no such service";
  }
  const std::string shown = name.substr(0, 80);
  if (!refusal.empty()) {
    Note("refused service \"" + shown + "\": " + refusal);
    // Local id 0 tells the server that no stream was made; the connection and its other streams go
    // on.
    Send(kCommandClse, 0, m.arg0);
    return;
  }
  auto s = std::make_unique<Stream>();
  s->local_id = next_local_id_++;
  // The counter skips 0 when it wraps after 4294967295, since 0 stands for "no stream" in a
  // refusal.
  if (next_local_id_ == 0) next_local_id_ = 1;
  s->remote_id = m.arg0;
  s->service = shown;
  Send(kCommandOkay, s->local_id, s->remote_id);
  Note("stream " + std::to_string(s->local_id) + " opened for service \"" + shown + "\"");
  streams_.push_back(std::move(s));
}

void DeviceTransport::HandleWrite(const Message& m, int64_t now_us) {
  Stream* s = FindStream(m.arg1);
  if (!s) return;  // closed while the WRTE was on its way
  if (s->remote_id != m.arg0) {
    Fail("WRTE to stream " + std::to_string(m.arg1) + " from the server's stream " +
         std::to_string(m.arg0) + ", not " + std::to_string(s->remote_id));
    return;
  }
  // Acknowledged whatever the phase, because the server sends no further WRTE on a stream until
  // the last one is answered.
  Send(kCommandOkay, s->local_id, s->remote_id);
  if (s->phase != Stream::Phase::kPassword) return;  // what the client says later is not read
  // The password may be spread over several WRTEs; kMore leaves the stream waiting for the next
  // one.
  s->password.Take(m.payload.data(), m.payload.size());
  switch (s->password.state()) {
    case stream::FramedStringReader::State::kMore:
      return;
    case stream::FramedStringReader::State::kMalformed:
      CloseStream(s, "the password does not start with 4 hex digits of length");
      return;
    case stream::FramedStringReader::State::kDone:
      break;
  }
  if (!service_->AcceptsPassword(s->password.text())) {
    // The password itself is never printed.
    CloseStream(s, "wrong password");
    return;
  }
  std::string error;
  s->feed = service_->OpenFeed(&error);
  if (!s->feed) {
    CloseStream(s, error);
    return;
  }
  s->phase = Stream::Phase::kFeeding;
  // Zero point for the feed's due times: a piece with due_us 40000 leaves no earlier than 40 ms
  // after this.
  s->start_us = now_us;
  Note("stream " + std::to_string(s->local_id) + ": client connected");
}

void DeviceTransport::HandleReady(const Message& m) {
  Stream* s = FindStream(m.arg1);
  if (!s) return;
  if (s->remote_id != m.arg0) {
    Fail("OKAY for stream " + std::to_string(m.arg1) + " from the server's stream " +
         std::to_string(m.arg0) + ", not " + std::to_string(s->remote_id));
    return;
  }
  // The next PumpStream can now send the rest of the piece or, if all of it went out, report it
  // delivered.
  s->awaiting_ready = false;
}

void DeviceTransport::HandleClose(const Message& m) {
  Stream* s = FindStream(m.arg1);
  if (!s) return;
  s->closed = true;
  std::string how = s->feed ? ": " + s->feed->Summary() + Tally(s->writes, s->largest_write) : "";
  Note("stream " + std::to_string(s->local_id) + " closed by the server" + how);
}

DeviceTransport::Stream* DeviceTransport::FindStream(uint32_t local_id) {
  for (auto& s : streams_) {
    if (!s->closed && s->local_id == local_id) return s.get();
  }
  return nullptr;
}

// Leaves the stream in streams_, marked, so the caller may still use `s`; FindStream no longer
// returns it.
void DeviceTransport::CloseStream(Stream* s, const std::string& why) {
  Send(kCommandClse, s->local_id, s->remote_id);
  s->closed = true;
  Note("stream " + std::to_string(s->local_id) + " closed: " + why +
       Tally(s->writes, s->largest_write));
}

void DeviceTransport::Send(uint32_t command, uint32_t arg0, uint32_t arg1, const uint8_t* data,
                           size_t size) {
  Message m;
  m.command = command;
  m.arg0 = arg0;
  m.arg1 = arg1;
  if (size) m.payload.assign(data, data + size);
  EncodeMessage(m, version_ < kVersionSkipChecksum, &output_);
}

void DeviceTransport::Pump(int64_t now_us) {
  if (failed_) return;
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (!streams_[i]->closed) PumpStream(streams_[i].get(), now_us);
  }
  std::erase_if(streams_, [this](const std::unique_ptr<Stream>& s) {
    if (s->closed && s->feed) ++finished_streams_;
    return s->closed;
  });
}

// Sends at most one WRTE per call. The loop repeats only to fetch the piece after a delivered
// kMore one; an empty piece passes through without a WRTE or a wait for its due time.
void DeviceTransport::PumpStream(Stream* s, int64_t now_us) {
  if (s->phase == Stream::Phase::kHolding) {
    if (now_us >= s->hold_until_us) CloseStream(s, s->feed->Summary());
    return;
  }
  if (s->phase != Stream::Phase::kFeeding) return;
  while (!s->awaiting_ready) {
    if (!s->have_piece) {
      if (!s->feed->Next(&s->piece)) {
        CloseStream(s, s->feed->Summary());
        return;
      }
      s->have_piece = true;
      s->piece_sent = 0;
    }
    const size_t size = s->piece.bytes.size();
    if (s->piece_sent < size) {
      if (now_us < s->start_us + s->piece.due_us) return;
      // A piece above the agreed payload is split: 10000 bytes under a limit of 4096 go out as
      // 4096, 4096 and 1808, each after the OKAY for the one before.
      size_t n = std::min<size_t>(size - s->piece_sent, peer_max_payload_);
      Send(kCommandWrte, s->local_id, s->remote_id, s->piece.bytes.data() + s->piece_sent, n);
      s->piece_sent += n;
      s->awaiting_ready = true;
      ++s->writes;
      s->largest_write = std::max(s->largest_write, n);
      return;
    }
    // The whole piece has been taken by the server.
    s->have_piece = false;
    s->feed->Delivered();
    if (s->piece.after == StreamFeed::After::kClose) {
      CloseStream(s, s->feed->Summary());
      return;
    }
    if (s->piece.after == StreamFeed::After::kHoldThenClose) {
      s->phase = Stream::Phase::kHolding;
      // The hold runs from this call, not from the piece's due time: hold_ms 500 at now_us 2000000
      // ends at 2500000.
      s->hold_until_us = now_us + int64_t{s->piece.hold_ms} * 1000;
      return;
    }
  }
}

// Streams waiting for a password or an OKAY add no time. A result already in the past means Pump
// has work at once, as when the OKAY for a piece's last bytes has just come in.
int64_t DeviceTransport::NextWakeUs() const {
  int64_t wake = -1;
  auto consider = [&wake](int64_t t) { wake = wake < 0 ? t : std::min(wake, t); };
  for (const auto& s : streams_) {
    if (s->closed) continue;
    if (s->phase == Stream::Phase::kHolding) {
      consider(s->hold_until_us);
    } else if (s->phase == Stream::Phase::kFeeding && !s->awaiting_ready && s->have_piece) {
      consider(s->start_us + s->piece.due_us);
    }
  }
  return wake;
}

}  // namespace adbd
