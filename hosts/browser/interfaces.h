// The host's interface getter: the PPB_ tables by their exact names.
#pragma once

namespace browser {

const void* GetBrowserInterface(const char* name);

}  // namespace browser
