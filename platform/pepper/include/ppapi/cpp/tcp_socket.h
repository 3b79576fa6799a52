// A TCP socket of the host. Releasing the last reference closes it.
#pragma once

#include <cstdint>

#include <ppapi/cpp/completion_callback.h>
#include <ppapi/cpp/net_address.h>
#include <ppapi/cpp/resource.h>

namespace pp {

class Instance;

class TCPSocket : public Resource {
 public:
  TCPSocket() = default;  // no socket
  explicit TCPSocket(const Instance& instance);

  // Each completes through `callback`: Connect with PP_OK or an error, Read and Write with the
  // byte count or an error. `buffer` must stay valid until then.
  int32_t Connect(const NetAddress& addr, const CompletionCallback& callback);
  int32_t Read(char* buffer, int32_t bytes_to_read, const CompletionCallback& callback);
  int32_t Write(const char* buffer, int32_t bytes_to_write, const CompletionCallback& callback);
  void Close();
};

}  // namespace pp
