// A reference to a host resource (socket, address, decoder, context). Copies share the resource;
// the last reference going away releases it in the host.
#pragma once

#include <ppapi/c/pp_types.h>
#include <ppapi/cpp/pass_ref.h>

namespace pp {

class Resource {
 public:
  Resource() = default;
  Resource(const Resource& other);
  Resource(Resource&& other) noexcept;
  Resource& operator=(const Resource& other);
  Resource& operator=(Resource&& other) noexcept;
  virtual ~Resource();

  bool is_null() const { return pp_resource_ == 0; }
  PP_Resource pp_resource() const { return pp_resource_; }

 protected:
  // Takes over a reference the host gave us.
  Resource(PassRef, PP_Resource resource) : pp_resource_(resource) {}
  void Clear();

 private:
  PP_Resource pp_resource_ = 0;
};

}  // namespace pp
