/*
 * Turns a property-list dictionary into an SDP record, writes a record as bytes and reads such
 * bytes back. Converter walks the property list recursively and builds a tree of elements, Encode
 * flattens such a tree, and Decoder rebuilds it while checking lengths against the enclosing
 * container. Integers are stored big-endian as soon as they are converted, so encoding copies them
 * unchanged. Failures travel up as false or nullopt, with the reason in the caller's error string.
 */
#include "platform/iobluetooth/IOBluetoothSDPDataElement.h"

#include <cstdio>
#include <limits>

namespace {

using Element = IOBluetoothSDPDataElement;

// The outermost list is depth 0 and depth 33 is refused, which bounds the stack that input bytes
// can make element() use.
constexpr int kMaxDecodeDepth = 32;

// Fills with the sign byte first, then writes up to eight value bytes from the end, so a negative
// 16-byte integer keeps 0xFF in its upper half. For -2 in two bytes the fill is FF FF and the
// result FF FE. A width below eight drops the high bits, so callers check the fit beforehand.
Element Integer(Element::Type type, size_t width, uint64_t value, bool negative) {
  Element e;
  e.type = type;
  e.bytes.assign(width, negative ? 0xFF : 0x00);
  for (size_t i = 0; i < width && i < 8; ++i) e.bytes[width - 1 - i] = (value >> (8 * i)) & 0xFF;
  return e;
}

// The value of a property-list number as sign and magnitude bits, or nullopt for a non-number.
struct Number {
  uint64_t bits = 0;  // two's complement when negative
  bool negative = false;
};
// The flag is needed because -1 and the largest uint64_t have the same bits. A bool matches
// neither alternative, so true is not taken for the number 1.
std::optional<Number> NumberOf(const NSPropertyList& v) {
  if (auto* i = std::get_if<int64_t>(&v.value)) return Number{static_cast<uint64_t>(*i), *i < 0};
  if (auto* u = std::get_if<uint64_t>(&v.value)) return Number{*u, false};
  return std::nullopt;
}

bool FitsUnsigned(const Number& n, size_t width) {
  if (n.negative) return false;
  // Width 8 is tested first because shifting a 64-bit value by 64 is undefined. With width 1 the
  // bound is 256, so 255 fits and 256 does not.
  return width >= 8 || n.bits < (uint64_t{1} << (8 * width));
}

bool FitsSigned(const Number& n, size_t width) {
  if (width >= 8) return n.negative || n.bits <= static_cast<uint64_t>(INT64_MAX);
  // For width 1 this gives -128 to 127.
  int64_t lo = -(int64_t{1} << (8 * width - 1));
  int64_t hi = (int64_t{1} << (8 * width - 1)) - 1;
  // Without this test a large unsigned value would turn negative in the cast below: 2^64 - 1 would
  // read as -1 and seem to fit.
  if (!n.negative && n.bits > static_cast<uint64_t>(INT64_MAX)) return false;
  int64_t s = static_cast<int64_t>(n.bits);
  return s >= lo && s <= hi;
}

class Converter {
 public:
  explicit Converter(std::string* error) : error_(error) {}

  // Keeps the first message, so the innermost cause survives. That relies on the error string
  // being cleared before conversion starts. Returning false lets callers fail in one statement.
  bool fail(const std::string& what) {
    if (error_->empty()) *error_ = what;
    return false;
  }

  bool convert(const NSPropertyList& v, Element* out) {
    if (auto* dict = v.dictionary()) return explicitElement(*dict, out);
    if (auto* array = v.array()) return sequence(*array, Element::kSequence, out);
    if (auto* s = v.string()) {
      out->type = Element::kString;
      out->bytes.assign(s->begin(), s->end());
      return true;
    }
    if (auto* data = v.data()) return uuid(*data, out);
    if (auto* b = std::get_if<bool>(&v.value)) {
      out->type = Element::kBoolean;
      out->bytes = {static_cast<uint8_t>(*b ? 1 : 0)};
      return true;
    }
    // The narrower of 4 and 8 bytes that holds the value is chosen: 70000 becomes 00 01 11 70,
    // 4294967296 takes eight bytes, and -1 becomes a signed FF FF FF FF. Any other width has to be
    // spelled out in a dictionary.
    if (auto n = NumberOf(v)) {
      if (n->negative) {
        *out = Integer(Element::kSignedInt, FitsSigned(*n, 4) ? 4 : 8, n->bits, true);
      } else {
        *out = Integer(Element::kUnsignedInt, FitsUnsigned(*n, 4) ? 4 : 8, n->bits, false);
      }
      return true;
    }
    return fail("a value of a kind SDP has no element for (a real, a date or nothing)");
  }

 private:
  bool sequence(const NSPropertyList::Array& array, Element::Type type, Element* out) {
    out->type = type;
    // Sized once before the loop, so the pointer handed to each nested convert() stays valid while
    // that child is filled.
    out->elements.resize(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      if (!convert(array[i], &out->elements[i])) return false;
    }
    return true;
  }

  // Bare data and spelled-out UUIDs both end here, so the one check guarantees the widths that
  // SizeIndex can express.
  bool uuid(const NSPropertyList::Data& data, Element* out) {
    if (data.size() != 2 && data.size() != 4 && data.size() != 16) {
      return fail("a UUID must be 2, 4 or 16 bytes, not " + std::to_string(data.size()));
    }
    out->type = Element::kUUID;
    out->bytes = data;
    return true;
  }

  bool explicitElement(const NSPropertyList::Dictionary& dict, Element* out) {
    auto find = [&](const char* key) -> const NSPropertyList* {
      auto it = dict.find(key);
      return it == dict.end() ? nullptr : &it->second;
    };
    const NSPropertyList* typeValue = find("DataElementType");
    const NSPropertyList* sizeValue = find("DataElementSize");
    const NSPropertyList* value = find("DataElementValue");
    std::optional<int64_t> type = typeValue ? typeValue->integer() : std::nullopt;
    if (!type) return fail("a dictionary value needs an integer DataElementType");
    // Size is required for integers, checked against the value for UUIDs and booleans, and not
    // consulted for the other types. When present it must still be an integer, whatever the type.
    std::optional<int64_t> size;
    if (sizeValue != nullptr) {
      size = sizeValue->integer();
      if (!size) return fail("DataElementSize must be an integer");
    }
    // Past this point value is non-null for each type but nil, which is why the cases below
    // dereference it without a test.
    if (*type != Element::kNil && value == nullptr) return fail("DataElementValue is missing");

    // Switches on the full 64-bit number, so 258 reaches the default case; narrowed to the enum's
    // eight bits first, it would pass as type 2.
    switch (*type) {
      case Element::kNil:
        out->type = Element::kNil;
        return true;
      case Element::kUnsignedInt:
      case Element::kSignedInt: {
        if (!size || (*size != 1 && *size != 2 && *size != 4 && *size != 8 && *size != 16)) {
          return fail("an integer needs DataElementSize 1, 2, 4, 8 or 16");
        }
        auto t = static_cast<Element::Type>(*type);
        size_t width = static_cast<size_t>(*size);
        // Bytes are taken as they stand, already big-endian. This is the way to give a 16-byte
        // integer that needs more than 64 bits.
        if (auto* data = value->data()) {
          if (data->size() != width) return fail("integer bytes do not match DataElementSize");
          out->type = t;
          out->bytes = *data;
          return true;
        }
        auto n = NumberOf(*value);
        if (!n) return fail("an integer's DataElementValue must be a number or bytes");
        // The declared type decides the range: 200 in one byte fits as unsigned but not as signed,
        // and -1 never fits as unsigned.
        bool fits = t == Element::kUnsignedInt ? FitsUnsigned(*n, width) : FitsSigned(*n, width);
        if (!fits) {
          return fail("the integer does not fit in " + std::to_string(width) + " bytes");
        }
        *out = Integer(t, width, n->bits, n->negative);
        return true;
      }
      case Element::kUUID: {
        const NSPropertyList::Data* data = value->data();
        if (data == nullptr) return fail("a UUID's DataElementValue must be bytes");
        // A negative size becomes a huge size_t here and so cannot match.
        if (size && static_cast<size_t>(*size) != data->size()) {
          return fail("UUID bytes do not match DataElementSize");
        }
        return uuid(*data, out);
      }
      case Element::kString:
      case Element::kURL: {
        out->type = static_cast<Element::Type>(*type);
        if (auto* s = value->string()) {
          out->bytes.assign(s->begin(), s->end());
        } else if (auto* data = value->data()) {
          out->bytes = *data;
        } else {
          return fail("a text's DataElementValue must be a string or bytes");
        }
        return true;
      }
      case Element::kBoolean: {
        if (size && *size != 1) return fail("a boolean's DataElementSize must be 1");
        std::optional<bool> b;
        if (auto* p = std::get_if<bool>(&value->value)) b = *p;
        // An integer other than 0 or 1 leaves b empty and is refused, not read as true.
        if (auto n = value->integer(); n && (*n == 0 || *n == 1)) b = *n == 1;
        if (!b) return fail("a boolean's DataElementValue must be true, false, 0 or 1");
        out->type = Element::kBoolean;
        out->bytes = {static_cast<uint8_t>(*b ? 1 : 0)};
        return true;
      }
      case Element::kSequence:
      case Element::kAlternative: {
        const NSPropertyList::Array* array = value->array();
        if (array == nullptr) return fail("a sequence's DataElementValue must be an array");
        return sequence(*array, static_cast<Element::Type>(*type), out);
      }
      default:
        return fail("DataElementType " + std::to_string(*type) + " is not an SDP type");
    }
  }

  std::string* error_;
};

// "0206", "0206 - HIDDescriptorList", "1": one to four hex digits, then the end or a non-hex
// character.
std::optional<uint16_t> AttributeId(const std::string& key) {
  uint32_t id = 0;
  size_t digits = 0;
  // For "0206 - HIDDescriptorList" id goes 0, 2, 32, 518, which is 0x0206, and the space ends the
  // loop. A fifth hex digit refuses the key, so the value always fits in 16 bits.
  for (char c : key) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    if (++digits > 4) return std::nullopt;
    id = id * 16 + static_cast<uint32_t>(d);
  }
  if (digits == 0) return std::nullopt;
  return static_cast<uint16_t>(id);
}

// The header byte holds the type in its upper five bits and a size index in its lower three;
// indexes 5, 6 and 7 announce a length of one, two or four bytes. A sequence of 300 bytes starts
// 36 01 2C. The shortest form that holds the length is used.
void AppendHeader(std::vector<uint8_t>* out, Element::Type type, size_t length) {
  uint8_t t = static_cast<uint8_t>(type << 3);
  if (length <= 0xFF) {
    out->push_back(t | 5);
    out->push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    out->push_back(t | 6);
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length));
  } else {
    out->push_back(t | 7);
    for (int shift = 24; shift >= 0; shift -= 8)
      out->push_back(static_cast<uint8_t>(length >> shift));
  }
}

// The inverse of the decoder's 1 << sizeIndex. The default stands for 16 bytes, so an element must
// have one of the five widths before it gets here.
uint8_t SizeIndex(size_t width) {
  switch (width) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return 4;  // 16
  }
}

void Encode(const Element& e, std::vector<uint8_t>* out) {
  switch (e.type) {
    case Element::kNil:
      out->push_back(0);
      return;
    case Element::kUnsignedInt:
    case Element::kSignedInt:
    case Element::kUUID:
    case Element::kBoolean:
      // A uint16 of 0x0206 is written 09 02 06, and a true boolean 28 01.
      out->push_back(static_cast<uint8_t>(e.type << 3) | SizeIndex(e.bytes.size()));
      out->insert(out->end(), e.bytes.begin(), e.bytes.end());
      return;
    case Element::kString:
    case Element::kURL:
      AppendHeader(out, e.type, e.bytes.size());
      out->insert(out->end(), e.bytes.begin(), e.bytes.end());
      return;
    case Element::kSequence:
    case Element::kAlternative: {
      // The length goes before the content and is known only once the children are encoded, so
      // they are written to a buffer of their own first.
      std::vector<uint8_t> body;
      for (const Element& child : e.elements) Encode(child, &body);
      AppendHeader(out, e.type, body.size());
      out->insert(out->end(), body.begin(), body.end());
      return;
    }
  }
}

// Reads through one cursor shared by the whole recursion.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t length, std::string* error)
      : data_(data), end_(length), error_(error) {}

  // Reads the element at *pos, which must end by limit, the end of the enclosing container, and
  // leaves *pos just after it. On failure *pos and out are left part way, so the caller has to
  // drop both.
  bool element(size_t* pos, size_t limit, int depth, Element* out) {
    if (depth > kMaxDecodeDepth) return fail("elements nest too deeply");
    if (*pos >= limit) return fail("an element is cut short");
    uint8_t header = data_[(*pos)++];
    uint8_t type = header >> 3;
    uint8_t sizeIndex = header & 7;
    if (type > Element::kURL) return fail("unknown element type " + std::to_string(type));
    out->type = static_cast<Element::Type>(type);
    size_t length;
    if (sizeIndex <= 4) {
      // Index 0 means one byte for the other types but no bytes at all for nil.
      length = type == Element::kNil ? 0 : size_t{1} << sizeIndex;
      bool ok = false;
      switch (type) {
        case Element::kNil:
          ok = sizeIndex == 0;
          break;
        case Element::kUnsignedInt:
        case Element::kSignedInt:
          ok = true;
          break;
        case Element::kUUID:
          ok = sizeIndex == 1 || sizeIndex == 2 || sizeIndex == 4;
          break;
        case Element::kBoolean:
          ok = sizeIndex == 0;
          break;
        default:
          ok = false;
      }
      if (!ok) return fail("a size that type " + std::to_string(type) + " cannot have");
    } else {
      if (type != Element::kString && type != Element::kURL && type != Element::kSequence &&
          type != Element::kAlternative) {
        return fail("a length prefix on type " + std::to_string(type));
      }
      // Indexes 5, 6 and 7 give a prefix of 1, 2 and 4 bytes.
      size_t prefix = size_t{1} << (sizeIndex - 5);
      if (limit - *pos < prefix) return fail("a length is cut short");
      length = 0;
      for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data_[(*pos)++];
    }
    // *pos never exceeds limit, so the subtraction cannot wrap, whereas *pos + length might with a
    // large claimed length.
    if (limit - *pos < length) return fail("an element is longer than its container");
    size_t stop = *pos + length;
    if (type == Element::kSequence || type == Element::kAlternative) {
      // Each child consumes at least its header byte and cannot pass stop, so the loop ends
      // exactly there. An empty sequence skips it.
      while (*pos < stop) {
        out->elements.emplace_back();
        if (!element(pos, stop, depth + 1, &out->elements.back())) return false;
      }
    } else {
      out->bytes.assign(data_ + *pos, data_ + stop);
      // Reading bytes[0] is sound because a boolean gets this far only with size index 0, which
      // means one byte.
      if (type == Element::kBoolean && out->bytes[0] > 1) return fail("a boolean that is not 0/1");
      *pos = stop;
    }
    return true;
  }

  size_t end() const { return end_; }

 private:
  bool fail(const std::string& what) {
    *error_ = what;
    return false;
  }

  const uint8_t* data_;
  size_t end_;
  std::string* error_;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out = "0x";
  // Two hex digits and the terminating null.
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<IOBluetoothSDPRecord> IOBluetoothSDPRecordFromDictionary(
    const NSPropertyList::Dictionary& dictionary, std::string* error) {
  error->clear();
  IOBluetoothSDPRecord record;
  for (const auto& [key, value] : dictionary) {
    std::optional<uint16_t> id = AttributeId(key);
    if (!id) {
      *error = "attribute key \"" + key + "\" does not start with a hexadecimal attribute id";
      return std::nullopt;
    }
    // Different spellings can name the same id: "1" and "0001" both give 0x0001. Without this
    // check emplace would silently drop the second value.
    if (record.count(*id) != 0) {
      *error = "attribute key \"" + key + "\" names an attribute id that is already given";
      return std::nullopt;
    }
    Converter converter(error);
    Element element;
    if (!converter.convert(value, &element)) {
      *error = "attribute \"" + key + "\": " + *error;
      return std::nullopt;
    }
    record.emplace(*id, std::move(element));
  }
  // Encodes the whole record just to measure it, outer header included; exactly 65536 bytes still
  // passes.
  if (IOBluetoothSDPEncodeRecord(record).size() > kIOBluetoothSDPMaxRecordBytes) {
    *error = "the service record is larger than " + std::to_string(kIOBluetoothSDPMaxRecordBytes) +
             " bytes";
    return std::nullopt;
  }
  return record;
}

std::vector<uint8_t> IOBluetoothSDPEncodeRecord(const IOBluetoothSDPRecord& record) {
  Element list;
  list.type = Element::kSequence;
  // The map iterates in ascending id order, which the decoder insists on.
  for (const auto& [id, value] : record) {
    list.elements.push_back(Integer(Element::kUnsignedInt, 2, id, false));
    list.elements.push_back(value);
  }
  std::vector<uint8_t> out;
  Encode(list, &out);
  return out;
}

std::optional<IOBluetoothSDPRecord> IOBluetoothSDPDecodeRecord(const uint8_t* data, size_t length,
                                                               std::string* error) {
  Decoder decoder(data, length, error);
  Element list;
  size_t pos = 0;
  if (!decoder.element(&pos, length, 0, &list)) return std::nullopt;
  // The outer element may end before the input does, so leftover bytes have to be looked for here.
  if (pos != length) {
    *error = "bytes after the attribute list";
    return std::nullopt;
  }
  if (list.type != Element::kSequence || list.elements.size() % 2 != 0) {
    *error = "the attribute list is not a sequence of id and value pairs";
    return std::nullopt;
  }
  IOBluetoothSDPRecord record;
  // Starting at -1 lets attribute id 0 through. The comparison below refuses equal ids too, so
  // each emplace inserts.
  int previous = -1;
  for (size_t i = 0; i < list.elements.size(); i += 2) {
    const Element& id = list.elements[i];
    if (id.type != Element::kUnsignedInt || id.bytes.size() != 2) {
      *error = "an attribute id that is not a uint16";
      return std::nullopt;
    }
    int value = (id.bytes[0] << 8) | id.bytes[1];
    if (value <= previous) {
      *error = "attribute ids out of order";
      return std::nullopt;
    }
    previous = value;
    record.emplace(static_cast<uint16_t>(value), list.elements[i + 1]);
  }
  return record;
}

std::string IOBluetoothSDPDescribe(const Element& e) {
  std::string bits = std::to_string(e.bytes.size() * 8);
  switch (e.type) {
    case Element::kNil:
      return "nil";
    case Element::kUnsignedInt:
      return "uint" + bits + " " + Hex(e.bytes);
    case Element::kSignedInt:
      return "int" + bits + " " + Hex(e.bytes);
    case Element::kUUID:
      return "uuid" + bits + " " + Hex(e.bytes);
    case Element::kBoolean:
      // The emptiness test covers an element built by hand without its byte, which then reads as
      // false.
      return std::string("bool ") + (!e.bytes.empty() && e.bytes[0] ? "true" : "false");
    case Element::kString:
      return "text[" + std::to_string(e.bytes.size()) + "]";
    case Element::kURL:
      return "url[" + std::to_string(e.bytes.size()) + "]";
    case Element::kSequence:
    case Element::kAlternative: {
      std::string out = e.type == Element::kSequence ? "seq(" : "alt(";
      for (size_t i = 0; i < e.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += IOBluetoothSDPDescribe(e.elements[i]);
      }
      return out + ")";
    }
  }
  // Reached only when type holds a value outside the enum.
  return "?";
}
