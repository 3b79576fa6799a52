// The plug-in's exports when its code is linked into the test program.
#include <ppapi/c/ppp.h>

#include "testing/pepper/scripted_host.h"

namespace scripted {

PluginEntryPoints LinkedPlugin() {
  return PluginEntryPoints{&PPP_InitializeModule, &PPP_GetInterface, &PPP_ShutdownModule};
}

}  // namespace scripted
