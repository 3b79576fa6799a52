// The camera hosts' option walking: values taken with their option, numbers held to their range,
// and what is said about an option nothing took.
#include "hosts/dal_client/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Walks made-up command lines with OptionCursor and gathers the outcome in one struct. Parse
// offers each word to the same chain of typed calls until none takes it, then keeps Unmatched's
// text and stops. The defaults are values no test passes, so a field that still holds one was
// never stored to.
struct Parsed {
  std::string plugin = "unset";
  std::string name = "unset";
  int count = -1;
  double seconds = -1;
  bool flag = false;
  std::string error = "none";
};

Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "program");
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so the program name has to be inserted before
  // this loop: a later insert could move them.
  for (std::string& w : words) argv.push_back(w.data());
  Parsed p;
  dal_client::OptionCursor args(static_cast<int>(argv.size()), argv.data());
  while (args.Next()) {
    // A call given its own option with a bad value also returns false, so the chain runs to its
    // end and Unmatched names that option.
    bool taken = args.Text("--plugin", &p.plugin) ||
                 args.Text("--name", &p.name, /*allowEmpty=*/false) ||
                 args.Number("--count", 1, 10, &p.count) ||
                 args.Number("--seconds", 0, 5, &p.seconds) || args.Flag("--flag", &p.flag);
    if (!taken) {
      p.error = args.Unmatched();
      break;
    }
  }
  return p;
}

TEST(OptionCursor, TakesEachOptionWithItsValue) {
  Parsed p = Parse({"--count", "7", "--plugin", "--flag", "--seconds", "2.5", "--name", "cam"});
  // "--flag" after --plugin is its value, not the flag.
  EXPECT_EQ(p.plugin, "--flag");
  EXPECT_EQ(p.count, 7);
  EXPECT_DOUBLE_EQ(p.seconds, 2.5);
  EXPECT_EQ(p.name, "cam");
  EXPECT_FALSE(p.flag);
  EXPECT_EQ(p.error, "none");
  EXPECT_EQ(Parse({"--plugin", ""}).plugin, "");
  EXPECT_TRUE(Parse({"--flag"}).flag);
}

TEST(OptionCursor, RefusesWhatNoCallTakes) {
  // 11 is one past the range 1..10 and "3x" has a tail after its digits. In "--flag extra" the
  // flag is taken first, and "extra" is then met as an option of its own.
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--count", "11"}, "bad or incomplete option --count"},
      {{"--count", "3x"}, "bad or incomplete option --count"},
      {{"--count"}, "bad or incomplete option --count"},
      {{"--name", ""}, "bad or incomplete option --name"},
      {{"--plugin"}, "bad or incomplete option --plugin"},
      {{"--flag", "extra"}, "bad or incomplete option extra"},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.words).error, c.error) << c.words[0];
  }
}

}  // namespace
