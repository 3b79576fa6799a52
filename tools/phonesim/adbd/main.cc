// phonesim adbd: the phone as an Android device behind the adb server, reached over TCP with
// `adb connect 127.0.0.1:<port>`. The server's streams carry what `phonesim stream` serves on its
// own socket: the client command arrives as the stream's service name, then the framed password,
// then the packets go out. See transport.h for the device's side of the transport.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/phonesim/adbd/options.h"
#include "tools/phonesim/adbd/transport.h"
#include "tools/phonesim/adbd/video_service.h"
#include "tools/phonesim/stream/socket_io.h"

namespace {

// Past this many bytes waiting for the server, nothing more is read from it until they leave.
constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void Say(const std::string& line) {
  std::printf("phonesim-adbd: %s\n", line.c_str());
  std::fflush(stdout);
}

void SayNotes(adbd::DeviceTransport* t) {
  for (const std::string& line : t->TakeNotes()) Say(line);
}

// Serves one connection of the adb server until it ends or `wanted` streams have been served in
// all; returns the streams served on it.
int64_t Serve(int fd, const adbd::Options& o, adbd::StreamService* service, int64_t wanted) {
  adbd::DeviceTransport t(o.device, service);
  std::vector<uint8_t> in(64 * 1024);
  for (;;) {
    int64_t now = NowUs();
    t.Pump(now);
    SayNotes(&t);
    std::vector<uint8_t>& out = t.output();
    if (t.failed() || t.finished_streams() >= wanted) {
      // What is owed to the server (the last CLSE) still goes out.
      stream::WriteAll(fd, out.data(), out.size());
      return t.finished_streams();
    }
    pollfd p{fd, 0, 0};
    if (out.size() < kMaxPendingOutput) p.events |= POLLIN;
    if (!out.empty()) p.events |= POLLOUT;
    int64_t wake = t.NextWakeUs();
    int timeout = 1000;
    if (wake >= 0) timeout = static_cast<int>(std::max<int64_t>(0, (wake - now + 999) / 1000));
    if (timeout > 1000) timeout = 1000;
    int rc = poll(&p, 1, timeout);
    if (rc < 0 && errno != EINTR) {
      Say(std::string("poll failed: ") + std::strerror(errno));
      return t.finished_streams();
    }
    if (rc <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) out.erase(out.begin(), out.begin() + sent);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        Say("the adb server went away");
        return t.finished_streams();
      }
      if (got > 0) t.Received(in.data(), static_cast<size_t>(got), NowUs());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  adbd::Options o;
  bool help = false;
  std::string error;
  if (!adbd::ParseOptions(argc, argv, &o, &help, &error)) {
    std::fprintf(stderr, "phonesim adbd: %s\n%s", error.c_str(), adbd::UsageText().c_str());
    return 2;
  }
  if (help) {
    std::fputs(adbd::UsageText().c_str(), stdout);
    return 0;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> dump(nullptr, &std::fclose);
  if (!o.stream.dump.empty()) {
    dump.reset(std::fopen(o.stream.dump.c_str(), "wb"));
    if (!dump) {
      std::perror(o.stream.dump.c_str());
      return 1;
    }
  }
  adbd::VideoService service(o.stream, o.services, dump.get());
  int listen_fd = stream::ListenLoopback(o.stream.port);
  if (listen_fd < 0) {
    std::perror("phonesim adbd: cannot listen on 127.0.0.1");
    return 1;
  }
  Say("listening on 127.0.0.1:" + std::to_string(o.stream.port) + " (version 0x" +
      [&] {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%08x", o.device.version);
        return std::string(hex);
      }() +
      ", max payload " + std::to_string(o.device.max_payload) + ")");
  int64_t served = 0;
  while (served < o.stream.connections) {
    int fd = stream::AcceptWithTimeout(listen_fd, o.stream.accept_timeout_ms);
    if (fd < 0) {
      Say("no adb server within " + std::to_string(o.stream.accept_timeout_ms) + " ms");
      close(listen_fd);
      return 1;
    }
    Say("adb server connected");
    served += Serve(fd, o, &service, o.stream.connections - served);
    close(fd);
  }
  Say("served " + std::to_string(served) + " streams");
  close(listen_fd);
  return 0;
}
