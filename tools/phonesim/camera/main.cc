// phonesim camera: the desktop application's camera socket, for the camera plug-in's tests and
// demo. Serves the test pattern (or a video file) as H.264 in the camera's packet format.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/phonesim/camera/connection.h"
#include "tools/phonesim/camera/listeners.h"
#include "tools/phonesim/camera/options.h"

using namespace phonesim_camera;

namespace {

// Connections whose ServeConnection has returned. The detached threads add to it and main's accept
// loop compares it with the connection limit, hence atomic.
std::atomic<int64_t> gEnded{0};
// A type that a signal handler may write. It is a flag and not a count, so several signals
// arriving before the loop looks at it make one turn.
volatile sig_atomic_t gTurnRequested = 0;

void OnTurnSignal(int) { gTurnRequested = 1; }

// Writes SPS and PPS, each behind a start code, then the slices exactly as they are stored. A
// failed stream ignores later writes, so one test of its state at the end covers the open and each
// write.
bool WriteDump(const std::string& path, const Preencoded& pre) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  static constexpr char kStartCode[4] = {0, 0, 0, 1};
  out.write(kStartCode, 4);
  out.write(reinterpret_cast<const char*>(pre.sps.data()),
            static_cast<std::streamsize>(pre.sps.size()));
  out.write(kStartCode, 4);
  out.write(reinterpret_cast<const char*>(pre.pps.data()),
            static_cast<std::streamsize>(pre.pps.size()));
  for (const EncodedPicture& p : pre.pictures) {
    out.write(reinterpret_cast<const char*>(p.slice.data()),
              static_cast<std::streamsize>(p.slice.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    // ParseOptions also returns false for help. The empty error tells the two apart: help goes to
    // stdout with status 0, a bad argument to stderr with status 2.
    std::fprintf(error.empty() ? stdout : stderr, "%s%s%s", error.c_str(),
                 error.empty() ? "" : "\n", UsageText());
    return error.empty() ? 0 : 2;
  }
  // Without this, writing to a socket whose peer has closed would kill the whole process and every
  // other connection with it. Now the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // `kill -USR1` turns the phone. No SA_RESTART: the accept loop's poll wakes up for it.
  struct sigaction turn {};
  turn.sa_handler = OnTurnSignal;
  sigemptyset(&turn.sa_mask);
  sigaction(SIGUSR1, &turn, nullptr);
  Screen screen(options.width, options.height);

  std::shared_ptr<const Preencoded> preencoded;
  if (options.preencode > 0) {
    auto pre = std::make_shared<Preencoded>();
    // Runs before any socket listens, so a client that can connect finds the pictures ready.
    if (!Preencode(options, options.preencode, pre.get(), &error)) {
      std::fprintf(stderr, "phonesim-camera: %s\n", error.c_str());
      return 1;
    }
    if (!options.dump.empty() && !WriteDump(options.dump, *pre)) {
      std::fprintf(stderr, "phonesim-camera: cannot write %s\n", options.dump.c_str());
      return 1;
    }
    preencoded = pre;
  }

  std::vector<pollfd> listeners;
  if (options.listenUnix) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      std::fprintf(stderr, "phonesim-camera: HOME is not set\n");
      return 1;
    }
    std::string path;
    int fd = ListenUnix(home, &path, &error);
    if (fd < 0) {
      std::fprintf(stderr, "phonesim-camera: %s\n", error.c_str());
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
    std::printf("phonesim-camera: listening on %s\n", path.c_str());
  }
  if (options.listenTcp) {
    int fd = ListenTcp(&error);
    if (fd < 0) {
      std::fprintf(stderr, "phonesim-camera: %s\n", error.c_str());
      return 1;
    }
    listeners.push_back({fd, POLLIN, 0});
    std::printf("phonesim-camera: listening on 127.0.0.1:%d\n", kCameraPort);
  }
  // Output to a pipe is block-buffered. Without the flush a program waiting for the "listening"
  // lines would not see them, least of all with --no-accept, which never prints again.
  std::fflush(stdout);

  if (options.noAccept) {
    // Connections complete in the backlog and then hear nothing.
    for (;;) pause();
  }
  int64_t accepted = 0;
  // Counts ended connections, not accepted ones, so the process stays until the last one has been
  // served. A finishing thread does not wake poll; the 200 ms timeout is what makes the loop look
  // at the count again.
  while (options.connections < 0 || gEnded.load() < options.connections) {
    int r = poll(listeners.data(), listeners.size(), 200);
    if (r < 0 && errno != EINTR) break;
    if (gTurnRequested) {
      // Cleared before the turn is carried out, so a signal that arrives meanwhile is kept for the
      // next pass.
      gTurnRequested = 0;
      if (preencoded != nullptr) {
        std::fprintf(stderr, "phonesim-camera: pre-encoded pictures cannot turn; ignored\n");
      } else {
        Screen::Size size = screen.Turn();
        std::printf("phonesim-camera: screen turned to %dx%d\n", size.width, size.height);
        std::fflush(stdout);
      }
    }
    // Covers the timeout and EINTR, after which there is no descriptor to accept from. It must
    // follow the turn check, since the signal itself shows up here as EINTR.
    if (r <= 0) continue;
    for (pollfd& p : listeners) {
      if ((p.revents & POLLIN) == 0) continue;
      // With a limit of 2, a third client stays in the backlog while the first two are being
      // served.
      if (options.connections >= 0 && accepted >= options.connections) continue;
      int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));  // fails harmlessly on unix
      int number = static_cast<int>(++accepted);
      if (!options.quiet) {
        std::printf("phonesim-camera: connection %d opened\n", number);
        std::fflush(stdout);
      }
      // The thread borrows `options` and `screen` from main's stack but holds its own share of the
      // pictures. The count rises only after ServeConnection returns, so when the limit is reached
      // no connection uses those references any more.
      std::thread([fd, number, &options, preencoded, &screen] {
        ServeConnection(fd, number, options, preencoded, screen);
        gEnded.fetch_add(1);
      }).detach();
    }
  }
  for (pollfd& p : listeners) close(p.fd);
  return 0;
}
