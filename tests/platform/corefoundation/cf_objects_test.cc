// Reference counting, equality and the objects of the CoreFoundation stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMediaIO/CoreMediaIO.h>

namespace {

// Exercises reference counts, value equality, containers and text formatting of the CF objects
// through their public calls. The tests keep no mutable state between them; they create objects,
// check them and release what they made, since an unbalanced count shows up as a leak or as a use
// after destruction. Text turns a CF string into a std::string, with null read as empty, so text
// can be compared directly. Format and FormatInto both forward variadic arguments to
// TLFormatWithObjects, one returning the text and the other the reported length.
std::string Text(CFStringRef s) { return s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : ""; }

// Output goes through a 256-byte stack buffer before it is copied into the result, so expected
// strings must stay shorter than that or they are cut.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[256];
  TLFormatWithObjects(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// Leaves the buffer and its size to the caller and returns the reported length, so a test can
// choose a buffer that is too small.
int FormatInto(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = TLFormatWithObjects(out, size, format, args);
  va_end(args);
  return n;
}

TEST(CFObjects, RetainReleaseCounts) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "abc", kCFStringEncodingUTF8);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);  // destroyed: AddressSanitizer reports a leak otherwise
  // Null passes through both calls without effect on any object, and CFRetain hands it back.
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  CFRelease(nullptr);
}

TEST(CFObjects, ConstantsAreSharedAndNeverFreed) {
  CFStringRef a = CFSTR("same text");
  CFStringRef b = CFSTR("same text");
  EXPECT_EQ(a, b);
  // Two releases without a retain would destroy an ordinary object with count 1. Reading the text
  // through b afterwards shows that constants outlive unbalanced releases.
  CFRelease(a);
  CFRelease(a);
  EXPECT_EQ(Text(b), "same text");
  CFUUIDRef t1 = kCMIOHardwarePlugInTypeID;
  CFUUIDRef t2 = kCMIOHardwarePlugInTypeID;
  EXPECT_EQ(t1, t2);
  CFRelease(t1);
  // t2 is the same object as t1, so asking for its type after the release checks that it still
  // exists.
  EXPECT_EQ(CFGetTypeID(t2), CFUUIDGetTypeID());
}

TEST(CFObjects, EqualityByValue) {
  CFStringRef s = CFStringCreateWithCString(nullptr, "lnam", kCFStringEncodingUTF8);
  EXPECT_TRUE(CFEqual(s, CFSTR("lnam")));
  EXPECT_FALSE(CFEqual(s, CFSTR("lnan")));
  int32_t seven = 7;
  int64_t sevenWide = 7;
  double sevenReal = 7.0;
  CFNumberRef n1 = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
  CFNumberRef n2 = CFNumberCreate(nullptr, kCFNumberSInt64Type, &sevenWide);
  CFNumberRef n3 = CFNumberCreate(nullptr, kCFNumberFloat64Type, &sevenReal);
  // Numbers compare by numeric value and not by storage type: 7 is equal as a 32-bit integer, a
  // 64-bit integer and a double.
  EXPECT_TRUE(CFEqual(n1, n2));
  EXPECT_TRUE(CFEqual(n1, n3));
  // Objects of different types are unequal, and so is an object compared with null.
  EXPECT_FALSE(CFEqual(n1, s));
  EXPECT_FALSE(CFEqual(n1, nullptr));
  EXPECT_TRUE(CFEqual(kCFBooleanTrue, kCFBooleanTrue));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  CFRelease(s);
  CFRelease(n1);
  CFRelease(n2);
  CFRelease(n3);
}

TEST(CFObjects, NumberConversionsReportLoss) {
  int64_t big = int64_t{1} << 40;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  int32_t small = 0;
  // 1 << 40 needs 41 bits, so it cannot fit an int32_t and the call returns false.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &small));
  int64_t back = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &back));
  EXPECT_EQ(back, big);
  CFRelease(n);
  double half = 2.5;
  CFNumberRef r = CFNumberCreate(nullptr, kCFNumberDoubleType, &half);
  int32_t truncated = 0;
  // A false result does not mean nothing was written: 2.5 loses its fraction, the call reports the
  // loss and still stores 2.
  EXPECT_FALSE(CFNumberGetValue(r, kCFNumberSInt32Type, &truncated));
  EXPECT_EQ(truncated, 2);
  EXPECT_TRUE(CFNumberIsFloatType(r));
  CFRelease(r);
}

TEST(CFObjects, UUIDTextAndBytes) {
  CFStringRef text = CFUUIDCreateString(nullptr, kCMIOHardwarePlugInTypeID);
  EXPECT_EQ(Text(text), "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
  CFRelease(text);
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID);
  const uint8_t expected[16] = {0xB8, 0x9D, 0xFA, 0xBA, 0x93, 0xBF, 0x11, 0xD8,
                                0x8E, 0xA6, 0x00, 0x0A, 0x95, 0xAF, 0x9C, 0x6A};
  EXPECT_EQ(std::memcmp(&bytes, expected, 16), 0);
  CFUUIDRef made = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  // Building from bytes gives a new object, so a pointer comparison with the constant fails where
  // CFEqual succeeds.
  EXPECT_NE(made, kCMIOHardwarePlugInInterfaceID);
  EXPECT_TRUE(CFEqual(made, kCMIOHardwarePlugInInterfaceID));
  EXPECT_FALSE(CFEqual(made, IUnknownUUID));
  CFStringRef unknown = CFUUIDCreateString(nullptr, IUnknownUUID);
  EXPECT_EQ(Text(unknown), "00000000-0000-0000-C000-000000000046");
  CFRelease(unknown);
  CFRelease(made);
}

TEST(CFObjects, ArraysAndDictionariesHoldReferences) {
  CFStringRef value = CFStringCreateWithCString(nullptr, "v", kCFStringEncodingUTF8);
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, value);
  // One reference belongs to the creator and one to the array.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  EXPECT_EQ(CFArrayGetCount(array), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), value);
  // With one element, index 1 is just past the end; it and a negative index yield null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, CFSTR("key"), value);
  EXPECT_EQ(CFGetRetainCount(value), 3);
  // A key equal in value finds the entry.
  CFStringRef key = CFStringCreateWithCString(nullptr, "key", kCFStringEncodingUTF8);
  EXPECT_EQ(CFDictionaryGetValue(dict, key), value);
  // The equal key replaces the entry and does not add a second one. The dictionary drops its
  // reference to the old value, so the count goes from 3 to 2.
  CFDictionarySetValue(dict, key, kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFRelease(key);
  // The dictionary now holds kCFBooleanTrue, so releasing it leaves the count of value alone; the
  // array's release is what takes it from 2 to 1.
  CFRelease(dict);
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  CFRelease(value);
}

TEST(CFObjects, FormattingWithObjects) {
  CFStringRef name = CFSTR("TLDevice");
  // 1.25 is exact in binary and lies halfway between 1.2 and 1.3; rounding the tie to the even
  // digit gives 1.2.
  EXPECT_EQ(
      Format("PINH: %s %@(%d) x=%u %.1f %c%c %%", "HardwarePlugIn_X", name, 3, 7u, 1.25, 'o', 'k'),
      "PINH: HardwarePlugIn_X TLDevice(3) x=7 1.2 ok %");
  EXPECT_EQ(Format("%@ %s", nullptr, static_cast<const char*>(nullptr)), "(null) (null)");
  EXPECT_EQ(Format("%ld %lld %zu", 5L, -6LL, size_t{8}), "5 -6 8");
  // Output is cut at the buffer size but the full length is reported.
  char tiny[4];
  // The full text "abcdef" has 6 characters; four bytes keep three of them and the terminator.
  EXPECT_EQ(FormatInto(tiny, sizeof(tiny), "abc%s", "def"), 6);
  EXPECT_STREQ(tiny, "abc");
  CFStringRef made =
      CFStringCreateWithFormat(nullptr, nullptr, CFSTR("Unknown selector: %c%c"), 'd', 'c');
  EXPECT_EQ(Text(made), "Unknown selector: dc");
  CFRelease(made);
}

TEST(CFObjects, CStringCopyRespectsBufferSize) {
  CFStringRef s = CFSTR("Tolmer");
  // Six characters and the terminator fill exactly 7 bytes.
  char fits[7];
  EXPECT_TRUE(CFStringGetCString(s, fits, sizeof(fits), kCFStringEncodingUTF8));
  EXPECT_STREQ(fits, "Tolmer");
  // Six bytes leave no room for the terminator. The x filling makes a write to the last byte
  // visible after the refused copy.
  char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_FALSE(CFStringGetCString(s, small, sizeof(small), kCFStringEncodingUTF8));
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(CFStringGetLength(s), 6);
}

}  // namespace
