// The viewer plug-in: the module, one instance per element, the page messages and the log lines.
// The instance's work is spread over the files named after each stage: stream_reader.cc (the
// connection, its packets read by packet_reader.cc), decoder.cc (sample intake and the decoder),
// painter.cc (drawing).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ppapi/c/ppb_console.h>
#include <ppapi/c/ppb_opengles2.h>
#include <ppapi/cpp/completion_callback_factory.h>
#include <ppapi/cpp/graphics_3d.h>
#include <ppapi/cpp/graphics_3d_client.h>
#include <ppapi/cpp/instance.h>
#include <ppapi/cpp/module.h>
#include <ppapi/cpp/rect.h>
#include <ppapi/cpp/tcp_socket.h>
#include <ppapi/cpp/var.h>
#include <ppapi/cpp/var_array_buffer.h>
#include <ppapi/cpp/var_dictionary.h>

#include "framesink/decoder.h"
#include "framesink/packet_reader.h"
#include "framesink/painter.h"

class MyInstance;

// One log line: pieces are collected and the line goes out when this object ends, to the
// instance's console and to standard error.
class LogLine {
 public:
  LogLine(const MyInstance* instance, PP_LogLevel level) : instance_(instance), level_(level) {}
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  template <typename T>
  LogLine& operator<<(const T& piece) {
    stream_ << piece;
    return *this;
  }

 private:
  const MyInstance* instance_;
  PP_LogLevel level_;
  std::ostringstream stream_;
};

class MyModule : public pp::Module {
 public:
  pp::Instance* CreateInstance(PP_Instance instance) override;
};

class MyInstance : public pp::Instance, public pp::Graphics3DClient {
 public:
  explicit MyInstance(PP_Instance instance);
  ~MyInstance() override;

  using pp::Instance::DidChangeView;
  void DidChangeView(const pp::Rect& position, const pp::Rect& clip) override;
  void HandleMessage(const pp::Var& message) override;
  void Graphics3DContextLost() override;

  LogLine Log() const { return LogLine(this, PP_LOGLEVEL_LOG); }
  LogLine LogError() const { return LogLine(this, PP_LOGLEVEL_ERROR); }
  // Writes a finished line to the console and to standard error.
  void WriteLogLine(PP_LogLevel level, const std::string& text) const;

 private:
  friend class Decoder;

  // Page messages (framesink.cc).
  void PostText(const std::string& text);

  // Connection and packet reader (stream_reader.cc).
  void StartConnection();
  void ConnectDone(int32_t result);
  void WriteHostCommandDone(int32_t result);
  void ReadHostOkDone(int32_t result);
  void WriteClientCommandDone(int32_t result);
  void ReadClientOkDone(int32_t result);
  void WritePasswordDone(int32_t result);
  void ReadMorePacketBytes();
  void ReadPacketDone(int32_t result);
  void ReplaceSocket();
  // Notes a handshake reply of exactly "FAIL".
  void NoteServerRefusal(int32_t result);
  // The connection stopped: after a "FAIL" reply the page is told, as for a failed connect.
  void ConnectionStopped();

  // Sample intake and the decoder (decoder.cc).
  void InitializeDecoders(PP_HardwareAcceleration acceleration);
  void ReceiveFrame(const pp::VarDictionary& frame);
  void ReceivePacket(const pp::VarDictionary& frame);
  // Appends a sample to `pending_samples_`; a queue past its bounds is emptied first.
  void QueueSample(const pp::VarDictionary& frame, uint32_t bytes);
  // Empties the queue; `keep` (if any) then stays as its only sample.
  void ClearSamples();
  // True (and the sample dropped) once the decoder takes no more samples.
  bool DropWhenFeedingStopped();
  void DropDecoder();
  void PaintPicture(Decoder* decoder, const PP_VideoPicture& picture);

  // Drawing (painter.cc).
  void InitGL();
  void CreateGLObjects();
  ShaderProgram CreateProgram(const char* fragment_source, int32_t fragment_length);
  void Create2DProgramOnce();
  void CreateRectangleARBProgramOnce();
  void CreateExternalOESProgramOnce();
  void PaintNextPicture();
  void PaintFinished(int32_t result);
  void EndPainting();
  void CheckGLError(const char* step);

  pp::Size plugin_size_;
  bool is_painting_ = false;
  PictureSlot pending_picture_;
  PictureSlot painting_picture_;
  pp::CompletionCallbackFactory<MyInstance> callback_factory_;
  // Completions of the current connection only: cancelled whenever the socket is replaced, so a
  // late completion of an old socket never acts on the new one.
  pp::CompletionCallbackFactory<MyInstance> connection_factory_;
  const PPB_Console_1_0* console_if_ = nullptr;
  const PPB_OpenGLES2_1_0* gles2_if_ = nullptr;
  pp::Graphics3D context_;
  // Set when painting stopped for good (lost context, failed swap, unknown texture kind);
  // pictures then go straight back to the decoder.
  bool painting_ended_ = false;
  std::unique_ptr<Decoder> h264_decoder_;
  ShaderProgram program_2d_;
  ShaderProgram program_rectangle_;
  ShaderProgram program_external_;
  pp::VarArrayBuffer current_buffer_;
  // Samples waiting for the decoder, with what bounds the queue: their bytes and when each came.
  struct QueuedSample {
    pp::VarDictionary frame;
    uint32_t bytes = 0;
    PP_TimeTicks queued_at = 0;
  };
  std::deque<QueuedSample> pending_samples_;
  uint64_t pending_bytes_ = 0;
  pp::TCPSocket socket_;
  std::string host_command_;
  std::string client_command_;
  std::string password_;
  std::unique_ptr<char[]> reply_buffer_;
  PacketReader packet_reader_;
  // A handshake reply of this connection was "FAIL" (an adb server's refusal: the device or the
  // service is not there) and no packet has come since.
  bool server_refused_ = false;
};
