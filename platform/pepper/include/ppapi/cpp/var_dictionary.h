// A dictionary host variable.
#pragma once

#include <ppapi/cpp/var.h>

namespace pp {

class VarDictionary : public Var {
 public:
  // A new empty dictionary (undefined when the host offers no dictionaries).
  VarDictionary();
  // Shares `var` when it is a dictionary; otherwise an empty, unusable one (is_dictionary false).
  explicit VarDictionary(const Var& var);
  VarDictionary(PassRef, const PP_Var& var);

  // The value under `key`; undefined when missing.
  Var Get(const Var& key) const;
  bool Set(const Var& key, const Var& value);
};

}  // namespace pp
