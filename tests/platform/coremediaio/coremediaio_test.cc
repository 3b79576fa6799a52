// The CoreMediaIO registry, system property, stream clock, sample buffers and host time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <CoreMediaIO/CoreMediaIO.h>

namespace {

// Any non-null reference will do as a plug-in for the registry.
CMIOHardwarePlugInInterface gTable{};
// A plug-in reference is a pointer to a pointer to the interface table. This variable supplies the
// middle level, and its fixed address lets PlugIn() return the same reference on each call.
CMIOHardwarePlugInInterface* gTablePointer = &gTable;
CMIOHardwarePlugInRef PlugIn() { return &gTablePointer; }

// The registry, the screen capture setting and the hook are reached through free functions and
// would outlast a test. Resetting before and after keeps one test's objects out of the next.
class CoreMediaIOTest : public ::testing::Test {
 protected:
  void SetUp() override { TLCMIOResetForTesting(); }
  void TearDown() override {
    // A hook may capture locals of the test body by reference, and those are gone by now, so it is
    // removed before any further call could reach it.
    TLCMIOSetCallHook(nullptr);
    TLCMIOResetForTesting();
  }
};

TEST_F(CoreMediaIOTest, CreatePublishListAndNotify) {
  std::vector<TLCMIOEvent> events;
  // The listener writes to a local vector through a reference, so it has to be removed by its
  // token before the test returns.
  int token = TLCMIOAddListener([&](const TLCMIOEvent& e) { events.push_back(e); });
  CMIOObjectID plugin = TLCMIOCreatePlugInObjectID();
  CMIOObjectID device = 0, stream = 0;
  ASSERT_EQ(CMIOObjectCreate(PlugIn(), kCMIOObjectSystemObject, kCMIODeviceClassID, &device),
            kCMIOHardwareNoError);
  ASSERT_EQ(CMIOObjectCreate(PlugIn(), device, kCMIOStreamClassID, &stream), kCMIOHardwareNoError);
  EXPECT_GT(device, kCMIOObjectSystemObject);
  EXPECT_NE(device, plugin);
  EXPECT_NE(device, stream);
  // Creating an object only reserves an ID and records its owner and class; it is not listed until
  // it is published.
  EXPECT_TRUE(TLCMIOCopyPublishedObjects().empty());
  // The arguments after the owner are two count and list pairs, first the published objects and
  // then the dead ones. The device goes under the system object, and the stream under the device.
  ASSERT_EQ(CMIOObjectsPublishedAndDied(PlugIn(), kCMIOObjectSystemObject, 1, &device, 0, nullptr),
            kCMIOHardwareNoError);
  ASSERT_EQ(CMIOObjectsPublishedAndDied(PlugIn(), device, 1, &stream, 0, nullptr),
            kCMIOHardwareNoError);
  std::vector<TLCMIOPublishedObject> published = TLCMIOCopyPublishedObjects();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].objectID, device);
  EXPECT_EQ(published[0].classID, kCMIODeviceClassID);
  EXPECT_EQ(published[0].owner, kCMIOObjectSystemObject);
  EXPECT_EQ(published[1].objectID, stream);
  EXPECT_EQ(published[1].owner, device);
  EXPECT_EQ(published[1].plugIn, PlugIn());

  CMIOObjectPropertyAddress addresses[1] = {
      {kCMIOStreamPropertyFormatDescriptions, kCMIOObjectPropertyScopeGlobal, 0}};
  ASSERT_EQ(CMIOObjectPropertiesChanged(PlugIn(), stream, 1, addresses), kCMIOHardwareNoError);
  // Two publications and one property change make three events; creating the objects sent none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, TLCMIOEvent::kPublished);
  EXPECT_EQ(events[2].kind, TLCMIOEvent::kPropertiesChanged);
  EXPECT_EQ(events[2].objectID, stream);
  ASSERT_EQ(events[2].addresses.size(), 1u);
  EXPECT_EQ(events[2].addresses[0].mSelector, TLFourCharCode("pfta"));

  // The same call reports a death through its second list. Only the device stays listed.
  ASSERT_EQ(CMIOObjectsPublishedAndDied(PlugIn(), device, 0, nullptr, 1, &stream),
            kCMIOHardwareNoError);
  EXPECT_EQ(TLCMIOCopyPublishedObjects().size(), 1u);
  TLCMIORemoveListener(token);
  // The listener is gone, so this change is not recorded: the total is the three earlier events
  // plus the stream's death.
  CMIOObjectPropertiesChanged(PlugIn(), stream, 1, addresses);
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(CoreMediaIOTest, RefusesUnknownIdsAndNullArguments) {
  CMIOObjectID unknown = 999999;
  // The ID was never handed out by CMIOObjectCreate, so it cannot be published.
  EXPECT_EQ(CMIOObjectsPublishedAndDied(PlugIn(), kCMIOObjectSystemObject, 1, &unknown, 0, nullptr),
            kCMIOHardwareBadObjectError);
  // A missing place for the new ID and a missing plug-in are refused with the same error.
  EXPECT_EQ(CMIOObjectCreate(PlugIn(), 1, kCMIODeviceClassID, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(CMIOObjectCreate(nullptr, 1, kCMIODeviceClassID, &unknown),
            kCMIOHardwareIllegalOperationError);
  EXPECT_TRUE(TLCMIOCopyPublishedObjects().empty());
}

TEST_F(CoreMediaIOTest, CallHookObservesAndFails) {
  std::vector<std::string> calls;
  // The hook sees each call before it takes effect; a nonzero result is returned to the caller as
  // the status. Testing the class as well lets the device through and fails only the stream.
  TLCMIOSetCallHook([&](const TLCMIOCall& call) -> OSStatus {
    calls.push_back(call.function);
    return std::strcmp(call.function, "CMIOObjectCreate") == 0 && call.classID == kCMIOStreamClassID
               ? -7
               : 0;
  });
  CMIOObjectID device = 0, stream = 0;
  EXPECT_EQ(CMIOObjectCreate(PlugIn(), 1, kCMIODeviceClassID, &device), kCMIOHardwareNoError);
  EXPECT_EQ(CMIOObjectCreate(PlugIn(), device, kCMIOStreamClassID, &stream), -7);
  // A failed creation leaves the ID untouched.
  EXPECT_EQ(stream, 0u);
  // The failed call is recorded too, since the hook notes the name before deciding.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "CMIOObjectCreate");
}

TEST_F(CoreMediaIOTest, ScreenCaptureProperty) {
  // After a reset the setting is off.
  EXPECT_FALSE(TLCMIOScreenCaptureDevicesAllowed());
  CMIOObjectPropertyAddress address{kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                    kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  EXPECT_TRUE(CMIOObjectHasProperty(kCMIOObjectSystemObject, &address));
  UInt32 allow = 1;
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, 4, &allow),
            kCMIOHardwareNoError);
  EXPECT_TRUE(TLCMIOScreenCaptureDevicesAllowed());
  UInt32 value = 0, used = 0;
  EXPECT_EQ(
      CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, 4, &used, &value),
      kCMIOHardwareNoError);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(used, 4u);
  // The value is a 4-byte UInt32, so a size of 2 is refused.
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, 2, &allow),
            kCMIOHardwareBadPropertySizeError);
  // The property belongs to the system object; the same address on object 5 is refused for its
  // object ID.
  EXPECT_EQ(CMIOObjectSetPropertyData(5, &address, 0, nullptr, 4, &allow),
            kCMIOHardwareBadObjectError);
  CMIOObjectPropertyAddress other{kCMIOHardwarePropertyAllowWirelessScreenCaptureDevices,
                                  kCMIOObjectPropertyScopeGlobal, 0};
  // The wireless variant has a constant but is not a known property of the system object here.
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &other, 0, nullptr, 4, &allow),
            kCMIOHardwareUnknownPropertyError);
  UInt32 deny = 0;
  CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, 4, &deny);
  EXPECT_FALSE(TLCMIOScreenCaptureDevicesAllowed());
}

TEST_F(CoreMediaIOTest, StreamClockKeepsTheLastEvent) {
  CFTypeRef clock = nullptr;
  // clock is passed twice: its address first serves merely as a source identifier, and the last
  // argument receives the new clock.
  ASSERT_EQ(CMIOStreamClockCreate(nullptr, CFSTR("Pinhole::Stream::clock"), &clock,
                                  CMTimeMake(1, 10), 100, 10, &clock),
            kCMIOHardwareNoError);
  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(6000, 6000), 1234, true, clock),
            kCMIOHardwareNoError);
  TLCMIOStreamClockState state{};
  ASSERT_EQ(TLCMIOStreamClockGetState(clock, &state), kCMIOHardwareNoError);
  // The time is kept as posted, 6000 over 6000, and not reduced to 1 over 1.
  EXPECT_EQ(state.lastEventTime.value, 6000);
  EXPECT_EQ(state.lastEventTime.timescale, 6000);
  EXPECT_EQ(state.lastHostTime, 1234u);
  EXPECT_TRUE(state.lastResynchronize);
  EXPECT_EQ(state.eventCount, 1u);
  EXPECT_EQ(CMIOStreamClockInvalidate(clock), kCMIOHardwareNoError);
  // An invalidated clock is still a live object, so posting reports that it is not running; an
  // object of another type gives a bad object error. The reference must still be released
  // afterwards.
  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(1, 1), 1, true, clock),
            kCMIOHardwareNotRunningError);
  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(1, 1), 1, true, CFSTR("not a clock")),
            kCMIOHardwareBadObjectError);
  CFRelease(clock);
}

TEST_F(CoreMediaIOTest, SampleBufferCarriesPictureSequenceAndTiming) {
  CVPixelBufferRef picture = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 16, 16, kCVPixelFormatType_32ARGB, nullptr, &picture),
            kCVReturnSuccess);
  CMFormatDescriptionRef format = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, picture, &format), noErr);
  // The duration is 100/6000, or 1/60 of a second, and the presentation time is one second.
  CMSampleTimingInfo timing{CMTimeMake(100, 6000), CMTimeMake(6000, 6000), kCMTimeInvalid};
  // Zero and the largest 64-bit value are included so that neither end of the range is treated as
  // special.
  for (UInt64 sequence : {UInt64{1}, UInt64{0}, ~UInt64{0}}) {
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, picture, format, &timing, sequence,
                                                   kCMIOSampleBufferNoDiscontinuities, &sample),
              noErr);
    EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), picture);  // the picture itself, no copy
    EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample), sequence);
    EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sample), 0u);
    EXPECT_EQ(CMSampleBufferGetDuration(sample).value, 100);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 6000);
    CFRelease(sample);
  }
  // Each sample gave up its reference to the picture when released, so only the creator's is left.
  EXPECT_EQ(CFGetRetainCount(picture), 1);
  CMSampleBufferRef none = nullptr;
  EXPECT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, nullptr, format, &timing, 1, 0, &none),
            kCMSampleBufferError_RequiredParameterMissing);
  CFRelease(format);
  CFRelease(picture);
}

TEST_F(CoreMediaIOTest, HostTimeIsMonotonicNanoseconds) {
  mach_timebase_info_data_t info{};
  EXPECT_EQ(mach_timebase_info(&info), 0);
  // An equal numerator and denominator make one tick one nanosecond, so host times need no
  // scaling.
  EXPECT_EQ(info.numer, info.denom);
  UInt64 a = mach_absolute_time();
  UInt64 b = mach_absolute_time();
  // Two quick readings may be equal, so only a step backwards counts as an error.
  EXPECT_LE(a, b);
}

}  // namespace
