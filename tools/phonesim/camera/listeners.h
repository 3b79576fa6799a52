// The two listening sockets of the camera: the per-user Unix-domain socket and loopback TCP.
#pragma once

#include <string>

namespace phonesim_camera {

inline constexpr int kCameraPort = 53520;

// Creates $HOME/.tolmer (mode 0700) and listens on $HOME/.tolmer/tolmer-camera, replacing a stale
// socket there (never another kind of file). -1 with `error` on failure, also when the path does
// not fit a socket address.
int ListenUnix(const std::string& home, std::string* path, std::string* error);
// Listens on 127.0.0.1:53520. -1 with `error` on failure.
int ListenTcp(std::string* error);

}  // namespace phonesim_camera
