#pragma once

#include <ppapi/c/pp_types.h>

namespace pp {

// The loader of a full-frame document, offered to HandleDocumentLoad.
class URLLoader {
 public:
  explicit URLLoader(PP_Resource loader) : pp_resource_(loader) {}
  PP_Resource pp_resource() const { return pp_resource_; }

 private:
  PP_Resource pp_resource_;
};

}  // namespace pp
