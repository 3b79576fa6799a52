// Command-line options of phonesim camera.
#pragma once

#include <cstdint>
#include <string>

namespace phonesim_camera {

struct Options {
  bool listenUnix = true;  // $HOME/.tolmer/tolmer-camera
  bool listenTcp = false;  // 127.0.0.1:53520
  int width = 1280;
  int height = 720;
  int fps = 60;  // pacing; 0 sends as fast as the socket takes the pictures
  int keyint = 60;
  std::string file;        // video file instead of the test pattern
  int64_t frames = -1;     // pictures per connection, then the connection is closed; -1 endless
  bool hold = false;       // after the last picture keep the connection open until the peer closes
  int64_t preencode = 0;   // encode this many pictures once, before listening, and send those
  std::string dump;        // write the pre-encoded stream (start-code form) to this file
  bool stampHost = false;  // timestamps from the host's monotonic clock instead of index/fps
  bool parameterSetsInKeyFrames = true;
  int64_t connections = -1;  // exit after this many connections have ended; -1 never
  // Edge cases, each after `edgeAfter` pictures of a connection.
  int64_t edgeAfter = 10;
  bool closeMidPayload = false;
  std::string malformedLength;  // "short" (length 4), "zero", "huge" (0xFFFFFFF0)
  bool lateSlice = false;       // key frames padded so the slice starts beyond offset 100
  int slowMs = 0;               // pause between 1 KiB pieces of every packet
  bool noAccept = false;        // listen, never accept
  bool quiet = false;
};

// Fills `options`; false with `error` set on a bad argument. `--help` gives false and an empty
// error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);
const char* UsageText();

}  // namespace phonesim_camera
