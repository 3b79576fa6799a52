// Our stand-in for CoreMediaIO as both sides of a DAL plug-in see it.
//
// Plug-in side: the plug-in ABI (the COM-style 24-slot interface table, property addresses, class
// ids, selectors, status codes, the type and interface UUIDs), object creation and publication,
// property-changed notices, the stream clock, sample buffers for CoreMediaIO clients and host time.
// The system log (NSLog) comes with it, from the Foundation stand-in's
// platform/foundation/SystemLog.h.
//
// Client side (the camera client plays the part of the media layer that loads plug-ins): a
// process-wide registry. CMIOObjectCreate hands out object ids, unique in the process;
// CMIOObjectsPublishedAndDied records which objects a plug-in published (and which died);
// TLCMIOCopyPublishedObjects lists them, and listeners hear of every publication and of every
// CMIOObjectPropertiesChanged. This library is shared, so a client and the plug-ins it loads see
// the same registry.
//
// System object: CMIOObjectSetPropertyData / CMIOObjectGetPropertyData on kCMIOObjectSystemObject
// for kCMIOHardwarePropertyAllowScreenCaptureDevices ('yes '), a UInt32; the simulated capture
// system lists screen-capture devices only while it is non-zero
// (TLCMIOScreenCaptureDevicesAllowed).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include "platform/foundation/SystemLog.h"

// ---- Objects, properties, classes
// ----------------------------------------------------------------

using CMIOObjectID = UInt32;
using CMIOClassID = UInt32;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOObjectPropertySelector = UInt32;
using CMIOObjectPropertyScope = UInt32;
using CMIOObjectPropertyElement = UInt32;

struct CMIOObjectPropertyAddress {
  CMIOObjectPropertySelector mSelector;
  CMIOObjectPropertyScope mScope;
  CMIOObjectPropertyElement mElement;
};

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;

inline constexpr CMIOClassID kCMIOObjectClassID = TLFourCharCode("aobj");
inline constexpr CMIOClassID kCMIOSystemObjectClassID = TLFourCharCode("asys");
inline constexpr CMIOClassID kCMIOPlugInClassID = TLFourCharCode("aplg");
inline constexpr CMIOClassID kCMIODeviceClassID = TLFourCharCode("adev");
inline constexpr CMIOClassID kCMIOStreamClassID = TLFourCharCode("astr");

inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = TLFourCharCode("glob");
inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeWildcard = TLFourCharCode("****");
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMaster = 0;
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementWildcard = 0xFFFFFFFFu;

// Property selectors (and the three device scopes, which share the list).
inline constexpr CMIOObjectPropertySelector kCMIOControlPropertyElement = TLFourCharCode("celm");
inline constexpr CMIOObjectPropertySelector kCMIOControlPropertyScope = TLFourCharCode("cscp");
inline constexpr CMIOObjectPropertySelector kCMIOControlPropertyVariant = TLFourCharCode("cvar");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyAVCDeviceSignalMode =
    TLFourCharCode("pmsm");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyAVCDeviceType =
    TLFourCharCode("pmat");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyCanProcessAVCCommand =
    TLFourCharCode("pmac");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyCanProcessRS422Command =
    TLFourCharCode("r422");
inline constexpr CMIOObjectPropertySelector
    kCMIODevicePropertyCanSwitchFrameRatesWithoutFrameDrops = TLFourCharCode("frnd");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyClientSyncDiscontinuity =
    TLFourCharCode("pmcs");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceCanBeDefaultDevice =
    TLFourCharCode("dflt");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceHasChanged =
    TLFourCharCode("diff");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceHasStreamingError =
    TLFourCharCode("serr");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsAlive =
    TLFourCharCode("livn");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunning =
    TLFourCharCode("goin");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere =
    TLFourCharCode("gone");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceMaster =
    TLFourCharCode("pmnh");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceUID = TLFourCharCode("uid ");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyExcludeNonDALAccess =
    TLFourCharCode("ixna");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyHogMode = TLFourCharCode("oink");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyIIDCCSRData = TLFourCharCode("csrd");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyIIDCInitialUnitSpace =
    TLFourCharCode("iuns");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLatency = TLFourCharCode("ltnc");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLinkedAndSyncedCoreAudioDeviceUID =
    TLFourCharCode("plsd");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLinkedCoreAudioDeviceUID =
    TLFourCharCode("plud");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyLocation = TLFourCharCode("dloc");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyModelUID = TLFourCharCode("muid");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyPlugIn = TLFourCharCode("plug");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertySMPTETimeCallback =
    TLFourCharCode("pmsc");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyScopeInput = TLFourCharCode("inpt");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyScopeOutput = TLFourCharCode("outp");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyScopePlayThrough =
    TLFourCharCode("ptru");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreamConfiguration =
    TLFourCharCode("slay");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreams = TLFourCharCode("stm#");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertySuspendedByUser =
    TLFourCharCode("sbyu");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyTransportType =
    TLFourCharCode("tran");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyVideoDigitizerComponents =
    TLFourCharCode("vdig");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyAllowScreenCaptureDevices =
    TLFourCharCode("yes ");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyAllowWirelessScreenCaptureDevices =
    TLFourCharCode("wscd");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDefaultInputDevice =
    TLFourCharCode("dIn ");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDefaultOutputDevice =
    TLFourCharCode("dOut");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDeviceForUID =
    TLFourCharCode("duid");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = TLFourCharCode("dev#");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyIsInitingOrExiting =
    TLFourCharCode("inot");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyPlugInForBundleID =
    TLFourCharCode("pibi");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyProcessIsMaster =
    TLFourCharCode("mast");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertySleepingIsAllowed =
    TLFourCharCode("slep");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertySuspendedBySystem =
    TLFourCharCode("sbys");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyUnloadingIsAllowed =
    TLFourCharCode("unld");
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyUserSessionIsActiveOrHeadless =
    TLFourCharCode("user");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyClass = TLFourCharCode("clas");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyCreator = TLFourCharCode("oplg");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyElementCategoryName =
    TLFourCharCode("lccn");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyElementName = TLFourCharCode("lchn");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyElementNumberName =
    TLFourCharCode("lcnn");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyListenerAdded =
    TLFourCharCode("lisa");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyListenerRemoved =
    TLFourCharCode("lisr");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyManufacturer =
    TLFourCharCode("lmak");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyName = TLFourCharCode("lnam");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyOwnedObjects =
    TLFourCharCode("ownd");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyOwner = TLFourCharCode("stdv");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyCanProcessDeckCommand =
    TLFourCharCode("pdcd");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyClock = TLFourCharCode("pmcl");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeck = TLFourCharCode("deck");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckCueing = TLFourCharCode("cuec");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckDropness =
    TLFourCharCode("drop");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckFrameNumber =
    TLFourCharCode("tcod");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckLocal = TLFourCharCode("locl");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeckThreaded =
    TLFourCharCode("thrd");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDeviceSyncTimeoutInMSec =
    TLFourCharCode("pmn2");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDirection = TLFourCharCode("sdir");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyEndOfData = TLFourCharCode("pmed");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFirstOutputPresentationTimeStamp =
    TLFourCharCode("popt");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFormatDescription =
    TLFourCharCode("pft ");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFormatDescriptions =
    TLFourCharCode("pfta");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRate = TLFourCharCode("nfrt");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRateRanges =
    TLFourCharCode("frrg");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyFrameRates = TLFourCharCode("nfr#");
inline constexpr CMIOObjectPropertySelector
    kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio = TLFourCharCode("ipls");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyMinimumFrameRate =
    TLFourCharCode("mfrt");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyNoDataEventCount =
    TLFourCharCode("pmn3");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyNoDataTimeoutInMSec =
    TLFourCharCode("pmn1");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyOutputBufferQueueSize =
    TLFourCharCode("pmoq");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyOutputBufferRepeatCount =
    TLFourCharCode("pmor");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyOutputBufferUnderrunCount =
    TLFourCharCode("pmou");
inline constexpr CMIOObjectPropertySelector
    kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback = TLFourCharCode("miff");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyOutputBuffersRequiredForStartup =
    TLFourCharCode("pmos");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyPreferredFormatDescription =
    TLFourCharCode("prfd");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyPreferredFrameRate =
    TLFourCharCode("prfr");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyScheduledOutputNotificationProc =
    TLFourCharCode("sonp");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyStartingChannel =
    TLFourCharCode("schn");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyStillImage = TLFourCharCode("stmg");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyStillImageFormatDescriptions =
    TLFourCharCode("stft");
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyTerminalType =
    TLFourCharCode("term");

// Transport type answered by a built-in device.
inline constexpr UInt32 kIOAudioDeviceTransportTypeBuiltIn = TLFourCharCode("bltn");

// ---- Status codes
// --------------------------------------------------------------------------------

enum : OSStatus {
  kCMIOHardwareNoError = 0,
  kCMIOHardwareNotStoppedError = static_cast<OSStatus>(TLFourCharCode("run ")),
  kCMIOHardwareNotRunningError = static_cast<OSStatus>(TLFourCharCode("stop")),
  kCMIOHardwareUnspecifiedError = static_cast<OSStatus>(TLFourCharCode("what")),
  kCMIOHardwareUnknownPropertyError = static_cast<OSStatus>(TLFourCharCode("who?")),
  kCMIOHardwareBadPropertySizeError = static_cast<OSStatus>(TLFourCharCode("!siz")),
  kCMIOHardwareIllegalOperationError = static_cast<OSStatus>(TLFourCharCode("nope")),
  kCMIOHardwareBadObjectError = static_cast<OSStatus>(TLFourCharCode("!obj")),
  kCMIOHardwareBadDeviceError = static_cast<OSStatus>(TLFourCharCode("!dev")),
  kCMIOHardwareBadStreamError = static_cast<OSStatus>(TLFourCharCode("!str")),
  kCMIOHardwareUnsupportedOperationError = static_cast<OSStatus>(TLFourCharCode("unop")),
  kCMIODeviceUnsupportedFormatError = static_cast<OSStatus>(TLFourCharCode("!dat")),
  kCMIODevicePermissionsError = static_cast<OSStatus>(TLFourCharCode("!hog")),
};

// ---- The plug-in interface
// -----------------------------------------------------------------------

struct CMIOHardwarePlugInInterface;
// What the factory returns and every entry receives first: a pointer to a pointer to the table.
using CMIOHardwarePlugInRef = CMIOHardwarePlugInInterface**;

struct CMIODeviceAVCCommand {
  UInt8* mCommand;
  UInt32 mCommandLength;
  UInt8* mResponse;
  UInt32 mResponseLength;
  UInt32 mResponseUsed;
};

struct CMIODeviceRS422Command {
  UInt8* mCommand;
  UInt32 mCommandLength;
  UInt8* mResponse;
  UInt32 mResponseLength;
  UInt32 mResponseUsed;
};

// Called by the plug-in after it changed the stream's queue; `token` is the sample buffer just
// enqueued.
using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID streamID, void* token, void* refCon);

// The plug-in's table: slot 0 is reserved (null), slots 1-3 are the COM entries, 4-23 the DAL
// entries, in this fixed order.
struct CMIOHardwarePlugInInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* self, REFIID uuid, LPVOID* interface);
  ULONG (*AddRef)(void* self);
  ULONG (*Release)(void* self);
  OSStatus (*Initialize)(CMIOHardwarePlugInRef self);
  OSStatus (*InitializeWithObjectID)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
  OSStatus (*Teardown)(CMIOHardwarePlugInRef self);
  void (*ObjectShow)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
  Boolean (*ObjectHasProperty)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                               const CMIOObjectPropertyAddress* address);
  OSStatus (*ObjectIsPropertySettable)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address,
                                       Boolean* isSettable);
  OSStatus (*ObjectGetPropertyDataSize)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                        const CMIOObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData,
                                        UInt32* dataSize);
  OSStatus (*ObjectGetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                    const CMIOObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32 dataSize, UInt32* dataUsed, void* data);
  OSStatus (*ObjectSetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                    const CMIOObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData,
                                    UInt32 dataSize, const void* data);
  OSStatus (*DeviceSuspend)(CMIOHardwarePlugInRef self, CMIODeviceID device);
  OSStatus (*DeviceResume)(CMIOHardwarePlugInRef self, CMIODeviceID device);
  OSStatus (*DeviceStartStream)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                CMIOStreamID stream);
  OSStatus (*DeviceStopStream)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                               CMIOStreamID stream);
  OSStatus (*DeviceProcessAVCCommand)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                      CMIODeviceAVCCommand* ioAVCCommand);
  OSStatus (*DeviceProcessRS422Command)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                        CMIODeviceRS422Command* ioRS422Command);
  OSStatus (*StreamCopyBufferQueue)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                    CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                    void* queueAlteredRefCon, CMSimpleQueueRef* queue);
  OSStatus (*StreamDeckPlay)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
  OSStatus (*StreamDeckStop)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
  OSStatus (*StreamDeckJog)(CMIOHardwarePlugInRef self, CMIOStreamID stream, SInt32 speed);
  OSStatus (*StreamDeckCueTo)(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber,
                              Boolean playOnCue);
};
static_assert(sizeof(CMIOHardwarePlugInInterface) == 24 * sizeof(void*));

// 30010C1C-93BF-11D8-8B5B-000A95AF9C6A: the type a DAL plug-in factory is asked for.
#define kCMIOHardwarePlugInTypeID                                                               \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, \
                                 0x5B, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)
// B89DFABA-93BF-11D8-8EA6-000A95AF9C6A: the interface of the table above.
#define kCMIOHardwarePlugInInterfaceID                                                          \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0xB8, 0x9D, 0xFA, 0xBA, 0x93, 0xBF, 0x11, 0xD8, 0x8E, \
                                 0xA6, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A)

// ---- Calls the plug-in makes
// ---------------------------------------------------------------------

// A fresh object id (unique in the process, never 0 or 1) for a new object of `classID` owned by
// `owningObjectID`. kCMIOHardwareIllegalOperationError for a null plug-in or out pointer.
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID,
                          CMIOClassID classID, CMIOObjectID* objectID);
// Publishes objects made with CMIOObjectCreate (by the same plug-in) and retracts dead ones.
// kCMIOHardwareBadObjectError when an id was not created by this plug-in.
OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn,
                                     CMIOObjectID owningObjectID, UInt32 numberPublishedCMIOObjects,
                                     const CMIOObjectID publishedCMIOObjects[],
                                     UInt32 numberDeadCMIOObjects,
                                     const CMIOObjectID deadCMIOObjects[]);
// Tells the listeners (TLCMIOAddListener) that these properties of `objectID` changed.
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID,
                                     UInt32 numberAddresses,
                                     const CMIOObjectPropertyAddress addresses[]);

// The system object's properties: only kCMIOHardwarePropertyAllowScreenCaptureDevices ('yes '),
// a UInt32, any scope and element. Other objects: kCMIOHardwareBadObjectError; other selectors:
// kCMIOHardwareUnknownPropertyError; a data size other than 4: kCMIOHardwareBadPropertySizeError.
Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address);
OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData,
                                   UInt32 dataSize, const void* data);
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData,
                                   UInt32 dataSize, UInt32* dataUsed, void* data);
// True while 'yes ' is non-zero (it starts at 0). Called by the simulated capture devices, which
// offer their screen-capture device only while this holds.
bool TLCMIOScreenCaptureDevicesAllowed();

// ---- Stream clock
// --------------------------------------------------------------------------------

using CMIOStreamClockRef = CFTypeRef;

// A clock (a CFTypeRef owned by the caller) that takes the stream's timing events. The name,
// source identifier, query interval and smoothing parameters are kept for description only.
// kCMIOHardwareIllegalOperationError for a null out pointer.
OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef clockName,
                               const void* sourceIdentifier, CMTime getTimeCallMinimumInterval,
                               UInt32 numberOfEventsForRateSmoothing,
                               UInt32 numberOfAveragesForRateSmoothing, CFTypeRef* clock);
// Records one timing event (presentation time at host time). kCMIOHardwareBadObjectError for
// something that is no clock, kCMIOHardwareNotRunningError after invalidation,
// kCMIOHardwareIllegalOperationError for an invalid time.
OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, UInt64 hostTime, Boolean resynchronize,
                                        CFTypeRef clock);
// Ends the clock's use; later events are refused.
OSStatus CMIOStreamClockInvalidate(CFTypeRef clock);

// Our addition for clients and tests: the clock's last event and how many were posted.
struct TLCMIOStreamClockState {
  CMTime lastEventTime;
  UInt64 lastHostTime;
  Boolean lastResynchronize;
  UInt64 eventCount;
  bool invalidated;
};
OSStatus TLCMIOStreamClockGetState(CFTypeRef clock, TLCMIOStreamClockState* state);

// ---- Sample buffers for CoreMediaIO clients
// ------------------------------------------------------

using CMIOSampleBufferDiscontinuityFlags = UInt32;
inline constexpr UInt32 kCMIOSampleBufferNoDiscontinuities = 0;
inline constexpr UInt32 kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity = 1u << 0;

// A sample buffer holding the image buffer itself (retained, not copied), with one timing entry,
// the sequence number and the discontinuity flags. kCMSampleBufferError_RequiredParameterMissing
// for a missing image, description, timing or out pointer.
OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator,
                                              CVImageBufferRef imageBuffer,
                                              CMFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming,
                                              UInt64 sequenceNumber, UInt32 discontinuityFlags,
                                              CMSampleBufferRef* sBufOut);
// 0 for a buffer not made by the call above.
UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf);
UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf);

// ---- Host time
// -----------------------------------------------------------------------------------

// The host clock: monotonic, in ticks of one nanosecond (numer = denom = 1).
UInt64 mach_absolute_time();
struct mach_timebase_info_data_t {
  UInt32 numer;
  UInt32 denom;
};
int mach_timebase_info(mach_timebase_info_data_t* info);

// ---- Client side: the registry
// -------------------------------------------------------------------

// The id a media layer gives a plug-in object before InitializeWithObjectID (from the same
// counter as CMIOObjectCreate).
CMIOObjectID TLCMIOCreatePlugInObjectID();

struct TLCMIOPublishedObject {
  CMIOObjectID objectID;
  CMIOObjectID owner;   // as given at publication
  CMIOClassID classID;  // as given at creation
  CMIOHardwarePlugInRef plugIn;
};
// Every object published and not died, in order of publication.
std::vector<TLCMIOPublishedObject> TLCMIOCopyPublishedObjects();

struct TLCMIOEvent {
  enum Kind { kPublished, kDied, kPropertiesChanged } kind;
  CMIOHardwarePlugInRef plugIn;
  CMIOObjectID objectID;  // the published or dead object, or the object whose properties changed
  std::vector<CMIOObjectPropertyAddress> addresses;  // for kPropertiesChanged
};
using TLCMIOListener = std::function<void(const TLCMIOEvent& event)>;
// Listeners are called on the thread that made the call, after the registry is updated, outside
// its lock. Returns a token for TLCMIORemoveListener, which returns once no call of that listener
// is running (unless called from inside the listener).
int TLCMIOAddListener(TLCMIOListener listener);
void TLCMIORemoveListener(int token);

// ---- Test seam
// -----------------------------------------------------------------------------------

// What a plug-in asked CoreMediaIO to do.
struct TLCMIOCall {
  const char* function;  // "CMIOObjectCreate", "CMIOObjectsPublishedAndDied",
                         // "CMIOObjectPropertiesChanged", "CMIOStreamClockCreate",
                         // "CMIOStreamClockPostTimingEvent", "CMIOStreamClockInvalidate",
                         // "CMIOSampleBufferCreateForImageBuffer"
  CMIOHardwarePlugInRef plugIn;
  CMIOObjectID objectID;  // owner for creation and publication, the object for property changes
  CMIOClassID classID;
  std::vector<CMIOObjectID> published;
  std::vector<CMIOObjectID> died;
  std::vector<CMIOObjectPropertyAddress> addresses;
  CMTime time;      // timing events; the presentation time for sample buffers
  UInt64 hostTime;  // timing events
  Boolean resynchronize;
  UInt64 sequenceNumber;  // sample buffers
  CFTypeRef clock;        // clock calls
};
// When set, each of the calls above first hands the hook its record; a non-zero answer makes the
// call fail with that status and do nothing. Pass an empty function to remove it. Thread-safe.
using TLCMIOCallHook = std::function<OSStatus(const TLCMIOCall& call)>;
void TLCMIOSetCallHook(TLCMIOCallHook hook);
// Forgets published objects, listeners and the 'yes ' value (ids keep counting).
void TLCMIOResetForTesting();
