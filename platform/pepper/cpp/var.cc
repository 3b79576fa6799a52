/*
 * Wraps a PP_Var and keeps its host reference count balanced. Plain values are stored inline,
 * while strings are created through the host's var table. Copying adds a reference, moving leaves
 * undefined behind, and destruction releases. A bare PP_Var is treated as borrowed and gains a
 * reference, whereas the PassRef form adopts one the caller already owns. The As accessors return
 * false, zero or an empty string when the type does not fit.
 */
#include <cmath>
#include <limits>
#include <utility>

#include <ppapi/cpp/module.h>
#include <ppapi/cpp/var.h>

namespace pp {

namespace {

const PPB_Var_1_2* VarInterface() {
  Module* module = Module::Get();
  return module ? module->host().var : nullptr;
}

// Values of these types live in the host, so only they may reach its AddRef and Release; plain
// values return before the table lookup.
bool IsRefCounted(const PP_Var& var) {
  return var.type == PP_VARTYPE_STRING || var.type == PP_VARTYPE_OBJECT ||
         var.type == PP_VARTYPE_ARRAY || var.type == PP_VARTYPE_DICTIONARY ||
         var.type == PP_VARTYPE_ARRAY_BUFFER;
}

void AddRef(const PP_Var& var) {
  if (!IsRefCounted(var)) return;
  if (const PPB_Var_1_2* vars = VarInterface()) vars->AddRef(var);
}

void Release(const PP_Var& var) {
  if (!IsRefCounted(var)) return;
  if (const PPB_Var_1_2* vars = VarInterface()) vars->Release(var);
}

PP_Var MakeUndefined() {
  PP_Var var = {};
  var.type = PP_VARTYPE_UNDEFINED;
  return var;
}

PP_Var MakeString(std::string_view utf8) {
  const PPB_Var_1_2* vars = VarInterface();
  // The host takes a 32-bit length, so a longer string becomes undefined; the cast alone would
  // turn 4294967296 bytes into length 0.
  if (!vars || utf8.size() > std::numeric_limits<uint32_t>::max()) return MakeUndefined();
  return vars->VarFromUtf8(utf8.data(), static_cast<uint32_t>(utf8.size()));
}

}  // namespace

Var::Var() : var_(MakeUndefined()) {}

Var::Var(Null) : var_(MakeUndefined()) { var_.type = PP_VARTYPE_NULL; }

Var::Var(bool value) : var_(MakeUndefined()) {
  var_.type = PP_VARTYPE_BOOL;
  var_.value.as_bool = value ? PP_TRUE : PP_FALSE;
}

Var::Var(int32_t value) : var_(MakeUndefined()) {
  var_.type = PP_VARTYPE_INT32;
  var_.value.as_int = value;
}

Var::Var(double value) : var_(MakeUndefined()) {
  var_.type = PP_VARTYPE_DOUBLE;
  var_.value.as_double = value;
}

// Building a string_view from a null pointer is undefined behaviour, so null is replaced by an
// empty view.
Var::Var(const char* utf8) : var_(MakeString(utf8 ? std::string_view(utf8) : std::string_view())) {}

Var::Var(std::string_view utf8) : var_(MakeString(utf8)) {}

Var::Var(const std::string& utf8) : var_(MakeString(utf8)) {}

Var::Var(const PP_Var& var) : var_(var) { AddRef(var_); }

Var::Var(PassRef, const PP_Var& var) : var_(var) {}

Var::Var(const Var& other) : var_(other.var_) { AddRef(var_); }

Var::Var(Var&& other) noexcept : var_(std::exchange(other.var_, MakeUndefined())) {}

Var& Var::operator=(const Var& other) {
  if (this == &other) return *this;
  AddRef(other.var_);
  Release(var_);
  var_ = other.var_;
  return *this;
}

Var& Var::operator=(Var&& other) noexcept {
  if (this == &other) return *this;
  Release(var_);
  var_ = std::exchange(other.var_, MakeUndefined());
  return *this;
}

Var::~Var() { Release(var_); }

bool Var::AsBool() const { return is_bool() && var_.value.as_bool == PP_TRUE; }

// Doubles are truncated toward zero and clamped to the int32_t range: -2.9 gives -2 and 3e9 gives
// 2147483647. The clamp must precede the cast, which is undefined for values out of range.
int32_t Var::AsInt() const {
  if (is_int()) return var_.value.as_int;
  if (!is_double()) return 0;
  const double value = std::trunc(var_.value.as_double);
  // NaN fails both range comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

double Var::AsDouble() const {
  if (is_double()) return var_.value.as_double;
  if (is_int()) return var_.value.as_int;
  return 0.0;
}

std::string Var::AsString() const {
  if (!is_string()) return std::string();
  const PPB_Var_1_2* vars = VarInterface();
  if (!vars) return std::string();
  uint32_t length = 0;
  const char* data = vars->VarToUtf8(var_, &length);
  if (!data) return std::string();
  // The explicit length keeps embedded zero bytes, and the copy frees the result from the host's
  // memory.
  return std::string(data, length);
}

// The caller takes over the reference and must release it; this object becomes undefined, so its
// destructor releases nothing.
PP_Var Var::Detach() { return std::exchange(var_, MakeUndefined()); }

}  // namespace pp
