/*
 * Checks base64Encode against a small table covering empty input and one, two, three and four
 * bytes, so each padding length appears.
 */
#include "hidlink/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, PaddedStandardAlphabet) {
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, ""},
      {{0x15}, "FQ=="},
      {{0x15, 0x00}, "FQA="},
      {{0x15, 0x00, 0xFF}, "FQD/"},
      {{0xFB, 0xFF, 0xBF, 0x00}, "+/+/AA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes.data(), bytes.size()), text);
  }
}

}  // namespace
