// Connecting to the camera socket: the Unix-domain socket under HOME first, then the loopback
// TCP port. Each attempt has a time limit and gives up as soon as the stream is stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "dalcam/TLStream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCameraPort = 53520;
// The address's path field keeps its terminating NUL; a path this long or longer is not tried.
constexpr size_t kMaxSocketPathLength = 103;
// A listener whose backlog stays full, or a handshake that hangs, fails the attempt after this.
constexpr auto kConnectLimit = std::chrono::seconds(3);
// How often a waiting attempt looks whether the stream was stopped.
constexpr auto kConnectSlice = std::chrono::milliseconds(50);

enum class Attempt { Connected, Failed, TimedOut, Stopped };

// Waits for a TCP handshake under way on the non-blocking `fd`.
Attempt AwaitHandshake(int fd, Clock::time_point deadline, const std::atomic<bool>& serving) {
  for (;;) {
    if (!serving.load()) return Attempt::Stopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Attempt::TimedOut;
    pollfd pending{fd, POLLOUT, 0};
    const int ready = poll(&pending, 1, int(std::min(left, kConnectSlice).count()));
    if (ready < 0 && errno != EINTR) return Attempt::Failed;
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof(error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Attempt::Failed;
      return error == 0 ? Attempt::Connected : Attempt::Failed;
    }
  }
}

// Connects `fd` without ever blocking in connect itself, which nothing could interrupt: a
// Unix-domain listener with a full backlog refuses the attempt (EAGAIN) and is tried again a
// slice later; a TCP handshake is waited for in slices.
Attempt ConnectWithin(int fd, const sockaddr* address, socklen_t length,
                      const std::atomic<bool>& serving) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Attempt::Failed;
  const Clock::time_point deadline = Clock::now() + kConnectLimit;
  Attempt attempt = Attempt::Failed;
  for (;;) {
    if (connect(fd, address, length) == 0) {
      attempt = Attempt::Connected;
      break;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
      attempt = AwaitHandshake(fd, deadline, serving);
      break;
    }
    if (errno != EAGAIN) break;  // refused, no such socket, ...
    if (!serving.load()) {
      attempt = Attempt::Stopped;
      break;
    }
    if (Clock::now() >= deadline) {
      attempt = Attempt::TimedOut;
      break;
    }
    std::this_thread::sleep_for(kConnectSlice);
  }
  // The reader reads with blocking calls (under a receive time limit).
  if (attempt == Attempt::Connected && fcntl(fd, F_SETFL, flags) != 0) return Attempt::Failed;
  return attempt;
}

}  // namespace

bool TLStream::fitsSocketAddress(const std::string& path) {
  return path.size() <= kMaxSocketPathLength;
}

int TLStream::connectToCamera(const std::string& socketPath, bool pathUsable) {
  if (pathUsable) {
    int unixSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unixSocket >= 0) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
      Attempt attempt = ConnectWithin(unixSocket, reinterpret_cast<const sockaddr*>(&address),
                                      sizeof(address), serving_);
      if (attempt == Attempt::Connected) {
        NSLog("PINH: connected to camera (domain socket)");
        return unixSocket;
      }
      close(unixSocket);
      if (attempt == Attempt::TimedOut)
        NSLog("PINH: connecting to camera timed out (domain socket)");
      if (attempt == Attempt::Stopped) return -1;
    }
  }
  int tcpSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcpSocket < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kCameraPort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  Attempt attempt = ConnectWithin(tcpSocket, reinterpret_cast<const sockaddr*>(&address),
                                  sizeof(address), serving_);
  if (attempt == Attempt::Connected) {
    NSLog("PINH: connected to camera (local socket)");
    return tcpSocket;
  }
  close(tcpSocket);
  if (attempt == Attempt::TimedOut) NSLog("PINH: connecting to camera timed out (local socket)");
  return -1;
}
