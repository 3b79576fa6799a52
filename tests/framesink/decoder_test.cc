// Sample intake, the decoder queue, the sync-frame purge, the lag warning and the picture loop.
#include "tests/framesink/plugin_test.h"

namespace scripted {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The view and the decoder choice, with initialisation still outstanding.
class DecoderQueueTest : public FramesinkTest {
 protected:
  // The event loop is not run here, so the decoder's initialisation is still pending when a test
  // body starts. Samples sent before the first Run() therefore pile up in the queue instead of
  // being decoded.
  void SetUp() override {
    FramesinkTest::SetUp();
    host_.ChangeView(instance_, 640, 480);
    SendText("software");
  }
};

// A and B arrive before the first Run() and must wait; that Run() completes the initialisation and
// drains them. C then takes the direct way. The numbers recorded with the decodes go on from 0 to
// 2 across both phases, so queued samples are counted like later ones.
TEST_F(DecoderQueueTest, FramesBeforeDecoderReadyAreDecodedInOrderRightAfter) {
  Send(PageFrame("A"));
  Send(PageFrame("B"));
  EXPECT_THAT(Decoded(), IsEmpty());
  Run();
  Send(PageFrame("C"));
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
  EXPECT_THAT(Decoded(), ElementsAre("A", "B", "C"));
  const auto& decodes = host_.decoder()->decodes;
  EXPECT_EQ(decodes[0].first, 0u);
  EXPECT_EQ(decodes[1].first, 1u);
  EXPECT_EQ(decodes[2].first, 2u);
}

// Offset 2 and length 2 cut "AU" out of "xxAUyy"; the padding on both sides would show up if
// either value were ignored.
TEST_F(DecoderQueueTest, FramesWithOffsetsGiveOnlyTheirRange) {
  Send(host_.Dictionary({{"buffer", host_.ArrayBuffer("xxAUyy")},
                         {"byteOffset", Host::Int(2)},
                         {"byteLength", Host::Int(2)}}));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("AU"));
}

// A page frame that finds the queue with samples of the given times.
struct IntakeCase {
  std::string name;
  std::vector<int32_t> queued_times;  // 0 = key absent
  int32_t time;
  bool sync;
  std::vector<std::string> posted;  // after "decoder-ready"
  std::vector<std::string> logs;    // Log lines about the purge
  size_t decoded;                   // samples decoded once the decoder is ready
};

class IntakeTest : public DecoderQueueTest, public ::testing::WithParamInterface<IntakeCase> {};

// Everything is sent before the loop runs, so nothing leaves the queue between sends and the new
// frame meets exactly the queue that the case describes. In each case the new frame must survive
// and be decoded last, even when it purges the rest.
TEST_P(IntakeTest, PurgesAndWarnsByTheOldestQueuedTime) {
  const IntakeCase& c = GetParam();
  for (size_t i = 0; i < c.queued_times.size(); ++i) {
    // The payloads q0, q1 and so on differ from "new", so the last check can tell which sample
    // survived.
    Send(PageFrame("q" + std::to_string(i), c.queued_times[i]));
  }
  Send(PageFrame("new", c.time, c.sync));
  // Copied before Run(), so the list holds only what the intake itself posted and not the
  // "decoder-ready" that the loop adds.
  std::vector<std::string> posted_before = host_.posted;
  Run();
  std::vector<std::string> purge_logs;
  for (const std::string& line : Logs()) {
    // rfind with position 0 can only match at the start of the line, which makes this a prefix
    // test.
    if (line.rfind("sync frame", 0) == 0) purge_logs.push_back(line);
  }
  EXPECT_EQ(posted_before, c.posted);
  EXPECT_EQ(purge_logs, c.logs);
  EXPECT_EQ(Decoded().size(), c.decoded);
  EXPECT_EQ(Decoded().back(), "new");
}

// The lag is the new time minus that of the oldest queued sample: 2001 - 1000 = 1001 warns, 1000
// does not. With 1000 and 1900 queued the lag is still 1001, not 101. An oldest time of 0 turns
// off both the warning and the purge, even with 5000 behind it. The purge count includes the new
// frame, so three queued samples log 4, yet one is decoded. The last case has a lag of 4294967294,
// which would wrap to -2 in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeTest,
    ::testing::Values(
        IntakeCase{"lag_of_1001_warns", {1000}, 2001, false, {"decoder-falling-behind"}, {}, 2},
        IntakeCase{"lag_of_1000_does_not", {1000}, 2000, false, {}, {}, 2},
        IntakeCase{"lag_measured_from_the_oldest",
                   {1000, 1900},
                   2001,
                   false,
                   {"decoder-falling-behind"},
                   {},
                   3},
        IntakeCase{"zero_first_time_disables_warning", {0, 5000}, 99999, false, {}, {}, 3},
        IntakeCase{"zero_first_time_disables_purge", {0, 5000}, 6000, true, {}, {}, 3},
        IntakeCase{"alone_in_the_queue", {}, 5000, true, {}, {}, 1},
        IntakeCase{"sync_purges_all",
                   {10, 20, 30},
                   40,
                   true,
                   {},
                   {"sync frame received, purging samples: 4"},
                   1},
        IntakeCase{"sync_purge_ignores_lag",
                   {10},
                   999999,
                   true,
                   {},
                   {"sync frame received, purging samples: 2"},
                   1},
        IntakeCase{"negative_lag", {5000}, 1000, false, {}, {}, 2},
        IntakeCase{
            "lag_in_64_bits", {-2147483647}, 2147483647, false, {"decoder-falling-behind"}, {}, 2}),
    [](const auto& info) { return info.param.name; });

// Nothing is decoded before Run(), so "a" stays the oldest: the lags are 1500 and 2000, and each
// posts its own warning. A warning does not drop samples or reset the measure.
TEST_F(DecoderQueueTest, WarningRepeatsForEveryLateFrame) {
  Send(PageFrame("a", 1000));
  Send(PageFrame("b", 2500));
  Send(PageFrame("c", 3000));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-falling-behind", "decoder-falling-behind"));
  Run();
}

// "busy" has already gone to the decoder when "key" arrives, so it no longer counts as queued.
// Although "key" is a sync frame 4900 later, there is nothing to purge, and the sample being
// decoded is left alone.
TEST_F(FramesinkTest, SyncFrameFindingTheQueueEmptyIsSimplyQueued) {
  StartDecoder();
  host_.decoder()->auto_complete_decodes = false;
  Send(PageFrame("busy", 100));
  Send(PageFrame("key", 5000, true));
  Run();
  EXPECT_THAT(Logs(), Not(Contains(::testing::HasSubstr("purging"))));
  // Only this completion frees the decoder for "key".
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("busy", "key"));
}

// With decodes held open, s0 is with the decoder while s1 and s2 wait. The oldest queued sample
// then has no time, which turns off both the purge for "page" and the lag warning for "page2", so
// all five samples are decoded in order of arrival.
TEST_F(FramesinkTest, StreamPacketsAreNeverPurgedAndNeverWarn) {
  host_.ChangeView(instance_, 640, 480);
  SendText("software");
  Socket* socket = ConnectAndHandshake();  // runs the loop: the decoder becomes ready
  // Switched off only after the handshake, before the first packet is queued, so that s0 stays
  // with the decoder.
  host_.decoder()->auto_complete_decodes = false;
  host_.QueueSocketBytes(socket, Packet("s0") + Packet("s1") + Packet("s2"));
  Run();
  // A late page frame and a sync frame: the queued stream packets carry no time, so they stay.
  Send(PageFrame("page", 5000, true));
  Send(PageFrame("page2", 99999));
  Run();
  // One completion for each of the five samples; every Run() lets the next one reach the decoder.
  for (int i = 0; i < 5; ++i) {
    host_.CompleteDecode(host_.decoder(), PP_OK);
    Run();
  }
  EXPECT_THAT(Decoded(), ElementsAre("s0", "s1", "s2", "page", "page2"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
  EXPECT_THAT(Logs(), Not(Contains(::testing::HasSubstr("purging"))));
}

// Picture requests and decodes run independently. After the failure no new request is made, so the
// call count stays at 1 and the code is posted once, while a later frame is still decoded.
// PP_ERROR_FAILED is -2, hence the two dashes in "decoder-error--2": one belongs to the prefix,
// the other is the minus sign.
TEST_F(FramesinkTest, PictureRequestFailurePostsTheCodeOnceAndDecodingGoesOn) {
  StartDecoder();
  host_.FailPicture(host_.decoder(), PP_ERROR_FAILED);
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "decoder-error--2"));
  EXPECT_EQ(host_.decoder()->get_picture_calls, 1);
  EXPECT_FALSE(host_.decoder()->picture_request_outstanding());
  Send(PageFrame("after"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("after"));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready", "decoder-error--2"));
}

// A failed initialisation releases the decoder together with the frame that waited for it:
// "queued" is not decoded, not even by the decoder made next. The instance is then back in the
// state before any choice, so another choice text is accepted.
TEST_F(FramesinkTest, InitializeFailurePostsItsCodeAndDropsTheDecoder) {
  host_.ChangeView(instance_, 640, 480);
  SendText("software");
  // Set after the choice was sent but before the loop runs, which is when the result reaches the
  // plug-in.
  host_.decoder()->initialize_result = PP_ERROR_NOTSUPPORTED;
  Send(PageFrame("queued"));
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("decoder-error--12"));
  EXPECT_THAT(Errors(), ElementsAre("Decoder Initialize Failed -12"));
  EXPECT_TRUE(host_.decoder()->released);
  EXPECT_THAT(Decoded(), IsEmpty());
  // A new choice starts over with a new decoder.
  SendText("hardware");
  Send(PageFrame("fresh"));
  Run();
  // The host's list still contains the released decoder, so the new one is the second.
  ASSERT_EQ(host_.decoders().size(), 2u);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-error--12", "decoder-ready"));
  EXPECT_THAT(Decoded(), ElementsAre("fresh"));
}

// A decoder that cannot be created is reported with the same code as PP_ERROR_FAILED, -2. The
// frame that follows is refused as if no choice had been made.
TEST_F(FramesinkTest, NullHostDecoderIsReportedAndLeavesNoDecoder) {
  host_.ChangeView(instance_, 640, 480);
  host_.fail_decoder_creation = true;
  SendText("software");
  Send(PageFrame("x"));
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("decoder-error--2"));
  EXPECT_THAT(Errors(),
              ElementsAre("Failed to create the video decoder", "Frame ignored: no decoder"));
}

struct DecodeResultCase {
  std::string name;
  int32_t result;
  // Error lines in the order logged, for the failed decode and the two frames sent after it.
  std::vector<std::string> errors;
};

class DecodeResultTest : public FramesinkTest,
                         public ::testing::WithParamInterface<DecodeResultCase> {};

// The first decode ends with the case's result, and neither later frame reaches the decoder. Two
// frames are dropped but a single "Frames dropped" line is expected. The page is not told:
// "decoder-ready" stays the only message posted.
TEST_P(DecodeResultTest, AFailedDecodeStopsTheFeeding) {
  StartDecoder();
  host_.decoder()->decode_results = {GetParam().result};
  Send(PageFrame("first"));
  Run();
  Send(PageFrame("second"));
  Send(PageFrame("third"));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("first"));
  EXPECT_EQ(Errors(), GetParam().errors);
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

// An aborted decode leaves out the "Decode Failed" line but stops the feeding just like the
// others. The numbers are the Pepper codes: -2 for PP_ERROR_FAILED, -8 for PP_ERROR_NOMEMORY.
INSTANTIATE_TEST_SUITE_P(
    Results, DecodeResultTest,
    ::testing::Values(
        DecodeResultCase{
            "aborted_silently", PP_ERROR_ABORTED, {"Frames dropped: decoding has stopped"}},
        DecodeResultCase{"failed_with_a_line",
                         PP_ERROR_FAILED,
                         {"Decode Failed -2", "Frames dropped: decoding has stopped"}},
        DecodeResultCase{"other_error",
                         PP_ERROR_NOMEMORY,
                         {"Decode Failed -8", "Frames dropped: decoding has stopped"}}),
    [](const auto& info) { return info.param.name; });

// After a failed decode the socket goes on delivering, so packets must be thrown away on arrival
// or memory would grow with the stream.
TEST_F(FramesinkTest, PacketsAfterTheFeedingStoppedAreDroppedNotKept) {
  host_.ChangeView(instance_, 640, 480);
  SendText("software");
  Socket* socket = ConnectAndHandshake();
  host_.decoder()->auto_complete_decodes = false;
  host_.QueueSocketBytes(socket, Packet("first") + Packet("queued"));
  Run();
  // Fails "first" while "queued" is still waiting; the waiting packet must not be decoded
  // afterwards.
  host_.CompleteDecode(host_.decoder(), PP_ERROR_FAILED);
  Run();
  // The baseline is taken once the failure has been handled. If the 500 packets below were kept,
  // about 1000 vars would be added to it.
  const size_t vars_when_stopped = host_.live_vars();
  std::string stream;
  for (int i = 0; i < 500; ++i) stream += Packet("packet " + std::to_string(i));
  host_.QueueSocketBytes(socket, stream);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("first"));
  // Each kept packet would hold a dictionary and an array buffer.
  EXPECT_LE(host_.live_vars(), vars_when_stopped) << "the packets are still held";
  EXPECT_THAT(Errors(), Contains("Frames dropped: decoding has stopped"));
}

// A busy decoder and a queue that reaches one of its bounds: emptied with one line, the new
// sample kept, and the decoder goes on from there.
struct BoundCase {
  std::string name;
  // Payload size of each sample after the busy one.
  uint32_t sample_bytes;
  int samples;
  // How far the host clock moves before each sample; 0.0 keeps the age bound out of play.
  double seconds_between;
  int decoded_after;  // samples decoded once the decoder is free again, the busy one first
};

class QueueBoundTest : public FramesinkTest, public ::testing::WithParamInterface<BoundCase> {};

// "busy" occupies the decoder and so is not part of the queue, which then grows by one sample per
// turn. With recording off, the result is read from decode_count alone.
TEST_P(QueueBoundTest, AQueuePastItsBoundIsEmptiedWithOneLine) {
  const BoundCase& c = GetParam();
  StartDecoder();
  host_.decoder()->auto_complete_decodes = false;
  host_.decoder()->record_decodes = false;
  // Page frames without times: neither the sync purge nor the lag check applies.
  Send(PageFrame("busy"));
  for (int i = 0; i < c.samples; ++i) {
    // The clock moves before the send, so with steps of 2 seconds the first sample is queued at 2
    // and the sixth at 12: the oldest is 10 seconds old, which is still allowed. The seventh comes
    // at 14 and finds it 12 seconds old.
    host_.time_ticks += c.seconds_between;
    Send(PageFrame(std::string(c.sample_bytes, 'x')));
  }
  Run();
  std::vector<std::string> purges;
  for (const std::string& line : Errors()) {
    if (line.find("purging samples") != std::string::npos) purges.push_back(line);
  }
  // If every sample plus the busy one is to be decoded, nothing was purged and no line is
  // expected; otherwise exactly one.
  EXPECT_EQ(purges.size(), c.decoded_after == c.samples + 1 ? 0u : 1u)
      << ::testing::PrintToString(purges);
  // Enough completions for the case without a purge. After a purge only two decodes take place,
  // and the remaining turns find none to finish.
  for (int i = 0; i < c.samples + 1; ++i) {
    host_.CompleteDecode(host_.decoder(), PP_OK);
    Run();
  }
  EXPECT_EQ(host_.decoder()->decode_count, static_cast<uint64_t>(c.decoded_after));
}

// A decoded count of 2 means the busy sample and the one that triggered the purge. The age cases
// use 100-byte samples, far too small to reach the byte bound, so each pair of cases tests one
// bound by itself.
INSTANTIATE_TEST_SUITE_P(
    Bounds, QueueBoundTest,
    ::testing::Values(
        // 64 MiB of 1 MiB samples fit; the 65th empties the queue and stays.
        BoundCase{"bytes_within_the_bound", 1u << 20, 64, 0.0, 65},
        BoundCase{"bytes_past_the_bound", 1u << 20, 65, 0.0, 2},
        // Ten seconds of waiting are kept; a sample that finds the oldest older empties it.
        BoundCase{"age_within_the_bound", 100, 6, 2.0, 7},
        BoundCase{"age_past_the_bound", 100, 7, 2.0, 2}),
    [](const auto& info) { return info.param.name; });

// Three samples are ready at once, yet each further decode starts only after the previous one has
// completed.
TEST_F(FramesinkTest, OneDecodeAtATime) {
  StartDecoder();
  host_.decoder()->auto_complete_decodes = false;
  for (const char* payload : {"1", "2", "3"}) Send(PageFrame(payload));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("1"));
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("1", "2"));
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Run();
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("1", "2", "3"));
}

// While a decode is outstanding exactly one array buffer is alive, and it is the one being
// decoded. Its dictionary is already released, so the plug-in holds the bytes themselves and not
// the page's message.
TEST_F(FramesinkTest, DecodedBytesStayAliveUntilTheNextSample) {
  StartDecoder();
  host_.decoder()->auto_complete_decodes = false;
  Send(PageFrame("held"));
  Run();
  // The page and the dictionary are gone; the plug-in still holds the buffer being decoded.
  std::vector<PP_Var> buffers = host_.LiveVars(PP_VARTYPE_ARRAY_BUFFER);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(host_.BytesOf(buffers[0]), "held");
  EXPECT_THAT(host_.LiveVars(PP_VARTYPE_DICTIONARY), IsEmpty());
  // Once "held" is finished, "next" takes its place. One live buffer afterwards shows that the old
  // one was released and not kept beside the new one.
  host_.CompleteDecode(host_.decoder(), PP_OK);
  Send(PageFrame("next"));
  Run();
  buffers = host_.LiveVars(PP_VARTYPE_ARRAY_BUFFER);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(host_.BytesOf(buffers[0]), "next");
  EXPECT_THAT(Decoded(), ElementsAre("held", "next"));
}

// Starting the decoder already leaves one picture request open. Delivering picture 11 paints it
// with one swap, gives it back to the decoder and opens the second request.
TEST_F(FramesinkTest, PicturesAreFetchedOneAtATimeAndPainted) {
  StartDecoder();
  EXPECT_EQ(host_.decoder()->get_picture_calls, 1);
  host_.DeliverPicture(host_.decoder(), Picture(11));
  Run();
  EXPECT_EQ(host_.decoder()->get_picture_calls, 2);
  EXPECT_TRUE(host_.decoder()->picture_request_outstanding());
  EXPECT_EQ(host_.context()->swaps, 1);
  ASSERT_EQ(host_.decoder()->recycled.size(), 1u);
  EXPECT_EQ(host_.decoder()->recycled[0].texture_id, 11u);
}

// Swaps are held open, so picture 1 stays on its way to the screen while 2 and 3 arrive. Only one
// picture can wait: 3 replaces 2, and 2 goes back unpainted. A painted picture goes back when its
// swap completes, so the order of return is 2, 1, 3.
TEST_F(FramesinkTest, NewestPictureWinsDuringASwap) {
  StartDecoder();
  host_.context()->auto_complete_swaps = false;
  host_.DeliverPicture(host_.decoder(), Picture(1));
  Run();
  EXPECT_EQ(host_.context()->swaps, 1);
  host_.DeliverPicture(host_.decoder(), Picture(2));
  Run();
  host_.DeliverPicture(host_.decoder(), Picture(3));
  Run();
  // Picture 2 never painted: straight back to the decoder; 3 waits for the swap.
  ASSERT_EQ(host_.decoder()->recycled.size(), 1u);
  EXPECT_EQ(host_.decoder()->recycled[0].texture_id, 2u);
  EXPECT_EQ(host_.context()->swaps, 1);
  // Ending the first swap does two things: it returns picture 1 and paints the waiting picture 3,
  // which starts the second swap.
  host_.CompleteSwap(host_.context(), PP_OK);
  Run();
  EXPECT_EQ(host_.context()->swaps, 2);
  ASSERT_EQ(host_.decoder()->recycled.size(), 2u);
  EXPECT_EQ(host_.decoder()->recycled[1].texture_id, 1u);
  // The texture binds confirm what the swap count alone cannot: that 3 was drawn and 2 was not.
  EXPECT_THAT(host_.gl_calls, Contains("BindTexture(0x0DE1, 3)"));
  EXPECT_THAT(host_.gl_calls, Not(Contains("BindTexture(0x0DE1, 2)")));
  // Picture 3 is returned although no newer picture has come to replace it.
  host_.CompleteSwap(host_.context(), PP_OK);
  Run();
  EXPECT_EQ(host_.decoder()->recycled.back().texture_id, 3u);
}

}  // namespace
}  // namespace scripted
