/*
 * Turns an IPv4 struct into a host address resource and hands its id to the Resource base; without
 * a module or an address table the id is 0.
 */
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/net_address.h>

namespace pp {

namespace {

PP_Resource CreateAddress(const Instance& instance, const PP_NetAddress_IPv4& ipv4_addr) {
  Module* module = Module::Get();
  if (!module || !module->host().net_address) return 0;
  return module->host().net_address->CreateFromIPv4Address(instance.pp_instance(), &ipv4_addr);
}

}  // namespace

NetAddress::NetAddress(const Instance& instance, const PP_NetAddress_IPv4& ipv4_addr)
    : Resource(PassRef(), CreateAddress(instance, ipv4_addr)) {}

}  // namespace pp
