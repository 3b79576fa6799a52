/*
 * Hands single JSON lines to parseCommand and checks the Command that comes back. A line ends as
 * one of three things: a Warning carrying the exact text to report, an Ignored line, or a real
 * command whose fields hold the parsed values. Nothing here touches the radio; each check calls
 * the parser afresh with one line.
 */
#include "hidlink/commands.h"

#include <gtest/gtest.h>

namespace {

// One input line and the exact warning expected for it. Texts are compared whole, so rewording a
// warning in the parser means changing this table.
struct WarningCase {
  const char* line;
  const char* warning;
};

// A parameter that is absent, null or of the wrong JSON type gives the missing-parameter text, and
// types are strict: 4.0 is no integer keycode and 0 is no boolean control. An integer outside its
// field's range gives the range text with the value received. The mouse ranges are those of a
// signed byte, so 128 is refused.
TEST(Commands, WarningsForMissingWrongOrOutOfRangeParameters) {
  // The deviceClass 18446744073709551615 does not fit a signed 64-bit integer, so its warning
  // shows 9223372036854775807, the largest that does, while 4294967296 is shown unchanged.
  const WarningCase cases[] = {
      // keycode and id but none of the modifiers: one warning
      {R"({"type":"keycode","keycode":4,"id":"a"})", "keycode missing parameter"},
      {R"({"type":"keycode"})", "keycode missing parameter"},
      {R"({"type":"keycode","keycode":"4","control":false,"alt":false,"meta":false,"shift":false,"id":"a"})",
       "keycode missing parameter"},
      {R"({"type":"keycode","keycode":4.0,"control":false,"alt":false,"meta":false,"shift":false,"id":"a"})",
       "keycode missing parameter"},
      {R"({"type":"keycode","keycode":4,"control":0,"alt":false,"meta":false,"shift":false,"id":"a"})",
       "keycode missing parameter"},
      {R"({"type":"keycode","keycode":4,"control":false,"alt":false,"meta":false,"shift":false,"id":7})",
       "keycode missing parameter"},
      {R"({"type":"keycode","keycode":256,"control":false,"alt":false,"meta":false,"shift":false,"id":"a"})",
       "keycode out of range (0 to 255): 256"},
      {R"({"type":"keycode","keycode":-1,"control":false,"alt":false,"meta":false,"shift":false,"id":"a"})",
       "keycode out of range (0 to 255): -1"},
      {R"({"type":"mouse","x":1,"y":1,"id":"a"})", "mouse missing parameter"},
      {R"({"type":"mouse","x":1,"y":1,"button1":true,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":0,"id":"a"})",
       "mouse missing parameter"},
      {R"({"type":"mouse","x":128,"y":1,"button1":true,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":0,"pan":0,"id":"a"})",
       "mouse x out of range (-128 to 127): 128"},
      {R"({"type":"mouse","x":0,"y":-129,"button1":true,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":0,"pan":0,"id":"a"})",
       "mouse y out of range (-128 to 127): -129"},
      {R"({"type":"mouse","x":0,"y":0,"button1":true,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":300,"pan":0,"id":"a"})",
       "mouse wheel out of range (-128 to 127): 300"},
      {R"({"type":"mouse","x":0,"y":0,"button1":true,"button2":false,"button3":false,"button4":false,"button5":false,"wheel":0,"pan":-1000,"id":"a"})",
       "mouse pan out of range (-128 to 127): -1000"},
      {R"({"type":"deviceClass","deviceClass":9536})", "deviceClass missing parameter"},
      {R"({"type":"deviceClass","interval":30})", "deviceClass missing parameter"},
      {R"({"type":"deviceClass","deviceClass":-1,"interval":30})",
       "deviceClass out of range (0 to 4294967295): -1"},
      {R"({"type":"deviceClass","deviceClass":4294967296,"interval":30})",
       "deviceClass out of range (0 to 4294967295): 4294967296"},
      {R"({"type":"deviceClass","deviceClass":18446744073709551615,"interval":30})",
       "deviceClass out of range (0 to 4294967295): 9223372036854775807"},
      {R"({"type":"connect"})", "connect missing parameter"},
      {R"({"type":"connect","id":null})", "connect missing parameter"},
  };
  for (const auto& c : cases) {
    Command command = parseCommand(c.line);
    EXPECT_EQ(command.kind, CommandKind::Warning) << c.line;
    EXPECT_EQ(command.warning, c.warning) << c.line;
  }
}

// Lines that are no command produce no warning either: empty or broken JSON, a top level that is
// not an object, and a type that is missing, not a string or unknown. Type names are
// case-sensitive, so Quit is not quit, and text after the closing brace spoils an otherwise good
// line.
TEST(Commands, IgnoredLines) {
  const char* lines[] = {"",
                         "not json",
                         "{}",
                         "[]",
                         "[{\"type\":\"quit\"}]",
                         "{\"type\":5}",
                         "{\"type\":\"Quit\"}",
                         "{\"type\":\"unknown\"}",
                         "\"quit\"",
                         "{\"type\":\"quit\"",
                         "{\"type\":\"quit\"} trailing"};
  for (const char* line : lines) {
    EXPECT_EQ(parseCommand(line).kind, CommandKind::Ignored) << line;
  }
}

// Unknown extra keys do not disturb a command, and a carriage return left from a CRLF line end is
// accepted, since JSON counts it as whitespace.
TEST(Commands, SimpleCommandsAndLineEnds) {
  const std::pair<const char*, CommandKind> cases[] = {
      {R"({"type":"quit"})", CommandKind::Quit},
      {"{\"type\":\"quit\"}\r", CommandKind::Quit},
      {R"({"type":"devices","extra":1})", CommandKind::Devices},
      {R"({"type":"pairedDevices"})", CommandKind::PairedDevices},
      {R"({"type":"accept"})", CommandKind::Accept},
      {R"({"type":"stopAccept"})", CommandKind::StopAccept},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(parseCommand(line).kind, kind) << line;
}

// Range ends such as 255, -128, 127 and 4294967295 show that the limits themselves are accepted
// and reach the command's fields unchanged.
TEST(Commands, ParametersReachTheCommand) {
  Command k = parseCommand(
      R"({"type":"keycode","keycode":255,"control":true,"alt":false,"meta":true,"shift":false,"id":"aa-bb"})");
  // Stops here on the wrong kind, because the key fields below mean something only for a keycode
  // command.
  ASSERT_EQ(k.kind, CommandKind::Keycode);
  EXPECT_EQ(k.key.keycode, 255);
  EXPECT_TRUE(k.key.control);
  EXPECT_FALSE(k.key.alt);
  EXPECT_TRUE(k.key.meta);
  EXPECT_FALSE(k.key.shift);
  EXPECT_EQ(k.id, "aa-bb");

  Command m = parseCommand(
      R"({"type":"mouse","x":-128,"y":127,"button1":false,"button2":true,"button3":false,"button4":true,"button5":false,"wheel":-5,"pan":6,"id":"x"})");
  ASSERT_EQ(m.kind, CommandKind::Mouse);
  EXPECT_EQ(m.mouse.x, -128);
  EXPECT_EQ(m.mouse.y, 127);
  EXPECT_FALSE(m.mouse.button1);
  EXPECT_TRUE(m.mouse.button2);
  EXPECT_TRUE(m.mouse.button4);
  EXPECT_EQ(m.mouse.wheel, -5);
  EXPECT_EQ(m.mouse.pan, 6);
  EXPECT_EQ(m.id, "x");

  Command d = parseCommand(R"({"type":"deviceClass","deviceClass":4294967295,"interval":30})");
  ASSERT_EQ(d.kind, CommandKind::DeviceClass);
  EXPECT_EQ(d.deviceClass.deviceClass, 4294967295u);
  // The interval is an integer in the line and a floating-point number of seconds in the command.
  EXPECT_EQ(d.deviceClass.seconds, 30.0);

  Command c = parseCommand(R"({"type":"connect","id":"00-11"})");
  ASSERT_EQ(c.kind, CommandKind::Connect);
  EXPECT_EQ(c.id, "00-11");
}

}  // namespace
