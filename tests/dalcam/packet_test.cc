// The camera socket's packet reader, the split of the first packet into parameter sets and the
// start-code to length conversion of picture packets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dalcam/TLStream.h"
#include "tests/dalcam/dalcam_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dalcam_test::Concat;
using dalcam_test::Packet;
using dalcam_test::StartCode;
using dalcam_test::WriteAll;

// Feeds hand-built bytes through a connected pair of sockets to the packet reader, and passes
// payloads straight to the functions that split parameter sets and convert pictures. A packet is a
// 4-byte big-endian length, a 4-byte millisecond timestamp, a 4-byte sync word and the payload;
// the length counts all but itself. The reader fills a reusable buffer and a TLPacket. The split
// and the conversion return pointers into the payload they were given, so that payload must
// outlive their results.
class SocketPair {
 public:
  SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds_); }
  ~SocketPair() {
    closeWriter();
    close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  // May be called twice: the -1 marks the end as closed, so the destructor does not close a
  // descriptor number that could have been reused meanwhile.
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The size has to be given because the buffer's capacity can exceed the current payload.
Bytes BufferBytes(const TLReceiveBuffer& buffer, size_t size) {
  return Bytes(buffer.bytes.get(), buffer.bytes.get() + size);
}

// The length 0x0C is 12: 8 bytes of timestamp and sync word plus 4 of payload. 0x03E8 is 1000 ms,
// which becomes 1000000000 ns.
TEST(PacketReader, ReadsLengthTimestampSyncAndPayload) {
  SocketPair pair;
  ASSERT_TRUE(WriteAll(pair.writer(), {0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00,
                                       0x00, 0x02, 0xAA, 0xBB, 0xCC, 0xDD}));
  TLReceiveBuffer buffer;
  TLPacket packet;
  ASSERT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::Packet);
  EXPECT_EQ(packet.length, 12u);
  EXPECT_EQ(packet.timestampMs, 1000u);
  EXPECT_TRUE(packet.sync);
  ASSERT_EQ(packet.payloadSize, 4u);
  EXPECT_EQ(BufferBytes(buffer, 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(TLPresentationNanos(packet.timestampMs), 1000000000);
}

// The last case sets a bit in the top byte alone, which a reader looking at just the low byte
// would miss. Length 8 is the smallest valid one and means an empty payload.
TEST(PacketReader, SyncFlagIsAnyNonZeroWord) {
  struct Case {
    Bytes flag;
    bool sync;
  } cases[] = {{{0, 0, 0, 0}, false}, {{0, 0, 0, 1}, true}, {{0x80, 0, 0, 0}, true}};
  for (const Case& c : cases) {
    SocketPair pair;
    ASSERT_TRUE(WriteAll(pair.writer(), Concat({{0, 0, 0, 8, 0, 0, 0, 0}, c.flag})));
    TLReceiveBuffer buffer;
    TLPacket packet;
    ASSERT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::Packet);
    EXPECT_EQ(packet.sync, c.sync);
    EXPECT_EQ(packet.payloadSize, 0u);
  }
}

TEST(PacketReader, ShortReadsEndTheConnectionWithTheReadsValue) {
  struct Case {
    const char* name;
    Bytes sent;
    ssize_t endValue;
  } cases[] = {
      {"nothing", {}, 0},
      // A cut header is read until the peer's close, like a cut payload.
      {"two bytes of the length", {0, 0}, 0},
      {"header cut", {0, 0, 0, 12, 0, 0, 3}, 0},
      {"payload cut", {0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(WriteAll(pair.writer(), c.sent));
    // Without the close the reader would wait for the rest of the packet. With it, read returns 0
    // once the sent bytes are used up, and that 0 is kept as endValue.
    pair.closeWriter();
    TLReceiveBuffer buffer;
    TLPacket packet;
    EXPECT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::End);
    EXPECT_EQ(packet.endValue, c.endValue);
  }
}

// Lengths below 8 would make the payload size negative. The last one, 0x02000009, is one byte
// above the limit of 0x02000000 payload bytes plus 8. The capacity of 0 shows that a length is
// judged before memory is reserved for it.
TEST(PacketReader, LengthsBelowTheHeaderOrAboveTheLimitAreRefusedWithoutAllocating) {
  const Bytes lengths[] = {{0, 0, 0, 0}, {0, 0, 0, 7}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x02, 0, 0, 9}};
  for (const Bytes& length : lengths) {
    SocketPair pair;
    ASSERT_TRUE(WriteAll(pair.writer(), Concat({length, Bytes(8, 0)})));
    TLReceiveBuffer buffer;
    TLPacket packet;
    EXPECT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::BadLength);
    EXPECT_EQ(buffer.capacity, 0u);
  }
  // The largest accepted payload is the limit itself.
  EXPECT_EQ(kTLMaxPacketPayload + 8, 0x02000008u);
}

// Three packets wait on one socket, so each read must stop exactly at its packet's end. The
// capacity goes 100, 100, 200: the 10-byte packet reuses the same memory, and payloadSize tells
// how much of it belongs to the current packet.
TEST(PacketReader, BufferGrowsToExactlyTheLargestPayloadAndIsReused) {
  SocketPair pair;
  ASSERT_TRUE(
      WriteAll(pair.writer(), Concat({Packet(1, 0, Bytes(100, 7)), Packet(2, 0, Bytes(10, 8)),
                                      Packet(3, 0, Bytes(200, 9))})));
  TLReceiveBuffer buffer;
  TLPacket packet;
  ASSERT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::Packet);
  EXPECT_EQ(buffer.capacity, 100u);
  const uint8_t* first = buffer.bytes.get();
  ASSERT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::Packet);
  EXPECT_EQ(buffer.capacity, 100u);
  EXPECT_EQ(buffer.bytes.get(), first);
  EXPECT_EQ(BufferBytes(buffer, packet.payloadSize), Bytes(10, 8));
  ASSERT_EQ(TLReadPacket(pair.reader(), &buffer, &packet), TLPacketStatus::Packet);
  EXPECT_EQ(buffer.capacity, 200u);
  EXPECT_EQ(BufferBytes(buffer, packet.payloadSize), Bytes(200, 9));
}

TEST(PacketReader, PayloadArrivingInPiecesIsReadWhole) {
  SocketPair pair;
  Bytes payload(64 * 1024);
  // The pattern repeats every 256 bytes and the pieces are 1000 long, so a lost or swapped piece
  // does not line up with the expected bytes.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  Bytes sent = Packet(5, 1, payload);
  // Writing from a second thread lets the 65548 bytes exceed what the socket can hold, since the
  // reader drains it at the same time.
  std::thread writer([&] {
    for (size_t offset = 0; offset < sent.size(); offset += 1000) {
      Bytes piece(sent.begin() + offset, sent.begin() + std::min(sent.size(), offset + 1000));
      WriteAll(pair.writer(), piece);
    }
  });
  TLReceiveBuffer buffer;
  TLPacket packet;
  TLPacketStatus status = TLReadPacket(pair.reader(), &buffer, &packet);
  // Joined before the ASSERT, which may return early; destroying a thread that is still joinable
  // ends the process.
  writer.join();
  ASSERT_EQ(status, TLPacketStatus::Packet);
  EXPECT_EQ(BufferBytes(buffer, packet.payloadSize), payload);
}

TEST(PacketReader, HeaderArrivingInTwoWritesIsReadWhole) {
  // TCP may hand the 12 bytes of length and header over in two reads; every split point.
  const Bytes sent = Packet(1000, 1, {0xAA, 0xBB, 0xCC});
  for (size_t split = 1; split < 12; ++split) {
    SCOPED_TRACE(split);
    SocketPair pair;
    std::thread writer([&] {
      WriteAll(pair.writer(), Bytes(sent.begin(), sent.begin() + long(split)));
      // The pause gives the reader time to take the first part by itself and come back for the
      // rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteAll(pair.writer(), Bytes(sent.begin() + long(split), sent.end()));
    });
    TLReceiveBuffer buffer;
    TLPacket packet;
    TLPacketStatus status = TLReadPacket(pair.reader(), &buffer, &packet);
    writer.join();
    EXPECT_EQ(status, TLPacketStatus::Packet) << "ended with " << packet.endValue;
    // After a failed read the buffer may hold no memory at all, so its contents are not looked at
    // and the next split is tried.
    if (status != TLPacketStatus::Packet) continue;
    EXPECT_EQ(packet.timestampMs, 1000u);
    EXPECT_TRUE(packet.sync);
    EXPECT_EQ(BufferBytes(buffer, packet.payloadSize), (Bytes{0xAA, 0xBB, 0xCC}));
  }
}

// The second start code lies at offset 14, so the first set runs from 4 to 14 and the second from
// 18 to the end at 22. Start codes belong to neither set.
TEST(ParameterSets, SplitsAtTheSecondStartCode) {
  Bytes sps = {0x67, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes pps = {0x68, 0xA, 0xB, 0xC};
  Bytes payload = Concat({StartCode(), sps, StartCode(), pps});
  TLParameterSets sets;
  ASSERT_TRUE(TLSplitParameterSets(payload.data(), payload.size(), &sets));
  EXPECT_EQ(sets.spsSize, 10u);
  EXPECT_EQ(sets.ppsSize, 4u);
  EXPECT_EQ(Bytes(sets.sps, sets.sps + sets.spsSize), sps);
  EXPECT_EQ(Bytes(sets.pps, sets.pps + sets.ppsSize), pps);
}

// The missing start code is treated as if it stood in the last four bytes: of 12 bytes, 4 to 8
// form the first set, and the second is empty and points at the end. The call still succeeds, so a
// caller has to look at ppsSize.
TEST(ParameterSets, WithoutASecondStartCodeTheSequenceSetEndsFourBytesBeforeTheEnd) {
  Bytes payload = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6, 7};
  TLParameterSets sets;
  ASSERT_TRUE(TLSplitParameterSets(payload.data(), payload.size(), &sets));
  EXPECT_EQ(sets.spsSize, 4u);
  EXPECT_EQ(sets.sps, payload.data() + 4);
  EXPECT_EQ(sets.ppsSize, 0u);
  EXPECT_EQ(sets.pps, payload.data() + payload.size());
}

// Fewer than 8 bytes cannot hold two start codes. In the fourth case the next start code is found
// at offset 1, giving a size of 1 - 4 = -3; the payload is refused although another start code
// follows at offset 7.
TEST(ParameterSets, PayloadsThatCannotHoldTwoSetsAreRefused) {
  const Bytes cases[] = {
      {},
      {0, 0, 0, 1},
      {0, 0, 0, 1, 0x67, 0, 0},
      // A second start code overlapping the first would give the sequence set a negative size.
      {0, 0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68},
      {0, 0, 0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68},
  };
  for (const Bytes& payload : cases) {
    TLParameterSets sets;
    EXPECT_FALSE(TLSplitParameterSets(payload.data(), payload.size(), &sets))
        << payload.size() << " bytes";
  }
  TLParameterSets sets;
  EXPECT_FALSE(TLSplitParameterSets(nullptr, 0, &sets));
}

TEST(PictureConversion, Cases) {
  Bytes sps = {0x67, 1, 2, 3, 4, 5};
  Bytes pps = {0x68, 9, 9};
  Bytes slice = {0x65, 0xAA, 0xBB, 0xCC, 0xDD};
  // Bytes that put the third start code at `offset`.
  auto ledBySetsAt = [&](size_t offset) {
    // The filler brings the third start code to the wanted offset: 90 needs 90 - 17 = 73 bytes. It
    // has no zeros, so it cannot form a start code, and the offset must be at least 17.
    Bytes filler(offset - 4 - sps.size() - 4 - pps.size(), 0x55);
    return Concat({StartCode(), sps, filler, StartCode(), pps, StartCode(), slice});
  };
  struct Case {
    const char* name;
    Bytes payload;
    bool sync;
    size_t skipped;
  } cases[] = {
      {"no sync flag: start code replaced in place", Concat({StartCode(), slice}), false, 0},
      {"no sync flag: never searched",
       Concat({StartCode(), sps, StartCode(), pps, StartCode(), slice}), false, 0},
      {"key frame led by its parameter sets",
       Concat({StartCode(), sps, StartCode(), pps, StartCode(), slice}), true, 17},
      {"key frame without parameter sets", Concat({StartCode(), slice}), true, 0},
      {"key frame with one start code after the first",
       Concat({StartCode(), sps, StartCode(), slice}), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion writes the length over the start code in place, so it works on a copy and the
    // case's own bytes remain for comparison.
    Bytes payload = c.payload;
    TLPictureFrame frame;
    ASSERT_TRUE(TLConvertPicture(payload.data(), payload.size(), c.sync, &frame));
    const uint32_t length = uint32_t(c.payload.size() - c.skipped);
    EXPECT_EQ(frame.bytes, payload.data() + c.skipped);
    EXPECT_EQ(frame.length, int32_t(length));
    Bytes expected(c.payload.begin() + c.skipped, c.payload.end());
    // The prefix counts the bytes after itself. For the key frame with sets, 26 - 17 = 9 bytes
    // remain and the prefix is 5. Where nothing is skipped it covers the rest of the payload,
    // later start codes included.
    const uint32_t nal = length - 4;
    expected[0] = uint8_t(nal >> 24);
    expected[1] = uint8_t(nal >> 16);
    expected[2] = uint8_t(nal >> 8);
    expected[3] = uint8_t(nal);
    EXPECT_EQ(Bytes(frame.bytes, frame.bytes + frame.length), expected);
  }

  // The sets are skipped only while the third start code lies below offset 100.
  for (size_t third : {size_t(90), size_t(99), size_t(100), size_t(140)}) {
    SCOPED_TRACE(third);
    Bytes payload = ledBySetsAt(third);
    TLPictureFrame frame;
    ASSERT_TRUE(TLConvertPicture(payload.data(), payload.size(), true, &frame));
    size_t skipped = third < 100 ? third : 0;
    EXPECT_EQ(frame.bytes - payload.data(), ptrdiff_t(skipped));
    EXPECT_EQ(size_t(frame.length), payload.size() - skipped);
    uint32_t prefix = (uint32_t(frame.bytes[0]) << 24) | (uint32_t(frame.bytes[1]) << 16) |
                      (uint32_t(frame.bytes[2]) << 8) | frame.bytes[3];
    EXPECT_EQ(prefix, uint32_t(frame.length - 4));
  }
}

// The third start code is at offset 12, which leaves 7 bytes: a length of 3 and the three picture
// bytes.
TEST(PictureConversion, ExactBytesOfAKeyFrameWithItsSets) {
  Bytes payload = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  TLPictureFrame frame;
  ASSERT_TRUE(TLConvertPicture(payload.data(), payload.size(), true, &frame));
  EXPECT_EQ(Bytes(frame.bytes, frame.bytes + frame.length), (Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

TEST(PictureConversion, PayloadsShorterThanAStartCodeAreRefused) {
  for (size_t size = 0; size < 4; ++size) {
    Bytes payload(size, 0);
    TLPictureFrame frame;
    EXPECT_FALSE(TLConvertPicture(payload.data(), payload.size(), true, &frame));
    EXPECT_FALSE(TLConvertPicture(payload.data(), payload.size(), false, &frame));
  }
  // A bare start code is accepted as an empty picture: its 1 is overwritten by a length of 0, and
  // the frame is the four prefix bytes.
  Bytes four = {0, 0, 0, 1};
  TLPictureFrame frame;
  ASSERT_TRUE(TLConvertPicture(four.data(), four.size(), true, &frame));
  EXPECT_EQ(four, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(frame.length, 4);
}

// The factor of 1000000 has to be applied in 64 bits: a 32-bit product would already wrap at 4295
// ms.
TEST(PresentationTime, MillisecondsBecomeNanosecondsIn64Bits) {
  EXPECT_EQ(TLPresentationNanos(0), 0);
  EXPECT_EQ(TLPresentationNanos(1000), 1000000000);
  EXPECT_EQ(TLPresentationNanos(0xFFFFFFFFu), 4294967295000000LL);
}

}  // namespace
