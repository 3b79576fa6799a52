/*
 * Keeps the table from object ids to live objects, names property selectors for the log, and
 * copies property values to and from callers' buffers with size checks. Lookups take no lock: they
 * load a pointer to a map that is not changed after it is published. A writer copies the current
 * map under a lock, changes the copy and publishes that. Published maps are held in `versions`, so
 * a pointer loaded by a reader stays valid even when a newer map has taken over.
 */
#include "dalcam/TLObjectStore.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// `name` points at a string literal, so entries own nothing and the table can be built at compile
// time.
struct SelectorName {
  uint32_t selector;
  const char* name;
};

// Sorted by code value, so a lookup is a binary search. A code shared by several constants is
// named once.
constexpr SelectorName kSelectorNames[] = {
    {TLFourCharCode("celm"), "kCMIOControlPropertyElement"},
    {TLFourCharCode("clas"), "kCMIOObjectPropertyClass"},
    {TLFourCharCode("cscp"), "kCMIOControlPropertyScope"},
    {TLFourCharCode("csrd"), "kCMIODevicePropertyIIDCCSRData"},
    {TLFourCharCode("cuec"), "kCMIOStreamPropertyDeckCueing"},
    {TLFourCharCode("cvar"), "kCMIOControlPropertyVariant"},
    {TLFourCharCode("dIn "), "kCMIOHardwarePropertyDefaultInputDevice"},
    {TLFourCharCode("dOut"), "kCMIOHardwarePropertyDefaultOutputDevice"},
    {TLFourCharCode("deck"), "kCMIOStreamPropertyDeck"},
    {TLFourCharCode("dev#"), "kCMIOHardwarePropertyDevices"},
    {TLFourCharCode("dflt"), "kCMIODevicePropertyDeviceCanBeDefaultDevice"},
    {TLFourCharCode("diff"), "kCMIODevicePropertyDeviceHasChanged"},
    {TLFourCharCode("dloc"), "kCMIODevicePropertyLocation"},
    {TLFourCharCode("drop"), "kCMIOStreamPropertyDeckDropness"},
    {TLFourCharCode("duid"), "kCMIOHardwarePropertyDeviceForUID"},
    {TLFourCharCode("frnd"), "kCMIODevicePropertyCanSwitchFrameRatesWithoutFrameDrops"},
    {TLFourCharCode("frrg"), "kCMIOStreamPropertyFrameRateRanges"},
    {TLFourCharCode("goin"), "kCMIODevicePropertyDeviceIsRunning"},
    {TLFourCharCode("gone"), "kCMIODevicePropertyDeviceIsRunningSomewhere"},
    {TLFourCharCode("inot"), "kCMIOHardwarePropertyIsInitingOrExiting"},
    {TLFourCharCode("inpt"), "kCMIODevicePropertyScopeInput"},
    {TLFourCharCode("ipls"),
     "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio"},
    {TLFourCharCode("iuns"), "kCMIODevicePropertyIIDCInitialUnitSpace"},
    {TLFourCharCode("ixna"), "kCMIODevicePropertyExcludeNonDALAccess"},
    {TLFourCharCode("lccn"), "kCMIOObjectPropertyElementCategoryName"},
    {TLFourCharCode("lchn"), "kCMIOObjectPropertyElementName"},
    {TLFourCharCode("lcnn"), "kCMIOObjectPropertyElementNumberName"},
    {TLFourCharCode("lisa"), "kCMIOObjectPropertyListenerAdded"},
    {TLFourCharCode("lisr"), "kCMIOObjectPropertyListenerRemoved"},
    {TLFourCharCode("livn"), "kCMIODevicePropertyDeviceIsAlive"},
    {TLFourCharCode("lmak"), "kCMIOObjectPropertyManufacturer"},
    {TLFourCharCode("lnam"), "kCMIOObjectPropertyName"},
    {TLFourCharCode("locl"), "kCMIOStreamPropertyDeckLocal"},
    {TLFourCharCode("ltnc"), "kCMIODevicePropertyLatency"},
    {TLFourCharCode("mast"), "kCMIOHardwarePropertyProcessIsMaster"},
    {TLFourCharCode("mfrt"), "kCMIOStreamPropertyMinimumFrameRate"},
    {TLFourCharCode("miff"), "kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback"},
    {TLFourCharCode("muid"), "kCMIODevicePropertyModelUID"},
    {TLFourCharCode("nfr#"), "kCMIOStreamPropertyFrameRates"},
    {TLFourCharCode("nfrt"), "kCMIOStreamPropertyFrameRate"},
    {TLFourCharCode("oink"), "kCMIODevicePropertyHogMode"},
    {TLFourCharCode("oplg"), "kCMIOObjectPropertyCreator"},
    {TLFourCharCode("outp"), "kCMIODevicePropertyScopeOutput"},
    {TLFourCharCode("ownd"), "kCMIOObjectPropertyOwnedObjects"},
    {TLFourCharCode("pdcd"), "kCMIOStreamPropertyCanProcessDeckCommand"},
    {TLFourCharCode("pft "), "kCMIOStreamPropertyFormatDescription"},
    {TLFourCharCode("pfta"), "kCMIOStreamPropertyFormatDescriptions"},
    {TLFourCharCode("pibi"), "kCMIOHardwarePropertyPlugInForBundleID"},
    {TLFourCharCode("plsd"), "kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID"},
    {TLFourCharCode("plud"), "kCMIODevicePropertyLinkedCoreAudioDeviceUID"},
    {TLFourCharCode("plug"), "kCMIODevicePropertyPlugIn"},
    {TLFourCharCode("pmac"), "kCMIODevicePropertyCanProcessAVCCommand"},
    {TLFourCharCode("pmat"), "kCMIODevicePropertyAVCDeviceType"},
    {TLFourCharCode("pmcl"), "kCMIOStreamPropertyClock"},
    {TLFourCharCode("pmcs"), "kCMIODevicePropertyClientSyncDiscontinuity"},
    {TLFourCharCode("pmed"), "kCMIOStreamPropertyEndOfData"},
    {TLFourCharCode("pmn1"), "kCMIOStreamPropertyNoDataTimeoutInMSec"},
    {TLFourCharCode("pmn2"), "kCMIOStreamPropertyDeviceSyncTimeoutInMSec"},
    {TLFourCharCode("pmn3"), "kCMIOStreamPropertyNoDataEventCount"},
    {TLFourCharCode("pmnh"), "kCMIODevicePropertyDeviceMaster"},
    {TLFourCharCode("pmoq"), "kCMIOStreamPropertyOutputBufferQueueSize"},
    {TLFourCharCode("pmor"), "kCMIOStreamPropertyOutputBufferRepeatCount"},
    {TLFourCharCode("pmos"), "kCMIOStreamPropertyOutputBuffersRequiredForStartup"},
    {TLFourCharCode("pmou"), "kCMIOStreamPropertyOutputBufferUnderrunCount"},
    {TLFourCharCode("pmsc"), "kCMIODevicePropertySMPTETimeCallback"},
    {TLFourCharCode("pmsm"), "kCMIODevicePropertyAVCDeviceSignalMode"},
    {TLFourCharCode("popt"), "kCMIOStreamPropertyFirstOutputPresentationTimeStamp"},
    {TLFourCharCode("prfd"), "kCMIOStreamPropertyPreferredFormatDescription"},
    {TLFourCharCode("prfr"), "kCMIOStreamPropertyPreferredFrameRate"},
    {TLFourCharCode("ptru"), "kCMIODevicePropertyScopePlayThrough"},
    {TLFourCharCode("r422"), "kCMIODevicePropertyCanProcessRS422Command"},
    {TLFourCharCode("sbys"), "kCMIOHardwarePropertySuspendedBySystem"},
    {TLFourCharCode("sbyu"), "kCMIODevicePropertySuspendedByUser"},
    {TLFourCharCode("schn"), "kCMIOStreamPropertyStartingChannel"},
    {TLFourCharCode("sdir"), "kCMIOStreamPropertyDirection"},
    {TLFourCharCode("serr"), "kCMIODevicePropertyDeviceHasStreamingError"},
    {TLFourCharCode("slay"), "kCMIODevicePropertyStreamConfiguration"},
    {TLFourCharCode("slep"), "kCMIOHardwarePropertySleepingIsAllowed"},
    {TLFourCharCode("sonp"), "kCMIOStreamPropertyScheduledOutputNotificationProc"},
    {TLFourCharCode("stdv"), "kCMIOObjectPropertyOwner"},
    {TLFourCharCode("stft"), "kCMIOStreamPropertyStillImageFormatDescriptions"},
    {TLFourCharCode("stm#"), "kCMIODevicePropertyStreams"},
    {TLFourCharCode("stmg"), "kCMIOStreamPropertyStillImage"},
    {TLFourCharCode("tcod"), "kCMIOStreamPropertyDeckFrameNumber"},
    {TLFourCharCode("term"), "kCMIOStreamPropertyTerminalType"},
    {TLFourCharCode("thrd"), "kCMIOStreamPropertyDeckThreaded"},
    {TLFourCharCode("tran"), "kCMIODevicePropertyTransportType"},
    {TLFourCharCode("uid "), "kCMIODevicePropertyDeviceUID"},
    {TLFourCharCode("unld"), "kCMIOHardwarePropertyUnloadingIsAllowed"},
    {TLFourCharCode("user"), "kCMIOHardwarePropertyUserSessionIsActiveOrHeadless"},
    {TLFourCharCode("vdig"), "kCMIODevicePropertyVideoDigitizerComponents"},
    {TLFourCharCode("wscd"), "kCMIOHardwarePropertyAllowWirelessScreenCaptureDevices"},
    {TLFourCharCode("yes "), "kCMIOHardwarePropertyAllowScreenCaptureDevices"},
};

// Equal neighbours fail too, so a code cannot be listed twice. The order is that of the character
// codes, where blanks, "#" and capitals come before small letters: "dIn " and "dOut" stand before
// "deck", and "stm#" before "stmg".
constexpr bool IsSorted() {
  for (size_t i = 1; i < std::size(kSelectorNames); ++i) {
    if (kSelectorNames[i - 1].selector >= kSelectorNames[i].selector) return false;
  }
  return true;
}
// An entry in the wrong place stops the build; without this the binary search could miss names
// that are in the table.
static_assert(IsSorted(), "selector names must stay in ascending code order");

// Codes whose values are object references, such as names, UIDs, format descriptions and the
// clock, and not plain numbers. They are searched one by one, so their order is free.
constexpr uint32_t kBridgedSelectors[] = {
    TLFourCharCode("lccn"), TLFourCharCode("lchn"), TLFourCharCode("lcnn"), TLFourCharCode("lmak"),
    TLFourCharCode("lnam"), TLFourCharCode("muid"), TLFourCharCode("pft "), TLFourCharCode("pfta"),
    TLFourCharCode("pmcl"), TLFourCharCode("uid "),
};

}  // namespace

TLObjectStore::TLObjectStore() {
  // An empty map is in place from the start, so getObject can follow the pointer without a null
  // check.
  versions.push_back(std::make_unique<const ObjectMap>());
  objectMap.store(versions.back().get());
}

TLObjectStore& TLObjectStore::SharedObjectStore() {
  static std::once_flag once;
  static TLObjectStore* store = nullptr;
  // Lives until the process ends; never destroyed piecemeal at exit.
  std::call_once(once, [] { store = new TLObjectStore(); });
  return *store;
}

std::shared_ptr<CMIOObject> TLObjectStore::GetObjectWithId(uint32_t objectId) {
  return SharedObjectStore().getObject(objectId);
}

std::shared_ptr<CMIOObject> TLObjectStore::getObject(uint32_t objectId) const {
  // Acquire pairs with the release store in setObject: whoever sees the new pointer also sees the
  // finished contents of its map.
  const ObjectMap* map = objectMap.load(std::memory_order_acquire);
  auto it = map->find(objectId);
  // The caller gets a shared reference of its own, so the object outlives a replacement under the
  // same id. Null comes back for an unknown id, and also for one stored with a null object.
  return it == map->end() ? nullptr : it->second;
}

void TLObjectStore::setObject(std::shared_ptr<CMIOObject> object, uint32_t objectId) {
  // Serialises writers. If two copied the same map at once, one adding id 5 and the other id 6,
  // the map published last would lack the other's entry. Since the lock already orders the
  // writers, the load below can be relaxed.
  std::lock_guard<std::mutex> lock(writeLock);
  // Copy on write: readers keep using the map they loaded.
  auto updated = std::make_unique<ObjectMap>(*objectMap.load(std::memory_order_relaxed));
  (*updated)[objectId] = std::move(object);
  // Release makes the filled map visible before its pointer. From here on the map must not be
  // changed, as readers walk it without a lock.
  objectMap.store(updated.get(), std::memory_order_release);
  // Moving the unique_ptr leaves the map at its address, so the pointer just published stays good.
  // The older maps stay too, and with them their references to replaced objects; each call
  // therefore costs one more full map.
  versions.push_back(std::move(updated));
}

std::string TLObjectStore::StringFromPropertySelector(uint32_t selector) {
  // Finds the first entry whose code is not below `selector`. That can be the end of the table or
  // a different, higher code, so both are ruled out before the name is used.
  auto it = std::lower_bound(
      std::begin(kSelectorNames), std::end(kSelectorNames), selector,
      [](const SelectorName& entry, uint32_t value) { return entry.selector < value; });
  if (it != std::end(kSelectorNames) && it->selector == selector) return it->name;
  // Least significant byte first: the letters of the code come out reversed.
  std::string text = "Unknown selector: ";
  // The code "abcd" is logged as "dcba". Bytes are added as they are, so a zero byte ends the text
  // early for callers that log it through c_str().
  for (int shift = 0; shift < 32; shift += 8) text += char((selector >> shift) & 0xff);
  return text;
}

// A selector that is not listed gives false, whether or not it has a name in the table above.
bool TLObjectStore::IsBridgedTypeForSelector(uint32_t selector) {
  return std::find(std::begin(kBridgedSelectors), std::end(kBridgedSelectors), selector) !=
         std::end(kBridgedSelectors);
}

bool TLPropertyBufferFits(const char* owner, uint32_t selector, uint32_t size, uint32_t dataSize,
                          uint32_t* dataUsed, const void* data) {
  // A buffer larger than needed is fine; a null one counts as too small whatever its stated size.
  // On success `dataUsed` is left for the caller to fill in.
  if (data != nullptr && dataSize >= size) return true;
  // Never write past the caller's buffer; an empty answer tells the caller nothing was written.
  if (dataUsed != nullptr) *dataUsed = 0;
  NSLog("PINH: %s buffer of %u bytes too small for %s, %u needed", owner, dataSize,
        TLObjectStore::StringFromPropertySelector(selector).c_str(), size);
  return false;
}

bool TLWritePropertyValue(const char* owner, uint32_t selector, const void* value, uint32_t size,
                          uint32_t dataSize, uint32_t* dataUsed, void* data) {
  if (!TLPropertyBufferFits(owner, selector, size, dataSize, dataUsed, data)) return false;
  // A byte copy, so `data` needs no particular alignment. `value` must have `size` readable bytes
  // and must not overlap the buffer.
  std::memcpy(data, value, size);
  // Reports the size of the value, not of the buffer: a 4-byte value in a 16-byte buffer gives 4,
  // and the other 12 bytes stay untouched.
  if (dataUsed != nullptr) *dataUsed = size;
  return true;
}

bool TLReadPropertyInt32(uint32_t dataSize, const void* data, int32_t* value) {
  // On false `*value` keeps what the caller put there, and nothing is logged here; that is left to
  // the caller.
  if (data == nullptr || dataSize < sizeof(int32_t)) return false;
  // Only the first 4 bytes are read, in the machine's own byte order, and `data` may be unaligned.
  std::memcpy(value, data, sizeof(int32_t));
  return true;
}
