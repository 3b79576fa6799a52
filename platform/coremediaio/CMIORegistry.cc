// The process-wide registry: object ids, published objects, listeners, and the system object's
// screen-capture property.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <CoreMediaIO/CoreMediaIO.h>

#include "platform/coremediaio/CMIOCallHook.h"

namespace {

struct CreatedObject {
  CMIOHardwarePlugInRef plugIn;
  CMIOObjectID owner;
  CMIOClassID classID;
};

// Shared between the registry's map and each Notify in progress, so an entry erased from the map
// lives until its last call has returned. `running` is read and written only under the registry's
// mutex.
struct ListenerEntry {
  TLCMIOListener listener;
  int running = 0;  // calls in progress
};

struct Registry {
  std::mutex mutex;
  std::condition_variable listenerDone;
  CMIOObjectID nextId = 2;  // 0 is unknown, 1 the system object
  std::map<CMIOObjectID, CreatedObject> created;
  std::vector<TLCMIOPublishedObject> published;
  // Keyed by token; tokens count up and the map is sorted, so listeners hear an event in the order
  // they were added.
  std::map<int, std::shared_ptr<ListenerEntry>> listeners;
  int nextToken = 1;
  // Atomic because the property calls and TLCMIOScreenCaptureDevicesAllowed use it without taking
  // the mutex.
  std::atomic<UInt32> allowScreenCapture{0};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives until the process ends
  return *registry;
}

// The tokens of the listeners this thread is inside, innermost last. A listener that causes
// another event re-enters Notify, so one token can be here more than once.
thread_local std::vector<int> tInsideListener;

// Takes a snapshot of the listeners under the lock, then calls them without it, so a listener can
// call back into the registry. The caller must not hold the mutex, which is not recursive. A
// listener added meanwhile does not get this event.
void Notify(const TLCMIOEvent& event) {
  Registry& r = TheRegistry();
  std::vector<std::pair<int, std::shared_ptr<ListenerEntry>>> targets;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [token, entry] : r.listeners) {
      // Counted before the first listener runs, so a removal on another thread also waits for a
      // call that is still to come.
      ++entry->running;
      targets.emplace_back(token, entry);
    }
  }
  for (auto& [token, entry] : targets) {
    tInsideListener.push_back(token);
    entry->listener(event);
    tInsideListener.pop_back();
    // Held only to the end of this iteration, so the next listener again runs unlocked.
    std::lock_guard<std::mutex> lock(r.mutex);
    --entry->running;
    // Wakes every waiter, since removals of different listeners share this one condition variable.
    r.listenerDone.notify_all();
  }
}

TLCMIOCall MakeCall(const char* function, CMIOHardwarePlugInRef plugIn, CMIOObjectID objectID) {
  TLCMIOCall call{};
  call.function = function;
  call.plugIn = plugIn;
  call.objectID = objectID;
  call.time = kCMTimeInvalid;
  return call;
}

}  // namespace

OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID,
                          CMIOClassID classID, CMIOObjectID* objectID) {
  if (owningPlugIn == nullptr || objectID == nullptr) return kCMIOHardwareIllegalOperationError;
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call = MakeCall("CMIOObjectCreate", owningPlugIn, owningObjectID);
    call.classID = classID;
    // The hook is asked before an id is taken, so a refused call uses up no id and leaves
    // `*objectID` as it was.
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // One counter serves plug-ins and their objects: if a plug-in gets 2, its next two objects get 3
  // and 4.
  CMIOObjectID id = r.nextId++;
  r.created[id] = {owningPlugIn, owningObjectID, classID};
  *objectID = id;
  return kCMIOHardwareNoError;
}

CMIOObjectID TLCMIOCreatePlugInObjectID() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  CMIOObjectID id = r.nextId++;
  // The plug-in reference is null here, and CMIOObjectsPublishedAndDied accepts only ids whose
  // record matches its non-null caller, so these ids cannot be published.
  r.created[id] = {nullptr, kCMIOObjectSystemObject, kCMIOPlugInClassID};
  return id;
}

OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn,
                                     CMIOObjectID owningObjectID, UInt32 numberPublishedCMIOObjects,
                                     const CMIOObjectID publishedCMIOObjects[],
                                     UInt32 numberDeadCMIOObjects,
                                     const CMIOObjectID deadCMIOObjects[]) {
  if (owningPlugIn == nullptr ||
      (numberPublishedCMIOObjects > 0 && publishedCMIOObjects == nullptr) ||
      (numberDeadCMIOObjects > 0 && deadCMIOObjects == nullptr)) {
    return kCMIOHardwareIllegalOperationError;
  }
  // A null array with a count of 0 gives an empty vector. The hook's record and the steps below
  // all work from these copies.
  std::vector<CMIOObjectID> published(publishedCMIOObjects,
                                      publishedCMIOObjects + numberPublishedCMIOObjects);
  std::vector<CMIOObjectID> died(deadCMIOObjects, deadCMIOObjects + numberDeadCMIOObjects);
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call = MakeCall("CMIOObjectsPublishedAndDied", owningPlugIn, owningObjectID);
    call.published = published;
    call.died = died;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  Registry& r = TheRegistry();
  std::vector<TLCMIOEvent> events;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Both lists are checked in full before anything changes, so one bad id leaves the registry
    // untouched and sends no event.
    for (CMIOObjectID id : published) {
      auto it = r.created.find(id);
      if (it == r.created.end() || it->second.plugIn != owningPlugIn) {
        return kCMIOHardwareBadObjectError;
      }
    }
    for (CMIOObjectID id : died) {
      auto it = r.created.find(id);
      if (it == r.created.end() || it->second.plugIn != owningPlugIn) {
        return kCMIOHardwareBadObjectError;
      }
    }
    for (CMIOObjectID id : published) {
      // An id that is already published keeps its entry, place and first owner, yet its event is
      // still sent. Listing a new id twice adds one entry and sends two events.
      bool already = std::any_of(r.published.begin(), r.published.end(),
                                 [id](const TLCMIOPublishedObject& o) { return o.objectID == id; });
      if (!already) {
        // The lookup cannot add a record, because the id was found above under this same lock. The
        // class comes from creation, the owner from this call.
        r.published.push_back({id, owningObjectID, r.created[id].classID, owningPlugIn});
      }
      events.push_back({TLCMIOEvent::kPublished, owningPlugIn, id, {}});
    }
    // Deaths come after publications, so an id in both lists ends up unpublished and its listeners
    // hear kPublished, then kDied. The creation record stays, so a dead id can be published again
    // later.
    for (CMIOObjectID id : died) {
      r.published.erase(
          std::remove_if(r.published.begin(), r.published.end(),
                         [id](const TLCMIOPublishedObject& o) { return o.objectID == id; }),
          r.published.end());
      events.push_back({TLCMIOEvent::kDied, owningPlugIn, id, {}});
    }
  }
  // Sent after the lock is released, because Notify takes it again. By then another thread may
  // have changed the registry further.
  for (const TLCMIOEvent& event : events) Notify(event);
  return kCMIOHardwareNoError;
}

OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID,
                                     UInt32 numberAddresses,
                                     const CMIOObjectPropertyAddress addresses[]) {
  if (owningPlugIn == nullptr || (numberAddresses > 0 && addresses == nullptr)) {
    return kCMIOHardwareIllegalOperationError;
  }
  // Holds its own copy of the addresses. A count of 0 gives an empty list, and the listeners are
  // still called.
  TLCMIOEvent event{TLCMIOEvent::kPropertiesChanged, owningPlugIn, objectID,
                    std::vector<CMIOObjectPropertyAddress>(addresses, addresses + numberAddresses)};
  if (TLCMIOHasCallHook()) {
    TLCMIOCall call = MakeCall("CMIOObjectPropertiesChanged", owningPlugIn, objectID);
    call.addresses = event.addresses;
    if (OSStatus failure = TLCMIOCheckCall(call)) return failure;
  }
  Notify(event);
  return kCMIOHardwareNoError;
}

std::vector<TLCMIOPublishedObject> TLCMIOCopyPublishedObjects() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.published;
}

int TLCMIOAddListener(TLCMIOListener listener) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  int token = r.nextToken++;
  auto entry = std::make_shared<ListenerEntry>();
  entry->listener = std::move(listener);
  r.listeners[token] = entry;
  return token;
}

void TLCMIORemoveListener(int token) {
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  auto it = r.listeners.find(token);
  if (it == r.listeners.end()) return;
  // Keeps the entry alive for the wait below, once the map has let go of it.
  std::shared_ptr<ListenerEntry> entry = it->second;
  r.listeners.erase(it);
  // Calls this thread is itself inside cannot end while it waits here, so they are left out. If a
  // listener removes itself during its only call, `running` and `own` are both 1 and the wait ends
  // at once; a call on a second thread makes `running` 2, and that one is waited for.
  int own = static_cast<int>(std::count(tInsideListener.begin(), tInsideListener.end(), token));
  r.listenerDone.wait(lock, [&] { return entry->running <= own; });
}

Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
  return objectID == kCMIOObjectSystemObject && address != nullptr &&
         address->mSelector == kCMIOHardwarePropertyAllowScreenCaptureDevices;
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32, const void*, UInt32 dataSize, const void* data) {
  if (objectID != kCMIOObjectSystemObject) return kCMIOHardwareBadObjectError;
  if (address == nullptr || address->mSelector != kCMIOHardwarePropertyAllowScreenCaptureDevices) {
    return kCMIOHardwareUnknownPropertyError;
  }
  // Setting needs exactly 4 bytes, while CMIOObjectGetPropertyData also takes a larger buffer and
  // reports the 4 bytes it used.
  if (dataSize != sizeof(UInt32) || data == nullptr) return kCMIOHardwareBadPropertySizeError;
  UInt32 value;
  // Copied bytewise, so the caller's buffer need not be aligned for a UInt32.
  std::memcpy(&value, data, sizeof(value));
  TheRegistry().allowScreenCapture = value;
  return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32, const void*, UInt32 dataSize, UInt32* dataUsed,
                                   void* data) {
  if (objectID != kCMIOObjectSystemObject) return kCMIOHardwareBadObjectError;
  if (address == nullptr || address->mSelector != kCMIOHardwarePropertyAllowScreenCaptureDevices) {
    return kCMIOHardwareUnknownPropertyError;
  }
  if (dataSize < sizeof(UInt32) || data == nullptr) return kCMIOHardwareBadPropertySizeError;
  UInt32 value = TheRegistry().allowScreenCapture.load();
  std::memcpy(data, &value, sizeof(value));
  if (dataUsed != nullptr) *dataUsed = sizeof(value);
  return kCMIOHardwareNoError;
}

bool TLCMIOScreenCaptureDevicesAllowed() { return TheRegistry().allowScreenCapture.load() != 0; }

// Neither counter is reset, so an old id or token cannot match a new object or listener. Calls in
// progress are not waited for; they finish on the entries Notify holds. The call hook stays set.
void TLCMIOResetForTesting() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.published.clear();
  r.created.clear();
  r.listeners.clear();
  r.allowScreenCapture = 0;
}
