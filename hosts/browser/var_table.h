// The host's store of reference-counted variables: strings, dictionaries, arrays and array
// buffers, addressed by the id inside a PP_Var.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ppapi/c/pp_var.h>

namespace browser {

class VarTable {
 public:
  VarTable() = default;
  VarTable(const VarTable&) = delete;
  VarTable& operator=(const VarTable&) = delete;

  void AddRef(PP_Var var);
  void Release(PP_Var var);

  PP_Var MakeString(std::string_view text);
  // The bytes of a string var, or null for anything else.
  const std::string* GetString(PP_Var var) const;

  PP_Var MakeDictionary();
  // Undefined for a missing key or a non-dictionary; the result carries a reference.
  PP_Var DictionaryGet(PP_Var dict, PP_Var key);
  // False for a non-dictionary or a non-string key; the dictionary keeps its own references.
  bool DictionarySet(PP_Var dict, PP_Var key, PP_Var value);
  bool DictionarySet(PP_Var dict, std::string_view key, PP_Var value);

  PP_Var MakeArray(const std::vector<PP_Var>& items);

  // A zero-filled array buffer, stamped with the creation time given (microseconds).
  PP_Var MakeArrayBuffer(uint32_t size, int64_t created_us);
  bool ArrayBufferLength(PP_Var var, uint32_t* length) const;
  uint8_t* ArrayBufferData(PP_Var var);
  // The creation time of the live array buffer whose bytes contain [data, data + size), or -1.
  int64_t ArrayBufferCreatedAt(const void* data, uint32_t size) const;

  // How many variables are alive; a host that released everything it owns ends at 0.
  size_t live_count() const { return objects_.size(); }
  // A readable form for the host's output: strings as they are, the rest in JSON style.
  std::string Describe(PP_Var var) const;

 private:
  struct Object {
    PP_VarType type;
    int64_t refs = 1;
    std::string text;                       // string
    std::map<std::string, PP_Var> entries;  // dictionary
    std::vector<PP_Var> items;              // array
    std::vector<uint8_t> bytes;             // array buffer
    int64_t created_us = 0;
  };
  static bool IsObject(PP_Var var);
  Object* Find(PP_Var var);
  const Object* Find(PP_Var var) const;
  PP_Var Add(std::unique_ptr<Object> object);

  std::map<int64_t, std::unique_ptr<Object>> objects_;
  // Non-empty array buffers by the address of their first byte.
  std::map<uintptr_t, const Object*> buffers_by_address_;
  int64_t next_id_ = 1;
};

PP_Var MakeUndefined();
PP_Var MakeNull();
PP_Var MakeBool(bool value);
PP_Var MakeInt(int32_t value);
PP_Var MakeDouble(double value);

}  // namespace browser
