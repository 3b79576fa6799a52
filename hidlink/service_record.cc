#include "hidlink/service_record.h"

namespace {
constexpr const char* kPath = "./hidlink.plist";
}

std::optional<NSPropertyList::Dictionary> readhidlinkPlist(std::string* error) {
  std::string why;
  auto bytes = NSData::dataWithContentsOfFile(kPath, &why);
  if (!bytes) {
    *error = std::string("cannot read ") + kPath + ": " + why;
    return std::nullopt;
  }
  auto list = NSPropertyListSerialization::propertyListWithData(*bytes, &why);
  if (!list) {
    *error = std::string(kPath) + " is not a property list: " + why;
    return std::nullopt;
  }
  const NSPropertyList::Dictionary* dictionary = list->dictionary();
  if (dictionary == nullptr) {
    *error = std::string(kPath) + " does not hold a dictionary";
    return std::nullopt;
  }
  return *dictionary;
}
