// Command-line options of `phonesim stream`.
#pragma once

#include <cstdint>
#include <string>

#include "tools/phonesim/stream/video_feed.h"

namespace stream {

struct Options {
  int port = 5037;
  int width = 1280;
  int height = 720;
  int fps = 60;
  bool unpaced = false;  // send as fast as the socket takes it
  int keyint = 60;
  int bitrate_kbps = 4000;
  std::string file;               // empty: the test pattern
  bool loop = false;              // loop the file
  int64_t frames = -1;            // stop after this many frames; -1: until the client goes away
  bool preencode = false;         // encode every frame before listening (needs frames)
  int split = 0;                  // write packets in pieces of this many bytes; 0: whole
  int split_delay_us = 0;         // pause between pieces
  int64_t close_mid_packet = -1;  // close halfway through this packet (0-based)
  int64_t bad_length_at = -1;     // send a malformed length instead of this packet
  int64_t bad_length_value = 0x7fffffff;
  int hold_ms = 2000;    // how long to keep the connection after a malformed length
  std::string password;  // empty: any password
  int connections = 1;   // serve this many connections, then exit
  int accept_timeout_ms = 30000;
  std::string dump;  // write every payload sent to this file
  // One line "<frame> <CLOCK_MONOTONIC ns>" per picture, the moment its write begins.
  std::string write_log;
  // No handshake and no packet framing: the access units alone, as a raw H.264 byte stream
  // (what a media player reads from tcp://).
  bool raw = false;
};

// Parses argv. False with `error` filled on a bad option; `help` set for --help.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error);

// The video the options ask for.
FeedConfig FeedConfigOf(const Options& options);
const char* UsageText();

}  // namespace stream
