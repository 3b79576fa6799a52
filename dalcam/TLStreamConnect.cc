// Connecting to the camera socket: the Unix-domain socket under HOME first, then the loopback
// TCP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "dalcam/TLStream.h"

namespace {

constexpr uint16_t kCameraPort = 53520;
// The address's path field keeps its terminating NUL; a path this long or longer is not tried.
constexpr size_t kMaxSocketPathLength = 103;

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
      if (connect(unixSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        NSLog("PINH: connected to camera (domain socket)");
        return unixSocket;
      }
      close(unixSocket);
    }
  }
  int tcpSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcpSocket < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kCameraPort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(tcpSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    NSLog("PINH: connected to camera (local socket)");
    return tcpSocket;
  }
  close(tcpSocket);
  return -1;
}
