// The command table: which lines name which command, which are ignored without a word, and how
// each command ends (or does not end) the loop.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "camtap/capture.h"
#include "testing/avfoundation/AVCaptureScriptedDevice.h"

namespace {

// Extra members and white space around the JSON text do not matter; the value of "type" alone
// picks the command.
TEST(CommandParse, NamesTheFiveCommands) {
  const struct {
    const char* line;
    CommandType type;
  } cases[] = {
      {R"({"type":"list"})", CommandType::List},
      {R"({"type":"list","id":"x","more":[1,2]})", CommandType::List},
      {R"({"type":"capture"})", CommandType::Capture},
      {R"({"type":"quit"})", CommandType::Quit},
      {R"({"type":"stop"})", CommandType::Stop},
      {R"({"type":"stop-mp4"})", CommandType::StopMp4},
      {R"(  {"type" : "quit"}  )", CommandType::Quit},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommand(c.line).type, c.type) << c.line;
}

// The lines cover blank input, text that is not JSON, JSON that is not an object, a "type" that is
// absent or not a string, names that differ by case, spacing or an underscore, and an object that
// is cut short or followed by more text.
TEST(CommandParse, IgnoresEverythingElse) {
  const char* lines[] = {
      "",
      "   ",
      "not json",
      R"(["type","list"])",
      R"("list")",
      "42",
      "null",
      R"({})",
      R"({"typ":"list"})",
      R"({"type":null})",
      R"({"type":1})",
      R"({"type":["list"]})",
      R"({"type":"LIST"})",
      R"({"type":"List"})",
      R"({"type":"list "})",
      R"({"type":"stop_mp4"})",
      R"({"type":"devices"})",
      R"({"type":"list"} trailing)",
      R"({"type":"list")",
  };
  for (const char* line : lines) {
    EXPECT_EQ(parseCommand(line).type, CommandType::None) << line;
  }
}

// Feeds lines to the loop the way standard input would, and records what was read and whether the
// loop asked for the end of the process.
struct LoopRun {
  std::deque<std::string> lines;
  std::deque<NSReadLineResult> results;  // per line; Line when empty
  int read = 0;
  int terminations = 0;
  std::string output;

  // The terminate callback counts and returns instead of ending the process, so the loop must also
  // return by itself after calling it. Otherwise this method would not come back.
  void run(Capture* capture) {
    testing::internal::CaptureStdout();
    runCommandLoop(
        capture,
        [this](std::string* line) {
          // The end of input is not counted in `read`, which therefore holds the number of lines
          // taken from the queue.
          if (lines.empty()) return NSReadLineResult::End;
          ++read;
          *line = lines.front();
          lines.pop_front();
          NSReadLineResult result = NSReadLineResult::Line;
          // Results are used up from the front, one per line, and once they run out each line
          // reads normally. A test lists just the leading ones: {TooLong} marks the first line and
          // leaves the others valid.
          if (!results.empty()) {
            result = results.front();
            results.pop_front();
          }
          return result;
        },
        [this] { ++terminations; });
    output = testing::internal::GetCapturedStdout();
  }
};

class CommandLoop : public testing::Test {
 protected:
  // The backend has no devices, so no command in these tests can get as far as a running capture.
  void SetUp() override { avf::SetBackend(std::make_shared<avf::ScriptedBackend>()); }
  void TearDown() override { avf::SetBackend(nullptr); }
  Capture capture;
};

// "stop-mp4" is a known command, but without a movie output it is ignored like the malformed lines
// around it. Six lines read and one termination show that nothing ended the loop early.
TEST_F(CommandLoop, IgnoredLinesWriteNothingAndReadingGoesOn) {
  LoopRun run;
  run.lines = {"", "[1,2]", R"({"kind":"list"})", R"({"type":"LIST"})", R"({"type":"stop-mp4"})",
               "{"};
  run.run(&capture);
  EXPECT_EQ(run.read, 6);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.terminations, 1);  // the end of input
}

TEST_F(CommandLoop, EndOfInputAtOnceEndsTheProcessSilently) {
  LoopRun run;
  run.run(&capture);
  EXPECT_EQ(run.read, 0);
  EXPECT_EQ(run.terminations, 1);
  EXPECT_EQ(run.output, "");
}

// The "capture" line after "quit" is a probe: had it been handled, it would have written the
// missing parameter warning.
TEST_F(CommandLoop, QuitEndsTheProcessAndReadsNoFurther) {
  LoopRun run;
  run.lines = {R"({"type":"quit"})", R"({"type":"capture"})"};
  run.run(&capture);
  EXPECT_EQ(run.read, 1);
  EXPECT_EQ(run.terminations, 1);
  EXPECT_EQ(run.output, "");
}

// "stop" returns from the loop without calling terminate, so the caller decides what happens next.
// The "quit" behind it must stay unread, or terminations would be 1.
TEST_F(CommandLoop, StopEndsReadingButNotTheProcess) {
  LoopRun run;
  run.lines = {R"({"type":"stop"})", R"({"type":"quit"})"};
  run.run(&capture);
  EXPECT_EQ(run.read, 1);
  EXPECT_EQ(run.terminations, 0);
  EXPECT_EQ(run.output, "");
}

// The incomplete "capture" command is there for its warning, which proves that commands are still
// carried out after the ignored "stop-mp4".
TEST_F(CommandLoop, StopMp4WithoutAMovieIsIgnored) {
  LoopRun run;
  run.lines = {R"({"type":"stop-mp4"})", R"({"type":"capture"})", R"({"type":"quit"})"};
  run.run(&capture);
  EXPECT_EQ(run.read, 3);
  EXPECT_EQ(run.terminations, 1);
  EXPECT_EQ(run.output, "{\"type\":\"warning\",\"warning\":\"capture missing parameter\"}\n");
}

// Setting a movie output by hand is enough; no session or recording is needed. The type of the
// output decides whether "stop-mp4" ends reading or is ignored.
TEST_F(CommandLoop, StopMp4WithAMovieOutputEndsReadingButNotTheProcess) {
  capture.output = AVCaptureMovieFileOutput::create();
  LoopRun run;
  run.lines = {R"({"type":"stop-mp4"})", R"({"type":"quit"})"};
  run.run(&capture);
  EXPECT_EQ(run.read, 1);
  EXPECT_EQ(run.terminations, 0);
  EXPECT_EQ(run.output, "");
}

// TooLong applies to the first line alone. The loop has to drop it and read on: the warning comes
// from the second line and the termination from "quit" in the third.
TEST_F(CommandLoop, OverlongLineIsSkipped) {
  LoopRun run;
  run.lines = {"", R"({"type":"capture"})", R"({"type":"quit"})"};
  run.results = {NSReadLineResult::TooLong};
  run.run(&capture);
  EXPECT_EQ(run.read, 3);
  EXPECT_EQ(run.terminations, 1);
  EXPECT_EQ(run.output, "{\"type\":\"warning\",\"warning\":\"capture missing parameter\"}\n");
}

// The parameters are complete, but the device "y" does not exist in the empty backend. Getting
// this warning instead of the one for an unknown device shows that the running check comes first.
TEST_F(CommandLoop, CaptureWhileACaptureRunsIsRefused) {
  capture.running = true;
  LoopRun run;
  run.lines = {R"({"type":"capture","capture":"h264","filename":"x","id":"y"})"};
  run.run(&capture);
  EXPECT_EQ(run.output, "{\"type\":\"warning\",\"warning\":\"capture already running\"}\n");
}

}  // namespace
