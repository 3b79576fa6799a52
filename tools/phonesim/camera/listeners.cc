// Listening sockets for the camera.
#include "tools/phonesim/camera/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace phonesim_camera {

// On success the caller owns the returned descriptor and `*path` names the socket it is bound to.
int ListenUnix(const std::string& home, std::string* path, std::string* error) {
  std::string dir = home + "/.tolmer";
  // An existing directory is accepted as it is, so its mode is not changed.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + std::strerror(errno);
    return -1;
  }
  *path = dir + "/tolmer-camera";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The array must also hold the terminating NUL that the copy below includes, so a path exactly
  // as long as the array is refused too.
  if (path->size() >= sizeof(address.sun_path)) {
    *error = "socket path too long: " + *path;
    return -1;
  }
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  struct stat st;
  // A socket's name outlives the process that bound it, and bind fails while the name exists, so
  // it is removed first. lstat judges a symbolic link itself, not its target, so a link is
  // refused.
  if (lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = *path + " exists and is not a socket";
      return -1;
    }
    unlink(path->c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    *error = "cannot listen on " + *path + ": " + std::strerror(errno);
    // The message above is built first because close may overwrite errno.
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int ListenTcp(std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kCameraPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    *error =
        "cannot listen on 127.0.0.1:" + std::to_string(kCameraPort) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace phonesim_camera
