// The connection to the stream server, the handshake and the packet reader.
#include "framesink/stream_reader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <ppapi/cpp/net_address.h>

#include "framesink/framesink.h"

// Connects to the stream server on the local machine and turns its byte stream into frames for
// ReceivePacket. It runs as a chain of completions, each starting the next operation: connect,
// host command, reply, client command, reply, password, then a read loop that lasts until an error
// or the end of the stream. Both replies share reply_buffer_, and server_refused_ carries a "FAIL"
// from the handshake to the point where the stream stops.
void MyInstance::StartConnection() {
  LogError() << "Connecting";
  ReplaceSocket();
  server_refused_ = false;
  reply_buffer_ = std::make_unique<char[]>(kReplyBufferSize);
  PP_NetAddress_IPv4 ipv4 = {};
  // The address structure takes the port in network byte order: 5037 is 0x13AD, stored as the
  // bytes 13 AD.
  ipv4.port = htons(kStreamServerPort);
  ipv4.addr[0] = 127;
  ipv4.addr[3] = 1;
  pp::NetAddress address(*this, ipv4);
  socket_.Connect(address, connection_factory_.NewCallback(&MyInstance::ConnectDone));
}

// Call this before starting an operation on the new socket: every step takes its callback from the
// same factory, so CancelAll would drop the new one too.
void MyInstance::ReplaceSocket() {
  // The old socket's completions are dropped; releasing it closes it.
  connection_factory_.CancelAll();
  socket_ = pp::TCPSocket(*this);
}

void MyInstance::ConnectDone(int32_t result) {
  LogError() << "Connect Done " << result;
  if (result != PP_OK) {
    LogError() << "Connect Failed " << result;
    PostText("h264-connect-failed");
    socket_.Close();
    ReplaceSocket();
    return;
  }
  socket_.Write(host_command_.data(), static_cast<int32_t>(host_command_.size()),
                connection_factory_.NewCallback(&MyInstance::WriteHostCommandDone));
}

void MyInstance::WriteHostCommandDone(int32_t result) {
  LogError() << "Host Command Write" << result;
  socket_.Read(reply_buffer_.get(), kReplyReadSize,
               connection_factory_.NewCallback(&MyInstance::ReadHostOkDone));
}

void MyInstance::ReadHostOkDone(int32_t result) {
  LogError() << "Read Host Ok " << result;
  if (result < 0) {
    ConnectionStopped();
    return;
  }
  // At most 4 bytes are read into a 256-byte buffer, so the terminator fits: a full reply puts it
  // at index 4, an empty one at index 0.
  reply_buffer_[std::min(result, kReplyReadSize)] = 0;
  LogError() << "Read Host Ok Result " << reply_buffer_.get();
  NoteServerRefusal(result);
  socket_.Write(client_command_.data(), static_cast<int32_t>(client_command_.size()),
                connection_factory_.NewCallback(&MyInstance::WriteClientCommandDone));
}

void MyInstance::WriteClientCommandDone(int32_t result) {
  LogError() << "Client Command Write" << result;
  socket_.Read(reply_buffer_.get(), kReplyReadSize,
               connection_factory_.NewCallback(&MyInstance::ReadClientOkDone));
}

void MyInstance::ReadClientOkDone(int32_t result) {
  LogError() << "Read Client Ok " << result;
  if (result < 0) {
    ConnectionStopped();
    return;
  }
  reply_buffer_[std::min(result, kReplyReadSize)] = 0;
  LogError() << "Read Client Ok Result " << reply_buffer_.get();
  NoteServerRefusal(result);
  socket_.Write(password_.data(), static_cast<int32_t>(password_.size()),
                connection_factory_.NewCallback(&MyInstance::WritePasswordDone));
}

void MyInstance::WritePasswordDone(int32_t result) {
  LogError() << "Password Write" << result;
  // Makes the first bytes after the password count as a length prefix, whatever state an earlier
  // connection left the reader in.
  packet_reader_.Start();
  ReadMorePacketBytes();
}

// A read may bring less than ReadSize(); the reader keeps count, so a prefix arriving as 1 and
// then 3 bytes just takes two rounds.
void MyInstance::ReadMorePacketBytes() {
  uint8_t* target = packet_reader_.ReadBuffer();
  socket_.Read(reinterpret_cast<char*>(target), packet_reader_.ReadSize(),
               connection_factory_.NewCallback(&MyInstance::ReadPacketDone));
}

void MyInstance::ReadPacketDone(int32_t result) {
  if (result <= 0) {
    // A read of 0 bytes is the end of the stream; asking again would only repeat it.
    LogError() << "Read Failed " << result;
    ConnectionStopped();
    return;
  }
  switch (packet_reader_.Received(result)) {
    case PacketReader::Result::kOverrun:
      LogError() << "Read Failed " << result << ": more bytes than asked for";
      ConnectionStopped();
      return;
    case PacketReader::Result::kBadLength:
      LogError() << "Bad Packet Length " << packet_reader_.bad_length();
      ConnectionStopped();
      return;
    case PacketReader::Result::kMore:
      ReadMorePacketBytes();
      return;
    case PacketReader::Result::kPacket:
      break;
  }
  // A server that said "FAIL" and then sent a packet serves after all.
  server_refused_ = false;
  const uint32_t payload_size = packet_reader_.payload_size();
  pp::VarArrayBuffer buffer(payload_size);
  void* payload = buffer.Map();
  // A packet of length 8 is all header; its empty payload is still passed on, without needing a
  // mapping. A dropped frame leaves the stream in step, as its packet has been read in full.
  if (payload_size > 0 && (!payload || buffer.ByteLength() != payload_size)) {
    LogError() << "Frame dropped: no array buffer of " << payload_size << " bytes";
  } else {
    // The copy has to be made before the next read, which overwrites the reader's payload.
    if (payload_size > 0) std::memcpy(payload, packet_reader_.payload(), payload_size);
    buffer.Unmap();
    pp::VarDictionary frame;
    frame.Set("buffer", buffer);
    frame.Set("byteOffset", static_cast<int32_t>(0));
    // The cast cannot overflow: a payload is at most 32 MiB less the 8 header bytes.
    frame.Set("byteLength", static_cast<int32_t>(payload_size));
    ReceivePacket(frame);
  }
  ReadMorePacketBytes();
}

// Only a full 4-byte reply is compared, so bytes left from an earlier reply cannot count. Text
// after "FAIL" stops the reader because it makes an impossible length: "abcd" reads as 1684234849,
// far above kMaxPacketLength.
void MyInstance::NoteServerRefusal(int32_t result) {
  if (result != kReplyReadSize || std::memcmp(reply_buffer_.get(), "FAIL", 4) != 0) return;
  // The replies are still not acted on: the handshake goes on as for any reply, and what the
  // server says after "FAIL" (its reason, then the end of the stream) stops the reader.
  server_refused_ = true;
}

// Callers issue no further read, so the chain ends here either way; only a refusal is reported to
// the page. Clearing the flag first keeps that to one message per refusal.
void MyInstance::ConnectionStopped() {
  if (!server_refused_) return;
  server_refused_ = false;
  LogError() << "Server Refused: the stream is closed";
  PostText("h264-connect-failed");
  socket_.Close();
  ReplaceSocket();
}
