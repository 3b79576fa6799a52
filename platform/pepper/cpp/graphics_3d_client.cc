/*
 * Registers a client under its instance's id in the current Module, which uses that entry to
 * report a lost context.
 */
#include <ppapi/cpp/graphics_3d_client.h>
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>

namespace pp {

Graphics3DClient::Graphics3DClient(Instance* instance) : associated_instance_(instance) {
  if (Module* module = Module::Get()) {
    module->graphics_3d_clients_[associated_instance_->pp_instance()] = this;
  }
}

// Reads the instance's id, so the instance must still be alive. The entry is erased only if a
// later client has not replaced it.
Graphics3DClient::~Graphics3DClient() {
  Module* module = Module::Get();
  if (!module) return;
  auto it = module->graphics_3d_clients_.find(associated_instance_->pp_instance());
  if (it != module->graphics_3d_clients_.end() && it->second == this) {
    module->graphics_3d_clients_.erase(it);
  }
}

}  // namespace pp
