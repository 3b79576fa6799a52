// Outgoing L2CAP channels. bluetoothd plays no part in them: the Mac side connects an L2CAP
// socket to the phone's address and PSM itself. The connector is a seam, so that tests (and the
// simulated L2CAP transport, TOLMER_BLUETOOTH_L2CAP_DIR) hand in AF_UNIX SOCK_SEQPACKET sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <IOKit/IOReturn.h>

class BlueZL2CAPConnector {
 public:
  virtual ~BlueZL2CAPConnector() = default;
  // Starts connecting to `address` (BlueZ's form, "00:1A:7D:DA:71:13") on `psm`. Returns a
  // non-blocking, close-on-exec SOCK_SEQPACKET socket whose connect may still be in progress
  // (writable when done; SO_ERROR tells how it went), or -errno.
  virtual int connect(const std::string& address, uint16_t psm) = 0;
};

// Real L2CAP: socket(AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP), medium security, connect().
std::unique_ptr<BlueZL2CAPConnector> BlueZMakeL2CAPConnector();
// The simulated transport: connects to the AF_UNIX SOCK_SEQPACKET socket "<dir>/<address>-<psm>".
std::unique_ptr<BlueZL2CAPConnector> BlueZMakeUnixL2CAPConnector(const std::string& dir);

// The I/O return code for a failed connect or write.
IOReturn BlueZIOReturnFromErrno(int error);
