#include "hidlink/service_record.h"

namespace {
constexpr const char* kPath = "./hidlink.plist";
}

std::optional<NSPropertyList::Dictionary> readhidlinkPlist(std::string* error) {
  // The working directory's record comes first. Without one, an installed hidlink uses the
  // record installed with it, so that it also runs from a folder that holds none.
  std::string path = kPath;
  if (NSFileIsAbsent(kPath)) {
    std::string installed = NSInstalledDataPath("hidlink.plist");
    if (!installed.empty()) path = installed;
  }
  std::string why;
  auto bytes = NSData::dataWithContentsOfFile(path, &why);
  if (!bytes) {
    *error = "cannot read " + path + ": " + why;
    return std::nullopt;
  }
  auto list = NSPropertyListSerialization::propertyListWithData(*bytes, &why);
  if (!list) {
    *error = path + " is not a property list: " + why;
    return std::nullopt;
  }
  const NSPropertyList::Dictionary* dictionary = list->dictionary();
  if (dictionary == nullptr) {
    *error = path + " does not hold a dictionary";
    return std::nullopt;
  }
  return *dictionary;
}
