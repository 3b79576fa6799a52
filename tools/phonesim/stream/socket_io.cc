/*
 * Wraps blocking IPv4 sockets for a server that listens on loopback only. Accepting, reading and
 * draining first wait in poll, which is where their time limits come from; writing has no limit
 * and blocks until the kernel takes the data. A peer that closes or resets the connection is
 * reported as closed, apart from other errors.
 */
#include "tools/phonesim/stream/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace stream {

namespace {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

int ListenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 || listen(fd, 4) < 0) {
    // close() may overwrite errno, and the caller is promised the reason that bind or listen
    // failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int AcceptWithTimeout(int listen_fd, int timeout_ms) {
  if (!WaitFor(listen_fd, POLLIN, timeout_ms)) return -1;
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Small pieces must leave as small segments, or the split option would test nothing.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

IoResult ReadExact(int fd, uint8_t* data, size_t n, int timeout_ms) {
  size_t done = 0;
  while (done < n) {
    if (!WaitFor(fd, POLLIN, timeout_ms)) return IoResult::kTimeout;
    ssize_t got = recv(fd, data + done, n - done, 0);
    if (got == 0) return IoResult::kClosed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
    }
    done += static_cast<size_t>(got);
  }
  return IoResult::kOk;
}

IoResult WriteAll(int fd, const uint8_t* data, size_t n, size_t piece, int delay_us) {
  size_t done = 0;
  while (done < n) {
    size_t want = n - done;
    // Ten bytes with a piece of 4 go out as 4, 4 and 2 with two pauses, provided send takes each
    // piece whole; after a short send the loop carries on from the first unsent byte.
    if (piece > 0 && want > piece) want = piece;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t sent = send(fd, data + done, want, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return (errno == EPIPE || errno == ECONNRESET) ? IoResult::kClosed : IoResult::kError;
    }
    done += static_cast<size_t>(sent);
    if (piece > 0 && delay_us > 0 && done < n) usleep(static_cast<useconds_t>(delay_us));
  }
  return IoResult::kOk;
}

// The deadline is fixed once at the start, so a peer that keeps sending cannot extend the wait.
void WaitForPeerClose(int fd, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  uint8_t sink[4096];
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(left))) return;
    ssize_t got = recv(fd, sink, sizeof(sink), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace stream
