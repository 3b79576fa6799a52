// The process-wide map from CoreMediaIO object ids to our objects, and the names of property
// selectors used in log lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>

// What every published object answers. Only the selector of an address is looked at.
class CMIOObject {
 public:
  virtual ~CMIOObject() = default;
  virtual bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) = 0;
  virtual bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) = 0;
  virtual uint32_t getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                                  uint32_t qualifierDataSize,
                                                  const void* qualifierData) = 0;
  // Writes at most `dataSize` bytes into `data` and stores the number written in `*dataUsed`.
  virtual void getPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, uint32_t* dataUsed, void* data) = 0;
  // Reads at most `dataSize` bytes of `data`.
  virtual void setPropertyDataWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize, const void* qualifierData,
                                          uint32_t dataSize, const void* data) = 0;
};

// Writing property values into the caller's buffer. `owner` names the object kind in log lines
// ("PlugIn", "Device", "Stream").

// True when a value of `size` bytes fits the caller's buffer. Otherwise nothing is written,
// data-used becomes 0 and one line is logged.
bool TLPropertyBufferFits(const char* owner, uint32_t selector, uint32_t size, uint32_t dataSize,
                          uint32_t* dataUsed, const void* data);
// Copies `size` bytes of `value` to the start of `data` and sets data-used, when they fit.
bool TLWritePropertyValue(const char* owner, uint32_t selector, const void* value, uint32_t size,
                          uint32_t dataSize, uint32_t* dataUsed, void* data);
// The first four bytes of set data as a signed 32-bit integer; false when fewer are given.
bool TLReadPropertyInt32(uint32_t dataSize, const void* data, int32_t* value);

class TLObjectStore {
 public:
  static TLObjectStore& SharedObjectStore();
  // The object stored under `objectId` in the shared store, or null.
  static std::shared_ptr<CMIOObject> GetObjectWithId(uint32_t objectId);
  // The CoreMediaIO constant's name for a known selector, "Unknown selector: ..." otherwise.
  static std::string StringFromPropertySelector(uint32_t selector);
  // True for the selectors whose values are object references.
  static bool IsBridgedTypeForSelector(uint32_t selector);

  std::shared_ptr<CMIOObject> getObject(uint32_t objectId) const;
  // Stores `object` under `objectId`, replacing any earlier entry.
  void setObject(std::shared_ptr<CMIOObject> object, uint32_t objectId);

 private:
  TLObjectStore();

  using ObjectMap = std::map<uint32_t, std::shared_ptr<CMIOObject>>;
  // Replaced as a whole on every change, so that readers on other threads never see a map in
  // the middle of an update.
  std::atomic<const ObjectMap*> objectMap;
  // Every version ever published stays alive: a reader may still be looking at an older one.
  // Only initialisation writes, so there are few.
  std::mutex writeLock;
  std::vector<std::unique_ptr<const ObjectMap>> versions;
};
