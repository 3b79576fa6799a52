// The plug-in module: the one object the exports create, the host's tables, and the map from host
// instance ids to instances.
#pragma once

#include <map>

#include <ppapi/c/pepper.h>

namespace pp {

class Graphics3DClient;
class Instance;

// The host tables the wrappers call, fetched once when the module starts. Tables the host does
// not offer stay null and every wrapper using one fails cleanly.
struct HostInterfaces {
  const PPB_Core_1_0* core = nullptr;
  void (*post_message)(PP_Instance, PP_Var) = nullptr;  // from "PPB_Messaging;1.2" or 1.0
  const PPB_Console_1_0* console = nullptr;
  const PPB_InputEvent_1_0* input_event = nullptr;
  const PPB_Instance_1_0* instance = nullptr;
  const PPB_Var_1_2* var = nullptr;
  const PPB_VarDictionary_1_0* var_dictionary = nullptr;
  const PPB_VarArrayBuffer_1_0* var_array_buffer = nullptr;
  const PPB_TCPSocket_1_2* tcp_socket = nullptr;  // 1.2, else 1.1 or 1.0 (same layout)
  const PPB_NetAddress_1_0* net_address = nullptr;
  const PPB_VideoDecoder_1_1* video_decoder = nullptr;
  const PPB_Graphics3D_1_0* graphics_3d = nullptr;
};

class Module {
 public:
  Module();
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The module of this plug-in while it is initialised, else null.
  static Module* Get();

  // Called once the host's tables are known; returning false fails module start-up.
  virtual bool Init();
  // Returns a new instance for the host's id, or null to refuse it.
  virtual Instance* CreateInstance(PP_Instance instance) = 0;

  // Any host table by its exact name, or null.
  const void* GetBrowserInterface(const char* interface_name) const;
  const HostInterfaces& host() const { return host_; }
  PP_Module pp_module() const { return pp_module_; }

  Instance* InstanceForPPInstance(PP_Instance instance) const;
  Graphics3DClient* Graphics3DClientForPPInstance(PP_Instance instance) const;

  // Start and end of the module, driven by the exports.
  bool InternalInit(PP_Module module, PPB_GetInterface get_browser_interface);
  // The plug-in's table for a PPP_ name, or null.
  static const void* GetPluginInterface(const char* interface_name);

 private:
  friend class Graphics3DClient;
  friend struct InstanceEntryPoints;

  PP_Module pp_module_ = 0;
  PPB_GetInterface get_browser_interface_ = nullptr;
  HostInterfaces host_;
  std::map<PP_Instance, Instance*> instances_;
  std::map<PP_Instance, Graphics3DClient*> graphics_3d_clients_;
};

// Defined by the plug-in: makes its module object.
Module* CreateModule();

}  // namespace pp
