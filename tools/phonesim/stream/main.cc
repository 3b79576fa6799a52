// phonesim stream: the phone's screen as the desktop application's stream server offers it to
// the viewer plug-in, on 127.0.0.1:5037. See handshake.h for the handshake and packet.h for the
// packets.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "media/h264_encoder.h"
#include "tools/phonesim/stream/handshake.h"
#include "tools/phonesim/stream/options.h"
#include "tools/phonesim/stream/service.h"
#include "tools/phonesim/stream/socket_io.h"
#include "tools/phonesim/stream/video_feed.h"

namespace {

constexpr int kHandshakeTimeoutMs = 10000;

// The monotonic clock does not jump when the wall clock is set, so pacing and the write log can
// rely on differences between readings.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t NowUs() { return NowNs() / 1000; }

// Flushes every line so that a program reading this output through a pipe sees each event when it
// happens.
void Say(const std::string& line) {
  std::printf("phonesim-stream: %s\n", line.c_str());
  std::fflush(stdout);
}

// Reads one framed handshake string; false (after saying why) when the client breaks the framing.
bool ReadHandshakeString(int fd, const char* what, std::string* out) {
  uint8_t prefix[stream::kHandshakePrefixLength];
  if (stream::ReadExact(fd, prefix, sizeof(prefix), kHandshakeTimeoutMs) != stream::IoResult::kOk) {
    Say(std::string("client went away before the ") + what);
    return false;
  }
  uint32_t length = 0;
  if (!stream::ParseHandshakeLength(
          std::string_view(reinterpret_cast<const char*>(prefix), sizeof(prefix)), &length)) {
    Say(std::string("the ") + what + " does not start with 4 hex digits of length");
    return false;
  }
  // Four hex digits limit the length to 65535, so the client cannot make this allocation larger
  // than that. A length of 0 skips the read and yields an empty string, which is valid framing;
  // the caller decides whether to accept it.
  out->assign(length, '\0');
  if (length > 0 && stream::ReadExact(fd, reinterpret_cast<uint8_t*>(out->data()), length,
                                      kHandshakeTimeoutMs) != stream::IoResult::kOk) {
    Say(std::string("client went away inside the ") + what);
    return false;
  }
  return true;
}

bool Reply(int fd, bool ok) {
  const char* text = ok ? "OKAY" : "FAIL";
  return stream::WriteAll(fd, reinterpret_cast<const uint8_t*>(text), 4) == stream::IoResult::kOk;
}

// Runs the three strings in their fixed order and stops at the first one refused. Host and client
// command each get a reply before the next string is read. The password gets none: the client
// learns the outcome from the stream starting or the connection closing. The descriptor stays open
// either way; main closes it.
bool Handshake(int fd, const stream::Options& o) {
  std::string host, client, password;
  if (!ReadHandshakeString(fd, "host command", &host)) return false;
  bool host_ok = stream::IsHostCommand(host);
  // The reply comes first in the condition so that a refused client still receives its FAIL. A
  // reply that cannot be written ends the handshake as well.
  if (!Reply(fd, host_ok) || !host_ok) {
    Say("refused host command \"" + host + "\"");
    return false;
  }
  if (!ReadHandshakeString(fd, "client command", &client)) return false;
  bool client_ok = stream::AcceptsClientCommand(client);
  if (!Reply(fd, client_ok) || !client_ok) {
    Say("refused an empty client command");
    return false;
  }
  if (!ReadHandshakeString(fd, "password", &password)) return false;
  if (!stream::AcceptsPassword(o.password, password)) {
    // The password itself is never printed.
    Say("wrong password; closing");
    return false;
  }
  Say("client connected: host command \"" + host + "\", client command \"" + client + "\"");
  return true;
}

// Sends one connection's stream. The plan decides each step and supplies the bytes and the time
// they are due; this loop does the waiting, writing and reporting. `dump` and `write_log` are null
// when not asked for. The descriptor is left open on every path, for main to close.
void Stream(int fd, const stream::Options& o, stream::VideoFeed* feed, FILE* dump,
            FILE* write_log) {
  // Due times count from here and not from the previous packet, so one late write does not push
  // back all later ones.
  const int64_t start_us = NowUs();
  stream::PacketPlan plan(o, feed, dump);
  std::vector<uint8_t> bytes;
  for (;;) {
    int64_t due_us = 0;
    stream::PacketPlan::Step step = plan.Next(&bytes, &due_us);
    if (step == stream::PacketPlan::Step::kEnd) {
      if (!plan.note().empty()) Say(plan.note());
      break;
    }
    // Goes out at once, without waiting for a due time. The connection ends whatever the write
    // returns, so its result is not looked at; the wait that follows holds the connection open
    // before main closes it.
    if (step == stream::PacketPlan::Step::kMalformedLength) {
      stream::WriteAll(fd, bytes.data(), bytes.size());
      Say(plan.note());
      stream::WaitForPeerClose(fd, o.hold_ms);
      return;
    }
    // With a packet due at 33333 us and 20000 us gone, it sleeps 13333 us. When the loop is
    // behind, the difference is zero or negative and the packet goes out immediately.
    int64_t wait = start_us + due_us - NowUs();
    if (wait > 0) usleep(static_cast<useconds_t>(wait));
    // Buffered: the log costs the stream no system call per picture.
    if (write_log && step == stream::PacketPlan::Step::kPacket) {
      // The clock is read after the sleep and just before the write, so the line shows when
      // sending really began, not when it was due.
      std::fprintf(write_log, "%lld %lld\n", static_cast<long long>(plan.frame()),
                   static_cast<long long>(NowNs()));
    }
    stream::IoResult rc = stream::WriteAll(fd, bytes.data(), bytes.size(),
                                           static_cast<size_t>(o.split), o.split_delay_us);
    // Tested before the write result because the connection ends here in either case, and the
    // packet is not reported to the plan as sent.
    if (step == stream::PacketPlan::Step::kCloseMidPacket) {
      Say(plan.note());
      return;
    }
    if (rc != stream::IoResult::kOk) {
      Say("client went away after " + std::to_string(plan.sent()) + " frames");
      return;
    }
    // Reached only after the whole packet was written, so a failed write is never reported as
    // sent.
    plan.Sent();
  }
  Say("sent " + std::to_string(plan.sent()) + " frames, " + std::to_string(plan.bytes()) +
      " bytes");
}

}  // namespace

// Everything that can fail or take long, such as opening the source, encoding ahead and opening
// the output files, comes before listening. A client that manages to connect therefore finds the
// server ready.
int main(int argc, char** argv) {
  // A client that disconnects must end only its own stream; by default the signal would end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  stream::Options o;
  bool help = false;
  std::string error;
  if (!stream::ParseOptions(argc, argv, &o, &help, &error)) {
    std::fprintf(stderr, "phonesim stream: %s\n%s", error.c_str(), stream::UsageText());
    return 2;
  }
  if (help) {
    std::fputs(stream::UsageText(), stdout);
    return 0;
  }
  stream::FeedConfig fc = stream::FeedConfigOf(o);
  std::unique_ptr<stream::VideoFeed> feed = stream::VideoFeed::Open(fc, &error);
  if (!feed) {
    std::fprintf(stderr, "phonesim stream: %s\n", error.c_str());
    return 1;
  }
  if (o.preencode && !feed->Preencode(o.frames, &error)) {
    std::fprintf(stderr, "phonesim stream: %s\n", error.c_str());
    return 1;
  }
  // Closes the file on every return from main. It is opened once, outside the loop, so the
  // payloads of all connections go into the same file, one after another.
  std::unique_ptr<FILE, int (*)(FILE*)> dump(nullptr, &std::fclose);
  if (!o.dump.empty()) {
    dump.reset(std::fopen(o.dump.c_str(), "wb"));
    if (!dump) {
      std::perror(o.dump.c_str());
      return 1;
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> write_log(nullptr, &std::fclose);
  if (!o.write_log.empty()) {
    write_log.reset(std::fopen(o.write_log.c_str(), "w"));
    if (!write_log) {
      std::perror(o.write_log.c_str());
      return 1;
    }
  }
  int listen_fd = stream::ListenLoopback(o.port);
  if (listen_fd < 0) {
    std::perror("phonesim stream: cannot listen on 127.0.0.1");
    return 1;
  }
  Say("listening on 127.0.0.1:" + std::to_string(o.port));
  // Clients are served one at a time, on this thread. The accept timeout applies to each wait
  // separately, and a wait that runs out ends the program with status 1 even if earlier clients
  // were served.
  for (int c = 0; c < o.connections; ++c) {
    int fd = stream::AcceptWithTimeout(listen_fd, o.accept_timeout_ms);
    if (fd < 0) {
      Say("no client within " + std::to_string(o.accept_timeout_ms) + " ms");
      close(listen_fd);
      return 1;
    }
    // All connections share this one feed, so it is rewound before each of them.
    feed->Rewind();
    if (o.raw) Say("client connected; sending the raw stream");
    // --raw skips the handshake altogether. A client that fails the handshake still uses up one of
    // the --connections.
    if (o.raw || Handshake(fd, o)) Stream(fd, o, feed.get(), dump.get(), write_log.get());
    close(fd);
  }
  close(listen_fd);
  return 0;
}
