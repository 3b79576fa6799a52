// JSON through nlohmann-json, with failures returned as values rather than thrown.
#include <Foundation/Foundation.h>

std::optional<NSJSONObject> NSJSONSerialization::JSONObjectWithData(std::string_view data,
                                                                    std::string* error) {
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
