// PPB_TCPSocket and PPB_NetAddress on non-blocking POSIX sockets watched by the main loop.
#pragma once

#include <cstdint>
#include <functional>

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/ppb_net_address.h>

#include "hosts/browser/event_loop.h"
#include "hosts/browser/resource_table.h"

namespace browser {

class NetAddress : public Resource {
 public:
  static constexpr Kind kKind = Kind::kNetAddress;
  NetAddress(PP_Instance instance, const PP_NetAddress_IPv4& address)
      : Resource(instance), address_(address) {}
  Kind kind() const override { return kKind; }
  const PP_NetAddress_IPv4& address() const { return address_; }

 private:
  PP_NetAddress_IPv4 address_;
};

// Maps an errno value of a socket call to the plug-in interface's result code.
int32_t PepperErrorFromErrno(int error);

class TcpSocket : public Resource {
 public:
  static constexpr Kind kKind = Kind::kTcpSocket;
  // `on_read` is told of every byte count a read delivers (for the host's statistics).
  TcpSocket(PP_Instance instance, EventLoop& loop, std::function<void(int32_t)> on_read)
      : Resource(instance), loop_(loop), on_read_(std::move(on_read)) {}
  ~TcpSocket() override;
  Kind kind() const override { return kKind; }
  void Shutdown() override { Close(); }

  int32_t Connect(const PP_NetAddress_IPv4& address, PP_CompletionCallback callback);
  int32_t Read(char* buffer, int32_t count, PP_CompletionCallback callback);
  int32_t Write(const char* buffer, int32_t count, PP_CompletionCallback callback);
  void Close();

 private:
  struct Pending {
    PP_CompletionCallback callback{};
    char* read_buffer = nullptr;
    const char* write_buffer = nullptr;
    int32_t count = 0;
    bool active = false;
  };
  void UpdateWatch();
  void OnReady(short revents);
  void FinishConnect();
  // Tries the pending read or write once; false while it would block.
  bool TryRead();
  bool TryWrite();

  EventLoop& loop_;
  std::function<void(int32_t)> on_read_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Pending connect_, read_, write_;
};

}  // namespace browser
