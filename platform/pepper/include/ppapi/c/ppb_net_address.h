#ifndef TOLMER_PEPPER_C_PPB_NET_ADDRESS_H_
#define TOLMER_PEPPER_C_PPB_NET_ADDRESS_H_

#include <ppapi/c/pp_types.h>

#define PPB_NET_ADDRESS_INTERFACE_1_0 "PPB_NetAddress;1.0"

struct PP_NetAddress_IPv4 {
  /* Port in network byte order. */
  uint16_t port;
  /* Address bytes in network order: 127.0.0.1 is {127, 0, 0, 1}. */
  uint8_t addr[4];
};

struct PPB_NetAddress_1_0 {
  /* A new address resource (one reference owned by the caller), 0 on failure. */
  PP_Resource (*CreateFromIPv4Address)(PP_Instance instance,
                                       const struct PP_NetAddress_IPv4* ipv4_addr);
};

#endif /* TOLMER_PEPPER_C_PPB_NET_ADDRESS_H_ */
