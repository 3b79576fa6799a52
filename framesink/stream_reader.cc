// The connection to the stream server, the handshake and the packet reader.
#include "framesink/stream_reader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <ppapi/cpp/net_address.h>

#include "framesink/framesink.h"

void MyInstance::StartConnection() {
  LogError() << "Connecting";
  ReplaceSocket();
  reply_buffer_ = std::make_unique<char[]>(kReplyBufferSize);
  PP_NetAddress_IPv4 ipv4 = {};
  ipv4.port = htons(kStreamServerPort);
  ipv4.addr[0] = 127;
  ipv4.addr[3] = 1;
  pp::NetAddress address(*this, ipv4);
  socket_.Connect(address, connection_factory_.NewCallback(&MyInstance::ConnectDone));
}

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
  if (result < 0) return;
  reply_buffer_[std::min(result, kReplyReadSize)] = 0;
  LogError() << "Read Host Ok Result " << reply_buffer_.get();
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
  if (result < 0) return;
  reply_buffer_[std::min(result, kReplyReadSize)] = 0;
  LogError() << "Read Client Ok Result " << reply_buffer_.get();
  socket_.Write(password_.data(), static_cast<int32_t>(password_.size()),
                connection_factory_.NewCallback(&MyInstance::WritePasswordDone));
}

void MyInstance::WritePasswordDone(int32_t result) {
  LogError() << "Password Write" << result;
  ReadPacket(0, kLengthPrefixSize);
}

void MyInstance::ReadPacket(int32_t phase, int32_t count) {
  read_phase_ = phase;
  bytes_read_ = 0;
  bytes_remaining_ = count;
  ReadMorePacketBytes();
}

void MyInstance::ReadMorePacketBytes() {
  // The buffer only grows, and only as far as the bytes that have arrived justify, so a length
  // prefix alone never sizes an allocation.
  const size_t wanted = static_cast<size_t>(bytes_read_) + static_cast<size_t>(bytes_remaining_);
  if (packet_buffer_.size() < wanted) {
    const size_t grown =
        std::max(packet_buffer_.size() * 2, static_cast<size_t>(bytes_read_) + kPacketBufferStep);
    packet_buffer_.resize(std::min(wanted, grown));
  }
  const int32_t room = static_cast<int32_t>(packet_buffer_.size()) - bytes_read_;
  socket_.Read(reinterpret_cast<char*>(packet_buffer_.data()) + bytes_read_,
               std::min(bytes_remaining_, room),
               connection_factory_.NewCallback(&MyInstance::ReadPacketDone));
}

void MyInstance::ReadPacketDone(int32_t result) {
  if (result <= 0) {
    // A read of 0 bytes is the end of the stream; asking again would only repeat it.
    LogError() << "Read Failed " << result;
    return;
  }
  if (result > bytes_remaining_ ||
      static_cast<size_t>(bytes_read_) + static_cast<size_t>(result) > packet_buffer_.size()) {
    LogError() << "Read Failed " << result << ": more bytes than asked for";
    return;
  }
  bytes_read_ += result;
  bytes_remaining_ -= result;
  if (bytes_remaining_ > 0) {
    ReadMorePacketBytes();
    return;
  }
  if (read_phase_ == 0) {
    const int32_t length = ReadLittleEndianLength(packet_buffer_.data());
    if (length < kPacketHeaderSize || length > kMaxPacketLength) {
      LogError() << "Bad Packet Length " << length;
      return;
    }
    ReadPacket(1, length);
    return;
  }
  const uint32_t payload_size = static_cast<uint32_t>(bytes_read_ - kPacketHeaderSize);
  pp::VarArrayBuffer buffer(payload_size);
  void* payload = buffer.Map();
  if (payload_size > 0 && (!payload || buffer.ByteLength() != payload_size)) {
    LogError() << "Frame dropped: no array buffer of " << payload_size << " bytes";
  } else {
    if (payload_size > 0)
      std::memcpy(payload, packet_buffer_.data() + kPacketHeaderSize, payload_size);
    buffer.Unmap();
    pp::VarDictionary frame;
    frame.Set("buffer", buffer);
    frame.Set("byteOffset", static_cast<int32_t>(0));
    frame.Set("byteLength", static_cast<int32_t>(payload_size));
    ReceivePacket(frame);
  }
  ReadPacket(0, kLengthPrefixSize);
}
