/*
 * Keeps one host reference per non-zero resource id: copying adds one, moving transfers it and
 * leaves 0 behind, and destruction gives it back. The helpers skip id 0 and do nothing once the
 * module or its core table is gone.
 */
#include <utility>

#include <ppapi/cpp/module.h>
#include <ppapi/cpp/resource.h>

namespace pp {

namespace {

void AddRef(PP_Resource resource) {
  Module* module = Module::Get();
  if (resource && module && module->host().core) module->host().core->AddRefResource(resource);
}

void Release(PP_Resource resource) {
  Module* module = Module::Get();
  if (resource && module && module->host().core) module->host().core->ReleaseResource(resource);
}

}  // namespace

Resource::Resource(const Resource& other) : pp_resource_(other.pp_resource_) {
  AddRef(pp_resource_);
}

Resource::Resource(Resource&& other) noexcept
    : pp_resource_(std::exchange(other.pp_resource_, 0)) {}

Resource& Resource::operator=(const Resource& other) {
  if (this == &other) return *this;
  // Adding before releasing means that two objects with the same id never let the count dip: 2, 3,
  // 2.
  AddRef(other.pp_resource_);
  Release(pp_resource_);
  pp_resource_ = other.pp_resource_;
  return *this;
}

Resource& Resource::operator=(Resource&& other) noexcept {
  if (this == &other) return *this;
  Release(pp_resource_);
  pp_resource_ = std::exchange(other.pp_resource_, 0);
  return *this;
}

Resource::~Resource() { Release(pp_resource_); }

// The id is zeroed before the release, so a second Clear or the destructor releases nothing.
void Resource::Clear() { Release(std::exchange(pp_resource_, 0)); }

}  // namespace pp
