// The plug-in object: the first of the three published objects, a process-wide singleton.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "dalcam/TLObjectStore.h"

class TLPlugIn : public CMIOObject {
 public:
  // The one plug-in object, made on first call.
  static std::shared_ptr<TLPlugIn> SharedPlugIn();

  bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) override;
  bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) override;
  uint32_t getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize,
                                          const void* qualifierData) override;
  void getPropertyDataWithAddress(CMIOObjectPropertyAddress address, uint32_t qualifierDataSize,
                                  const void* qualifierData, uint32_t dataSize, uint32_t* dataUsed,
                                  void* data) override;
  void setPropertyDataWithAddress(CMIOObjectPropertyAddress address, uint32_t qualifierDataSize,
                                  const void* qualifierData, uint32_t dataSize,
                                  const void* data) override;

  // Nothing is torn down: the objects live as long as the process.
  void teardown() {}

  uint32_t objectId() const { return objectId_.load(); }
  void setObjectId(uint32_t objectId) { objectId_.store(objectId); }

 private:
  std::atomic<uint32_t> objectId_{0};
};
