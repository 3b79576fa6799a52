// A host variable. Strings, dictionaries and array buffers are reference counted in the host;
// copies of a Var share the host object.
//
// Reading is lenient: a value of another type reads as empty text, 0 or false rather than failing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <ppapi/c/pp_var.h>
#include <ppapi/cpp/pass_ref.h>

namespace pp {

class Var {
 public:
  struct Null {};

  Var();  // undefined
  explicit Var(Null);
  Var(bool value);
  Var(int32_t value);
  Var(double value);
  Var(const char* utf8);
  Var(std::string_view utf8);
  Var(const std::string& utf8);
  // Adds a reference to a var we borrow.
  explicit Var(const PP_Var& var);
  // Takes over a reference the host gave us.
  Var(PassRef, const PP_Var& var);
  Var(const Var& other);
  Var(Var&& other) noexcept;
  Var& operator=(const Var& other);
  Var& operator=(Var&& other) noexcept;
  virtual ~Var();

  bool is_undefined() const { return var_.type == PP_VARTYPE_UNDEFINED; }
  bool is_null() const { return var_.type == PP_VARTYPE_NULL; }
  bool is_bool() const { return var_.type == PP_VARTYPE_BOOL; }
  bool is_int() const { return var_.type == PP_VARTYPE_INT32; }
  bool is_double() const { return var_.type == PP_VARTYPE_DOUBLE; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return var_.type == PP_VARTYPE_STRING; }
  bool is_array() const { return var_.type == PP_VARTYPE_ARRAY; }
  bool is_dictionary() const { return var_.type == PP_VARTYPE_DICTIONARY; }
  bool is_array_buffer() const { return var_.type == PP_VARTYPE_ARRAY_BUFFER; }

  // false unless a boolean.
  bool AsBool() const;
  // 0 unless a number; a double is truncated toward zero and held to the 32-bit range (NaN is 0).
  int32_t AsInt() const;
  // 0.0 unless a number.
  double AsDouble() const;
  // Empty unless a string.
  std::string AsString() const;

  const PP_Var& pp_var() const { return var_; }
  // Hands our reference to the caller and leaves this Var undefined.
  PP_Var Detach();

 protected:
  PP_Var var_;
};

}  // namespace pp
