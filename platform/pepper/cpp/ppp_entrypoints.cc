// The three exports of the plug-in library.
#include <ppapi/c/ppp.h>
#include <ppapi/cpp/module.h>

namespace {

// Set only once InternalInit has succeeded, so a failed start leaves it null and PPP_GetInterface
// keeps returning null.
pp::Module* g_created_module = nullptr;

}  // namespace

PP_EXPORT int32_t PPP_InitializeModule(PP_Module module, PPB_GetInterface get_browser_interface) {
  if (g_created_module) return PP_ERROR_FAILED;  // started twice
  // Probes for the core table before a module object exists, so failing here leaves nothing to
  // undo.
  if (!get_browser_interface || !get_browser_interface(PPB_CORE_INTERFACE_1_0)) {
    return PP_ERROR_FAILED;
  }
  pp::Module* created = pp::CreateModule();
  if (!created) return PP_ERROR_FAILED;
  if (!created->InternalInit(module, get_browser_interface)) {
    delete created;
    return PP_ERROR_FAILED;
  }
  g_created_module = created;
  return PP_OK;
}

PP_EXPORT const void* PPP_GetInterface(const char* interface_name) {
  if (!g_created_module) return nullptr;
  return pp::Module::GetPluginInterface(interface_name);
}

PP_EXPORT void PPP_ShutdownModule(void) {
  delete g_created_module;
  // Clearing the pointer lets a later PPP_InitializeModule pass its started-twice check.
  g_created_module = nullptr;
}
