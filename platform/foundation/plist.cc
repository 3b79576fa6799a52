// Property lists (XML or binary) read with libplist into an NSPropertyList tree.
#include <plist/plist.h>

#include <climits>

#include <Foundation/Foundation.h>

#include "platform/foundation/plist_openstep.h"

namespace {

// Property lists from outside may nest arbitrarily; a bound keeps the recursion safe.
constexpr int kMaxDepth = 64;

// Copies one libplist node and everything below it into `out`, which shares no memory with the
// libplist tree. The root has depth 0, so a node at depth 64 is still read and one at 65 fails the
// whole conversion. On failure `error` is filled, and it must not be null.
bool Convert(plist_t node, int depth, NSPropertyList* out, std::string* error) {
  if (depth > kMaxDepth) {
    *error = "the property list nests too deeply";
    return false;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      NSPropertyList::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value is how libplist signals the end of the dictionary.
        if (!value) {
          free(key);
          break;
        }
        NSPropertyList child;
        bool ok = Convert(value, depth + 1, &child, error);
        // The key is a copy that libplist hands to the caller, so it is freed on success and
        // failure alike, and only after its last use here. If a key were to occur twice, the later
        // value would replace the earlier one.
        if (ok) dict[key ? key : ""] = std::move(child);
        free(key);
        if (!ok) {
          free(it);
          return false;
        }
      }
      free(it);
      out->value = std::move(dict);
      return true;
    }
    case PLIST_ARRAY: {
      NSPropertyList::Array array;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        NSPropertyList child;
        // The item still belongs to the array node, so it is not freed here; freeing the root
        // releases it.
        if (!Convert(plist_array_get_item(node, i), depth + 1, &child, error)) return false;
        array.push_back(std::move(child));
      }
      out->value = std::move(array);
      return true;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      if (plist_get_node_type(node) == PLIST_STRING) {
        // By pointer and length: libplist asserts on a copy of a string holding a NUL byte.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        out->value = std::string(s ? s : "", s ? length : 0);
        return true;
      }
      char* s = nullptr;
      plist_get_key_val(node, &s);
      out->value = std::string(s ? s : "");
      free(s);
      return true;
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 bits; negative integers come back in two's complement.
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      out->value = static_cast<int64_t>(v);
      return true;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      out->value = v;
      return true;
    }
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      out->value = v != 0;
      return true;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      // With no bytes, both ends of the range are the same null pointer and the vector comes out
      // empty.
      NSPropertyList::Data data(reinterpret_cast<uint8_t*>(bytes),
                                reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
      free(bytes);
      out->value = std::move(data);
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist counts dates from 2001 as well, so no epoch shift is needed: 10 s and 500000 us
      // become 10.5.
      out->value = NSPropertyList::Date{sec + usec / 1e6};
      return true;
    }
    default:
      *error = "the property list holds a value of an unsupported kind";
      return false;
  }
}

}  // namespace

std::optional<int64_t> NSPropertyList::integer() const {
  if (auto* v = std::get_if<int64_t>(&value)) return *v;
  if (auto* v = std::get_if<uint64_t>(&value)) {
    // A value above INT64_MAX would turn negative in the cast, so it is reported as no integer.
    // Reals and booleans also give nullopt, since no conversion between kinds is made.
    if (*v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

// The result points into this object's own map, so it is valid only while the dictionary lives and
// the entry is not removed.
const NSPropertyList* NSPropertyList::find(const std::string& key) const {
  const Dictionary* dict = dictionary();
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

std::optional<NSPropertyList> NSPropertyListSerialization::propertyListWithData(
    const std::vector<uint8_t>& data, std::string* error) {
  std::string local_error;
  // From here on `error` is never null, which Convert and the lines below rely on when they write
  // to it unchecked.
  if (!error) error = &local_error;
  // libplist takes the length as 32 bits. Without this bound the cast below would cut a size of
  // 2^32 + 8 down to 8.
  if (data.empty() || data.size() > UINT32_MAX) {
    *error = "the property list is empty or too large";
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Data that looks like neither XML nor binary goes to the OpenStep text reader, whose answer is
  // final; libplist is not tried afterwards.
  if (!NSPropertyListLooksXMLOrBinary(text)) return NSReadOpenStepPropertyList(text, error);
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()),
                    &root);
  if (!root) {
    *error = "the data is not a property list";
    return std::nullopt;
  }
  NSPropertyList out;
  bool ok = Convert(root, 0, &out, error);
  // Freed before `ok` is checked, so the tree is released on both paths; `out` holds copies and is
  // unaffected.
  plist_free(root);
  if (!ok) return std::nullopt;
  return out;
}
