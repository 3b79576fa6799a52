// Helpers shared by the plug-in's unit tests: the captured system log, a HOME of the test's own,
// a scripted camera server on a real socket, and single-slice H.264 pictures of the test pattern.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dalcam_test {

// Collects every system-log line while alive (and keeps them off standard error).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Number of lines equal to `line`.
  int count(const std::string& line) const;
  // Number of lines that begin with `prefix`.
  int countPrefix(const std::string& prefix) const;
  bool contains(const std::string& line) const { return count(line) > 0; }
  // Waits until at least `n` lines equal `line`; false when `limit` passes first.
  bool waitFor(const std::string& line, int n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A fresh directory set as HOME for the test's lifetime (the earlier HOME comes back after).
class TempHome {
 public:
  // `minimumLength`: pad the directory name so that the path has at least that many bytes.
  explicit TempHome(size_t minimumLength = 0);
  ~TempHome();
  const std::string& path() const { return path_; }
  // "$HOME/.tolmer/tolmer-camera", with its folder made.
  std::string socketPath() const;

 private:
  std::string path_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// A four-character code from its text: the first letter in the most significant byte.
inline uint32_t FourCC(const char* code) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// One camera packet: length, timestamp, sync flag, payload.
std::vector<uint8_t> Packet(uint32_t timestampMs, uint32_t sync,
                            const std::vector<uint8_t>& payload);
std::vector<uint8_t> StartCode();
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

// A listening socket: Unix-domain at a path, or TCP on 127.0.0.1:port.
class Listener {
 public:
  static std::unique_ptr<Listener> Unix(const std::string& path, int backlog = 16);
  // A Unix-domain listener that never accepts and whose backlog is full (filled by connections
  // of its own): a blocking connect to it waits until one is accepted.
  static std::unique_ptr<Listener> UnixWithFullBacklog(const std::string& path);
  // Retries for a while when another test holds the port; null when it stays taken.
  static std::unique_ptr<Listener> Tcp(uint16_t port, bool listen = true);
  ~Listener();
  // Waits for one connection; -1 when none came within `limit`.
  int accept(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True when a connection is waiting now.
  bool hasPendingConnection();

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<int> fillers_;  // connections that fill the backlog
};

bool WriteAll(int fd, const std::vector<uint8_t>& bytes);

// Polls `condition` until it holds; false when `limit` passes first. For waiting on threads, never
// for judging speed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// x264 with one slice per picture and no SEI, as the camera socket expects: the first call gives
// the parameter sets, then one picture NAL unit (start-code form) per frame of the test pattern.
class PictureEncoder {
 public:
  PictureEncoder(int width, int height);
  ~PictureEncoder();
  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }
  // Start code, SPS, start code, PPS: the first packet's payload.
  std::vector<uint8_t> parameterSetPayload() const;
  // The next picture of the pattern, frame `index`, as one NAL unit with its start code.
  std::vector<uint8_t> encode(int64_t index, bool* key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> sps_, pps_;
  int width_, height_;
};

}  // namespace dalcam_test
