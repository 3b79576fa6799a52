/*
 * Parses OpenStep property-list text by recursive descent, in one forward pass over a view of the
 * caller's text. NSReadOpenStepPropertyList checks the size, drops a byte-order mark and hands the
 * rest to Reader, whose document() reads one value and insists that only white space and comments
 * surround it. value() picks a branch by the first character, and array() and dictionary() call it
 * again for their contents. The methods share the cursor pos_; the first failure writes the
 * message and the false travels up through every caller. NSPropertyListLooksXMLOrBinary is
 * independent of the parser and looks only at leading bytes.
 */
#include "platform/foundation/plist_openstep.h"

#include <cerrno>
#include <cstdlib>

namespace {

// value() re-enters itself through array() and dictionary(), so this limit also bounds how much
// call stack hostile or broken nesting can use.
constexpr int kMaxDepth = 64;
// Compared with the byte count before a byte-order mark is removed; a text of exactly 16 MiB
// passes.
constexpr size_t kMaxText = 16 * 1024 * 1024;

// '/' counts as bare, so a path such as /usr/lib needs no quotes.
bool BareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The only caller passes four hexadecimal digits, so cp is at most 0xFFFF and three bytes are
// enough. For example 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Parsing methods share a contract: each starts with pos_ on the first character of its construct
// and, when it returns true, leaves pos_ just after the last one. After a false, neither pos_ nor
// the output is to be used.
class Reader {
 public:
  Reader(std::string_view text, std::string* error) : s_(text), error_(error) {}

  std::optional<NSPropertyList> document() {
    NSPropertyList out;
    if (!skip()) return std::nullopt;
    if (!value(0, &out)) return std::nullopt;
    if (!skip()) return std::nullopt;
    // A second value or a stray closing bracket ends up here; without the check it would be
    // dropped silently.
    if (pos_ != s_.size()) {
      fail("text after the property list");
      return std::nullopt;
    }
    return out;
  }

 private:
  // Returns false so that callers can write `return fail(...)`. Only the first message is kept,
  // which is why error_ has to be empty when parsing begins.
  bool fail(const std::string& what) {
    if (error_->empty()) *error_ = what + " (line " + std::to_string(line()) + ")";
    return false;
  }

  // Counted from the start only when a message is built, so parsing itself keeps no line counter.
  // It reports where pos_ stands: an unclosed block comment is reported at its opening line, an
  // unclosed quoted string at the end of the text.
  int line() const {
    int n = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) n += s_[i] == '\n';
    return n;
  }

  // Skips white space and comments; false on a comment that never ends.
  bool skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("a comment that never ends");
        pos_ = end + 2;
      } else {
        // A single '/' also stops here, because it may begin a bare string.
        break;
      }
    }
    return true;
  }

  // Anything that does not open a container or data is a string, so a bare 42 yields the text "42"
  // and not a number. The top value has depth 0 and each container passes depth + 1.
  bool value(int depth, NSPropertyList* out) {
    if (depth > kMaxDepth) return fail("the property list nests too deeply");
    if (pos_ >= s_.size()) return fail("the property list ends where a value should be");
    char c = s_[pos_];
    if (c == '{') return dictionary(depth, out);
    if (c == '(') return array(depth, out);
    if (c == '<') return data(out);
    std::string text;
    if (!string(&text)) return false;
    out->value = std::move(text);
    return true;
  }

  // Also reads dictionary keys, which may therefore be quoted or bare but never data or a
  // container.
  bool string(std::string* out) {
    if (pos_ >= s_.size()) return fail("the property list ends where a string should be");
    char c = s_[pos_];
    if (c == '"' || c == '\'') return quoted(c, out);
    // Comments are not looked for inside a bare run, so a//b is one string of four characters.
    size_t start = pos_;
    while (pos_ < s_.size() && BareChar(s_[pos_])) ++pos_;
    if (pos_ == start) return fail(std::string("unexpected character '") + c + "'");
    out->assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Only the quote character that opened the string closes it; the other kind and raw line breaks
  // are taken literally.
  bool quoted(char quote, std::string* out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == quote) return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      // Leaves the loop, not a switch, so a backslash as the last character is reported as an
      // unterminated string.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out->push_back('\n');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'a':
          out->push_back('\a');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'v':
          out->push_back('\v');
          break;
        // Only the capital letter starts this escape; a lower-case u falls to the default case and
        // stands for itself. Exactly four digits are read, so a fifth is ordinary text.
        case 'U': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            int d = pos_ < s_.size() ? HexValue(s_[pos_]) : -1;
            if (d < 0) return fail("\\U needs four hexadecimal digits");
            cp = cp * 16 + static_cast<uint32_t>(d);
            ++pos_;
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          // Takes one to three octal digits: \101 is 1*64 + 0*8 + 1 = 65, the letter A, while \400
          // is 256 and does not fit the single byte stored.
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
              v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            }
            if (v > 0xFF) return fail("an octal escape above \\377");
            out->push_back(static_cast<char>(v));
          } else {
            out->push_back(e);  // \\, \", \' and any other character stand for themselves
          }
      }
    }
    return fail("a quoted string that never ends");
  }

  bool data(NSPropertyList* out) {
    ++pos_;  // '<'
    if (pos_ < s_.size() && s_[pos_] == '*') return typed(out);
    NSPropertyList::Data bytes;
    // Holds the first digit of a pair until the second arrives, and -1 between pairs. White space
    // leaves it alone, so <0 f> is the one byte 0x0F, and <> is empty data.
    int high = -1;
    while (pos_ < s_.size() && s_[pos_] != '>') {
      char c = s_[pos_++];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      int d = HexValue(c);
      if (d < 0) return fail(std::string("'") + c + "' inside <data>");
      if (high < 0) {
        high = d;
      } else {
        bytes.push_back(static_cast<uint8_t>(high * 16 + d));
        high = -1;
      }
    }
    if (pos_ >= s_.size()) return fail("<data> that never ends");
    if (high >= 0) return fail("<data> with an odd number of hexadecimal digits");
    ++pos_;  // '>'
    out->value = std::move(bytes);
    return true;
  }

  // The kind letter comes first and everything up to the next '>' is the body, taken as is: a
  // space inside <*B Y> makes it fail.
  bool typed(NSPropertyList* out) {
    ++pos_;  // '*'
    if (pos_ >= s_.size()) return fail("a typed value that never ends");
    char kind = s_[pos_++];
    size_t end = s_.find('>', pos_);
    if (end == std::string_view::npos) return fail("a typed value that never ends");
    std::string body(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    if (kind == 'B') {
      if (body != "Y" && body != "N") return fail("<*B> takes Y or N");
      out->value = body == "Y";
      return true;
    }
    if (kind == 'I') {
      // The longest 64-bit values take 20 characters with the sign, so 24 leaves room for a few
      // leading zeros.
      if (body.empty() || body.size() > 24) return fail("<*I> needs an integer");
      char* stop = nullptr;
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
      // would look like a failure.
      errno = 0;
      if (body[0] == '-') {
        long long v = std::strtoll(body.c_str(), &stop, 10);
        if (errno != 0 || *stop != '\0') return fail("<*I" + body + "> is not a 64-bit integer");
        out->value = static_cast<int64_t>(v);
      } else {
        // strtoull by itself would accept leading white space or a '+'; this requires a digit
        // first.
        if (body[0] < '0' || body[0] > '9') return fail("<*I" + body + "> is not an integer");
        unsigned long long v = std::strtoull(body.c_str(), &stop, 10);
        if (errno != 0 || *stop != '\0') return fail("<*I" + body + "> is not a 64-bit integer");
        // Signed storage is preferred, so uint64_t appears only for values above INT64_MAX, such
        // as 9223372036854775808.
        if (v <= static_cast<unsigned long long>(INT64_MAX)) {
          out->value = static_cast<int64_t>(v);
        } else {
          out->value = static_cast<uint64_t>(v);
        }
      }
      return true;
    }
    if (kind == 'R') {
      char* stop = nullptr;
      double v = std::strtod(body.c_str(), &stop);
      // For an empty body strtod leaves stop on the terminator, which would pass as a full match,
      // hence the separate test.
      if (body.empty() || *stop != '\0') return fail("<*R" + body + "> is not a number");
      out->value = v;
      return true;
    }
    return fail(std::string("typed values of kind '") + kind + "' are not read");
  }

  bool array(int depth, NSPropertyList* out) {
    ++pos_;  // '('
    NSPropertyList::Array items;
    for (;;) {
      if (!skip()) return false;
      if (pos_ >= s_.size()) return fail("an array that never ends");
      if (s_[pos_] == ')') break;
      NSPropertyList item;
      if (!value(depth + 1, &item)) return false;
      items.push_back(std::move(item));
      if (!skip()) return false;
      if (pos_ < s_.size() && s_[pos_] == ',') {
        // Going back to the top of the loop lets ')' follow, so ( a, ) has one item; ( , ) fails
        // in string().
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ')') break;
      return fail("',' or ')' expected in an array");
    }
    ++pos_;
    out->value = std::move(items);
    return true;
  }

  bool dictionary(int depth, NSPropertyList* out) {
    ++pos_;  // '{'
    NSPropertyList::Dictionary dict;
    for (;;) {
      if (!skip()) return false;
      if (pos_ >= s_.size()) return fail("a dictionary that never ends");
      if (s_[pos_] == '}') break;
      std::string key;
      if (!string(&key)) return false;
      if (!skip()) return false;
      if (pos_ >= s_.size() || s_[pos_] != '=')
        return fail("'=' expected after key \"" + key + "\"");
      ++pos_;
      if (!skip()) return false;
      NSPropertyList item;
      if (!value(depth + 1, &item)) return false;
      if (!skip()) return false;
      // The ';' is required after the last pair too, unlike the comma in arrays.
      if (pos_ >= s_.size() || s_[pos_] != ';')
        return fail("';' expected after the value of \"" + key + "\"");
      ++pos_;
      // Tested before the key is moved into the dictionary, because the message still needs it.
      // Duplicates are refused so that neither value is lost unnoticed.
      if (dict.count(key) != 0) return fail("key \"" + key + "\" given twice");
      dict.emplace(std::move(key), std::move(item));
    }
    ++pos_;
    out->value = std::move(dict);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string* error_;
};

}  // namespace

std::optional<NSPropertyList> NSReadOpenStepPropertyList(std::string_view text,
                                                         std::string* error) {
  std::string local;
  // Reader writes through the pointer unconditionally, so a caller that passes null gets a
  // throwaway string.
  if (error == nullptr) error = &local;
  error->clear();
  if (text.size() > kMaxText) {
    *error = "the property list is larger than 16 MiB";
    return std::nullopt;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Reader(text, error).document();
}

// The binary signature must be the very first bytes, while XML may follow a byte-order mark and
// white space.
bool NSPropertyListLooksXMLOrBinary(std::string_view data) {
  if (data.substr(0, 6) == "bplist") return true;
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  size_t i = data.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || data[i] != '<' || i + 1 >= data.size()) return false;
  char next = data[i + 1];
  // OpenStep data also opens with '<', but a hexadecimal digit, white space, '*' or '>' has to
  // follow, so these three characters cannot be confused with it.
  return next == '?' || next == '!' || next == 'p';
}
