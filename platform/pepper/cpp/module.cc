/*
 * Connects the host's C interface to the C++ Module and Instance objects. InternalInit collects
 * the host's function tables into host_ and publishes the module through g_module, which the other
 * wrappers read by way of Module::Get. In the other direction, GetPluginInterface hands out static
 * tables whose functions look up the Instance for a host id and forward the call. The module owns
 * the instances in its map, while it only refers to the registered Graphics3DClient objects.
 */
#include <cstring>
#include <vector>

#include <ppapi/cpp/graphics_3d_client.h>
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/rect.h>
#include <ppapi/cpp/var.h>

namespace pp {

namespace {

// Set by InternalInit and cleared when Init fails or the module is destroyed, so Module::Get may
// return null outside that span.
Module* g_module = nullptr;

// The cast is unchecked: T must be the table type that belongs to the name.
template <typename T>
const T* Fetch(PPB_GetInterface get, const char* name) {
  return static_cast<const T*>(get(name));
}

}  // namespace

// The plug-in's PPP_ tables: each call finds the instance by its host id; calls for ids the
// module does not know are ignored.
struct InstanceEntryPoints {
  // An id already in use is refused, so an existing instance is never overwritten and leaked.
  static PP_Bool DidCreate(PP_Instance pp_instance, uint32_t argc, const char* argn[],
                           const char* argv[]) {
    Module* module = Module::Get();
    if (!module || module->instances_.count(pp_instance) != 0) return PP_FALSE;
    Instance* instance = module->CreateInstance(pp_instance);
    if (!instance) return PP_FALSE;
    // Entered before Init so that lookups by id work while Init runs. They do not yet work inside
    // CreateInstance. If Init fails, the entry is taken out again before the object is deleted.
    module->instances_[pp_instance] = instance;
    if (!instance->Init(argc, argn, argv)) {
      module->instances_.erase(pp_instance);
      delete instance;
      return PP_FALSE;
    }
    return PP_TRUE;
  }

  static void DidDestroy(PP_Instance pp_instance) {
    Module* module = Module::Get();
    if (!module) return;
    auto it = module->instances_.find(pp_instance);
    if (it == module->instances_.end()) return;
    Instance* instance = it->second;
    // Removed from the map before deletion, so a call arriving while the destructor runs cannot
    // find a half-destroyed instance.
    module->instances_.erase(it);
    delete instance;
  }

  static void DidChangeView(PP_Instance pp_instance, const PP_Rect* position, const PP_Rect* clip) {
    Instance* instance = Find(pp_instance);
    if (!instance) return;
    // A null position or clip is passed on as an all-zero rectangle.
    const PP_Rect empty = {};
    instance->DidChangeView(View(Rect(position ? *position : empty), Rect(clip ? *clip : empty)));
  }

  static void DidChangeFocus(PP_Instance pp_instance, PP_Bool has_focus) {
    if (Instance* instance = Find(pp_instance)) instance->DidChangeFocus(has_focus == PP_TRUE);
  }

  static PP_Bool HandleDocumentLoad(PP_Instance pp_instance, PP_Resource url_loader) {
    Instance* instance = Find(pp_instance);
    if (!instance) return PP_FALSE;
    return instance->HandleDocumentLoad(URLLoader(url_loader)) ? PP_TRUE : PP_FALSE;
  }

  static void HandleMessage(PP_Instance pp_instance, PP_Var message) {
    if (Instance* instance = Find(pp_instance)) instance->HandleMessage(Var(message));
  }

  static PP_Bool HandleInputEvent(PP_Instance pp_instance, PP_Resource input_event) {
    Instance* instance = Find(pp_instance);
    if (!instance) return PP_FALSE;
    return instance->HandleInputEvent(InputEvent(input_event)) ? PP_TRUE : PP_FALSE;
  }

  // Goes to the registered client, not the Instance, and does nothing if none is registered for
  // the id.
  static void Graphics3DContextLost(PP_Instance pp_instance) {
    Module* module = Module::Get();
    if (!module) return;
    if (Graphics3DClient* client = module->Graphics3DClientForPPInstance(pp_instance)) {
      client->Graphics3DContextLost();
    }
  }

  static Instance* Find(PP_Instance pp_instance) {
    Module* module = Module::Get();
    return module ? module->InstanceForPPInstance(pp_instance) : nullptr;
  }
};

namespace {

const PPP_Instance_1_1 kInstanceInterface = {
    &InstanceEntryPoints::DidCreate,          &InstanceEntryPoints::DidDestroy,
    &InstanceEntryPoints::DidChangeView,      &InstanceEntryPoints::DidChangeFocus,
    &InstanceEntryPoints::HandleDocumentLoad,
};
const PPP_Messaging_1_0 kMessagingInterface = {&InstanceEntryPoints::HandleMessage};
const PPP_InputEvent_0_1 kInputEventInterface = {&InstanceEntryPoints::HandleInputEvent};
const PPP_Graphics3D_1_0 kGraphics3DInterface = {&InstanceEntryPoints::Graphics3DContextLost};

}  // namespace

Module::Module() = default;

Module::~Module() {
  // Instances the host never destroyed go with the module.
  std::vector<Instance*> left;
  // The pointers are copied out and the map is emptied first, so destructors cannot look up a
  // dying instance or disturb a running loop. g_module is cleared only afterwards, because a
  // Graphics3DClient destructor needs Module::Get to unregister itself.
  for (auto& [id, instance] : instances_) left.push_back(instance);
  instances_.clear();
  for (Instance* instance : left) delete instance;
  if (g_module == this) g_module = nullptr;
}

Module* Module::Get() { return g_module; }

bool Module::Init() { return true; }

const void* Module::GetBrowserInterface(const char* interface_name) const {
  if (!get_browser_interface_ || !interface_name) return nullptr;
  return get_browser_interface_(interface_name);
}

Instance* Module::InstanceForPPInstance(PP_Instance instance) const {
  auto it = instances_.find(instance);
  return it == instances_.end() ? nullptr : it->second;
}

Graphics3DClient* Module::Graphics3DClientForPPInstance(PP_Instance instance) const {
  auto it = graphics_3d_clients_.find(instance);
  return it == graphics_3d_clients_.end() ? nullptr : it->second;
}

// Only the core interface is required. Others may stay null, so code using host_ has to test the
// entry first, as the Graphics3D and Instance wrappers do.
bool Module::InternalInit(PP_Module module, PPB_GetInterface get_browser_interface) {
  if (!get_browser_interface) return false;
  pp_module_ = module;
  get_browser_interface_ = get_browser_interface;
  PPB_GetInterface get = get_browser_interface;
  host_.core = Fetch<PPB_Core_1_0>(get, PPB_CORE_INTERFACE_1_0);
  if (!host_.core) return false;
  // Prefers the newer messaging version and keeps just the function pointer, so
  // Instance::PostMessage need not know which version answered.
  if (auto* messaging = Fetch<PPB_Messaging_1_2>(get, PPB_MESSAGING_INTERFACE_1_2)) {
    host_.post_message = messaging->PostMessage;
  } else if (auto* messaging_1_0 = Fetch<PPB_Messaging_1_0>(get, PPB_MESSAGING_INTERFACE_1_0)) {
    host_.post_message = messaging_1_0->PostMessage;
  }
  host_.console = Fetch<PPB_Console_1_0>(get, PPB_CONSOLE_INTERFACE_1_0);
  host_.input_event = Fetch<PPB_InputEvent_1_0>(get, PPB_INPUT_EVENT_INTERFACE_1_0);
  host_.instance = Fetch<PPB_Instance_1_0>(get, PPB_INSTANCE_INTERFACE_1_0);
  host_.var = Fetch<PPB_Var_1_2>(get, PPB_VAR_INTERFACE_1_2);
  host_.var_dictionary = Fetch<PPB_VarDictionary_1_0>(get, PPB_VAR_DICTIONARY_INTERFACE_1_0);
  host_.var_array_buffer = Fetch<PPB_VarArrayBuffer_1_0>(get, PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0);
  // The three socket versions share one layout, so any of them serves as the newest.
  host_.tcp_socket = Fetch<PPB_TCPSocket_1_2>(get, PPB_TCPSOCKET_INTERFACE_1_2);
  if (!host_.tcp_socket) {
    host_.tcp_socket = Fetch<PPB_TCPSocket_1_2>(get, PPB_TCPSOCKET_INTERFACE_1_1);
  }
  if (!host_.tcp_socket) {
    host_.tcp_socket = Fetch<PPB_TCPSocket_1_2>(get, PPB_TCPSOCKET_INTERFACE_1_0);
  }
  host_.net_address = Fetch<PPB_NetAddress_1_0>(get, PPB_NET_ADDRESS_INTERFACE_1_0);
  host_.video_decoder = Fetch<PPB_VideoDecoder_1_1>(get, PPB_VIDEODECODER_INTERFACE_1_1);
  host_.graphics_3d = Fetch<PPB_Graphics3D_1_0>(get, PPB_GRAPHICS_3D_INTERFACE_1_0);
  // Published before Init, once host_ is filled, so that an overriding Init can already use
  // Module::Get and the wrappers. A failed Init withdraws it.
  g_module = this;
  if (!Init()) {
    g_module = nullptr;
    return false;
  }
  return true;
}

// Names must match exactly, version included; anything else gives null. The tables are static, so
// the host may keep the pointers after this call.
const void* Module::GetPluginInterface(const char* interface_name) {
  if (!interface_name) return nullptr;
  if (std::strcmp(interface_name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstanceInterface;
  if (std::strcmp(interface_name, PPP_MESSAGING_INTERFACE_1_0) == 0) return &kMessagingInterface;
  if (std::strcmp(interface_name, PPP_INPUT_EVENT_INTERFACE_0_1) == 0) {
    return &kInputEventInterface;
  }
  if (std::strcmp(interface_name, PPP_GRAPHICS_3D_INTERFACE_1_0) == 0) {
    return &kGraphics3DInterface;
  }
  return nullptr;
}

}  // namespace pp
