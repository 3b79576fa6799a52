/*
 * Opens outgoing channel sockets through one of two interchangeable connectors and turns errno
 * values into I/O return codes. Both connectors check the textual address first, create the
 * socket, start the connect and hand the outcome to one shared helper, which gives back either the
 * descriptor or a negative errno. They keep no record of the sockets they open, so closing a
 * returned descriptor is up to the caller. The errno translation takes positive values, so a
 * negative connect result has to be negated first.
 */
#include "platform/iobluetooth/backends/bluez/BlueZL2CAP.h"

#include <endian.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel's L2CAP socket address and security option, as its Bluetooth socket ABI defines
// them (linux/bluetooth.h and l2cap.h are not in Debian's libc headers).
constexpr int kBTProtoL2CAP = 0;
constexpr int kSolBluetooth = 274;
constexpr int kBTSecurity = 4;
constexpr uint8_t kBTSecurityMedium = 2;
constexpr uint8_t kBDAddrBREDR = 0;

// Passed to the kernel as raw bytes, so the order and width of the fields are fixed.
struct SockaddrL2 {
  sa_family_t family;
  uint16_t psm;       // little-endian
  uint8_t bdaddr[6];  // least significant byte first
  uint16_t cid;
  uint8_t bdaddrType;
};

struct BTSecurity {
  uint8_t level;
  uint8_t keySize;
};

// The length check keeps every index in range: the highest one read is 5 * 3 + 1 = 16. The pairs
// are stored back to front, so "00:1A:7D:DA:71:13" gives out[0] = 0x13 and out[5] = 0x00. A false
// return may leave `out` partly written.
bool ParseAddress(const std::string& text, uint8_t out[6]) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    unsigned value = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[static_cast<size_t>(i * 3 + j)];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + d;
    }
    if (i < 5 && text[static_cast<size_t>(i * 3 + 2)] != ':') return false;
    out[5 - i] = static_cast<uint8_t>(value);
  }
  return true;
}

// `r` is the result of a connect() that has just run, and errno must still be the one it left.
// EINPROGRESS is the normal answer of a non-blocking socket and counts as success.
int Finish(int fd, int r) {
  if (r == 0 || errno == EINPROGRESS) return fd;
  // Saved before close(), which may overwrite errno.
  int e = errno;
  ::close(fd);
  return -e;
}

class BluetoothConnector final : public BlueZL2CAPConnector {
 public:
  int connect(const std::string& address, uint16_t psm) override {
    SockaddrL2 addr{};
    if (!ParseAddress(address, addr.bdaddr)) return -EINVAL;
    addr.family = AF_BLUETOOTH;
    addr.psm = htole16(psm);
    addr.bdaddrType = kBDAddrBREDR;
    int fd = ::socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, kBTProtoL2CAP);
    if (fd < 0) return -errno;
    // Phones want an encrypted link for HID; an unpaired phone then pairs first.
    BTSecurity security{kBTSecurityMedium, 0};
    ::setsockopt(fd, kSolBluetooth, kBTSecurity, &security, sizeof(security));
    return Finish(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  }
};

class UnixConnector final : public BlueZL2CAPConnector {
 public:
  explicit UnixConnector(std::string dir) : dir_(std::move(dir)) {}

  int connect(const std::string& address, uint16_t psm) override {
    uint8_t check[6];
    // The parsed bytes are not used. The check limits the address to hex pairs and colons, so it
    // cannot bring a slash into the path built from it.
    if (!ParseAddress(address, check)) return -EINVAL;
    std::string path = dir_ + "/" + address + "-" + std::to_string(psm);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the terminating null needs the
    // last byte.
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A missing socket is a phone that does not answer on that PSM.
    if (r != 0 && errno == ENOENT) errno = ECONNREFUSED;
    return Finish(fd, r);
  }

 private:
  std::string dir_;
};

}  // namespace

std::unique_ptr<BlueZL2CAPConnector> BlueZMakeL2CAPConnector() {
  return std::make_unique<BluetoothConnector>();
}

std::unique_ptr<BlueZL2CAPConnector> BlueZMakeUnixL2CAPConnector(const std::string& dir) {
  return std::make_unique<UnixConnector>(dir);
}

// Errors that mean the same to the caller share one code. A value without a case, EINPROGRESS
// among them, becomes the general kIOReturnError.
IOReturn BlueZIOReturnFromErrno(int error) {
  switch (error) {
    case 0:
      return kIOReturnSuccess;
    case ETIMEDOUT:
      return kIOReturnTimeout;
    case ECONNREFUSED:
      return kIOReturnNotOpen;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENODEV:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
      return kIOReturnNoDevice;
    case EACCES:
    case EPERM:
      return kIOReturnNotPermitted;
    case EBUSY:
    case EAGAIN:
    case EALREADY:
      return kIOReturnBusy;
    case ENOMEM:
    case ENOBUFS:
      return kIOReturnNoMemory;
    case EINVAL:
      return kIOReturnBadArgument;
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ESHUTDOWN:
      return kIOReturnNotAttached;
    case EMSGSIZE:
      return kIOReturnMessageTooLarge;
    default:
      return kIOReturnError;
  }
}
