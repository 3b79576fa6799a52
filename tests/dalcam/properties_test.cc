// What the plug-in, device and stream objects answer to property queries.
#include <gtest/gtest.h>

#include <cstring>

#include "dalcam/TLDevice.h"
#include "dalcam/TLPlugIn.h"
#include "dalcam/TLStream.h"
#include "tests/dalcam/dalcam_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dalcam_test::LogCapture;

// Selectors are written as four-character codes, and shorter ones are padded with a space, as in
// "uid " and "pft ". Scope and element are the same in all queries here.
CMIOObjectPropertyAddress Address(const char* code) {
  return {dalcam_test::FourCC(code), kCMIOObjectPropertyScopeGlobal,
          kCMIOObjectPropertyElementMain};
}

// Gives the value's bytes as they lie in memory, in host order, so numbers of different types can
// share one table. On a little-endian machine a uint32_t of 1 becomes 01 00 00 00. The type must
// be trivially copyable.
template <typename T>
Bytes BytesOf(T value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// A value read through getPropertyDataWithAddress into a buffer guarded on both sides.
struct Answer {
  Bytes bytes;  // the first `dataUsed` bytes written (or all `size` bytes when dataUsed is left)
  uint32_t dataUsed = 0;
  // False as soon as a single byte next to the buffer has changed.
  bool guardsIntact = true;
};

// Placed in dataUsed before a query, it tells an object that wrote 0 from one that wrote nothing
// at all.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Asks an object for a property as a host would and records what was written and where. The
// default of 64 bytes is ample for the values tested here; a smaller size tests the refusal of
// short buffers.
Answer Get(CMIOObject& object, const char* code, uint32_t dataSize = 64) {
  // Sixteen guard bytes lie on each side of the value. For 64 bytes the block has 96, with the
  // value at offsets 16 to 79, all preset to 0xA5.
  std::vector<uint8_t> buffer(dataSize + 32, 0xA5);
  Answer answer;
  answer.dataUsed = kUntouched;
  object.getPropertyDataWithAddress(Address(code), 0, nullptr, dataSize, &answer.dataUsed,
                                    buffer.data() + 16);
  for (size_t i = 0; i < 16; ++i) {
    // Both guards are checked in one pass, the one in front at i and the one behind at 16 +
    // dataSize + i.
    answer.guardsIntact &= buffer[i] == 0xA5 && buffer[16 + dataSize + i] == 0xA5;
  }
  // An untouched dataUsed counts as 0 and gives empty bytes. The minimum keeps the copy inside the
  // buffer if an object claims more than it was offered.
  uint32_t used = answer.dataUsed == kUntouched ? 0 : std::min(answer.dataUsed, dataSize);
  answer.bytes.assign(buffer.begin() + 16, buffer.begin() + 16 + used);
  return answer;
}

// Reads the answer as a string reference and uses that reference up, so call it only once for each
// answer. An answer that is not pointer-sized gives a marker text, which makes the comparison fail
// without touching a bad pointer.
std::string StringAnswer(const Answer& answer) {
  if (answer.bytes.size() != sizeof(CFStringRef)) return "<no string>";
  CFStringRef text;
  std::memcpy(&text, answer.bytes.data(), sizeof(text));
  // The characters belong to the CFString, so they are copied before the release.
  std::string result = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  CFRelease(text);
  return result;
}

// Unlike StringAnswer, this leaves the reference with the caller, who has to release it.
CFTypeRef ObjectAnswer(const Answer& answer) {
  if (answer.bytes.size() != sizeof(CFTypeRef)) return nullptr;
  CFTypeRef object;
  std::memcpy(&object, answer.bytes.data(), sizeof(object));
  return object;
}

// ---- Plug-in object -----------------------------------------------------------------------------

TEST(PlugInProperties, AnswersItsNameOnly) {
  LogCapture log;
  // The shared object answers these queries without any initialisation in this test.
  TLPlugIn& plugIn = *TLPlugIn::SharedPlugIn();
  EXPECT_TRUE(plugIn.hasPropertyWithAddress(Address("lnam")));
  EXPECT_FALSE(plugIn.isPropertySettableWithAddress(Address("lnam")));
  EXPECT_EQ(plugIn.getPropertyDataSizeWithAddress(Address("lnam"), 0, nullptr), 8u);
  Answer name = Get(plugIn, "lnam");
  EXPECT_EQ(name.dataUsed, 8u);
  EXPECT_EQ(StringAnswer(name), "Pinhole Plugin");
  // Handled queries are silent, so the log shows only what an object could not deal with.
  EXPECT_TRUE(log.lines().empty());

  int32_t value = 1;
  // Setting has no return value. The only trace of the refusal is the log line, even for a
  // property that the object can read.
  plugIn.setPropertyDataWithAddress(Address("lnam"), 0, nullptr, 4, &value);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"PINH: PlugIn unhandled setPropertyDataWithAddress for "
                                     "kCMIOObjectPropertyName"});
}

TEST(PlugInProperties, ManufacturerIsUnhandledAndLeavesDataUsedAlone) {
  LogCapture log;
  TLPlugIn& plugIn = *TLPlugIn::SharedPlugIn();
  EXPECT_FALSE(plugIn.hasPropertyWithAddress(Address("lmak")));
  EXPECT_FALSE(plugIn.isPropertySettableWithAddress(Address("lmak")));
  EXPECT_EQ(plugIn.getPropertyDataSizeWithAddress(Address("lmak"), 0, nullptr), 0u);
  Answer answer = Get(plugIn, "lmak");
  // The plug-in object leaves dataUsed alone for a property it does not handle, whereas the device
  // and the stream write 0 for an unknown selector.
  EXPECT_EQ(answer.dataUsed, kUntouched);
  // One line for each of the four operations above, in the order of the calls.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "PINH: PlugIn unhandled hasPropertyWithAddress for kCMIOObjectPropertyManufacturer",
                "PINH: PlugIn unhandled isPropertySettableWithAddress for "
                "kCMIOObjectPropertyManufacturer",
                "PINH: PlugIn unhandled getPropertyDataSizeWithAddress for "
                "kCMIOObjectPropertyManufacturer",
                "PINH: PlugIn unhandled getPropertyDataWithAddress for "
                "kCMIOObjectPropertyManufacturer"}));
}

// ---- Device -------------------------------------------------------------------------------------

TEST(DeviceProperties, TabledAnswers) {
  LogCapture log;
  TLDevice device;
  // The ids and the pid are set by hand and differ from one another, so a mix-up between the
  // "plug", "stm#" and "pmnh" rows below would show.
  device.setPluginId(33);
  device.setStreamId(35);
  device.setMasterPid(-7);
  // A row is compared as text when string is set and byte by byte otherwise.
  struct Case {
    const char* code;
    bool settable;
    uint32_t size;
    Bytes value;         // for numbers
    const char* string;  // for strings
  } cases[] = {
      {"dflt", false, 4, BytesOf<uint32_t>(1), nullptr},
      {"diff", false, 4, BytesOf<uint32_t>(0), nullptr},
      {"goin", false, 4, BytesOf<uint32_t>(1), nullptr},
      {"gone", false, 4, BytesOf<uint32_t>(1), nullptr},
      {"ixna", true, 4, BytesOf<uint32_t>(0), nullptr},
      {"lccn", false, 8, {}, "catname"},
      {"lcnn", false, 8, {}, "element number name"},
      {"livn", false, 4, BytesOf<uint32_t>(1), nullptr},
      {"lmak", false, 8, {}, "Tolmer, Inc."},
      {"lnam", false, 8, {}, "Tolmer Screen Capture"},
      {"ltnc", false, 4, BytesOf<uint32_t>(0), nullptr},
      {"muid", false, 8, {}, "Tolmer Screen Capture Model"},
      {"oink", false, 4, BytesOf<int32_t>(-1), nullptr},
      {"plug", false, 4, BytesOf<uint32_t>(33), nullptr},
      {"pmac", false, 1, {0}, nullptr},
      {"pmnh", true, 4, BytesOf<int32_t>(-7), nullptr},
      {"r422", false, 1, {0}, nullptr},
      {"stm#", false, 4, BytesOf<uint32_t>(35), nullptr},
      {"tran", false, 4, {'n', 't', 'l', 'b'}, nullptr},  // 'bltn' in host (little-endian) order
      {"uid ", false, 8, {}, "Tolmer Screen Capture Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(device.hasPropertyWithAddress(Address(c.code)));
    EXPECT_EQ(device.isPropertySettableWithAddress(Address(c.code)), c.settable);
    // The size query and the later read must agree, because a host sizes its buffer by the first
    // before it makes the second.
    EXPECT_EQ(device.getPropertyDataSizeWithAddress(Address(c.code), 0, nullptr), c.size);
    Answer answer = Get(device, c.code);
    EXPECT_EQ(answer.dataUsed, c.size);
    EXPECT_TRUE(answer.guardsIntact);
    if (c.string != nullptr) {
      EXPECT_EQ(StringAnswer(answer), c.string);
    } else {
      EXPECT_EQ(answer.bytes, c.value);
    }
  }
  // The streamed text is evaluated only when the check fails, that is when the log has a first
  // line to show.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(DeviceProperties, HiddenPropertiesSayTheyDoNotExistYetHaveASize) {
  LogCapture log;
  TLDevice device;
  for (const char* code : {"plud", "slay"}) {
    EXPECT_FALSE(device.hasPropertyWithAddress(Address(code)));
    EXPECT_FALSE(device.isPropertySettableWithAddress(Address(code)));
    // The size is answered even though the device denies having the property, and without a log
    // line.
    EXPECT_EQ(device.getPropertyDataSizeWithAddress(Address(code), 0, nullptr), 8u);
  }
  EXPECT_TRUE(log.lines().empty());
  // The two differ on reading: the first writes a dataUsed of 0, the second does not write it at
  // all.
  Answer linked = Get(device, "plud");
  EXPECT_EQ(linked.dataUsed, 0u);
  Answer configuration = Get(device, "slay");
  EXPECT_EQ(configuration.dataUsed, kUntouched);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"PINH: Device unhandled getPropertyDataWithAddress for "
                                      "kCMIODevicePropertyLinkedCoreAudioDeviceUID",
                                      "PINH: TODO kCMIODevicePropertyStreamConfiguration"}));
}

TEST(DeviceProperties, UnknownSelectorsLogEveryOperation) {
  LogCapture log;
  TLDevice device;
  EXPECT_FALSE(device.hasPropertyWithAddress(Address("abcd")));
  EXPECT_FALSE(device.isPropertySettableWithAddress(Address("abcd")));
  EXPECT_EQ(device.getPropertyDataSizeWithAddress(Address("abcd"), 0, nullptr), 0u);
  // For an unknown selector the device writes 0 instead of leaving the caller's value in place.
  EXPECT_EQ(Get(device, "abcd").dataUsed, 0u);
  int32_t value = 3;
  device.setPropertyDataWithAddress(Address("abcd"), 0, nullptr, 4, &value);
  // The selector is printed byte by byte from memory, so on a little-endian host 'abcd' comes out
  // as dcba.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "PINH: Device unhandled hasPropertyWithAddress for Unknown selector: dcba",
                "PINH: Device unhandled isPropertySettableWithAddress for Unknown selector: dcba",
                "PINH: Device unhandled getPropertyDataSizeWithAddress for Unknown selector: dcba",
                "PINH: Device unhandled getPropertyDataWithAddress for Unknown selector: dcba",
                "PINH: Device unhandled setPropertyDataWithAddress for Unknown selector: dcba"}));
}

TEST(DeviceProperties, SettersStoreTheFirstFourBytes) {
  LogCapture log;
  TLDevice device;
  int32_t five = 5;
  device.setPropertyDataWithAddress(Address("ixna"), 0, nullptr, 4, &five);
  // The flag was set to 5 but reads back as 1: any non-zero value is reported as 1, and the 0 set
  // below as 0.
  EXPECT_EQ(Get(device, "ixna").bytes, BytesOf<uint32_t>(1));
  int32_t zero = 0;
  device.setPropertyDataWithAddress(Address("ixna"), 0, nullptr, 4, &zero);
  EXPECT_EQ(Get(device, "ixna").bytes, BytesOf<uint32_t>(0));
  int32_t pid = 1234;
  device.setPropertyDataWithAddress(Address("pmnh"), 0, nullptr, 4, &pid);
  EXPECT_EQ(Get(device, "pmnh").bytes, BytesOf<int32_t>(1234));
  // The value set as a property is the same one that the C++ getter returns.
  EXPECT_EQ(device.masterPid(), 1234);
  EXPECT_TRUE(log.lines().empty());

  // Longer data: only the first four bytes count.
  int32_t pair[2] = {77, 88};
  // The size is 8 and both integers are readable. The stored 77 shows that the second one is
  // ignored rather than the whole call refused.
  device.setPropertyDataWithAddress(Address("pmnh"), 0, nullptr, 8, pair);
  EXPECT_EQ(device.masterPid(), 77);

  // The name can be read but not set, so it takes the same unhandled path as an unknown selector.
  device.setPropertyDataWithAddress(Address("lnam"), 0, nullptr, 4, &pid);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"PINH: Device unhandled setPropertyDataWithAddress for "
                                     "kCMIOObjectPropertyName"});
}

TEST(DeviceProperties, SetsWithFewerThanFourBytesChangeNothing) {
  LogCapture log;
  TLDevice device;
  // Known values that differ from anything the short data could produce, so that a partial copy
  // would be noticed.
  device.setMasterPid(42);
  device.setExcludeNonDALAccess(1);
  // Exactly three readable bytes: AddressSanitizer catches a read of a fourth.
  auto three = std::make_unique<uint8_t[]>(3);
  std::memset(three.get(), 0xFF, 3);
  device.setPropertyDataWithAddress(Address("pmnh"), 0, nullptr, 3, three.get());
  // A null pointer is acceptable here because the size of 0 is checked before the data is read.
  device.setPropertyDataWithAddress(Address("ixna"), 0, nullptr, 0, nullptr);
  EXPECT_EQ(device.masterPid(), 42);
  EXPECT_EQ(device.excludeNonDALAccess(), 1);
  // A short set is called ignored, with its byte count, to tell it from an unhandled selector.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"PINH: Device ignored setPropertyDataWithAddress for "
                                      "kCMIODevicePropertyDeviceMaster with 3 bytes",
                                      "PINH: Device ignored setPropertyDataWithAddress for "
                                      "kCMIODevicePropertyExcludeNonDALAccess with 0 bytes"}));
}

TEST(DeviceProperties, BuffersSmallerThanTheValueGetNothing) {
  LogCapture log;
  TLDevice device;
  device.setPluginId(9);
  // Each size is below what the value needs: 3 of 4 bytes for "plug", 7 of 8 for "lnam" and 0 for
  // the others, where "pmac" needs a single byte.
  struct Case {
    const char* code;
    uint32_t dataSize;
  } cases[] = {{"plug", 3}, {"lnam", 7}, {"pmac", 0}, {"oink", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Answer answer = Get(device, c.code, c.dataSize);
    // Nothing is copied in part. The device reports 0 bytes used instead of filling what little
    // room there is.
    EXPECT_EQ(answer.dataUsed, 0u);
    EXPECT_TRUE(answer.guardsIntact);
  }
  // One line for each of the four cases.
  EXPECT_EQ(log.countPrefix("PINH: Device buffer of "), 4);
  EXPECT_TRUE(log.contains(
      "PINH: Device buffer of 3 bytes too small for kCMIODevicePropertyPlugIn, 4 needed"));
}

// ---- Stream -------------------------------------------------------------------------------------

class StreamProperties : public ::testing::Test {
 protected:
  // A new stream for each test, built without the object that the constructor takes and never
  // started, so no picture has arrived yet.
  std::shared_ptr<TLStream> stream = std::make_shared<TLStream>(nullptr);
};

TEST_F(StreamProperties, FrameRatesAndNames) {
  LogCapture log;
  // The frame rate range is two doubles, hence 16 bytes. Both ends are 60.0, so the range holds
  // the one rate.
  struct Case {
    const char* code;
    uint32_t size;
    Bytes value;
    const char* string;
  } cases[] = {
      {"frrg", 16, dalcam_test::Concat({BytesOf(60.0), BytesOf(60.0)}), nullptr},
      {"lchn", 8, {}, "Pinhole Stream Element"},
      {"lnam", 8, {}, "Pinhole Stream"},
      {"mfrt", 8, BytesOf(60.0), nullptr},
      {"nfr#", 8, BytesOf(60.0), nullptr},
      {"nfrt", 8, BytesOf(60.0), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(stream->hasPropertyWithAddress(Address(c.code)));
    EXPECT_EQ(stream->getPropertyDataSizeWithAddress(Address(c.code), 0, nullptr), c.size);
    Answer answer = Get(*stream, c.code);
    // The bytes written must equal the size announced just before.
    EXPECT_EQ(answer.dataUsed, c.size);
    EXPECT_TRUE(answer.guardsIntact);
    if (c.string != nullptr) {
      EXPECT_EQ(StringAnswer(answer), c.string);
    } else {
      EXPECT_EQ(answer.bytes, c.value);
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StreamProperties, FormatDescriptionsBeforeAnyPictureAre2vuy1280x720) {
  // The code ends in a space and differs by one character from "pfta", which asks for the list of
  // formats.
  Answer single = Get(*stream, "pft ");
  ASSERT_EQ(single.dataUsed, 8u);
  CFTypeRef format = ObjectAnswer(single);
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(static_cast<CMFormatDescriptionRef>(format)),
            kCMVideoCodecType_422YpCbCr8);
  CMVideoDimensions size =
      CMVideoFormatDescriptionGetDimensions(static_cast<CMFormatDescriptionRef>(format));
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 720);
  // The caller owns the reference it got.
  EXPECT_EQ(CFGetRetainCount(format), 1);
  // The count of 1 checked above means that the stream keeps no reference of its own, so the
  // description ends here.
  CFRelease(format);

  Answer list = Get(*stream, "pfta");
  ASSERT_EQ(list.dataUsed, 8u);
  // The list is a CFArray that the caller owns, with one description inside.
  auto array = static_cast<CFArrayRef>(ObjectAnswer(list));
  ASSERT_EQ(CFArrayGetCount(array), 1);
  // The array only lends its element: the pointer is valid while the array lives and must not be
  // released here.
  auto listed = static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(array, 0));
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(listed), kCMVideoCodecType_422YpCbCr8);
  // Held by the array alone.
  EXPECT_EQ(CFGetRetainCount(listed), 1);
  EXPECT_EQ(CFGetRetainCount(array), 1);
  // Releasing the array also frees the description, since nothing else holds it.
  CFRelease(array);
}

TEST_F(StreamProperties, ClockComesWithAReferenceOfTheCallers) {
  CMIOStreamClockRef clock = stream->clock();
  ASSERT_NE(clock, nullptr);
  // The stream holds the clock too, so the count is compared with its earlier value and not with
  // 1.
  CFIndex before = CFGetRetainCount(clock);
  Answer answer = Get(*stream, "pmcl");
  ASSERT_EQ(answer.dataUsed, 8u);
  EXPECT_EQ(ObjectAnswer(answer), clock);
  EXPECT_EQ(CFGetRetainCount(clock), before + 1);
  // Gives back the reference from the query and leaves the stream's own in place.
  CFRelease(clock);
}

TEST_F(StreamProperties, ToDoPropertiesSayTheyDoNotExistAndLeaveDataUsed) {
  LogCapture log;
  struct Case {
    const char* code;
    const char* name;
    // The size that is announced although the property is denied and reading it yields nothing.
    uint32_t size;
  } cases[] = {
      {"ipls", "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio", 24},
      {"lccn", "kCMIOObjectPropertyElementCategoryName", 8},
      {"lcnn", "kCMIOObjectPropertyElementNumberName", 8},
      {"lmak", "kCMIOObjectPropertyManufacturer", 8},
      {"ltnc", "kCMIODevicePropertyLatency", 4},
      {"miff", "kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback", 4},
      {"schn", "kCMIOStreamPropertyStartingChannel", 4},
      {"term", "kCMIOStreamPropertyTerminalType", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each row is checked against the whole log, so lines from the row before have to go.
    log.clear();
    EXPECT_FALSE(stream->hasPropertyWithAddress(Address(c.code)));
    EXPECT_EQ(stream->getPropertyDataSizeWithAddress(Address(c.code), 0, nullptr), c.size);
    // For these known but unanswered selectors the stream does not write dataUsed, unlike for
    // "abcd" in the test below, where it writes 0.
    EXPECT_EQ(Get(*stream, c.code).dataUsed, kUntouched);
    std::string todo = std::string("PINH: TODO: ") + c.name;
    // The two equal lines come from the existence check and the read. The size query logs nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{todo, todo}));
  }
}

TEST_F(StreamProperties, DirectionSaysItDoesNotExistYetAnswersOne) {
  LogCapture log;
  EXPECT_FALSE(stream->hasPropertyWithAddress(Address("sdir")));
  EXPECT_EQ(stream->getPropertyDataSizeWithAddress(Address("sdir"), 0, nullptr), 4u);
  Answer answer = Get(*stream, "sdir");
  EXPECT_EQ(answer.dataUsed, 4u);
  EXPECT_EQ(answer.bytes, BytesOf<uint32_t>(1));
  // Only the existence check logs. The size and the value are answered silently, as for a
  // supported property.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"PINH: TODO: kCMIOStreamPropertyDirection"});
}

TEST_F(StreamProperties, NothingIsSettableAndUnknownSelectorsLog) {
  LogCapture log;
  EXPECT_FALSE(stream->isPropertySettableWithAddress(Address("nfrt")));
  double rate = 30.0;
  // The data is a valid double of the right size, so the refusal concerns the property and not the
  // buffer.
  stream->setPropertyDataWithAddress(Address("nfrt"), 0, nullptr, 8, &rate);
  EXPECT_FALSE(stream->hasPropertyWithAddress(Address("abcd")));
  EXPECT_EQ(stream->getPropertyDataSizeWithAddress(Address("abcd"), 0, nullptr), 0u);
  EXPECT_EQ(Get(*stream, "abcd").dataUsed, 0u);
  // The rate still reads 60.0, which shows that the set of 30.0 had no effect.
  EXPECT_EQ(Get(*stream, "nfrt").bytes, BytesOf(60.0));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "PINH: Stream unhandled isPropertySettableWithAddress for "
                "kCMIOStreamPropertyFrameRate",
                "PINH: Stream unhandled setPropertyDataWithAddress for "
                "kCMIOStreamPropertyFrameRate",
                "PINH: Stream unhandled hasPropertyWithAddress for Unknown selector: dcba",
                "PINH: Stream unhandled getPropertyDataSizeWithAddress for Unknown selector: dcba",
                "PINH: Stream unhandled getPropertyDataWithAddress for Unknown selector: dcba"}));
}

TEST_F(StreamProperties, ObjectValuesAreNotMadeForBuffersTooSmall) {
  LogCapture log;
  CMIOStreamClockRef clock = stream->clock();
  // If a clock reference were taken before the size check and then dropped without release, this
  // count would rise.
  CFIndex before = CFGetRetainCount(clock);
  // Seven bytes are one short of a pointer or a double and well short of the 16 for "frrg", so all
  // six must be refused.
  for (const char* code : {"pft ", "pfta", "pmcl", "lnam", "frrg", "nfrt"}) {
    SCOPED_TRACE(code);
    Answer answer = Get(*stream, code, 7);
    EXPECT_EQ(answer.dataUsed, 0u);
    EXPECT_TRUE(answer.guardsIntact);
  }
  // No reference was handed out that nobody holds (LeakSanitizer checks the rest).
  EXPECT_EQ(CFGetRetainCount(clock), before);
  // One refusal line for each of the six codes, each naming the 7 bytes offered.
  EXPECT_EQ(log.countPrefix("PINH: Stream buffer of 7 bytes too small for "), 6);
}

}  // namespace
