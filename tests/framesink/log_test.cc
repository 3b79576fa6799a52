// Log lines: each goes to the console at its level and to standard error with one newline.
#include "tests/framesink/plugin_test.h"
#include "tests/framesink/stderr_capture.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;

// One run passes through graphics set-up, a purge, the handshake and a read error, so lines of
// levels 1 and 3 are covered. In Pepper these are LOG and ERROR; the connection's progress lines
// use level 3 even on success.
TEST_F(FramesinkTest, EveryLineGoesToConsoleAndStandardError) {
  std::string captured;
  {
    // Opened before the decoder starts, because the text is compared with the host's whole
    // console.
    StderrCapture capture;
    StartDecoder();
    Send(PageFrame("a", 100));
    host_.decoder()->auto_complete_decodes = false;
    Send(PageFrame("b", 200));
    Send(PageFrame("c", 300));
    // "a" is already with the decoder, so "b", "c" and this sync frame make the 3 in the purge
    // line.
    Send(PageFrame("d", 400, true));
    Socket* socket = ConnectAndHandshake();
    host_.QueueSocketResult(socket, PP_ERROR_CONNECTION_RESET);
    Run();
    captured = capture.Text();
  }
  std::string joined;
  // Adds exactly one newline per line, so a missing or doubled one on standard error breaks the
  // comparison.
  for (const ConsoleLine& line : host_.console) joined += line.text + "\n";
  EXPECT_EQ(captured, joined);

  std::vector<std::pair<int, std::string>> lines;
  for (const ConsoleLine& line : host_.console) lines.emplace_back(line.level, line.text);
  EXPECT_THAT(lines,
              ElementsAre(std::pair<int, std::string>(1, "Creating Graphics3D Context"),
                          std::pair<int, std::string>(1, "Binding Graphics"),
                          std::pair<int, std::string>(1, "Creating GL Objects"),
                          std::pair<int, std::string>(1, "sync frame received, purging samples: 3"),
                          std::pair<int, std::string>(3, "Connecting"),
                          std::pair<int, std::string>(3, "Connect Done 0"),
                          std::pair<int, std::string>(3, "Host Command Write14"),
                          std::pair<int, std::string>(3, "Read Host Ok 4"),
                          std::pair<int, std::string>(3, "Read Host Ok Result OKAY"),
                          std::pair<int, std::string>(3, "Client Command Write12"),
                          std::pair<int, std::string>(3, "Read Client Ok 4"),
                          std::pair<int, std::string>(3, "Read Client Ok Result OKAY"),
                          std::pair<int, std::string>(3, "Password Write6"),
                          std::pair<int, std::string>(3, "Read Failed -101")));
}

// Line breaks inside a reply are neither escaped nor split into separate lines; only a 0 byte cuts
// the text short.
TEST_F(FramesinkTest, LinesKeepBytesAsTheyCame) {
  StderrCapture capture;
  StartDecoder();
  Send(ConnectMessage("h", "c", "p"));
  Run();
  Socket* socket = host_.last_socket();
  // A reply with a line break inside is logged as it is; a 0 byte ends the reply text.
  host_.QueueSocketBytes(socket, "A\nB");
  // The explicit length 4 is needed: built from the bare literal, the string would end at the 0
  // byte and the case would test nothing.
  host_.QueueSocketBytes(socket, std::string("X\0YZ", 4));
  Run();
  EXPECT_THAT(Errors(),
              ::testing::IsSupersetOf({"Read Host Ok Result A\nB", "Read Client Ok Result X"}));
  EXPECT_NE(capture.Text().find("Read Host Ok Result A\nB\n"), std::string::npos);
}

}  // namespace
}  // namespace scripted
