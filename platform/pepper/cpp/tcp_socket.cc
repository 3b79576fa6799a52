/*
 * Forwards socket calls to the host's TCP table, which is looked up through the module on each
 * call. Construction asks the host for a socket and ends with id 0 when there is no table.
 * Connect, Read and Write then give PP_ERROR_BADRESOURCE, and their results, early errors
 * included, pass through callback.MayForce.
 */
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/tcp_socket.h>

namespace pp {

namespace {

const PPB_TCPSocket_1_2* SocketInterface() {
  Module* module = Module::Get();
  return module ? module->host().tcp_socket : nullptr;
}

PP_Resource CreateSocket(const Instance& instance) {
  const PPB_TCPSocket_1_2* sockets = SocketInterface();
  return sockets ? sockets->Create(instance.pp_instance()) : 0;
}

}  // namespace

TCPSocket::TCPSocket(const Instance& instance) : Resource(PassRef(), CreateSocket(instance)) {}

int32_t TCPSocket::Connect(const NetAddress& addr, const CompletionCallback& callback) {
  const PPB_TCPSocket_1_2* sockets = SocketInterface();
  if (!sockets || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(
      sockets->Connect(pp_resource(), addr.pp_resource(), callback.pp_completion_callback()));
}

int32_t TCPSocket::Read(char* buffer, int32_t bytes_to_read, const CompletionCallback& callback) {
  const PPB_TCPSocket_1_2* sockets = SocketInterface();
  if (!sockets || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(
      sockets->Read(pp_resource(), buffer, bytes_to_read, callback.pp_completion_callback()));
}

// Nothing here loops over a short write, so the caller must send the rest: if 1000 bytes were
// asked and 600 reported, 400 remain from buffer + 600.
int32_t TCPSocket::Write(const char* buffer, int32_t bytes_to_write,
                         const CompletionCallback& callback) {
  const PPB_TCPSocket_1_2* sockets = SocketInterface();
  if (!sockets || is_null()) return callback.MayForce(PP_ERROR_BADRESOURCE);
  return callback.MayForce(
      sockets->Write(pp_resource(), buffer, bytes_to_write, callback.pp_completion_callback()));
}

// Closing keeps the id and its reference; those go when the Resource is cleared, reassigned or
// destroyed.
void TCPSocket::Close() {
  const PPB_TCPSocket_1_2* sockets = SocketInterface();
  if (sockets && !is_null()) sockets->Close(pp_resource());
}

}  // namespace pp
