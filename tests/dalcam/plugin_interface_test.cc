// The factory, the entry table, initialisation through the CoreMediaIO registry, and the object
// and stream entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <CoreMediaIO/CoreMediaIO.h>

#include "dalcam/TLDevice.h"
#include "dalcam/TLObjectStore.h"
#include "dalcam/TLPlugIn.h"
#include "dalcam/TLPlugInInterface.h"
#include "dalcam/TLStream.h"
#include "tests/dalcam/dalcam_test_support.h"

// Drives the plug-in through the C entry table that the factory hands out, as a CoreMediaIO host
// would, and checks the returned status, the captured log lines and what the registry saw.
// PlugInTest only fetches the table, while InitializedPlugIn also resets the registry and
// initialises, so that its tests have a device and a stream to name. The plug-in reference, its
// count, the object store and the registry hook outlive a single test, so tests either reset them
// or compare against a value read first. A hook captures locals by reference and has to be cleared
// before they go away.
extern "C" void* TLPlugInMain(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);

namespace {

using dalcam_test::LogCapture;

// The text must match the log character for character, because expected lines are built from it.
// 32 bytes hold a 64-bit pointer in hexadecimal with its prefix.
std::string Hex(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

// QueryInterface takes the UUID as raw bytes by value, whereas the factory takes a CFUUIDRef,
// hence the conversion.
CFUUIDBytes InterfaceBytes() { return CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID); }

CMIOObjectPropertyAddress Address(const char* code) {
  return {dalcam_test::FourCC(code), kCMIOObjectPropertyScopeGlobal, 0};
}

// Stops short of initialising, so tests of the factory, the reference count and initialisation
// itself can start from here.
class PlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory returns an untyped pointer. What it points to is in turn a pointer to the entry
    // table, the usual COM layout.
    ref = static_cast<CMIOHardwarePlugInRef>(TLPlugInMain(nullptr, kCMIOHardwarePlugInTypeID));
    ASSERT_NE(ref, nullptr);
    // Entries are called as table->Entry(ref, ...): the table supplies the function and ref goes
    // along as the self argument.
    table = *ref;
  }
  // A failed ASSERT leaves a test body before its own reset of the hook. Clearing it here keeps
  // later registry calls from reaching a lambda whose captured locals are gone.
  void TearDown() override { TLCMIOSetCallHook(nullptr); }

  CMIOHardwarePlugInRef ref = nullptr;
  CMIOHardwarePlugInInterface* table = nullptr;
};

TEST_F(PlugInTest, FactoryAnswersOnlyThePlugInTypeAlwaysWithTheSameReference) {
  LogCapture log;
  EXPECT_EQ(TLPlugInMain(nullptr, kCMIOHardwarePlugInTypeID), ref);
  // The factory is asked for a type, not an interface, so even the interface ID that
  // QueryInterface accepts yields null here.
  EXPECT_EQ(TLPlugInMain(nullptr, kCMIOHardwarePlugInInterfaceID), nullptr);
  EXPECT_EQ(TLPlugInMain(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(TLPlugInMain(nullptr, nullptr), nullptr);
  EXPECT_EQ(ref, TLPlugInRef());
  EXPECT_EQ(*ref, table);
  EXPECT_EQ(table->_reserved, nullptr);
  // The four calls above each log one line, refused or not. The call in SetUp came before the
  // capture began and is not among them.
  EXPECT_EQ(log.count("PINH: TLPlugInMain"), 4);
  // The factory does not count references.
  EXPECT_EQ(log.countPrefix("PINH: HardwarePlugIn_AddRef"), 0);
}

TEST_F(PlugInTest, QueryInterfaceCountsAndAddRefReleaseLogTheCount) {
  LogCapture log;
  // A non-null start value shows that the query really writes the result.
  LPVOID out = reinterpret_cast<LPVOID>(0x1);
  ASSERT_EQ(table->QueryInterface(ref, InterfaceBytes(), &out), S_OK);
  EXPECT_EQ(out, ref);
  // The count after the query is one more than before it.
  ULONG afterQuery = table->AddRef(ref) - 1;
  // Worked from a count of 0: the query makes it 1, the first AddRef returns 2 so afterQuery is 1,
  // this AddRef returns 3 and the Release returns 2.
  ULONG added = table->AddRef(ref);
  EXPECT_EQ(added, afterQuery + 2);
  ULONG released = table->Release(ref);
  EXPECT_EQ(released, afterQuery + 1);
  const std::string n = std::to_string(afterQuery);
  // The query raises the count without an AddRef line of its own, so only the two explicit AddRef
  // calls appear.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "PINH: HardwarePlugIn_QueryInterface",
                "PINH: HardwarePlugIn_AddRef sRefCount now = " + std::to_string(afterQuery + 1),
                "PINH: HardwarePlugIn_AddRef sRefCount now = " + std::to_string(afterQuery + 2),
                "PINH: HardwarePlugIn_Release sRefCount now = " + std::to_string(afterQuery + 1)}));
  // The count stands at afterQuery + 1 here. Two releases bring it to afterQuery - 1, the value
  // before the query, so the test leaves the count as it found it.
  table->Release(ref);
  table->Release(ref);
}

TEST_F(PlugInTest, FirstQueryGivesOneThenAddRefsTwoAndThree) {
  // In a fresh process (as CTest runs each test) the count starts at 0.
  LogCapture log;
  LPVOID out = nullptr;
  // The query supplies the first reference, which is why the first AddRef in a fresh process
  // already answers 2.
  ASSERT_EQ(table->QueryInterface(ref, InterfaceBytes(), &out), S_OK);
  ULONG two = table->AddRef(ref);
  ULONG three = table->AddRef(ref);
  ULONG back = table->Release(ref);
  EXPECT_EQ(three, two + 1);
  EXPECT_EQ(back, two);
  // The literal counts hold only if the count started at 0. When other tests ran earlier in the
  // same process, just the relative checks above apply.
  if (two == 2) {
    EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_AddRef sRefCount now = 2"));
    EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_AddRef sRefCount now = 3"));
    EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_Release sRefCount now = 2"));
  }
  // Counting goes on below zero; nothing is released.
  for (ULONG i = 0; i < two + 3; ++i) table->Release(ref);
  // With two equal to 2, the loop releases five times and takes the count from 2 to -3, passing -1
  // on the way. The line shows that the count is logged as a signed number.
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_Release sRefCount now = -1"));
  // Two more references take the count from -3 to -1 in that example. The factory must still
  // answer with the same reference, whatever the count says.
  for (int i = 0; i < 2; ++i) table->AddRef(ref);
  EXPECT_EQ(TLPlugInMain(nullptr, kCMIOHardwarePlugInTypeID), ref);
}

TEST_F(PlugInTest, QueryInterfaceRefusesOtherInterfacesAndNullResults) {
  LogCapture log;
  LPVOID out = reinterpret_cast<LPVOID>(0x1);
  // Even IUnknown is refused: the one interface these tests see accepted is the hardware plug-in
  // interface.
  EXPECT_EQ(table->QueryInterface(ref, CFUUIDGetUUIDBytes(IUnknownUUID), &out),
            static_cast<HRESULT>(0x80000004u));
  // A refusal overwrites the caller's 0x1 with null, so no stale pointer can be mistaken for an
  // interface.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(table->QueryInterface(ref, InterfaceBytes(), nullptr),
            static_cast<HRESULT>(0x80000005u));
  // Each call logs its entry first and then its reason. The refused UUID is spelled out, while a
  // null result pointer gets its own message.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"PINH: HardwarePlugIn_QueryInterface",
                                      "PINH: HardwarePlugIn_QueryInterface ERR Queried for some "
                                      "weird UUID 00000000-0000-0000-C000-000000000046",
                                      "PINH: HardwarePlugIn_QueryInterface",
                                      "PINH: HardwarePlugIn_QueryInterface Received an empty "
                                      "interface"}));
}

TEST_F(PlugInTest, InitializeAlwaysFailsAndCreatesNothing) {
  LogCapture log;
  // The registry is not reset here, so the number is compared with the one before the call rather
  // than with zero.
  size_t published = TLCMIOCopyPublishedObjects().size();
  // Initialisation without an object ID is refused with the status 'what'. InitializeWithObjectID
  // is the entry that works.
  EXPECT_EQ(table->Initialize(ref), static_cast<OSStatus>(dalcam_test::FourCC("what")));
  EXPECT_EQ(TLCMIOCopyPublishedObjects().size(), published);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"PINH: HardwarePlugIn_Initialize ERR self=" + Hex(ref)});
}

TEST_F(PlugInTest, InitializeWithObjectIDCreatesAndPublishesThreeObjects) {
  // Empties the registry, so that the absolute counts and positions checked below hold whatever
  // ran before.
  TLCMIOResetForTesting();
  std::vector<TLCMIOCall> calls;
  std::mutex mutex;
  // The hook sees each registry call and its return value decides whether the call goes on: noErr
  // lets it proceed, and an error makes it fail, as the failure tests below use. The mutex guards
  // the vector in case a call arrives on another thread.
  TLCMIOSetCallHook([&](const TLCMIOCall& call) -> OSStatus {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
    return noErr;
  });
  LogCapture log;
  // The test plays the host, which picks the plug-in's object ID. The hook is already set, yet
  // only four calls are expected in total, so this one is not reported to it.
  CMIOObjectID pluginObject = TLCMIOCreatePlugInObjectID();
  ASSERT_EQ(table->InitializeWithObjectID(ref, pluginObject), kCMIOHardwareNoError);
  // Recording ends here, so the registry queries below cannot add to the list being checked.
  TLCMIOSetCallHook(nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PINH: HardwarePlugIn_InitializeWithObjectID "
                                                  "self=" +
                                                  Hex(ref)});

  // The registry saw: device created under the system object, stream under the device, then
  // the device published by the system object and the stream by the device.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_STREQ(calls[0].function, "CMIOObjectCreate");
  // For a creation, objectID in the call record is the owner of the new object, not the new object
  // itself.
  EXPECT_EQ(calls[0].objectID, kCMIOObjectSystemObject);
  EXPECT_EQ(calls[0].classID, kCMIODeviceClassID);
  EXPECT_STREQ(calls[1].function, "CMIOObjectCreate");
  EXPECT_EQ(calls[1].classID, kCMIOStreamClassID);
  EXPECT_STREQ(calls[2].function, "CMIOObjectsPublishedAndDied");
  EXPECT_EQ(calls[2].objectID, kCMIOObjectSystemObject);
  EXPECT_STREQ(calls[3].function, "CMIOObjectsPublishedAndDied");
  for (const TLCMIOCall& call : calls) EXPECT_EQ(call.plugIn, ref);

  // The copy lists objects in the order of their publication: the device at index 0, then its
  // stream. The fixture below relies on the same order.
  std::vector<TLCMIOPublishedObject> published = TLCMIOCopyPublishedObjects();
  ASSERT_EQ(published.size(), 2u);
  const CMIOObjectID deviceId = published[0].objectID;
  const CMIOObjectID streamId = published[1].objectID;
  EXPECT_EQ(published[0].owner, kCMIOObjectSystemObject);
  EXPECT_EQ(published[0].classID, kCMIODeviceClassID);
  EXPECT_EQ(published[1].owner, deviceId);
  EXPECT_EQ(published[1].classID, kCMIOStreamClassID);
  // Ties the recorded calls to the published ids: the device owns the stream both when it is
  // created and when it is published.
  EXPECT_EQ(calls[1].objectID, deviceId);
  EXPECT_EQ(calls[2].published, std::vector<CMIOObjectID>{deviceId});
  EXPECT_EQ(calls[3].objectID, deviceId);
  EXPECT_EQ(calls[3].published, std::vector<CMIOObjectID>{streamId});

  // The store holds the three objects under their ids.
  EXPECT_EQ(TLObjectStore::GetObjectWithId(pluginObject), TLPlugIn::SharedPlugIn());
  // The plug-in object is a shared one that takes over the ID given by the host, so a second
  // initialisation renames the same object.
  EXPECT_EQ(TLPlugIn::SharedPlugIn()->objectId(), pluginObject);
  // The cast gives null both for a missing ID and for an object of another class, so the check
  // after it covers both.
  auto device = std::dynamic_pointer_cast<TLDevice>(TLObjectStore::GetObjectWithId(deviceId));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->objectId(), deviceId);
  EXPECT_EQ(device->pluginId(), pluginObject);
  EXPECT_EQ(device->streamId(), streamId);
  auto stream = std::dynamic_pointer_cast<TLStream>(TLObjectStore::GetObjectWithId(streamId));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->objectId(), streamId);
  // Initialising only sets objects up. Serving begins with DeviceStartStream.
  EXPECT_FALSE(stream->isServing());
}

TEST_F(PlugInTest, InitialisationFailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    const char* function;
    int occurrence;  // which call of that function fails, from 1
    const char* line;
    // How many objects remain published after the failure. It is 1 only in the last case: the
    // device is already out when publishing the stream fails, and it is not withdrawn.
    size_t published;
  } cases[] = {
      {"device creation", "CMIOObjectCreate", 1, "PINH: CMIOObjectCreate Error -50", 0},
      {"stream creation", "CMIOObjectCreate", 2, "PINH: CMIOObjectCreate Error -50", 0},
      {"device publication", "CMIOObjectsPublishedAndDied", 1,
       "PINH: CMIOObjectsPublishedAndDied plugin/device Error -50", 0},
      {"stream publication", "CMIOObjectsPublishedAndDied", 2,
       "PINH: CMIOObjectsPublishedAndDied device/stream Error -50", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts published objects from zero, so what the previous case left behind must go
    // first.
    TLCMIOResetForTesting();
    int seen = 0;
    TLCMIOSetCallHook([&](const TLCMIOCall& call) -> OSStatus {
      // The counter moves only when the name matches, because && stops early. With
      // CMIOObjectCreate and occurrence 2, the first creation passes with seen at 1 and the second
      // returns -50.
      if (std::strcmp(call.function, c.function) == 0 && ++seen == c.occurrence) return -50;
      return noErr;
    });
    LogCapture log;
    CMIOObjectID pluginObject = TLCMIOCreatePlugInObjectID();
    // The registry's error reaches the host unchanged.
    EXPECT_EQ(table->InitializeWithObjectID(ref, pluginObject), -50);
    TLCMIOSetCallHook(nullptr);
    std::vector<std::string> lines = log.lines();
    // Guards the access to the last but one line below.
    ASSERT_GE(lines.size(), 2u);
    // Here the error line is not the last: dropping the stream object logs its destruction
    // afterwards.
    if (std::strcmp(c.name, "stream creation") == 0) {
      // The refused stream object is discarded.
      EXPECT_EQ(lines[lines.size() - 2], c.line);
      EXPECT_EQ(lines.back(), "PINH: Stream Dealloc");
    } else {
      EXPECT_EQ(lines.back(), c.line);
    }
    EXPECT_EQ(TLCMIOCopyPublishedObjects().size(), c.published);
    // The plug-in object is stored before anything can fail.
    EXPECT_EQ(TLObjectStore::GetObjectWithId(pluginObject), TLPlugIn::SharedPlugIn());
  }
}

// Shows the state between the steps: the device is stored as soon as its own creation succeeds,
// before the stream is attempted.
TEST_F(PlugInTest, AfterAFailedStreamCreationTheDeviceStaysStoredUnpublished) {
  TLCMIOResetForTesting();
  int creations = 0;
  CMIOObjectID deviceId = 0;
  TLCMIOSetCallHook([&](const TLCMIOCall& call) -> OSStatus {
    // The second creation is the stream's. Nothing gets published in this run, so the owner passed
    // to this call is where the test learns the device's ID.
    if (std::strcmp(call.function, "CMIOObjectCreate") == 0 && ++creations == 2) {
      deviceId = call.objectID;  // the stream's owner
      return -50;
    }
    return noErr;
  });
  CMIOObjectID pluginObject = TLCMIOCreatePlugInObjectID();
  EXPECT_EQ(table->InitializeWithObjectID(ref, pluginObject), -50);
  TLCMIOSetCallHook(nullptr);
  auto device = std::dynamic_pointer_cast<TLDevice>(TLObjectStore::GetObjectWithId(deviceId));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->pluginId(), pluginObject);
  // The stream ID is still 0 because creation failed before there was one to record.
  EXPECT_EQ(device->streamId(), 0u);
  EXPECT_TRUE(TLCMIOCopyPublishedObjects().empty());
}

// Adds a finished initialisation to PlugInTest and keeps the three ids that the entries are called
// with.
class InitializedPlugIn : public PlugInTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it fetches the table used below.
    PlugInTest::SetUp();
    TLCMIOResetForTesting();
    // The assignment inside the argument keeps the new ID for the tests while passing it on.
    ASSERT_EQ(table->InitializeWithObjectID(ref, pluginObject = TLCMIOCreatePlugInObjectID()), 0);
    auto published = TLCMIOCopyPublishedObjects();
    ASSERT_EQ(published.size(), 2u);
    deviceId = published[0].objectID;
    streamId = published[1].objectID;
  }
  CMIOObjectID pluginObject = 0, deviceId = 0, streamId = 0;
  // An ID under which the tests expect no stored object.
  static constexpr CMIOObjectID kMissing = 0x7FFFFFF0;
};

TEST_F(InitializedPlugIn, EntriesNamingUnknownIdsAnswerBadObject) {
  LogCapture log;
  const OSStatus bad = static_cast<OSStatus>(dalcam_test::FourCC("!obj"));
  CMIOObjectPropertyAddress name = Address("lnam");
  // The odd start values 7 and 99 reveal any write to an output on the error path.
  Boolean settable = 7;
  UInt32 size = 99, used = 99;
  uint8_t data[16] = {};
  CMSimpleQueueRef queue = nullptr;
  // This entry answers with a Boolean and has no status to return, so an unknown ID simply reads
  // as false.
  EXPECT_FALSE(table->ObjectHasProperty(ref, kMissing, &name));
  EXPECT_EQ(table->ObjectIsPropertySettable(ref, kMissing, &name, &settable), bad);
  EXPECT_EQ(table->ObjectGetPropertyDataSize(ref, kMissing, &name, 0, nullptr, &size), bad);
  EXPECT_EQ(table->ObjectGetPropertyData(ref, kMissing, &name, 0, nullptr, 16, &used, data), bad);
  EXPECT_EQ(table->ObjectSetPropertyData(ref, kMissing, &name, 0, nullptr, 16, data), bad);
  // The device ID is valid here, so the refusal comes from the stream ID alone.
  EXPECT_EQ(table->DeviceStartStream(ref, deviceId, kMissing), bad);
  EXPECT_EQ(table->DeviceStopStream(ref, deviceId, kMissing), bad);
  EXPECT_EQ(table->StreamCopyBufferQueue(ref, kMissing, nullptr, nullptr, &queue), bad);
  EXPECT_EQ(settable, 7);
  EXPECT_EQ(size, 99u);
  EXPECT_EQ(used, 99u);
  EXPECT_EQ(queue, nullptr);
  for (const char* entry :
       {"HardwarePlugIn_ObjectHasProperty", "HardwarePlugIn_ObjectIsPropertySettable",
        "HardwarePlugIn_ObjectGetPropertyDataSize", "HardwarePlugIn_ObjectGetPropertyData",
        "HardwarePlugIn_ObjectSetPropertyData", "HardwarePlugIn_DeviceStartStream",
        "HardwarePlugIn_DeviceStopStream", "HardwarePlugIn_StreamCopyBufferQueue"}) {
    // Exactly one line for each entry, since each was called once with the missing ID.
    EXPECT_EQ(log.count(std::string("PINH: ") + entry + " ERR nil object"), 1) << entry;
  }
}

TEST_F(InitializedPlugIn, StreamEntriesRefuseThePlugInAndDeviceIds) {
  LogCapture log;
  const OSStatus bad = static_cast<OSStatus>(dalcam_test::FourCC("!obj"));
  CMSimpleQueueRef queue = nullptr;
  // Both ids are in the store but name objects that are not streams. The lookup has to check the
  // class as well as the presence, and it answers as for an unknown ID.
  for (CMIOObjectID id : {pluginObject, deviceId}) {
    EXPECT_EQ(table->DeviceStartStream(ref, deviceId, id), bad);
    EXPECT_EQ(table->DeviceStopStream(ref, deviceId, id), bad);
    EXPECT_EQ(table->StreamCopyBufferQueue(ref, id, nullptr, nullptr, &queue), bad);
  }
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(log.countPrefix("PINH: HardwarePlugIn_StreamCopyBufferQueue ERR nil object"), 2);
}

TEST_F(InitializedPlugIn, PropertyEntriesForwardAndAlwaysSucceed) {
  LogCapture log;
  CMIOObjectPropertyAddress name = Address("lnam");
  EXPECT_TRUE(table->ObjectHasProperty(ref, deviceId, &name));
  UInt32 size = 0;
  EXPECT_EQ(table->ObjectGetPropertyDataSize(ref, deviceId, &name, 0, nullptr, &size), 0);
  // The value is a CFStringRef, so its size is that of a 64-bit pointer and not the length of the
  // text.
  EXPECT_EQ(size, 8u);
  CFStringRef text = nullptr;
  UInt32 used = 0;
  EXPECT_EQ(
      table->ObjectGetPropertyData(ref, deviceId, &name, 0, nullptr, sizeof(text), &used, &text),
      0);
  EXPECT_EQ(used, 8u);
  EXPECT_STREQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), "Tolmer Screen Capture");
  // The string comes with a reference that belongs to the caller.
  CFRelease(text);

  // An unhandled property is no error.
  CMIOObjectPropertyAddress unknown = Address("abcd");
  // The entry reports success even for a selector the stream does not know. A size of 0 is the
  // sign that there is nothing to read.
  EXPECT_EQ(table->ObjectGetPropertyDataSize(ref, streamId, &unknown, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);

  Boolean settable = 9;
  CMIOObjectPropertyAddress master = Address("pmnh");
  EXPECT_EQ(table->ObjectIsPropertySettable(ref, deviceId, &master, &settable), 0);
  EXPECT_EQ(settable, 1);
  // The same entry asks whichever object the ID names, here the plug-in object, whose name cannot
  // be set.
  EXPECT_EQ(table->ObjectIsPropertySettable(ref, pluginObject, &name, &settable), 0);
  EXPECT_EQ(settable, 0);
  int32_t pid = 4321;
  EXPECT_EQ(table->ObjectSetPropertyData(ref, deviceId, &master, 0, nullptr, 4, &pid), 0);
  int32_t readBack = 0;
  EXPECT_EQ(table->ObjectGetPropertyData(ref, deviceId, &master, 0, nullptr, 4, &used, &readBack),
            0);
  EXPECT_EQ(readBack, 4321);

  const std::string self = Hex(ref);
  const std::string device = std::to_string(deviceId);
  // The log line names the object's class and ID, the selector by its constant, the self pointer
  // and the result.
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_ObjectIsPropertySettable TLDevice(" + device +
                           ") kCMIODevicePropertyDeviceMaster self=" + self + " settable=1"));
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_ObjectIsPropertySettable TLPlugIn(" +
                           std::to_string(pluginObject) + ") kCMIOObjectPropertyName self=" + self +
                           " settable=0"));
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_ObjectSetPropertyData TLDevice(" + device +
                           ") kCMIODevicePropertyDeviceMaster self=" + self + " data(int)=4321"));
}

TEST_F(InitializedPlugIn, SetEntryLogsZeroForDataShorterThanFourBytes) {
  LogCapture log;
  CMIOObjectPropertyAddress master = Address("pmnh");
  // A heap block of exactly two bytes lets AddressSanitizer catch a read of four bytes made just
  // for the log line.
  auto two = std::make_unique<uint8_t[]>(2);
  two[0] = 0x12;
  two[1] = 0x34;
  // The entry still returns 0 although the data is too short for the property.
  EXPECT_EQ(table->ObjectSetPropertyData(ref, deviceId, &master, 0, nullptr, 2, two.get()), 0);
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_ObjectSetPropertyData TLDevice(" +
                           std::to_string(deviceId) +
                           ") kCMIODevicePropertyDeviceMaster self=" + Hex(ref) + " data(int)=0"));
  // With a size of 0 the data pointer may be null, so it must not be read even for logging.
  EXPECT_EQ(table->ObjectSetPropertyData(ref, streamId, &master, 0, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_ObjectSetPropertyData TLStream(" +
                           std::to_string(streamId) +
                           ") kCMIODevicePropertyDeviceMaster self=" + Hex(ref) + " data(int)=0"));
}

TEST_F(InitializedPlugIn, DeckEntriesRefuseEveryIdAndCommandEntriesChangeNothing) {
  LogCapture log;
  const OSStatus nope = static_cast<OSStatus>(dalcam_test::FourCC("nope"));
  // A real stream, a device and an unknown ID all get the same answers, so these entries do not
  // depend on what the ID names.
  for (CMIOObjectID id : {streamId, deviceId, kMissing}) {
    EXPECT_EQ(table->StreamDeckPlay(ref, id), nope);
    EXPECT_EQ(table->StreamDeckStop(ref, id), nope);
    EXPECT_EQ(table->StreamDeckJog(ref, id, 3), nope);
    EXPECT_EQ(table->StreamDeckCueTo(ref, id, 12.5, true), nope);
    uint8_t command[4] = {1, 2, 3, 4}, response[4] = {5, 6, 7, 8};
    // The used counts start at 17 here and 19 below, and the response bytes are filled in, so that
    // any write by the command entries would show.
    CMIODeviceAVCCommand avc{command, 4, response, 4, 17};
    EXPECT_EQ(table->DeviceProcessAVCCommand(ref, id, &avc), 0);
    EXPECT_EQ(avc.mResponseUsed, 17u);
    CMIODeviceRS422Command rs422{command, 4, response, 4, 19};
    EXPECT_EQ(table->DeviceProcessRS422Command(ref, id, &rs422), 0);
    EXPECT_EQ(rs422.mResponseUsed, 19u);
    EXPECT_EQ(response[0], 5);
    EXPECT_EQ(table->DeviceSuspend(ref, id), 0);
    EXPECT_EQ(table->DeviceResume(ref, id), 0);
    table->ObjectShow(ref, id);
  }
  const std::string self = " self=" + Hex(ref);
  for (const char* entry :
       {"HardwarePlugIn_StreamDeckPlay", "HardwarePlugIn_StreamDeckStop",
        "HardwarePlugIn_StreamDeckJog", "HardwarePlugIn_StreamDeckCueTo",
        "HardwarePlugIn_DeviceProcessAVCCommand", "HardwarePlugIn_DeviceProcessRS422Command",
        "HardwarePlugIn_DeviceSuspend", "HardwarePlugIn_DeviceResume",
        "HardwarePlugIn_ObjectShow"}) {
    // Three ids were tried, so each entry logs exactly three lines. The ID is not part of them.
    EXPECT_EQ(log.count(std::string("PINH: ") + entry + self), 3) << entry;
  }
  EXPECT_EQ(table->Teardown(ref), 0);
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_Teardown" + self));
  // Teardown leaves everything in place.
  EXPECT_NE(TLObjectStore::GetObjectWithId(streamId), nullptr);
  // The device and the stream are still published after the teardown.
  EXPECT_EQ(TLCMIOCopyPublishedObjects().size(), 2u);
}

TEST_F(InitializedPlugIn, BufferQueueEntryRecordsTheCallbackAndLogsTheQueue) {
  LogCapture log;
  CMSimpleQueueRef first = nullptr, second = nullptr;
  ASSERT_EQ(table->StreamCopyBufferQueue(ref, streamId, nullptr, nullptr, &first), 0);
  ASSERT_EQ(table->StreamCopyBufferQueue(ref, streamId, nullptr, nullptr, &second), 0);
  ASSERT_NE(first, nullptr);
  // Repeated calls hand out the same queue instead of making a new one.
  EXPECT_EQ(first, second);
  EXPECT_EQ(CMSimpleQueueGetCapacity(first), 60);
  auto stream = TLObjectStore::GetObjectWithId(streamId);
  // The prefix stops before the queue's address and so matches both calls.
  const std::string prefix =
      "PINH: HardwarePlugIn_StreamCopyBufferQueue <TLStream: " + Hex(stream.get()) +
      "> (id=" + std::to_string(streamId) + ") self=" + Hex(ref) + " queue=";
  EXPECT_EQ(log.countPrefix(prefix), 2);
  // Each copy carries its own reference, so the one queue is released twice.
  CFRelease(first);
  CFRelease(second);
}

TEST_F(InitializedPlugIn, StartStreamIgnoresTheDeviceId) {
  // Declared first, so it is destroyed last, after the reader has been seen to stop.
  dalcam_test::TempHome home;
  LogCapture log;
  auto stream = std::dynamic_pointer_cast<TLStream>(TLObjectStore::GetObjectWithId(streamId));
  // No object was created under 12345. The call succeeds because only the stream ID is looked up.
  ASSERT_EQ(table->DeviceStartStream(ref, 12345, streamId), 0);
  EXPECT_TRUE(stream->isServing());
  ASSERT_EQ(table->DeviceStopStream(ref, 54321, streamId), 0);
  EXPECT_FALSE(stream->isServing());
  // Stopping clears the serving flag at once, but the reader may end a little later, so the test
  // polls for it before leaving.
  EXPECT_TRUE(dalcam_test::WaitUntil([&] { return !stream->isReaderRunning(); }));
  const std::string tail = " self=" + Hex(ref);
  // The ignored device ID is still logged exactly as it was passed.
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_DeviceStartStream" + tail +
                           " device=12345 stream=" + std::to_string(streamId)));
  EXPECT_TRUE(log.contains("PINH: HardwarePlugIn_DeviceStopStream" + tail +
                           " device=54321 stream=" + std::to_string(streamId)));
}

}  // namespace
