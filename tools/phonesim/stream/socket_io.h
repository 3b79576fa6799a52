// Blocking socket helpers with time limits, for the stream server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stream {

enum class IoResult { kOk, kClosed, kTimeout, kError };

// A listening TCP socket on 127.0.0.1:port, or -1 (errno set).
int ListenLoopback(int port);
// Waits up to timeout_ms for a client; -1 on timeout or error.
int AcceptWithTimeout(int listen_fd, int timeout_ms);
// Reads exactly n bytes, each wait limited to timeout_ms.
IoResult ReadExact(int fd, uint8_t* data, size_t n, int timeout_ms);
// Writes all n bytes in pieces of at most `piece` bytes (0: no limit), pausing `delay_us` between
// pieces.
IoResult WriteAll(int fd, const uint8_t* data, size_t n, size_t piece = 0, int delay_us = 0);
// Waits until the peer closes or timeout_ms passes, discarding what it sends.
void WaitForPeerClose(int fd, int timeout_ms);

}  // namespace stream
