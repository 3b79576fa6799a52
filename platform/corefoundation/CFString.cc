// Immutable UTF-8 strings and interned constant strings.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/corefoundation/CFRuntime.h"

// Holds immutable byte strings behind CFStringRef, created from C text, raw bytes or a format, or
// interned as constants. Readers go through AsString, which yields null for a null or non-string
// reference, and then pick their own fallback. Created strings belong to the caller and die with
// the last CFRelease; interned ones stay in a process-wide table and ignore it. Encoding arguments
// are not consulted, so bytes are stored and returned unchanged.
struct OpaqueCFString : CFRuntimeObject {
  explicit OpaqueCFString(std::string value)
      : CFRuntimeObject(kCFTypeIDString), text(std::move(value)) {}
  bool equalTo(const CFRuntimeObject& other) const override {
    return text == static_cast<const OpaqueCFString&>(other).text;
  }
  CFHashCode hash() const override { return std::hash<std::string>()(text); }
  std::string description() const override { return text; }
  const std::string text;
};

namespace {
const OpaqueCFString* AsString(CFStringRef string) {
  return CFRuntimeCast<OpaqueCFString>(string, kCFTypeIDString);
}
}  // namespace

CFTypeID CFStringGetTypeID() { return kCFTypeIDString; }

std::string CFStringToStdString(CFStringRef string) {
  const OpaqueCFString* s = AsString(string);
  return s == nullptr ? std::string() : s->text;
}

CFStringRef CFStringCreateWithStdString(const std::string& text) {
  return new OpaqueCFString(text);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding) {
  if (cStr == nullptr) return nullptr;
  return new OpaqueCFString(cStr);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding, Boolean) {
  // Null bytes are accepted only with a zero count. The length is explicit, so embedded NULs are
  // kept and counted by CFStringGetLength.
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  return new OpaqueCFString(
      std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes)));
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef,
                                                 CFStringRef format, va_list arguments) {
  const OpaqueCFString* f = AsString(format);
  if (f == nullptr) return nullptr;
  va_list copy;
  // The measuring pass consumes its va_list, so it runs on a copy and leaves the original for the
  // writing pass.
  va_copy(copy, arguments);
  int needed = TLFormatWithObjects(nullptr, 0, f->text.c_str(), copy);
  va_end(copy);
  if (needed < 0) return nullptr;
  // The extra byte is room for the terminator: for "n=5" needed is 3, the buffer is 4, and the
  // resize drops the NUL.
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  TLFormatWithObjects(text.data(), text.size(), f->text.c_str(), arguments);
  text.resize(static_cast<size_t>(needed));
  return new OpaqueCFString(std::move(text));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CFStringRef result =
      CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, arguments);
  va_end(arguments);
  return result;
}

CFStringRef CFStringMakeConstantString(const char* cStr) {
  // Interned by text, so the same literal in two modules gives one object.
  static std::mutex mutex;
  // Never freed, so interned pointers stay valid during static destruction. Being local, the table
  // is built on first use, even from another file's static initializer.
  static auto* table = new std::map<std::string, OpaqueCFString*>();
  std::string key = cStr == nullptr ? std::string() : std::string(cStr);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  auto* string = new OpaqueCFString(key);
  // Marked under the lock, before the table publishes it, so no thread gets an unmarked object.
  string->makeConstant();
  table->emplace(key, string);
  return string;
}

CFIndex CFStringGetLength(CFStringRef theString) {
  const OpaqueCFString* s = AsString(theString);
  return s == nullptr ? 0 : static_cast<CFIndex>(s->text.size());
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding) {
  const OpaqueCFString* s = AsString(theString);
  // Borrowed from the string object and valid only as long as that object lives.
  return s == nullptr ? nullptr : s->text.c_str();
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding) {
  const OpaqueCFString* s = AsString(theString);
  // The sign is checked before the cast below, which would turn a negative size into a huge one.
  if (s == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  if (s->text.size() + 1 > static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, s->text.c_str(), s->text.size() + 1);
  return true;
}
