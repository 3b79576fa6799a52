// The outgoing-channel seam: the AF_UNIX transport a test or the simulated L2CAP directory hands
// in, and the codes failed connects and writes become.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/iobluetooth/backends/bluez/BlueZL2CAP.h"

namespace {

// Checks how outgoing channels are reached over AF_UNIX sockets and how errno values turn into
// IOReturn codes. The test plays the remote side: it binds a listener under the file name the
// connector derives from directory, address and PSM, then accepts what connect produces and reads
// both messages back. The second test is a plain table and opens no socket.
TEST(BlueZL2CAP, UnixTransportConnectsToAddressAndPsm) {
  char dir[] = "/tmp/bluez-l2cap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The connector is given only the directory, so this name must match what it builds: address,
  // hyphen, PSM in decimal.
  std::string path = std::string(dir) + "/00:1A:7D:DA:71:13-19";
  int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  auto connector = BlueZMakeUnixL2CAPConnector(dir);
  int fd = connector->connect("00:1A:7D:DA:71:13", 19);
  ASSERT_GE(fd, 0) << std::strerror(-fd);
  int phone = accept(listener, nullptr, nullptr);
  ASSERT_GE(phone, 0);
  // Message boundaries hold, as on L2CAP.
  ASSERT_EQ(send(fd, "\xa1\x01", 2, 0), 2);
  ASSERT_EQ(send(fd, "\xa1\x02\x00", 3, 0), 3);
  char buffer[16];
  // The buffer could hold all 5 bytes, so getting 2 and then 3 proves the two sends were not
  // merged.
  EXPECT_EQ(recv(phone, buffer, sizeof(buffer), 0), 2);
  EXPECT_EQ(recv(phone, buffer, sizeof(buffer), 0), 3);

  // No file ends in -17. A plain AF_UNIX connect would say ENOENT, yet callers must see a refusal.
  EXPECT_EQ(connector->connect("00:1A:7D:DA:71:13", 17), -ECONNREFUSED);  // nobody on PSM 17
  EXPECT_EQ(connector->connect("not an address", 19), -EINVAL);
  close(fd);
  close(phone);
  close(listener);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(BlueZL2CAP, ErrnoToIOReturn) {
  struct Case {
    int error;
    IOReturn code;
  } cases[] = {{0, kIOReturnSuccess},
               {ETIMEDOUT, kIOReturnTimeout},
               {ECONNREFUSED, kIOReturnNotOpen},
               {EHOSTDOWN, kIOReturnNoDevice},
               {EAFNOSUPPORT, kIOReturnNoDevice},
               {EACCES, kIOReturnNotPermitted},
               {EAGAIN, kIOReturnBusy},
               {ENOBUFS, kIOReturnNoMemory},
               {EPIPE, kIOReturnNotAttached},
               {EMSGSIZE, kIOReturnMessageTooLarge},
               {EIO, kIOReturnError}};
  for (const Case& c : cases) EXPECT_EQ(BlueZIOReturnFromErrno(c.error), c.code) << c.error;
}

}  // namespace
