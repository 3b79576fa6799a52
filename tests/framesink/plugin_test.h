// A test fixture: the plug-in loaded into a scripted host with one instance, and helpers for the
// page side. Every test ends with the instance destroyed, the module shut down, and checks that
// the plug-in released every variable and resource and never misused the host.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pepper/scripted_host.h"

namespace scripted {

class FramesinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_.Load(), PP_OK);
    instance_ = host_.CreateInstance();
    ASSERT_NE(instance_, 0);
  }

  void TearDown() override {
    if (instance_) host_.DestroyInstance(instance_);
    host_.RunUntilIdle();
    host_.Unload();
    host_.RunUntilIdle();
    EXPECT_EQ(host_.live_vars(), 0u) << "variables left behind";
    EXPECT_EQ(host_.live_resources(), 0u) << "resources left behind";
    EXPECT_THAT(host_.violations, ::testing::IsEmpty());
  }

  void Send(PP_Var message) { host_.SendMessage(instance_, message); }
  void SendText(const std::string& text) { Send(host_.String(text)); }
  void Run() { host_.RunUntilIdle(); }

  // The first view and a decoder that has finished initialising.
  void StartDecoder(const std::string& choice = "software") {
    host_.ChangeView(instance_, 640, 480);
    SendText(choice);
    Run();
  }

  PP_Var ConnectMessage(const std::string& host_command, const std::string& client_command,
                        const std::string& password) {
    return host_.Dictionary({{"type", host_.String("connectH264")},
                             {"hostCommand", host_.String(host_command)},
                             {"clientCommand", host_.String(client_command)},
                             {"password", host_.String(password)}});
  }

  // Connects and answers both handshake replies; the reader then waits for a length prefix.
  Socket* ConnectAndHandshake() {
    Send(ConnectMessage("host:transport", "shell:stream", "secret"));
    Run();
    Socket* socket = host_.last_socket();
    host_.QueueSocketBytes(socket, "OKAY");
    host_.QueueSocketBytes(socket, "OKAY");
    Run();
    return socket;
  }

  // A frame dictionary as the page sends it.
  PP_Var PageFrame(const std::string& bytes, int32_t time_ms = 0, bool sync = false) {
    PP_Var frame =
        host_.Dictionary({{"buffer", host_.ArrayBuffer(bytes)},
                          {"byteOffset", Host::Int(0)},
                          {"byteLength", Host::Int(static_cast<int32_t>(bytes.size()))}});
    if (time_ms != 0) host_.DictionarySet(frame, "presentationTimeMs", Host::Int(time_ms));
    if (sync) host_.DictionarySet(frame, "syncFrame", Host::Bool(true));
    return frame;
  }

  // A stream packet: little-endian length, 8 header bytes, payload.
  static std::string Packet(const std::string& payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + 8);
    std::string packet;
    for (int shift = 0; shift < 32; shift += 8)
      packet.push_back(static_cast<char>(length >> shift));
    packet += "HDR12345";
    return packet + payload;
  }

  static PP_VideoPicture Picture(uint32_t texture_id, uint32_t target = 0x0DE1,
                                 int32_t width = 1280, int32_t height = 720) {
    PP_VideoPicture picture = {};
    picture.texture_id = texture_id;
    picture.texture_target = target;
    picture.texture_size = {width, height};
    picture.visible_rect = {{0, 0}, {width, height}};
    return picture;
  }

  std::vector<std::string> ConsoleTexts(PP_LogLevel level) const {
    std::vector<std::string> texts;
    for (const ConsoleLine& line : host_.console) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  std::vector<std::string> Errors() const { return ConsoleTexts(PP_LOGLEVEL_ERROR); }
  std::vector<std::string> Logs() const { return ConsoleTexts(PP_LOGLEVEL_LOG); }

  // Payloads the decoder was given, in order.
  std::vector<std::string> Decoded() {
    std::vector<std::string> payloads;
    if (VideoDecoder* decoder = host_.decoder()) {
      for (const auto& decode : decoder->decodes) payloads.push_back(decode.second);
    }
    return payloads;
  }

  Host host_;
  PP_Instance instance_ = 0;
};

}  // namespace scripted
