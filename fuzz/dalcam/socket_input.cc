/*
 * Fills a local socket pair without ever waiting for room, and turns down any input that does not
 * fit whole.
 */
#include "fuzz/dalcam/socket_input.h"

#include <sys/socket.h>
#include <unistd.h>

int SocketWithInput(const uint8_t* data, size_t size) {
  if (size > kMaxSocketInput) return -1;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
  close(fds[1]);
  // Reading a cut-off input would mislead, so this end is closed too.
  if (done < size) {
    close(fds[0]);
    return -1;
  }
  return fds[0];
}
