/*
 * Keeps strings, dictionaries, arrays and array buffers alive by reference count, while undefined,
 * null, bool, int and double travel inside the PP_Var itself and need no table. Add files each new
 * object under a fresh id with one reference, which belongs to the caller. Containers take a
 * further reference on what they hold, and the last Release of a container gives those back,
 * recursively. Later calls go through Find, so a var that is not alive is ignored or answered with
 * a failure value. Array buffers that have bytes are also indexed by address, so that a bare
 * pointer can be traced to its buffer.
 */
#include "hosts/browser/var_table.h"

#include <cstdio>

namespace browser {

PP_Var MakeUndefined() {
  PP_Var v{};
  v.type = PP_VARTYPE_UNDEFINED;
  return v;
}
PP_Var MakeNull() {
  PP_Var v{};
  v.type = PP_VARTYPE_NULL;
  return v;
}
PP_Var MakeBool(bool value) {
  PP_Var v{};
  v.type = PP_VARTYPE_BOOL;
  v.value.as_bool = value ? PP_TRUE : PP_FALSE;
  return v;
}
PP_Var MakeInt(int32_t value) {
  PP_Var v{};
  v.type = PP_VARTYPE_INT32;
  v.value.as_int = value;
  return v;
}
PP_Var MakeDouble(double value) {
  PP_Var v{};
  v.type = PP_VARTYPE_DOUBLE;
  v.value.as_double = value;
  return v;
}

bool VarTable::IsObject(PP_Var var) {
  return var.type == PP_VARTYPE_STRING || var.type == PP_VARTYPE_DICTIONARY ||
         var.type == PP_VARTYPE_ARRAY || var.type == PP_VARTYPE_ARRAY_BUFFER;
}

VarTable::Object* VarTable::Find(PP_Var var) {
  if (!IsObject(var)) return nullptr;
  auto it = objects_.find(var.value.as_id);
  // The type has to match as well as the id, so callers can rely on the object's type being the
  // one the var claims.
  if (it == objects_.end() || it->second->type != var.type) return nullptr;
  return it->second.get();
}

const VarTable::Object* VarTable::Find(PP_Var var) const {
  return const_cast<VarTable*>(this)->Find(var);
}

PP_Var VarTable::Add(std::unique_ptr<Object> object) {
  PP_Var v{};
  v.type = object->type;
  // Ids only count up, so a var kept past its last release doesn't come to name a newer object.
  v.value.as_id = next_id_++;
  objects_[v.value.as_id] = std::move(object);
  return v;
}

void VarTable::AddRef(PP_Var var) {
  if (Object* o = Find(var)) ++o->refs;
}

void VarTable::Release(PP_Var var) {
  Object* o = Find(var);
  if (!o || --o->refs > 0) return;
  // Take the object out first: releasing what it holds may reach this table again.
  auto node = objects_.extract(var.value.as_id);
  // The extracted node still owns the object, so `o` remains valid here. The index holds a plain
  // pointer to it, so the entry must go before the node is destroyed.
  if (o->type == PP_VARTYPE_ARRAY_BUFFER && !o->bytes.empty()) {
    buffers_by_address_.erase(reinterpret_cast<uintptr_t>(o->bytes.data()));
  }
  for (auto& [key, value] : node.mapped()->entries) Release(value);
  for (PP_Var item : node.mapped()->items) Release(item);
}

PP_Var VarTable::MakeString(std::string_view text) {
  auto o = std::make_unique<Object>();
  o->type = PP_VARTYPE_STRING;
  o->text.assign(text);
  return Add(std::move(o));
}

const std::string* VarTable::GetString(PP_Var var) const {
  const Object* o = Find(var);
  return o && o->type == PP_VARTYPE_STRING ? &o->text : nullptr;
}

PP_Var VarTable::MakeDictionary() {
  auto o = std::make_unique<Object>();
  o->type = PP_VARTYPE_DICTIONARY;
  return Add(std::move(o));
}

PP_Var VarTable::DictionaryGet(PP_Var dict, PP_Var key) {
  Object* d = Find(dict);
  const std::string* k = GetString(key);
  if (!d || d->type != PP_VARTYPE_DICTIONARY || !k) return MakeUndefined();
  auto it = d->entries.find(*k);
  if (it == d->entries.end()) return MakeUndefined();
  AddRef(it->second);
  return it->second;
}

bool VarTable::DictionarySet(PP_Var dict, PP_Var key, PP_Var value) {
  const std::string* k = GetString(key);
  if (!k) return false;
  return DictionarySet(dict, *k, value);
}

bool VarTable::DictionarySet(PP_Var dict, std::string_view key, PP_Var value) {
  Object* d = Find(dict);
  if (!d || d->type != PP_VARTYPE_DICTIONARY) return false;
  // The new value gains its reference before the old one loses its own. Storing the same var
  // again, held only by this dictionary, goes from 1 to 2 and back to 1 instead of being freed
  // midway.
  AddRef(value);
  std::string k(key);
  auto it = d->entries.find(k);
  if (it != d->entries.end()) {
    PP_Var old = it->second;
    it->second = value;
    Release(old);
  } else {
    d->entries.emplace(std::move(k), value);
  }
  return true;
}

PP_Var VarTable::MakeArray(const std::vector<PP_Var>& items) {
  auto o = std::make_unique<Object>();
  o->type = PP_VARTYPE_ARRAY;
  o->items = items;
  // One reference per slot: an item listed twice is counted twice, matching the loop in Release.
  for (PP_Var item : items) AddRef(item);
  return Add(std::move(o));
}

PP_Var VarTable::MakeArrayBuffer(uint32_t size, int64_t created_us) {
  auto o = std::make_unique<Object>();
  o->type = PP_VARTYPE_ARRAY_BUFFER;
  o->bytes.assign(size, 0);
  o->created_us = created_us;
  // The key stays right after Add, because moving the unique_ptr leaves the object and its bytes
  // where they are.
  if (size > 0) buffers_by_address_[reinterpret_cast<uintptr_t>(o->bytes.data())] = o.get();
  return Add(std::move(o));
}

bool VarTable::ArrayBufferLength(PP_Var var, uint32_t* length) const {
  const Object* o = Find(var);
  if (!o || o->type != PP_VARTYPE_ARRAY_BUFFER) {
    *length = 0;
    return false;
  }
  *length = static_cast<uint32_t>(o->bytes.size());
  return true;
}

// Null also stands for an empty buffer; ArrayBufferLength tells that case from a var that is no
// buffer.
uint8_t* VarTable::ArrayBufferData(PP_Var var) {
  Object* o = Find(var);
  if (!o || o->type != PP_VARTYPE_ARRAY_BUFFER || o->bytes.empty()) return nullptr;
  return o->bytes.data();
}

int64_t VarTable::ArrayBufferCreatedAt(const void* data, uint32_t size) const {
  auto p = reinterpret_cast<uintptr_t>(data);
  // The candidate is the last buffer starting at or below the address, hence one step back from
  // upper_bound.
  auto it = buffers_by_address_.upper_bound(p);
  if (it == buffers_by_address_.begin()) return -1;
  --it;
  const Object* o = it->second;
  uintptr_t offset = p - it->first;
  // Comparing with the remaining room avoids overflow in offset + size. With 100 bytes and offset
  // 40, a size of 60 fits and 61 gives -1.
  if (offset > o->bytes.size() || size > o->bytes.size() - offset) return -1;
  return o->created_us;
}

std::string VarTable::Describe(PP_Var var) const {
  switch (var.type) {
    case PP_VARTYPE_UNDEFINED:
      return "undefined";
    case PP_VARTYPE_NULL:
      return "null";
    case PP_VARTYPE_BOOL:
      return var.value.as_bool ? "true" : "false";
    case PP_VARTYPE_INT32:
      return std::to_string(var.value.as_int);
    case PP_VARTYPE_DOUBLE: {
      char text[32];
      std::snprintf(text, sizeof(text), "%g", var.value.as_double);
      return text;
    }
    default:
      break;
  }
  const Object* o = Find(var);
  // Types this table never stores end up here too.
  if (!o) return "<stale var>";
  switch (o->type) {
    case PP_VARTYPE_STRING:
      return o->text;
    case PP_VARTYPE_ARRAY_BUFFER:
      return "<array buffer of " + std::to_string(o->bytes.size()) + " bytes>";
    case PP_VARTYPE_ARRAY: {
      std::string s = "[";
      for (size_t i = 0; i < o->items.size(); ++i) {
        if (i) s += ",";
        s += Describe(o->items[i]);
      }
      return s + "]";
    }
    case PP_VARTYPE_DICTIONARY: {
      std::string s = "{";
      bool first = true;
      for (const auto& [key, value] : o->entries) {
        if (!first) s += ",";
        first = false;
        s += "\"" + key + "\":";
        // Quotes keep the string "5" apart from the number 5 in the output.
        s += value.type == PP_VARTYPE_STRING ? "\"" + Describe(value) + "\"" : Describe(value);
      }
      return s + "}";
    }
    default:
      return "<var>";
  }
}

}  // namespace browser
