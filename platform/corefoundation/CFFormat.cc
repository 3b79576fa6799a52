// printf-style formatting with "%@" for objects, shared by CFStringCreateWithFormat and the log.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/corefoundation/CFRuntime.h"

namespace {

// Appends to a bounded buffer while counting the full length.
class Sink {
 public:
  // `out` may be null or `size` 0, in which case the text is counted but not written.
  Sink(char* out, size_t size) : out_(out), size_(size) {}
  void append(const char* text, size_t length) {
    // One byte is kept back for the terminator. With size 4, appending "ab" and then "cde" stores
    // "abc", since room is 4 - 1 - 2 = 1, while the total becomes 5.
    if (out_ != nullptr && size_ > 0 && used_ + 1 < size_) {
      size_t room = size_ - 1 - used_;
      size_t n = length < room ? length : room;
      std::memcpy(out_ + used_, text, n);
      used_ += n;
    }
    total_ += length;
  }
  void finish() {
    if (out_ != nullptr && size_ > 0) out_[used_] = '\0';
  }
  size_t total() const { return total_; }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
  size_t total_ = 0;
};

// Formats one argument with one complete directive. snprintf reports the length without the
// terminator, so 127 characters still fit in `small`, while 128 take the second pass with an
// exactly sized string. A formatting error appends nothing.
template <typename T>
void AppendFormatted(Sink* sink, const std::string& directive, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof(small), directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    sink->append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  sink->append(big.data(), static_cast<size_t>(n));
}

}  // namespace

// Copies plain text in runs and rebuilds each directive as its own small format string, so that
// snprintf can handle it with a single argument while "%@" is handled here. Arguments must be
// taken in format order and with their promoted types, or later ones are misread.
int TLFormatWithObjects(char* out, size_t size, const char* format, va_list arguments) {
  Sink sink(out, size);
  if (format == nullptr) {
    sink.finish();
    return 0;
  }
  va_list args;
  // Works on a copy so that the caller's list is not advanced.
  va_copy(args, arguments);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') ++p;
      sink.append(start, static_cast<size_t>(p - start));
      continue;
    }
    const char* start = p++;
    std::string directive = "%";
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) directive += *p++;
    if (*p == '*') {
      // A star is replaced by its value as digits, because the formatter passes on just one
      // argument: "%*d" with 5 and 42 becomes "%5d". A negative width of -5 gives "%-5d", which
      // left-aligns as printf does.
      directive += std::to_string(va_arg(args, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') directive += *p++;
    }
    if (*p == '.') {
      directive += *p++;
      if (*p == '*') {
        directive += std::to_string(va_arg(args, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') directive += *p++;
      }
    }
    std::string length;
    while (*p != '\0' && std::strchr("hljztLq", *p) != nullptr) length += *p++;
    char conversion = *p;
    if (conversion == '\0') {
      // The format ended inside a directive, so the fragment is printed as written: "50%" keeps
      // its percent sign.
      sink.append(start, static_cast<size_t>(p - start));
      break;
    }
    ++p;
    // "q" is another spelling of "ll" and is rewritten so that the branches below and snprintf see
    // one form.
    if (length == "q") length = "ll";
    directive += length;
    directive += conversion;
    switch (conversion) {
      case '%':
        sink.append("%", 1);
        break;
      case '@': {
        // The object's text goes straight to the sink, so flags, width and precision given with
        // "%@" have no effect.
        std::string text = CFDescriptionText(va_arg(args, CFTypeRef));
        sink.append(text.data(), text.size());
        break;
      }
      case 'd':
      case 'i':
      case 'c':
        // The "h" and "hh" lengths fall to the last branch, since such arguments are promoted to
        // int when passed.
        if (length == "l") {
          AppendFormatted(&sink, directive, va_arg(args, long));
        } else if (length == "ll" || length == "j") {
          AppendFormatted(&sink, directive, va_arg(args, long long));
        } else if (length == "z" || length == "t") {
          AppendFormatted(&sink, directive, va_arg(args, ptrdiff_t));
        } else {
          AppendFormatted(&sink, directive, va_arg(args, int));
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (length == "l") {
          AppendFormatted(&sink, directive, va_arg(args, unsigned long));
        } else if (length == "ll" || length == "j") {
          AppendFormatted(&sink, directive, va_arg(args, unsigned long long));
        } else if (length == "z" || length == "t") {
          AppendFormatted(&sink, directive, va_arg(args, size_t));
        } else {
          AppendFormatted(&sink, directive, va_arg(args, unsigned int));
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == "L") {
          AppendFormatted(&sink, directive, va_arg(args, long double));
        } else {
          AppendFormatted(&sink, directive, va_arg(args, double));
        }
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        // Passing a null pointer for "%s" is undefined, so a readable text stands in.
        AppendFormatted(&sink, directive, s == nullptr ? "(null)" : s);
        break;
      }
      case 'p':
        AppendFormatted(&sink, directive, va_arg(args, void*));
        break;
      default:
        // Unknown conversion: printed as written, consuming nothing.
        sink.append(start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(args);
  sink.finish();
  // Like snprintf, returns the full length even when the output was cut short; a result of `size`
  // or more means truncation.
  return static_cast<int>(sink.total());
}
