// Arbitrary page-script lines: parsed, and messages turned into host variables and released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/browser/page_script.h"
#include "hosts/browser/var_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  browser::ScriptStep step;
  std::string error;
  if (!browser::ParseScriptLine(line, &step, &error)) return 0;
  if (step.kind != browser::ScriptStep::Kind::kMessage) return 0;
  browser::VarTable vars;
  PP_Var var;
  if (browser::JsonToVar(step.message, vars, 0, &var, &error)) {
    vars.Describe(var);
    vars.Release(var);
  }
  // Everything made for the message is gone again, whether it was accepted or not.
  if (vars.live_count() != 0) std::abort();
  return 0;
}
