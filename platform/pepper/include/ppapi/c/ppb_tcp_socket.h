#ifndef TOLMER_PEPPER_C_PPB_TCP_SOCKET_H_
#define TOLMER_PEPPER_C_PPB_TCP_SOCKET_H_

#include <ppapi/c/pp_completion_callback.h>
#include <ppapi/c/pp_types.h>

#define PPB_TCPSOCKET_INTERFACE_1_0 "PPB_TCPSocket;1.0"
#define PPB_TCPSOCKET_INTERFACE_1_1 "PPB_TCPSocket;1.1"
#define PPB_TCPSOCKET_INTERFACE_1_2 "PPB_TCPSocket;1.2"

/* The three versions share one layout.
 * Create: a new unconnected socket (one reference owned by the caller), 0 on failure.
 * Connect: completes with PP_OK or a negative error.
 * Read: completes with the number of bytes read (1..bytes_to_read), 0 at the end of the stream,
 *   or a negative error. The buffer must stay valid until the completion runs.
 * Write: completes with the number of bytes written (possibly fewer than asked) or a negative
 *   error. The bytes are copied or sent before the completion runs; the buffer must stay valid
 *   until then.
 * Close: closes the connection; outstanding operations complete with PP_ERROR_ABORTED.
 * One Read and one Write may be outstanding at a time. */
struct PPB_TCPSocket_1_0 {
  PP_Resource (*Create)(PP_Instance instance);
  int32_t (*Connect)(PP_Resource tcp_socket, PP_Resource addr,
                     struct PP_CompletionCallback callback);
  int32_t (*Read)(PP_Resource tcp_socket, char* buffer, int32_t bytes_to_read,
                  struct PP_CompletionCallback callback);
  int32_t (*Write)(PP_Resource tcp_socket, const char* buffer, int32_t bytes_to_write,
                   struct PP_CompletionCallback callback);
  void (*Close)(PP_Resource tcp_socket);
};

struct PPB_TCPSocket_1_1 {
  PP_Resource (*Create)(PP_Instance instance);
  int32_t (*Connect)(PP_Resource tcp_socket, PP_Resource addr,
                     struct PP_CompletionCallback callback);
  int32_t (*Read)(PP_Resource tcp_socket, char* buffer, int32_t bytes_to_read,
                  struct PP_CompletionCallback callback);
  int32_t (*Write)(PP_Resource tcp_socket, const char* buffer, int32_t bytes_to_write,
                   struct PP_CompletionCallback callback);
  void (*Close)(PP_Resource tcp_socket);
};

struct PPB_TCPSocket_1_2 {
  PP_Resource (*Create)(PP_Instance instance);
  int32_t (*Connect)(PP_Resource tcp_socket, PP_Resource addr,
                     struct PP_CompletionCallback callback);
  int32_t (*Read)(PP_Resource tcp_socket, char* buffer, int32_t bytes_to_read,
                  struct PP_CompletionCallback callback);
  int32_t (*Write)(PP_Resource tcp_socket, const char* buffer, int32_t bytes_to_write,
                   struct PP_CompletionCallback callback);
  void (*Close)(PP_Resource tcp_socket);
};

#endif /* TOLMER_PEPPER_C_PPB_TCP_SOCKET_H_ */
