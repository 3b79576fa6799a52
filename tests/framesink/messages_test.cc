// Page messages: how each kind is told apart, lenient reading, and the first-view rule.
#include <cmath>

#include "tests/framesink/plugin_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ChoiceCase {
  std::string name;
  std::string text;
  PP_HardwareAcceleration expected;
};

class DecoderChoiceTest : public FramesinkTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Besides the acceleration, this pins what does not depend on the text: the H.264 main profile, a
// minimum picture count of 0 and the instance's own graphics context. Every text, even an unknown
// one, produces a decoder.
TEST_P(DecoderChoiceTest, SelectsAccelerationByExactText) {
  StartDecoder(GetParam().text);
  ASSERT_EQ(host_.decoders().size(), 1u);
  VideoDecoder* decoder = host_.decoder();
  EXPECT_EQ(decoder->acceleration, GetParam().expected);
  EXPECT_EQ(decoder->profile, PP_VIDEOPROFILE_H264MAIN);
  EXPECT_EQ(decoder->min_picture_count, 0u);
  EXPECT_EQ(decoder->context, host_.context()->id);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// Only the two exact words select a fixed mode; anything else, including the empty text, means
// hardware with fallback. "trailing_nul" is 9 characters long, so it is told apart from "software"
// only if the full length is compared; a C string comparison would call them equal.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecoderChoiceTest,
    ::testing::Values(
        ChoiceCase{"software", "software", PP_HARDWAREACCELERATION_NONE},
        ChoiceCase{"hardware", "hardware", PP_HARDWAREACCELERATION_ONLY},
        ChoiceCase{"capital_software", "Software", PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"trailing_space", "software ", PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"cut_short", "hardwar", PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"upper_case_hardware", "HARDWARE", PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"empty", "", PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"trailing_nul", std::string("software\0", 9),
                   PP_HARDWAREACCELERATION_WITHFALLBACK},
        ChoiceCase{"other_word", "auto", PP_HARDWAREACCELERATION_WITHFALLBACK}),
    [](const auto& info) { return info.param.name; });

// Only strings and dictionaries mean anything to the plug-in. A bare array buffer is no frame
// either, since a frame must be wrapped in a dictionary. Nothing is logged for any of these
// shapes.
TEST_F(FramesinkTest, OtherShapesAreIgnoredSilently) {
  host_.ChangeView(instance_, 640, 480);
  // Counted after the view change, so that lines from setting up the graphics are left out.
  const size_t console_before = host_.console.size();
  Send(Host::Undefined());
  Send(Host::Null());
  Send(Host::Bool(true));
  Send(Host::Int(7));
  Send(Host::Double(2.5));
  Send(host_.Array());
  Send(host_.ArrayBuffer(std::string("\x00\x00\x00\x01", 4)));
  Run();
  EXPECT_THAT(host_.decoders(), IsEmpty());
  EXPECT_THAT(host_.sockets(), IsEmpty());
  EXPECT_THAT(host_.posted, IsEmpty());
  EXPECT_EQ(host_.console.size(), console_before);
}

// Dictionaries whose "type" is not exactly "connectH264" are frames.
struct NearMissCase {
  std::string name;
  std::string type;
};

class NearMissTypeTest : public FramesinkTest,
                         public ::testing::WithParamInterface<NearMissCase> {};

// The frame also carries a "hostCommand", which shows that the type alone decides: no socket is
// opened and the payload is decoded as usual.
TEST_P(NearMissTypeTest, IsTreatedAsAFrame) {
  StartDecoder();
  PP_Var frame = PageFrame("AU");
  host_.DictionarySet(frame, "type", host_.String(GetParam().type));
  host_.DictionarySet(frame, "hostCommand", host_.String("host"));
  Send(frame);
  Run();
  EXPECT_THAT(host_.sockets(), IsEmpty());
  EXPECT_THAT(Decoded(), ElementsAre("AU"));
}

// The match is exact here too: case, surrounding spaces and a missing last character each turn a
// connect into a frame.
INSTANTIATE_TEST_SUITE_P(Types, NearMissTypeTest,
                         ::testing::Values(NearMissCase{"trailing_space", "connectH264 "},
                                           NearMissCase{"lower_case_h", "connecth264"},
                                           NearMissCase{"capital_c", "ConnectH264"},
                                           NearMissCase{"cut_short", "connectH26"},
                                           NearMissCase{"leading_space", " connectH264"},
                                           NearMissCase{"prefix_only", "connect"}),
                         [](const auto& info) { return info.param.name; });

// A number under "type" counts as no match and does not cause the message to be refused.
TEST_F(FramesinkTest, TypeThatIsNotTextIsAFrame) {
  StartDecoder();
  PP_Var frame = PageFrame("AU");
  host_.DictionarySet(frame, "type", Host::Int(1));
  Send(frame);
  Run();
  EXPECT_THAT(host_.sockets(), IsEmpty());
  EXPECT_THAT(Decoded(), ElementsAre("AU"));
}

struct ConnectCase {
  std::string name;
  std::vector<std::pair<std::string, bool>> keys;  // key, present as text (else a number)
  // The three writes in order of sending, joined with "|"; an empty part stands for an empty
  // write.
  std::string expected_writes;
};

class ConnectReadingTest : public FramesinkTest,
                           public ::testing::WithParamInterface<ConnectCase> {};

// The strings are seen only through what goes out on the socket: the host command first, the
// client command after one OKAY and the password after the second. That is why two replies yield
// three writes.
TEST_P(ConnectReadingTest, ReadsTheThreeStringsLeniently) {
  StartDecoder();
  PP_Var message = host_.Dictionary({{"type", host_.String("connectH264")}});
  for (const auto& [key, as_text] : GetParam().keys) {
    // Each value contains its own key, so two strings in the wrong order would show in the joined
    // text.
    host_.DictionarySet(message, key, as_text ? host_.String(key + "-value") : Host::Int(5));
  }
  Send(message);
  Run();
  Socket* socket = host_.last_socket();
  ASSERT_NE(socket, nullptr);
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, "OKAY");
  Run();
  // An assertion, because the next statement indexes three entries. Empty strings are written too,
  // so even the case without keys reaches three.
  ASSERT_EQ(socket->writes.size(), 3u);
  EXPECT_EQ(socket->writes[0] + "|" + socket->writes[1] + "|" + socket->writes[2],
            GetParam().expected_writes);
}

// A missing key and a number both read as the empty string, and the handshake still goes through
// all its steps.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConnectReadingTest,
    ::testing::Values(
        ConnectCase{"all",
                    {{"hostCommand", true}, {"clientCommand", true}, {"password", true}},
                    "hostCommand-value|clientCommand-value|password-value"},
        ConnectCase{"no_password",
                    {{"hostCommand", true}, {"clientCommand", true}},
                    "hostCommand-value|clientCommand-value|"},
        ConnectCase{"numbers_read_as_empty",
                    {{"hostCommand", false}, {"clientCommand", true}, {"password", false}},
                    "|clientCommand-value|"},
        ConnectCase{"none", {}, "||"}),
    [](const auto& info) { return info.param.name; });

// The write of an empty password is not skipped; the log line ends in its length, 0.
TEST_F(FramesinkTest, ConnectWithoutPasswordWritesAnEmptyPassword) {
  StartDecoder();
  Send(host_.Dictionary({{"type", host_.String("connectH264")},
                         {"hostCommand", host_.String("h")},
                         {"clientCommand", host_.String("c")}}));
  Run();
  Socket* socket = host_.last_socket();
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, "OKAY");
  Run();
  EXPECT_THAT(socket->writes, ElementsAre("h", "c", ""));
  EXPECT_THAT(Errors(), ::testing::Contains("Password Write0"));
}

// Frame values read leniently: a double is truncated toward zero, a missing or odd key reads 0.
struct FrameReadingCase {
  std::string name;
  // An undefined offset or length means that the test leaves the key out of the dictionary. The
  // values come from Host's static functions, since the cases are built where no host_ exists.
  PP_Var offset;
  PP_Var length;
  std::string expected;  // decoded payload; "-" when the frame is refused
};

class FrameReadingTest : public FramesinkTest,
                         public ::testing::WithParamInterface<FrameReadingCase> {};

// Each digit in the buffer equals its own offset, so an expected payload shows directly which
// bytes were taken.
TEST_P(FrameReadingTest, ReadsOffsetAndLength) {
  StartDecoder();
  PP_Var frame = host_.Dictionary({{"buffer", host_.ArrayBuffer("0123456789")}});
  if (GetParam().offset.type != PP_VARTYPE_UNDEFINED) {
    host_.DictionarySet(frame, "byteOffset", GetParam().offset);
  }
  if (GetParam().length.type != PP_VARTYPE_UNDEFINED) {
    host_.DictionarySet(frame, "byteLength", GetParam().length);
  }
  Send(frame);
  Run();
  // A refusal must leave exactly one line and no decode. An empty payload is something else: it is
  // expected to reach the decoder as an empty sample.
  if (GetParam().expected == "-") {
    EXPECT_THAT(Decoded(), IsEmpty());
    EXPECT_THAT(Errors(), ElementsAre("Frame ignored: bytes outside its buffer"));
  } else {
    EXPECT_THAT(Decoded(), ElementsAre(GetParam().expected));
  }
}

// 2.9 and 3.99 become 2 and 3, giving bytes 2 to 4, "234"; -0.5 becomes 0 and is accepted, while
// the integer -1 is refused. The range may end at the end of the buffer: 10 + 0 fits, 5 + 6 = 11
// does not. NaN reads as 0, but 1e300 is refused. In the last case the sum is 4294967294; in 32
// bits it would wrap to -2 and pass for a range inside the buffer.
INSTANTIATE_TEST_SUITE_P(
    Values, FrameReadingTest,
    ::testing::Values(
        FrameReadingCase{"ints", Host::Int(2), Host::Int(3), "234"},
        FrameReadingCase{"doubles_truncate", Host::Double(2.9), Host::Double(3.99), "234"},
        FrameReadingCase{"negative_double_truncates_to_zero", Host::Double(-0.5), Host::Int(2),
                         "01"},
        FrameReadingCase{"missing_offset", Host::Undefined(), Host::Int(4), "0123"},
        FrameReadingCase{"missing_length", Host::Int(4), Host::Undefined(), ""},
        FrameReadingCase{"bool_reads_zero", Host::Bool(true), Host::Int(1), "0"},
        FrameReadingCase{"whole_buffer", Host::Int(0), Host::Int(10), "0123456789"},
        FrameReadingCase{"end_of_buffer", Host::Int(10), Host::Int(0), ""},
        FrameReadingCase{"one_past_the_end", Host::Int(5), Host::Int(6), "-"},
        FrameReadingCase{"negative_offset", Host::Int(-1), Host::Int(2), "-"},
        FrameReadingCase{"negative_length", Host::Int(0), Host::Int(-1), "-"},
        FrameReadingCase{"huge_double", Host::Double(1e300), Host::Int(1), "-"},
        FrameReadingCase{"nan", Host::Double(std::nan("")), Host::Int(1), "0"},
        FrameReadingCase{"wrapping_sum", Host::Int(2147483647), Host::Int(2147483647), "-"}),
    [](const auto& info) { return info.param.name; });

// A string of the right length is not accepted in place of a buffer, and a missing key gives the
// same line, so two messages log it twice.
TEST_F(FramesinkTest, FrameWhoseBufferIsNotAnArrayBufferIsRefused) {
  StartDecoder();
  Send(host_.Dictionary({{"buffer", host_.String("0123")},
                         {"byteOffset", Host::Int(0)},
                         {"byteLength", Host::Int(4)}}));
  Send(host_.Dictionary({{"byteLength", Host::Int(4)}}));
  Run();
  EXPECT_THAT(Decoded(), IsEmpty());
  EXPECT_THAT(Errors(), ElementsAre("Frame ignored: \"buffer\" is not an array buffer",
                                    "Frame ignored: \"buffer\" is not an array buffer"));
}

// A view with a zero or negative side creates no context. The first real one does so at once,
// without the loop running, and the later 800x600 neither adds a context nor changes the 640 and
// 480 in its attributes.
TEST_F(FramesinkTest, FirstNonEmptyViewFixesTheSizeForGood) {
  host_.ChangeView(instance_, 0, 480);
  host_.ChangeView(instance_, 640, 0);
  host_.ChangeView(instance_, -5, -5);
  EXPECT_THAT(host_.contexts(), IsEmpty());
  host_.ChangeView(instance_, 640, 480);
  host_.ChangeView(instance_, 800, 600);
  ASSERT_EQ(host_.contexts().size(), 1u);
  const std::vector<int32_t>& attributes = host_.context()->attributes;
  ASSERT_GE(attributes.size(), 4u);
  EXPECT_THAT(std::vector<int32_t>(attributes.end() - 5, attributes.end()),
              ElementsAre(0x3057, 640, 0x3056, 480, 0x3038));
}

// The early choice is dropped, not remembered: once the view exists, only the new choice creates a
// decoder, so there is one and not two.
TEST_F(FramesinkTest, DecoderChoiceBeforeAnyViewIsIgnored) {
  SendText("software");
  Run();
  EXPECT_THAT(host_.decoders(), IsEmpty());
  EXPECT_THAT(Errors(), ElementsAre("Decoder choice ignored: no view yet"));
  // A later choice, after the view, works.
  StartDecoder();
  EXPECT_EQ(host_.decoders().size(), 1u);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// The first choice stands: the decoder keeps software decoding, and the page gets no second
// "decoder-ready". Only a log line tells of the refusal.
TEST_F(FramesinkTest, SecondDecoderChoiceIsIgnored) {
  StartDecoder("software");
  SendText("hardware");
  Run();
  ASSERT_EQ(host_.decoders().size(), 1u);
  EXPECT_EQ(host_.decoder()->acceleration, PP_HARDWAREACCELERATION_NONE);
  EXPECT_THAT(Errors(), ElementsAre("Decoder choice ignored: the decoder exists"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// The refused frame is not kept for later, so starting a decoder afterwards decodes nothing. This
// differs from a frame that arrives after the choice but before the decoder is ready, which is
// queued.
TEST_F(FramesinkTest, FrameBeforeAnyDecoderIsIgnored) {
  host_.ChangeView(instance_, 640, 480);
  Send(PageFrame("AU"));
  Run();
  EXPECT_THAT(Errors(), ElementsAre("Frame ignored: no decoder"));
  StartDecoder();
  EXPECT_THAT(Decoded(), IsEmpty());
}

// The request has already been made when the test body starts, once and for event class 1, the
// mouse class in Pepper. Returning false tells the host that the plug-in did not consume the
// event.
TEST_F(FramesinkTest, MouseEventsAreRequestedAndReportedUnhandled) {
  EXPECT_THAT(host_.requested_input_events, ElementsAre(1u));
  EXPECT_FALSE(host_.HandleInputEvent(instance_));
}

}  // namespace
}  // namespace scripted
