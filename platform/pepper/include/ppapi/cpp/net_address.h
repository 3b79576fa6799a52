#pragma once

#include <ppapi/c/ppb_net_address.h>
#include <ppapi/cpp/resource.h>

namespace pp {

class Instance;

// A network address resource of the host.
class NetAddress : public Resource {
 public:
  NetAddress() = default;  // null
  NetAddress(const Instance& instance, const PP_NetAddress_IPv4& ipv4_addr);
};

}  // namespace pp
