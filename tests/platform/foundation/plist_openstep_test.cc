// The OpenStep property-list reader, and NSPropertyListSerialization choosing it.
#include "platform/foundation/plist_openstep.h"

#include <gtest/gtest.h>

namespace {

using Dict = NSPropertyList::Dictionary;
using Array = NSPropertyList::Array;
using Data = NSPropertyList::Data;

// Builds the std::string explicitly because the variant also holds a bool, and a bare character
// pointer converts to that.
NSPropertyList S(const char* s) { return NSPropertyList{std::string(s)}; }

// Declared ahead because the two comparisons call each other for nested values.
bool Same(const NSPropertyList& a, const NSPropertyList& b);
bool SameDict(const Dict& a, const Dict& b) {
  // With equal sizes, finding every key of a in b proves that the key sets match, so no second
  // pass from b to a is needed.
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !Same(v, it->second)) return false;
  }
  return true;
}
bool Same(const NSPropertyList& a, const NSPropertyList& b) {
  // Comparing the held type first lets the code below use b's accessors and std::get without
  // checking them again. It also makes an int64_t 1 differ from a uint64_t 1.
  if (a.value.index() != b.value.index()) return false;
  if (auto* d = a.dictionary()) return SameDict(*d, *b.dictionary());
  if (auto* x = a.array()) {
    const Array& y = *b.array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!Same((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (auto* s = a.string()) return *s == *b.string();
  if (auto* d = a.data()) return *d == *b.data();
  if (auto* i = std::get_if<int64_t>(&a.value)) return *i == std::get<int64_t>(b.value);
  if (auto* u = std::get_if<uint64_t>(&a.value)) return *u == std::get<uint64_t>(b.value);
  if (auto* r = std::get_if<double>(&a.value)) return *r == std::get<double>(b.value);
  if (auto* t = std::get_if<bool>(&a.value)) return *t == std::get<bool>(b.value);
  // A kind without a branch above compares unequal, so it makes a test fail rather than pass
  // unnoticed.
  return false;
}

TEST(OpenStepPlist, Reads) {
  // Unquoted digits stay a string, so (1) holds "1"; numbers and booleans come only from the <*I>,
  // <*R> and <*B> forms. Integers become int64_t where they fit and uint64_t above that, as for
  // 18446744073709551615, which is 2^64 - 1. In the escape row, octal \101 is 65, the letter A,
  // and \U00e9 becomes the UTF-8 bytes C3 A9.
  struct Case {
    const char* text;
    NSPropertyList want;
  } cases[] = {
      {"bare", S("bare")},
      {"  \"quoted string\"  ", S("quoted string")},
      {"'single'", S("single")},
      {"a_$+/:.-9", S("a_$+/:.-9")},
      {R"("esc \" \\ \n \t \101 \U00e9")", S("esc \" \\ \n \t A \xC3\xA9")},
      {"<0fbd 77A8>", NSPropertyList{Data{0x0F, 0xBD, 0x77, 0xA8}}},
      {"<>", NSPropertyList{Data{}}},
      {"()", NSPropertyList{Array{}}},
      {"(a, b,)", NSPropertyList{Array{S("a"), S("b")}}},
      {"(a, (b))", NSPropertyList{Array{S("a"), NSPropertyList{Array{S("b")}}}}},
      {"{}", NSPropertyList{Dict{}}},
      {"{ k = v; \"x y\" = (1); }",
       NSPropertyList{Dict{{"k", S("v")}, {"x y", NSPropertyList{Array{S("1")}}}}}},
      {"// line\n{ /* block\n */ k = v; } // end", NSPropertyList{Dict{{"k", S("v")}}}},
      {"\xEF\xBB\xBF{k=v;}", NSPropertyList{Dict{{"k", S("v")}}}},
      {"<*I42>", NSPropertyList{int64_t{42}}},
      {"<*I-5>", NSPropertyList{int64_t{-5}}},
      {"<*I18446744073709551615>", NSPropertyList{uint64_t{18446744073709551615u}}},
      {"<*R1.5>", NSPropertyList{1.5}},
      {"<*BY>", NSPropertyList{true}},
      {"<*BN>", NSPropertyList{false}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto got = NSReadOpenStepPropertyList(c.text, &error);
    // Stops at the first text that is refused, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << error;
    EXPECT_TRUE(Same(*got, c.want)) << c.text;
  }
}

TEST(OpenStepPlist, RefusesWithAReason) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "ends where a value should be"},
      {"{ k = v }", "';' expected"},
      {"{ k v; }", "'=' expected"},
      {"{ k = v; k = w; }", "given twice"},
      {"(a b)", "',' or ')' expected"},
      {"(a,", "never ends"},
      {"\"open", "never ends"},
      {"<0g>", "inside <data>"},
      {"<abc>", "odd number"},
      {"<0a", "never ends"},
      {"/* open", "never ends"},
      {"a b", "text after the property list"},
      {"{ = v; }", "unexpected character '='"},
      {"<*D2001-01-01 00:00:00 +0000>", "not read"},
      {"<*BX>", "takes Y or N"},
      {"<*I1x>", "not a 64-bit integer"},
      {"<*I99999999999999999999>", "not a 64-bit integer"},
      {"<*I-99999999999999999999>", "not a 64-bit integer"},
      {"\"\\U12\"", "four hexadecimal digits"},
      {"\"\\777\"", "above \\377"},
      {std::string(70, '(') + std::string(70, ')'), "nests too deeply"},
      {"{\n\nk = v\n}", "(line 4)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(NSReadOpenStepPropertyList(c.text, &error).has_value()) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(OpenStepPlist, SerializationPicksTheReaderByTheFirstBytes) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::string error;
  // No format is passed in, so the leading brace is what leads to the OpenStep reader.
  auto openstep = NSPropertyListSerialization::propertyListWithData(bytes("{ a = <01>; }"), &error);
  ASSERT_TRUE(openstep.has_value()) << error;
  EXPECT_EQ(*openstep->find("a")->data(), Data{0x01});
  auto xml = NSPropertyListSerialization::propertyListWithData(
      bytes("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><data>AQ==</data>"
            "</dict></plist>"),
      &error);
  ASSERT_TRUE(xml.has_value()) << error;
  // AQ== is base64 for the single byte 01, the same data as <01>, so both formats must give equal
  // trees.
  EXPECT_TRUE(Same(*xml, *openstep));
  EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(bytes("{ a = "), &error));
  // This wording is the OpenStep reader's own, also checked above, so it shows which reader
  // handled the cut-off text and that its reason reaches the caller.
  EXPECT_NE(error.find("ends where a value should be"), std::string::npos) << error;
}

}  // namespace
