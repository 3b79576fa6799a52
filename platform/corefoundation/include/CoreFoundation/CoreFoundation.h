// Our stand-in for the parts of CoreFoundation that the media stand-ins and the plug-ins use:
// reference-counted objects (strings, numbers, booleans, arrays, dictionaries, UUIDs), the
// allocator constants, the basic integer types and four-character codes, and the COM-style
// types of plug-in interfaces. Every object of the media stand-ins (format descriptions, sample
// buffers, pixel buffers, queues, clocks, sessions) is a CFTypeRef too, so CFRetain and CFRelease
// work on all of them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- Basic types
// ---------------------------------------------------------------------------------

using Boolean = unsigned char;
using UInt8 = uint8_t;
using UInt16 = uint16_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using SInt8 = int8_t;
using SInt16 = int16_t;
using SInt32 = int32_t;
using SInt64 = int64_t;
using Float32 = float;
using Float64 = double;
using OSStatus = int32_t;
using OSType = uint32_t;
using FourCharCode = uint32_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;

inline constexpr OSStatus noErr = 0;

// Four ASCII letters packed into 32 bits, the first letter in the most significant byte:
// TLFourCharCode("lnam"). Used instead of multi-character literals, which the compiler warns about.
constexpr FourCharCode TLFourCharCode(const char (&code)[5]) {
  return (static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

// ---- Objects
// -------------------------------------------------------------------------------------

// Every object is an instance of a class derived from CFRuntimeObject (CFRuntime.h).
struct CFRuntimeObject;
using CFTypeRef = const void*;
using CFMutableTypeRef = void*;

struct OpaqueCFAllocator;
struct OpaqueCFString;
struct OpaqueCFNumber;
struct OpaqueCFBoolean;
struct OpaqueCFArray;
struct OpaqueCFDictionary;
struct OpaqueCFUUID;

using CFAllocatorRef = const OpaqueCFAllocator*;
using CFStringRef = const OpaqueCFString*;
using CFNumberRef = const OpaqueCFNumber*;
using CFBooleanRef = const OpaqueCFBoolean*;
using CFArrayRef = const OpaqueCFArray*;
using CFMutableArrayRef = OpaqueCFArray*;
using CFDictionaryRef = const OpaqueCFDictionary*;
using CFMutableDictionaryRef = OpaqueCFDictionary*;
using CFUUIDRef = const OpaqueCFUUID*;

// Type ids, the same in every module that links these libraries.
enum : CFTypeID {
  kCFRuntimeNotATypeID = 0,
  kCFTypeIDString = 1,
  kCFTypeIDNumber,
  kCFTypeIDBoolean,
  kCFTypeIDArray,
  kCFTypeIDDictionary,
  kCFTypeIDUUID,
  kCFTypeIDBlockBuffer,
  kCFTypeIDFormatDescription,
  kCFTypeIDSampleBuffer,
  kCFTypeIDSimpleQueue,
  kCFTypeIDPixelBuffer,
  kCFTypeIDDecompressionSession,
  kCFTypeIDStreamClock,
  kCFTypeIDColorSpace,
  kCFTypeIDBitmapContext,
  kCFTypeIDFirstFree = 64,  // for stand-ins that add classes of their own
};

// Takes one more reference. Null is returned unchanged (the real call aborts; we stay orderly).
CFTypeRef CFRetain(CFTypeRef cf);
// Drops one reference; the object is destroyed with the last one. Null is ignored. Constant
// objects (CFSTR strings, constant UUIDs, kCFBooleanTrue/False) are never destroyed.
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// Equal objects: the same object, or two objects of one type whose values are equal (strings by
// their text, numbers by value, UUIDs by their bytes, arrays and dictionaries element-wise).
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
// Text describing the object (a string's own text, a number's value, a UUID's canonical form, ...).
// The caller owns the result.
CFStringRef CFCopyDescription(CFTypeRef cf);

// ---- Allocators
// ----------------------------------------------------------------------------------

// The default allocator (malloc). Null means the default allocator wherever an allocator is taken.
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
// Allocates nothing and frees nothing: memory handed over with it stays the caller's.
extern const CFAllocatorRef kCFAllocatorNull;

// ---- Strings
// -------------------------------------------------------------------------------------

using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;

CFTypeID CFStringGetTypeID();
// A new immutable string holding a copy of `cStr`; null when `cStr` is null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
// printf-style formatting; "%@" takes a CFTypeRef and prints its description ("(null)" for null).
CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...);
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc,
                                                 CFDictionaryRef formatOptions, CFStringRef format,
                                                 va_list arguments);
// A constant string that lives until the process ends; the same object for the same text.
CFStringRef CFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) CFStringMakeConstantString("" cStr "")
// Number of bytes of the UTF-8 text (our strings keep UTF-8).
CFIndex CFStringGetLength(CFStringRef theString);
// The NUL-terminated text; never null for a valid string.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
// Copies the text and its NUL into `buffer`; false (and nothing written past `bufferSize`) when it
// does not fit.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

// printf-style formatting into a std::string-free C interface; "%@" prints a CFTypeRef's
// description. Writes at most `size` bytes including the NUL; returns the full length needed.
int TLFormatWithObjects(char* out, size_t size, const char* format, va_list arguments);

// ---- Numbers and booleans
// ------------------------------------------------------------------------

using CFNumberType = CFIndex;
enum : CFNumberType {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
};

CFTypeID CFNumberGetTypeID();
// A new number from the value `valuePtr` points at, read as `theType`; null for an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
// Stores the value converted to `theType`; false when the conversion loses information.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
Boolean CFNumberIsFloatType(CFNumberRef number);

CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// ---- Arrays
// --------------------------------------------------------------------------------------

// Only two behaviours exist: retain/release the values (&kCFTypeArrayCallBacks), or store the
// pointers as they are (null callbacks).
struct CFArrayCallBacks {
  CFIndex version;
  Boolean retainsValues;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
// `capacity` 0 means unbounded; appending beyond a non-zero capacity is refused.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// Null when `idx` is out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);

// ---- Dictionaries
// --------------------------------------------------------------------------------

// Keys and values are CF objects, retained and compared with CFEqual
// (&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks); null callbacks store and
// compare raw pointers.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
  Boolean retainsAndComparesObjects;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
  Boolean retainsValues;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// Null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
// Adds or replaces.
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);

// ---- UUIDs
// ---------------------------------------------------------------------------------------

struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
static_assert(sizeof(CFUUIDBytes) == 16);

CFTypeID CFUUIDGetTypeID();
// A constant UUID: the same object for the same bytes, never destroyed.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15);
// A new UUID object owned by the caller.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// Canonical upper-case text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", owned by the caller.
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// ---- COM-style plug-in interfaces
// ----------------------------------------------------------------

using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;  // interface ids are passed by value as their 16 bytes

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80000005u);

// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                            \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The factory a plug-in exports: returns its interface for `typeUUID`, or null.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef typeUUID);
