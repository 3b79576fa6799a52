/*
 * Runs a non-blocking IPv4 TCP socket on the host's event loop. Connect, Read and Write each have
 * one Pending slot; Read and Write try the system call at once and, if it would block, leave the
 * slot active. UpdateWatch derives the poll events from the active slots, and OnReady finishes the
 * work when the descriptor is ready. Results of accepted operations go out through PostCompletion,
 * while refused calls return their error directly. Read and Write need a finished Connect, and
 * Close ends everything.
 */
#include "hosts/browser/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ppapi/c/pp_errors.h>

#include "hosts/browser/completion.h"

namespace browser {

// Unlisted codes become PP_ERROR_FAILED, which the connect paths replace with
// PP_ERROR_CONNECTION_FAILED.
int32_t PepperErrorFromErrno(int error) {
  switch (error) {
    case ECONNREFUSED:
      return PP_ERROR_CONNECTION_REFUSED;
    case ECONNRESET:
      return PP_ERROR_CONNECTION_RESET;
    case ECONNABORTED:
      return PP_ERROR_CONNECTION_ABORTED;
    case EPIPE:
    case ENOTCONN:
      return PP_ERROR_CONNECTION_CLOSED;
    case ETIMEDOUT:
      return PP_ERROR_CONNECTION_TIMEDOUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return PP_ERROR_ADDRESS_UNREACHABLE;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return PP_ERROR_ADDRESS_IN_USE;
    case EACCES:
    case EPERM:
      return PP_ERROR_NOACCESS;
    case ENOMEM:
    case ENOBUFS:
      return PP_ERROR_NOMEMORY;
    default:
      return PP_ERROR_FAILED;
  }
}

TcpSocket::~TcpSocket() { Close(); }

int32_t TcpSocket::Connect(const PP_NetAddress_IPv4& address, PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  // An open descriptor means a connect is under way or already done, and the two cases get
  // different errors.
  if (closed_ || fd_ >= 0) return connected_ ? PP_ERROR_FAILED : PP_ERROR_INPROGRESS;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    PostCompletion(loop_, callback, PepperErrorFromErrno(errno));
    return PP_OK_COMPLETIONPENDING;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = address.port;  // already in network order
  std::memcpy(&addr.sin_addr.s_addr, address.addr, 4);
  int rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc == 0) {
    connected_ = true;
    PostCompletion(loop_, callback, PP_OK);
  } else if (errno == EINPROGRESS) {
    // A non-blocking connect reports its end as writability, so the slot makes UpdateWatch ask for
    // POLLOUT.
    connect_ = Pending{callback, nullptr, nullptr, 0, true};
    UpdateWatch();
  } else {
    int32_t result = PepperErrorFromErrno(errno);
    close(fd_);
    // Back to -1, so that a later Connect is not refused as in progress.
    fd_ = -1;
    PostCompletion(loop_, callback,
                   result == PP_ERROR_FAILED ? PP_ERROR_CONNECTION_FAILED : result);
  }
  return PP_OK_COMPLETIONPENDING;
}

int32_t TcpSocket::Read(char* buffer, int32_t count, PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (!connected_ || closed_) return PP_ERROR_FAILED;
  if (read_.active) return PP_ERROR_INPROGRESS;
  if (count <= 0 || !buffer) return PP_ERROR_BADARGUMENT;
  // Only the pointer is stored, so the caller's buffer must stay valid until the completion.
  read_ = Pending{callback, buffer, nullptr, count, true};
  if (!TryRead()) UpdateWatch();
  return PP_OK_COMPLETIONPENDING;
}

int32_t TcpSocket::Write(const char* buffer, int32_t count, PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (!connected_ || closed_) return PP_ERROR_FAILED;
  if (write_.active) return PP_ERROR_INPROGRESS;
  if (count < 0 || (count > 0 && !buffer)) return PP_ERROR_BADARGUMENT;
  write_ = Pending{callback, nullptr, buffer, count, true};
  if (!TryWrite()) UpdateWatch();
  return PP_OK_COMPLETIONPENDING;
}

// True means the read is finished, even with an error; false leaves the slot active for the next
// readiness event.
bool TcpSocket::TryRead() {
  ssize_t n = recv(fd_, read_.read_buffer, static_cast<size_t>(read_.count), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n < 0 && errno == EINTR) return false;
  // n == 0 is the end of the stream, which the interface reports as a read of 0 bytes.
  int32_t result = n >= 0 ? static_cast<int32_t>(n) : PepperErrorFromErrno(errno);
  PP_CompletionCallback callback = read_.callback;
  // Cleared before on_read_ and the completion, so that a new Read made from either is not refused
  // as in progress.
  read_ = Pending{};
  if (on_read_) on_read_(result);
  PostCompletion(loop_, callback, result);
  return true;
}

bool TcpSocket::TryWrite() {
  // An empty write completes with 0 without touching the socket. Otherwise the result may be
  // short: if 600 of 1000 bytes are taken, the callback gets 600 and the caller must send the
  // rest. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal.
  ssize_t n = write_.count == 0 ? 0
                                : send(fd_, write_.write_buffer, static_cast<size_t>(write_.count),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  int32_t result = n >= 0 ? static_cast<int32_t>(n) : PepperErrorFromErrno(errno);
  PP_CompletionCallback callback = write_.callback;
  write_ = Pending{};
  PostCompletion(loop_, callback, result);
  return true;
}

void TcpSocket::FinishConnect() {
  int error = 0;
  socklen_t len = sizeof(error);
  // Writability alone does not tell success from failure; SO_ERROR holds the outcome of the
  // connect.
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
  PP_CompletionCallback callback = connect_.callback;
  connect_ = Pending{};
  if (error == 0) {
    connected_ = true;
    PostCompletion(loop_, callback, PP_OK);
    return;
  }
  // Unwatched before closing, because the system may give the same descriptor number to the next
  // file opened.
  loop_.Unwatch(fd_);
  close(fd_);
  fd_ = -1;
  int32_t result = PepperErrorFromErrno(error);
  PostCompletion(loop_, callback, result == PP_ERROR_FAILED ? PP_ERROR_CONNECTION_FAILED : result);
}

void TcpSocket::OnReady(short revents) {
  if (connect_.active) {
    FinishConnect();
  } else {
    // Errors and hang-ups show up as readiness; the calls themselves then tell what happened.
    bool error = revents & (POLLERR | POLLHUP | POLLNVAL);
    if (read_.active && (revents & POLLIN || error)) TryRead();
    if (write_.active && (revents & POLLOUT || error)) TryWrite();
  }
  // Drops interest in what has just finished; after a failed connect fd_ is -1 and this does
  // nothing.
  UpdateWatch();
}

void TcpSocket::UpdateWatch() {
  if (fd_ < 0) return;
  short events = 0;
  if (connect_.active) events |= POLLOUT;
  if (read_.active) events |= POLLIN;
  if (write_.active) events |= POLLOUT;
  // With no slot active the watch is removed, since an idle socket with unread data would
  // otherwise keep reporting readiness.
  if (events == 0) {
    loop_.Unwatch(fd_);
  } else {
    loop_.Watch(fd_, events, [this](short revents) { OnReady(revents); });
  }
}

void TcpSocket::Close() {
  // Makes a second call harmless, as when the destructor follows an explicit Close.
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) {
    loop_.Unwatch(fd_);
    close(fd_);
    fd_ = -1;
  }
  connected_ = false;
  // Each operation still waiting gets its completion as aborted, so no accepted callback is lost.
  for (Pending* p : {&connect_, &read_, &write_}) {
    if (p->active) PostCompletion(loop_, p->callback, PP_ERROR_ABORTED);
    *p = Pending{};
  }
}

}  // namespace browser
