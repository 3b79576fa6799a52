/*
 * Exercises TcpSocket against real loopback sockets, with a blocking Listener playing the server
 * on the same thread. Socket calls return PP_OK_COMPLETIONPENDING or an immediate error, and a
 * pending call finishes later through a callback run by the EventLoop. Each test therefore starts
 * an operation, checks that its Outcome is still untouched, and then turns the loop with RunUntil
 * until the callback has fired.
 */
#include "hosts/browser/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <ppapi/c/pp_errors.h>

namespace browser {
namespace {

// The callback writes here through a raw pointer, so an Outcome must stay alive until its
// operation completes. The done flag tells a result of 0 from no result yet.
struct Outcome {
  bool done = false;
  int32_t result = 0;
};

void Record(void* user, int32_t result) {
  auto* o = static_cast<Outcome*>(user);
  o->done = true;
  o->result = result;
}

PP_CompletionCallback Callback(Outcome* o) { return PP_CompletionCallback{Record, o, 0}; }

// Runs the loop until `done` holds or two seconds pass.
void RunUntil(EventLoop& loop, const std::function<bool()>& done) {
  int64_t end = EventLoop::NowUs() + 2000000;
  // The task posts itself again every millisecond. When it quits it does not repost, so no queued
  // copy is left referring to these locals. A timeout is not reported, so callers have to check
  // their Outcome afterwards.
  std::function<void()> check = [&] {
    if (done() || EventLoop::NowUs() > end) {
      loop.Quit();
      return;
    }
    loop.PostDelayed(1000, check);
  };
  loop.Post(check);
  loop.Run();
}

// A listening socket on an ephemeral loopback port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which makes the kernel pick a free one; getsockname then reads
    // back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 1);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Kept in network byte order, which is also what PP_NetAddress_IPv4 holds.
    port_ = addr.sin_port;
  }
  ~Listener() { Close(); }
  // Resetting the descriptor lets a test close early without the destructor closing the same
  // number again.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Accept() { return accept(fd_, nullptr, nullptr); }
  PP_NetAddress_IPv4 address() const { return PP_NetAddress_IPv4{port_, {127, 0, 0, 1}}; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(TcpSocket, ConnectsWritesReadsAndSeesTheEnd) {
  EventLoop loop;
  Listener listener;
  int64_t bytes_seen = 0;
  // The observer ignores zero and negative counts. The total ends at 3 although 5 bytes were
  // written, so it reflects received data alone.
  TcpSocket socket(1, loop, [&](int32_t n) { bytes_seen += n > 0 ? n : 0; });
  Outcome connect;
  ASSERT_EQ(socket.Connect(listener.address(), Callback(&connect)), PP_OK_COMPLETIONPENDING);
  EXPECT_FALSE(connect.done);  // never inside the call
  RunUntil(loop, [&] { return connect.done; });
  ASSERT_EQ(connect.result, PP_OK);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  Outcome write;
  ASSERT_EQ(socket.Write("hello", 5, Callback(&write)), PP_OK_COMPLETIONPENDING);
  EXPECT_FALSE(write.done);
  RunUntil(loop, [&] { return write.done; });
  EXPECT_EQ(write.result, 5);
  char got[8] = {0};
  ASSERT_EQ(recv(peer, got, sizeof(got), 0), 5);
  EXPECT_STREQ(got, "hello");

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  // The peer closes before the socket reads; the three bytes already sent must still arrive ahead
  // of the end of the stream.
  close(peer);
  char buffer[10];
  Outcome read;
  ASSERT_EQ(socket.Read(buffer, sizeof(buffer), Callback(&read)), PP_OK_COMPLETIONPENDING);
  EXPECT_FALSE(read.done);
  RunUntil(loop, [&] { return read.done; });
  ASSERT_EQ(read.result, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(bytes_seen, 3);

  Outcome end;
  ASSERT_EQ(socket.Read(buffer, sizeof(buffer), Callback(&end)), PP_OK_COMPLETIONPENDING);
  RunUntil(loop, [&] { return end.done; });
  EXPECT_EQ(end.result, 0);  // the end of the stream reads as 0 bytes
}

TEST(TcpSocket, RefusedConnectionMapsToConnectionRefused) {
  EventLoop loop;
  Listener listener;
  PP_NetAddress_IPv4 address = listener.address();
  // The address is saved first, then the listener goes away, so nothing accepts on that port and
  // the kernel refuses the connection.
  listener.Close();
  TcpSocket socket(1, loop, nullptr);
  Outcome connect;
  ASSERT_EQ(socket.Connect(address, Callback(&connect)), PP_OK_COMPLETIONPENDING);
  EXPECT_FALSE(connect.done);
  RunUntil(loop, [&] { return connect.done; });
  EXPECT_EQ(connect.result, PP_ERROR_CONNECTION_REFUSED);
}

TEST(TcpSocket, CloseAbortsThePendingReadAndRefusesMore) {
  EventLoop loop;
  Listener listener;
  TcpSocket socket(1, loop, nullptr);
  Outcome connect;
  socket.Connect(listener.address(), Callback(&connect));
  RunUntil(loop, [&] { return connect.done; });
  ASSERT_EQ(connect.result, PP_OK);
  int peer = listener.Accept();
  char buffer[4];
  Outcome read, second;
  ASSERT_EQ(socket.Read(buffer, 4, Callback(&read)), PP_OK_COMPLETIONPENDING);
  // One read may be outstanding at a time. The refusal comes through the return value, and the
  // refused callback is not run.
  EXPECT_EQ(socket.Read(buffer, 4, Callback(&second)), PP_ERROR_INPROGRESS);
  socket.Close();
  // Close does not run the aborted callback itself; the loop delivers it later, so callers are not
  // re-entered.
  EXPECT_FALSE(read.done);
  RunUntil(loop, [&] { return read.done; });
  EXPECT_EQ(read.result, PP_ERROR_ABORTED);
  EXPECT_FALSE(second.done);
  EXPECT_EQ(socket.Read(buffer, 4, Callback(&second)), PP_ERROR_FAILED);
  // Even a read of zero bytes fails after Close rather than succeeding trivially.
  EXPECT_EQ(socket.Read(buffer, 0, Callback(&second)), PP_ERROR_FAILED);
  close(peer);
}

TEST(TcpSocket, ReadsAndWritesNeedAConnection) {
  EventLoop loop;
  TcpSocket socket(1, loop, nullptr);
  char buffer[4];
  Outcome o;
  EXPECT_EQ(socket.Read(buffer, 4, Callback(&o)), PP_ERROR_FAILED);
  EXPECT_EQ(socket.Write(buffer, 4, Callback(&o)), PP_ERROR_FAILED);
  // A callback without a function asks PPAPI for a blocking call. That is refused with its own
  // error, even though the socket is also unconnected.
  EXPECT_EQ(socket.Read(buffer, 4, PP_CompletionCallback{nullptr, nullptr, 0}),
            PP_ERROR_BLOCKS_MAIN_THREAD);
  EXPECT_FALSE(o.done);
}

}  // namespace
}  // namespace browser
