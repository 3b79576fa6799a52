// The camera device "Tolmer Screen Capture": the second published object, owner of the stream.
#pragma once

#include <atomic>
#include <cstdint>

#include "dalcam/TLObjectStore.h"

// Keeps the state of the published camera device and answers property calls from it. The ids start
// at 0 and have to be set before clients ask, or the plug-in and stream properties read as 0.
// Through the property calls clients can change only the master pid and the exclusion flag. Each
// field is atomic by itself, so a single read is never torn, but two fields read in a row may stem
// from different moments.
class TLDevice : public CMIOObject {
 public:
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

  int8_t excludeNonDALAccess() const { return excludeNonDALAccess_.load(); }
  // Stores the value unchanged; the property call reduces it to 0 or 1 beforehand.
  void setExcludeNonDALAccess(int8_t value) { excludeNonDALAccess_.store(value); }
  uint32_t objectId() const { return objectId_.load(); }
  void setObjectId(uint32_t value) { objectId_.store(value); }
  uint32_t pluginId() const { return pluginId_.load(); }
  void setPluginId(uint32_t value) { pluginId_.store(value); }
  uint32_t streamId() const { return streamId_.load(); }
  void setStreamId(uint32_t value) { streamId_.store(value); }
  int32_t masterPid() const { return masterPid_.load(); }
  void setMasterPid(int32_t value) { masterPid_.store(value); }

 private:
  // Clients set and read these from CoreMediaIO's threads.
  std::atomic<int8_t> excludeNonDALAccess_{0};
  std::atomic<uint32_t> objectId_{0};
  std::atomic<uint32_t> pluginId_{0};
  // Reported as the device's entire stream list.
  std::atomic<uint32_t> streamId_{0};
  // Stays 0 until a client sets it through kCMIODevicePropertyDeviceMaster.
  std::atomic<int32_t> masterPid_{0};
};
