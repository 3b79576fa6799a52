// JSON through nlohmann-json, with failures returned as values rather than thrown.
#include <Foundation/Foundation.h>

std::optional<NSJSONObject> NSJSONSerialization::JSONObjectWithData(std::string_view data,
                                                                    std::string* error) {
  // nlohmann-json takes a NUL byte for the end of its input and would accept what came before it.
  // JSON text never holds one (not even inside a string), so such data is refused whole.
  if (data.find('\0') != std::string_view::npos) {
    if (error) *error = "the data holds a NUL byte, which JSON text never does";
    return std::nullopt;
  }
  NSJSONObject parsed = NSJSONObject::parse(data, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    if (error) *error = "the data is not valid JSON";
    return std::nullopt;
  }
  return parsed;
}

std::string NSJSONSerialization::dataWithJSONObject(const NSJSONObject& object) {
  // Invalid UTF-8 in strings is replaced rather than thrown.
  return object.dump(-1, ' ', false, NSJSONObject::error_handler_t::replace);
}
