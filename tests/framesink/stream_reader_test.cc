// The connection, the handshake and the packet reader, against a scripted stream server.
#include <arpa/inet.h>

#include "tests/framesink/plugin_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The steps are logged at error level with the result glued to the text: "host:transport-any" is
// 18 bytes and gives "Host Command Write18". The second reply is only "OK" to show that a reply is
// whatever one read returns; the reader does not wait for two more bytes.
TEST_F(FramesinkTest, HandshakeWritesTheThreeStringsAndLogsEachStep) {
  StartDecoder();
  Send(ConnectMessage("host:transport-any", "shell:screenrecord", "pa55"));
  Run();
  Socket* socket = host_.last_socket();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->address.port, htons(5037));
  EXPECT_THAT(socket->address.addr, ElementsAre(127, 0, 0, 1));
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, "OK");
  Run();
  EXPECT_EQ(socket->written, "host:transport-anyshell:screenrecordpa55");
  EXPECT_THAT(socket->writes, ElementsAre("host:transport-any", "shell:screenrecord", "pa55"));
  // Two reply reads of at most 4 bytes, then the first length prefix.
  EXPECT_THAT(socket->read_sizes, ElementsAre(4, 4, 4));
  EXPECT_THAT(Errors(),
              ElementsAre("Connecting", "Connect Done 0", "Host Command Write18", "Read Host Ok 4",
                          "Read Host Ok Result OKAY", "Client Command Write18", "Read Client Ok 2",
                          "Read Client Ok Result OK", "Password Write4"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// The handshake moves on whatever a reply says. A result of 0 counts as an empty reply, so the
// third string is written even then.
TEST_F(FramesinkTest, RepliesAreNeverCompared) {
  StartDecoder();
  Send(ConnectMessage("a", "b", "c"));
  Run();
  Socket* socket = host_.last_socket();
  host_.QueueSocketBytes(socket, "FAIL");
  host_.QueueSocketResult(socket, 0);  // an empty reply
  Run();
  EXPECT_THAT(socket->writes, ElementsAre("a", "b", "c"));
  EXPECT_THAT(Errors(), ::testing::IsSupersetOf({"Read Host Ok Result FAIL", "Read Client Ok 0",
                                                 "Read Client Ok Result "}));
}

TEST_F(FramesinkTest, WriteResultsAreLoggedAndTheHandshakeGoesOn) {
  StartDecoder();
  Send(ConnectMessage("host", "client", "password"));
  Socket* socket = host_.last_socket();
  // Set before Run, because the connection completes there and the writes follow. The results are
  // an error, a count of 3 for the 6 bytes of "client" and another error; none of them stops the
  // handshake or leads to a repeated write.
  socket->write_results = {PP_ERROR_CONNECTION_RESET, 3, PP_ERROR_FAILED};
  Run();
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, "OKAY");
  Run();
  EXPECT_THAT(socket->writes, ElementsAre("host", "client", "password"));
  EXPECT_THAT(Errors(), ::testing::IsSupersetOf({"Host Command Write-101", "Client Command Write3",
                                                 "Password Write-2"}));
  EXPECT_THAT(socket->read_sizes, ElementsAre(4, 4, 4));
}

// A negative read result, unlike a failed write or an empty reply, ends the handshake, so the
// second string is not sent. Only the log shows it: the page gets no message and the socket stays
// open.
TEST_F(FramesinkTest, ReplyReadErrorStopsTheHandshakeSilently) {
  StartDecoder();
  Send(ConnectMessage("host", "client", "password"));
  Run();
  Socket* socket = host_.last_socket();
  host_.QueueSocketResult(socket, PP_ERROR_CONNECTION_RESET);
  Run();
  EXPECT_THAT(socket->writes, ElementsAre("host"));
  EXPECT_THAT(socket->read_sizes, ElementsAre(4));
  EXPECT_EQ(Errors().back(), "Read Host Ok -101");
  EXPECT_FALSE(socket->closed);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// What an adb server sends when it refuses: "FAIL", 4 hex digits of length, the reason, then the
// end of the stream; at the host command (no such device) or at the client command (no such
// service on the device).
struct RefusalCase {
  std::string name;
  std::vector<std::string> replies;  // the two handshake replies, as read
  std::string rest;                  // what follows before the end of the stream
  std::string stop_line;             // the line the reader stops with
};

class ServerRefusalTest : public FramesinkTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// A refusal is recognised only in hindsight: a reply was FAIL and the reader then stopped before a
// packet came. At that point the socket is closed and the page is told, after the line for the
// stop itself has been logged.
TEST_P(ServerRefusalTest, TheRefusalReachesThePageOnceAndAnotherConnectWorks) {
  const RefusalCase& c = GetParam();
  StartDecoder();
  Send(ConnectMessage("host", "client", "password"));
  Run();
  Socket* socket = host_.last_socket();
  for (const std::string& reply : c.replies) host_.QueueSocketBytes(socket, reply);
  if (!c.rest.empty()) host_.QueueSocketBytes(socket, c.rest);
  host_.QueueSocketResult(socket, 0);
  Run();
  // The handshake itself is unchanged: every string is written whatever the replies.
  EXPECT_THAT(socket->writes, ElementsAre("host", "client", "password"));
  EXPECT_THAT(Errors(), ::testing::IsSupersetOf({c.stop_line}));
  EXPECT_EQ(Errors().back(), "Server Refused: the stream is closed");
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "h264-connect-failed"));
  EXPECT_TRUE(socket->closed);
  // The same page connects again, and that stream plays.
  Socket* second = ConnectAndHandshake();
  ASSERT_NE(second, socket);
  host_.QueueSocketBytes(second, Packet("picture"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("picture"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "h264-connect-failed"));
}

// The reader takes the text after the replies for a length prefix. In the first case "0006" is
// little-endian 0x36303030, or 909127728, far above the maximum. In the second, "001e" is used up
// as the second reply, so the prefix is "devi", 0x69766564 or 1769366884. With no reason sent, the
// stream ends where the prefix should be and the read gives 0.
INSTANTIATE_TEST_SUITE_P(Refusals, ServerRefusalTest,
                         ::testing::Values(RefusalCase{"no_such_service",
                                                       {"OKAY", "FAIL"},
                                                       "0006closed",
                                                       "Bad Packet Length 909127728"},
                                           RefusalCase{"no_such_device",
                                                       {"FAIL", "001e"},
                                                       "device '127.0.0.1:1' not found",
                                                       "Bad Packet Length 1769366884"},
                                           RefusalCase{
                                               "no_reason", {"OKAY", "FAIL"}, "", "Read Failed 0"}),
                         [](const auto& info) { return info.param.name; });

// A FAIL reply no longer counts once a packet has arrived. The end of stream that would otherwise
// confirm a refusal is then an ordinary end, with no message and the socket left open.
TEST_F(FramesinkTest, FailFollowedByPacketsIsAStreamAfterAll) {
  StartDecoder();
  Send(ConnectMessage("host", "client", "password"));
  Run();
  Socket* socket = host_.last_socket();
  host_.QueueSocketBytes(socket, "FAIL");
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, Packet("one"));
  host_.QueueSocketResult(socket, 0);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("one"));
  EXPECT_EQ(Errors().back(), "Read Failed 0");
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
  EXPECT_FALSE(socket->closed);
}

// Each reply comes first and is followed by an end of stream without a packet, which would be a
// refusal had it been FAIL. Short replies and other letter cases do not match. The rounds share
// one instance, so the check of posted at the end covers all four.
TEST_F(FramesinkTest, OnlyAWholeFailIsARefusal) {
  StartDecoder();
  for (const char* reply : {"FAI", "fail", "FAIl", "OKAY"}) {
    SCOPED_TRACE(reply);
    Send(ConnectMessage("host", "client", "password"));
    Run();
    Socket* socket = host_.last_socket();
    host_.QueueSocketBytes(socket, reply);
    host_.QueueSocketBytes(socket, "OKAY");
    host_.QueueSocketResult(socket, 0);
    Run();
    EXPECT_EQ(Errors().back(), "Read Failed 0");
    EXPECT_FALSE(socket->closed);
  }
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// One packet's bytes arriving in reads of the given sizes.
struct SplitCase {
  std::string name;
  std::vector<size_t> pieces;
};

class PacketSplitTest : public FramesinkTest, public ::testing::WithParamInterface<SplitCase> {};

// The packets have 4 bytes of length, 8 of header and 13, 6 and 0 of payload: 25, 18 and 12, or 55
// in all. A row's pieces must add up to that, and the payloads must be the same however they are
// cut.
TEST_P(PacketSplitTest, JoinsPacketsSplitAtAnyByte) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  const std::string stream = Packet("first-payload") + Packet("second") + Packet("");
  size_t at = 0;
  for (size_t piece : GetParam().pieces) {
    host_.QueueSocketBytes(socket, stream.substr(at, piece));
    at += piece;
  }
  ASSERT_EQ(at, stream.size());
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("first-payload", "second", ""));
  EXPECT_EQ(host_.decoder()->decodes.back().first, 2u);
}

// In across_packets the first 20 bytes end 8 bytes into the first payload. The next 20 hold its
// last 5, the second packet's length and header, and 3 bytes of its payload, so no piece but the
// last ends where a packet does.
INSTANTIATE_TEST_SUITE_P(
    Splits, PacketSplitTest,
    ::testing::Values(SplitCase{"whole", {12 + 13 + 12 + 6 + 12}},
                      SplitCase{"length_in_two_halves", {2, 2, 8 + 13, 18, 12}},
                      SplitCase{"byte_by_byte", std::vector<size_t>(12 + 13 + 12 + 6 + 12, 1)},
                      SplitCase{"header_split", {4, 3, 5, 13, 12 + 6 + 12}},
                      SplitCase{"across_packets", {20, 20, 15}}),
    [](const auto& info) { return info.param.name; });

// The second read asks only for the 2 missing bytes, so it cannot run into the body. The length of
// 14 counts 8 header bytes and 6 of payload, but not the prefix.
TEST_F(FramesinkTest, LengthPrefixInTwoReadsIsJoinedBeforeTheBody) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  const std::string packet = Packet("abcdef");
  host_.QueueSocketBytes(socket, packet.substr(0, 2));
  Run();
  host_.QueueSocketBytes(socket, packet.substr(2, 2));
  Run();
  // 4 + 4 for the replies, 4 then 2 for the prefix, then the body of 14 bytes.
  EXPECT_THAT(socket->read_sizes, ElementsAre(4, 4, 4, 2, 14));
  host_.QueueSocketBytes(socket, packet.substr(4));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("abcdef"));
}

// Eight is the smallest valid length, since it counts the header. An empty payload is still a
// frame and goes to the decoder.
TEST_F(FramesinkTest, PacketOfLengthEightIsAnEmptyFrame) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  // The explicit 4 keeps the zero bytes; a string built from the literal alone would end at the
  // first of them.
  host_.QueueSocketBytes(socket, std::string("\x08\x00\x00\x00", 4) + "HEADER!!");
  Run();
  ASSERT_EQ(host_.decoder()->decodes.size(), 1u);
  EXPECT_EQ(host_.decoder()->decodes[0].second, "");
  EXPECT_THAT(Errors(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Frame ignored"))));
}

// The prefix 10 00 00 00 is 16, for 8 header bytes and 8 of payload. Read big-endian it would be
// 268435456, which is above the maximum.
TEST_F(FramesinkTest, LengthIsLittleEndian) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  host_.QueueSocketBytes(socket, std::string("\x10\x00\x00\x00", 4) + "HEADER!!" + "12345678");
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("12345678"));
  // The next read asks for a length prefix again, not for more body.
  EXPECT_EQ(socket->read_sizes.back(), 4);
}

TEST_F(FramesinkTest, FrameDictionaryFromAPacketHasExactlyThreeKeys) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  // With the decoder busy on "one", the dictionary of "two" waits in the queue.
  host_.decoder()->auto_complete_decodes = false;
  host_.QueueSocketBytes(socket, Packet("one") + Packet("two"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("one"));
  const std::vector<PP_Var> queued = host_.LiveVars(PP_VARTYPE_DICTIONARY);
  // The dictionary of "one" must be released while its decode is still running, or two would be
  // alive here.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_THAT(host_.KeysOf(queued[0]), ElementsAre("buffer", "byteLength", "byteOffset"));
  EXPECT_EQ(host_.BytesOf(host_.ValueOf(queued[0], "buffer")), "two");
  const PP_Var offset = host_.ValueOf(queued[0], "byteOffset");
  const PP_Var length = host_.ValueOf(queued[0], "byteLength");
  EXPECT_EQ(offset.type, PP_VARTYPE_INT32);
  EXPECT_EQ(offset.value.as_int, 0);
  EXPECT_EQ(length.type, PP_VARTYPE_INT32);
  // The length covers the payload alone, 3 bytes, although the packet's own length field says 11.
  EXPECT_EQ(length.value.as_int, 3);
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("one", "two"));
}

// A body is read over its prefix at the start of the buffer, so the length has to be taken out
// before the body is requested. A small packet after a large one must also show none of the old
// bytes.
TEST_F(FramesinkTest, PacketBufferIsReusedAfterALargePacket) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  const std::string large(100000 - 8, 'L');
  const std::string small(50 - 8, 's');
  host_.QueueSocketBytes(socket, Packet(large));
  Run();
  const char* large_body = socket->read_buffers.back();
  host_.QueueSocketBytes(socket, Packet(small));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre(large, small));
  EXPECT_EQ(Decoded()[1].size(), 42u);
  // Prefix and body of the small packet land at the start of the same buffer.
  ASSERT_GE(socket->read_buffers.size(), 3u);
  const size_t n = socket->read_buffers.size();
  EXPECT_EQ(socket->read_buffers[n - 1], socket->read_buffers[n - 2]);  // next prefix, small body
  EXPECT_EQ(socket->read_buffers[n - 2], socket->read_buffers[n - 3]);  // small body, its prefix
  EXPECT_EQ(socket->read_sizes[n - 2], 50);
  (void)large_body;
}

// A length is only a claim and must not decide how much memory is set aside. The bytes 00 00 00 02
// are 33554432, the largest length accepted, yet the read asks for just 65536.
TEST_F(FramesinkTest, BufferGrowsOnlyWithTheBytesThatArrive) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  // A length of 32 MiB with nothing behind it: the reader asks for a bounded first piece.
  host_.QueueSocketBytes(socket, std::string("\x00\x00\x00\x02", 4));
  Run();
  EXPECT_EQ(socket->read_sizes.back(), 64 * 1024);
  EXPECT_THAT(Decoded(), IsEmpty());
}

struct BadLengthCase {
  std::string name;
  std::string prefix;
  std::string line;
};

class BadLengthTest : public FramesinkTest, public ::testing::WithParamInterface<BadLengthCase> {};

// The 64 bytes behind the prefix give a reader that wrongly went on something to read. Both
// replies were OKAY, so a bad length is not a refusal here and the page is not told.
TEST_P(BadLengthTest, EndsTheReaderAsMalformed) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  host_.QueueSocketBytes(socket, GetParam().prefix + std::string(64, 'x'));
  Run();
  const size_t reads = socket->read_sizes.size();
  EXPECT_EQ(Errors().back(), GetParam().line);
  EXPECT_THAT(Decoded(), IsEmpty());
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
  host_.QueueSocketBytes(socket, Packet("late"));
  Run();
  EXPECT_EQ(socket->read_sizes.size(), reads);  // no read after the bad prefix
}

// Seven is one below the bare header, and 01 00 00 02 is 33554433, one above the maximum. The
// length is taken as a signed 32-bit number, so ff ff ff ff is -1 and 00 00 00 80 the lowest
// value; both have to be refused before they serve as a size.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BadLengthTest,
    ::testing::Values(
        BadLengthCase{"zero", std::string("\x00\x00\x00\x00", 4), "Bad Packet Length 0"},
        BadLengthCase{"seven", std::string("\x07\x00\x00\x00", 4), "Bad Packet Length 7"},
        BadLengthCase{"negative", std::string("\xff\xff\xff\xff", 4), "Bad Packet Length -1"},
        BadLengthCase{"most_negative", std::string("\x00\x00\x00\x80", 4),
                      "Bad Packet Length -2147483648"},
        BadLengthCase{"above_maximum", std::string("\x01\x00\x00\x02", 4),
                      "Bad Packet Length 33554433"}),
    [](const auto& info) { return info.param.name; });

struct ReadEndCase {
  std::string name;
  std::string before;  // bytes of the packet read before the failing read
  int32_t result;
  std::string line;
};

class ReadEndTest : public FramesinkTest, public ::testing::WithParamInterface<ReadEndCase> {};

// After the handshake an error and an end of stream are treated alike: the reader stops for good,
// drops a packet it has only in part and leaves the socket open.
TEST_P(ReadEndTest, StopsReadingAndPostsNothing) {
  StartDecoder();
  Socket* socket = ConnectAndHandshake();
  if (!GetParam().before.empty()) host_.QueueSocketBytes(socket, GetParam().before);
  host_.QueueSocketResult(socket, GetParam().result);
  Run();
  const size_t reads = socket->read_sizes.size();
  EXPECT_EQ(Errors().back(), GetParam().line);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
  EXPECT_FALSE(socket->closed);
  host_.QueueSocketBytes(socket, Packet("late"));
  Run();
  EXPECT_EQ(socket->read_sizes.size(), reads);
  EXPECT_THAT(Decoded(), IsEmpty());
}

// In the body cases the length says 16 and only the 4 bytes of "HEAD" follow, so 12 are missing
// when the stream fails or ends.
INSTANTIATE_TEST_SUITE_P(
    Results, ReadEndTest,
    ::testing::Values(
        ReadEndCase{"error_waiting_for_length", "", PP_ERROR_CONNECTION_RESET, "Read Failed -101"},
        ReadEndCase{"error_inside_length", "\x10\x00", PP_ERROR_FAILED, "Read Failed -2"},
        ReadEndCase{"error_inside_body", std::string("\x10\x00\x00\x00", 4) + "HEAD",
                    PP_ERROR_CONNECTION_CLOSED, "Read Failed -100"},
        ReadEndCase{"end_of_stream_waiting_for_length", "", 0, "Read Failed 0"},
        ReadEndCase{"end_of_stream_inside_body", std::string("\x10\x00\x00\x00", 4) + "HEAD", 0,
                    "Read Failed 0"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FramesinkTest, ConnectFailurePostsOnceAndASecondConnectReplacesTheSocket) {
  StartDecoder();
  Send(ConnectMessage("host", "client", "pw"));
  Socket* first = host_.last_socket();
  first->connect_result = PP_ERROR_CONNECTION_REFUSED;
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "h264-connect-failed"));
  EXPECT_THAT(Errors(), ElementsAre("Connecting", "Connect Done -102", "Connect Failed -102"));
  EXPECT_TRUE(first->closed);
  EXPECT_THAT(first->writes, IsEmpty());
  // The failed socket was replaced by a fresh, unconnected one.
  ASSERT_EQ(host_.sockets().size(), 2u);
  // A new socket takes the failed one's place at once, but the next connect message brings yet
  // another, and this one is released without having been connected.
  Socket* spare = host_.last_socket();
  EXPECT_FALSE(spare->connect_called);

  Socket* second = ConnectAndHandshake();
  EXPECT_NE(second, spare);
  EXPECT_TRUE(spare->released);
  EXPECT_THAT(second->writes, ElementsAre("host:transport", "shell:stream", "secret"));
  host_.QueueSocketBytes(second, Packet("AU"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("AU"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "h264-connect-failed"));
}

// Replacing a socket abandons its pending read, which completes later as aborted, with -3. That
// late result must not be taken for one of the new connection, whose reader it would stop.
TEST_F(FramesinkTest, CompletionsOfAReplacedSocketAreIgnored) {
  StartDecoder();
  Socket* old_socket = ConnectAndHandshake();
  // The old socket has a length read outstanding when the page connects again.
  Send(ConnectMessage("again", "client2", "pw2"));
  EXPECT_TRUE(old_socket->released);
  Socket* socket = host_.last_socket();
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, "OKAY");
  host_.QueueSocketBytes(socket, Packet("new"));
  Run();
  EXPECT_THAT(socket->writes, ElementsAre("again", "client2", "pw2"));
  EXPECT_THAT(Decoded(), ElementsAre("new"));
  // The aborted read of the old socket left no trace.
  EXPECT_THAT(Errors(), ::testing::Not(::testing::Contains("Read Failed -3")));
}

// A packet that finds no decoder is dropped, not kept, so "early" and "early2" do not reach the
// decoder chosen afterwards. The reader must still consume them whole, or their bytes would be
// taken for the next length.
TEST_F(FramesinkTest, StreamPacketBeforeAnyDecoderIsIgnored) {
  host_.ChangeView(instance_, 640, 480);
  Socket* socket = ConnectAndHandshake();
  host_.QueueSocketBytes(socket, Packet("early") + Packet("early2"));
  Run();
  EXPECT_THAT(Errors(), ::testing::IsSupersetOf({"Frame ignored: no decoder"}));
  // Reading goes on: a decoder chosen now gets the packets that follow.
  SendText("software");
  Run();
  host_.QueueSocketBytes(socket, Packet("later"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("later"));
}

}  // namespace
}  // namespace scripted
