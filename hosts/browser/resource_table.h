// Host resources (sockets, addresses, decoders, contexts) by their PP_Resource id, with the
// reference counting of PPB_Core.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include <ppapi/c/pp_types.h>

namespace browser {

class Resource {
 public:
  enum class Kind { kNetAddress, kTcpSocket, kVideoDecoder, kGraphics3D };
  explicit Resource(PP_Instance instance) : instance_(instance) {}
  virtual ~Resource() = default;
  virtual Kind kind() const = 0;
  // The last reference is gone: outstanding operations complete with PP_ERROR_ABORTED.
  virtual void Shutdown() {}

  PP_Resource id() const { return id_; }
  PP_Instance instance() const { return instance_; }

 private:
  friend class ResourceTable;
  PP_Resource id_ = 0;
  PP_Instance instance_;
};

class ResourceTable {
 public:
  // Takes ownership; the caller holds the one reference.
  PP_Resource Add(std::unique_ptr<Resource> resource);
  Resource* Find(PP_Resource id, Resource::Kind kind) const;
  template <class T>
  T* Get(PP_Resource id) const {
    return static_cast<T*>(Find(id, T::kKind));
  }
  void AddRef(PP_Resource id);
  void Release(PP_Resource id);
  // Drops every resource, as when the plug-in goes away.
  void Clear();
  size_t live_count() const { return entries_.size(); }

 private:
  struct Entry {
    int64_t refs;
    std::unique_ptr<Resource> resource;
  };
  std::map<PP_Resource, Entry> entries_;
  PP_Resource next_id_ = 1;
};

}  // namespace browser
