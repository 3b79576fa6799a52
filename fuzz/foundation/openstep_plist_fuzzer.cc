// OpenStep property-list text from outside.
#include "platform/foundation/plist_openstep.h"

// The outcome is ignored: malformed text may be refused, and only misbehaviour while parsing
// counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  NSReadOpenStepPropertyList(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
