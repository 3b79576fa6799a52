/*
 * Checks the reference counting and lookups of VarTable, which hands out PP_Var values that
 * callers must release. Containers take their own references, so a value can outlive the caller's
 * release and goes away with its container. Wrong types, missing keys and stale ids read as
 * undefined or null. The live count at the end of a test shows whether any reference was left
 * over.
 */
#include "hosts/browser/var_table.h"

#include <gtest/gtest.h>

namespace browser {
namespace {

TEST(VarTable, DictionaryHoldsItsOwnReferencesAndReleasesThemWithItself) {
  VarTable vars;
  PP_Var dict = vars.MakeDictionary();
  PP_Var key = vars.MakeString("buffer");
  PP_Var buffer = vars.MakeArrayBuffer(16, 0);
  ASSERT_TRUE(vars.DictionarySet(dict, key, buffer));
  vars.Release(buffer);  // the dictionary keeps it alive
  // Reading a value out adds a reference, so it needs its own Release besides the dictionary's.
  PP_Var got = vars.DictionaryGet(dict, key);
  ASSERT_EQ(got.type, PP_VARTYPE_ARRAY_BUFFER);
  uint32_t length = 0;
  EXPECT_TRUE(vars.ArrayBufferLength(got, &length));
  EXPECT_EQ(length, 16u);
  vars.Release(got);
  vars.Release(key);
  vars.Release(dict);
  EXPECT_EQ(vars.live_count(), 0u);
}

TEST(VarTable, MissingKeysAndWrongTypesReadAsUndefinedOrNothing) {
  VarTable vars;
  PP_Var dict = vars.MakeDictionary();
  PP_Var key = vars.MakeString("type");
  EXPECT_EQ(vars.DictionaryGet(dict, key).type, PP_VARTYPE_UNDEFINED);
  EXPECT_EQ(vars.DictionaryGet(key, key).type, PP_VARTYPE_UNDEFINED);  // not a dictionary
  EXPECT_FALSE(vars.DictionarySet(dict, MakeInt(3), MakeInt(4)));      // key not a string
  EXPECT_EQ(vars.GetString(MakeInt(3)), nullptr);
  EXPECT_EQ(vars.ArrayBufferData(key), nullptr);
  vars.Release(key);
  vars.Release(dict);
  // A released id is stale: it reads as nothing rather than as another variable.
  EXPECT_EQ(vars.GetString(key), nullptr);
  EXPECT_EQ(vars.live_count(), 0u);
}

TEST(VarTable, ReplacingAValueReleasesTheOldOne) {
  VarTable vars;
  PP_Var dict = vars.MakeDictionary();
  PP_Var first = vars.MakeString("first");
  // With a plain C string as the key there is no key variable for the caller to release.
  vars.DictionarySet(dict, "k", first);
  vars.Release(first);
  PP_Var second = vars.MakeString("second");
  vars.DictionarySet(dict, "k", second);
  vars.Release(second);
  // The replaced string is gone, and the key "k" does not count as a live variable.
  EXPECT_EQ(vars.live_count(), 2u);  // the dictionary and "second"
  EXPECT_EQ(vars.Describe(dict), "{\"k\":\"second\"}");
  vars.Release(dict);
  EXPECT_EQ(vars.live_count(), 0u);
}

TEST(VarTable, FindsTheArrayBufferThatHoldsARange) {
  VarTable vars;
  PP_Var a = vars.MakeArrayBuffer(100, 111);
  PP_Var b = vars.MakeArrayBuffer(50, 222);
  const uint8_t* pa = vars.ArrayBufferData(a);
  const uint8_t* pb = vars.ArrayBufferData(b);
  // A range must lie wholly inside one buffer. For the 100-byte buffer, offset 10 with size 90
  // ends exactly at 100 and is found, while size 91 reaches 101 and gives -1. An empty range at
  // the very end still belongs to the buffer.
  struct Case {
    const void* data;
    uint32_t size;
    int64_t expected;
  } cases[] = {
      {pa, 100, 111}, {pa + 10, 90, 111}, {pa + 100, 0, 111}, {pa + 10, 91, -1},
      {pb, 50, 222},  {pb + 49, 1, 222},  {pb + 1, 50, -1},   {pa - 1, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vars.ArrayBufferCreatedAt(c.data, c.size), c.expected)
        << "offset from a " << (static_cast<const uint8_t*>(c.data) - pa) << " size " << c.size;
  }
  vars.Release(a);
  // Releasing one buffer must not disturb the lookup of the other.
  EXPECT_EQ(vars.ArrayBufferCreatedAt(pb, 50), 222);
  vars.Release(b);
}

}  // namespace
}  // namespace browser
