/*
 * Checks the texts that convertIOReturnToString gives for IOReturn codes, and the empty optional
 * it returns for a code without one. Known codes, known gaps and the total count are tested
 * separately, so a lost, added or duplicated entry shows up.
 */
#include "hidlink/ioreturn.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(IOReturnText, KnownCodes) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0xE00002CD, "device is not open"},
      {0xE00002D6, "I/O timeout"},
      {0xE0000001, "unanticipated driver error"},
      {0x00000000, "success"},
      {0xE00002BC, "general error"},
      {0xE00002BF, "Mach IPC failure"},
      {0xE00002C6, "bad IPC message ID"},
      {0xE00002CF, "device is not writeable"},
      {0xE00002D9, "device/channel is not attached"},
      {0xE00002DD, "device port already exists"},
      {0xE00002EC, "bus bandwidth would be exceeded"},
      {0xE00002ED, "device is not responding"},
  };
  for (const auto& [code, text] : cases) {
    auto got = convertIOReturnToString(static_cast<IOReturn>(code));
    ASSERT_TRUE(got.has_value()) << std::hex << code;
    EXPECT_EQ(*got, text) << std::hex << code;
  }
}

TEST(IOReturnText, GapsHaveNoText) {
  const uint32_t gaps[] = {0xE00002CB, 0xE00002DC, 0xE00002EE, 0xE00002BB,
                           0xE0000002, 0x00000001, 0x00000123, 0xE0004000};
  for (uint32_t code : gaps) {
    EXPECT_FALSE(convertIOReturnToString(static_cast<IOReturn>(code)).has_value())
        << std::hex << code;
  }
}

TEST(IOReturnText, TableHasFiftyDistinctEntries) {
  // Every offset from 0x2BC to 0x2ED except the two gaps, plus success and 0x001.
  std::set<std::string_view> texts;
  int found = 0;
  // Offsets 0x2BC to 0x2ED are 50 codes; without the gaps 0x2CB and 0x2DC that leaves 48, and
  // offset 0x001 makes 49.
  for (uint32_t offset = 0; offset <= 0x300; ++offset) {
    auto text = convertIOReturnToString(iokit_common_err(offset));
    if (text) {
      ++found;
      texts.insert(*text);
    }
  }
  // Success is plain zero, outside the values iokit_common_err builds, so it is counted on its own
  // as the fiftieth.
  if (auto text = convertIOReturnToString(kIOReturnSuccess)) {
    ++found;
    texts.insert(*text);
  }
  EXPECT_EQ(found, 50);
  EXPECT_EQ(texts.size(), 50u);
}

}  // namespace
