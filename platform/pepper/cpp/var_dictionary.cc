/*
 * Creates or wraps a host dictionary and reads or writes its entries by Var key. Without a table
 * or a dictionary value, Get returns an undefined Var and Set returns false.
 */
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/var_dictionary.h>

namespace pp {

namespace {

const PPB_VarDictionary_1_0* DictionaryInterface() {
  Module* module = Module::Get();
  return module ? module->host().var_dictionary : nullptr;
}

}  // namespace

VarDictionary::VarDictionary() {
  if (const PPB_VarDictionary_1_0* dictionaries = DictionaryInterface()) {
    var_ = dictionaries->Create();
  }
}

VarDictionary::VarDictionary(const Var& var) {
  if (var.is_dictionary()) Var::operator=(var);
}

VarDictionary::VarDictionary(PassRef, const PP_Var& var) : Var(PassRef(), var) {}

Var VarDictionary::Get(const Var& key) const {
  const PPB_VarDictionary_1_0* dictionaries = DictionaryInterface();
  if (!dictionaries || !is_dictionary()) return Var();
  // The returned value already carries a reference, so PassRef adopts it; the plain PP_Var
  // constructor would add a second that is never released.
  return Var(PassRef(), dictionaries->Get(var_, key.pp_var()));
}

bool VarDictionary::Set(const Var& key, const Var& value) {
  const PPB_VarDictionary_1_0* dictionaries = DictionaryInterface();
  if (!dictionaries || !is_dictionary()) return false;
  return dictionaries->Set(var_, key.pp_var(), value.pp_var()) == PP_TRUE;
}

}  // namespace pp
