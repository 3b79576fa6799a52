/*
 * Keeps resources in a map by id with a reference count; Add starts it at one, and the Release
 * that brings it to zero removes the entry and then shuts the resource down.
 */
#include "hosts/browser/resource_table.h"

namespace browser {

PP_Resource ResourceTable::Add(std::unique_ptr<Resource> resource) {
  PP_Resource id = next_id_++;
  resource->id_ = id;
  entries_[id] = Entry{1, std::move(resource)};
  return id;
}

Resource* ResourceTable::Find(PP_Resource id, Resource::Kind kind) const {
  auto it = entries_.find(id);
  // A wrong kind is treated like an unknown id, which makes the static_cast in Get valid.
  if (it == entries_.end() || it->second.resource->kind() != kind) return nullptr;
  return it->second.resource.get();
}

void ResourceTable::AddRef(PP_Resource id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) ++it->second.refs;
}

void ResourceTable::Release(PP_Resource id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || --it->second.refs > 0) return;
  // Out of the table first, so that nothing reaches a resource that is going away.
  std::unique_ptr<Resource> resource = std::move(it->second.resource);
  entries_.erase(it);
  resource->Shutdown();
}

void ResourceTable::Clear() {
  // Starts from begin() each time, so no iterator is held across Shutdown, whatever it does to the
  // table.
  while (!entries_.empty()) {
    auto it = entries_.begin();
    std::unique_ptr<Resource> resource = std::move(it->second.resource);
    entries_.erase(it);
    resource->Shutdown();
  }
}

}  // namespace browser
