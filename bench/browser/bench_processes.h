// What the viewer benchmarks share: starting and waiting for programs, their CPU time, and a
// private X server stopped by its PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

std::string ReadFile(const std::string& path);

// Starts `args` with stdout and stderr into `out_path` (or inherited when empty) and the extra
// environment `env` ("NAME=value"). -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path,
            const std::vector<std::string>& env = {});

// Waits for the child; `cpu_us` receives the CPU time it used, all threads.
int Wait(pid_t pid, int64_t* cpu_us = nullptr);

// CPU time a running process has used so far, from /proc.
int64_t ProcessCpuUs(pid_t pid);

double LoadAverage();

// A private X server, started and stopped by its PID, on a display number nobody holds (a lock
// file says who does; a server that loses a race for a number gives up and the next is tried).
// SIGINT and SIGTERM stop it before the benchmark ends.
class Xvfb {
 public:
  ~Xvfb() { Stop(); }
  // `screen` as Xvfb takes it, "WxHxD".
  bool Start(const std::string& screen = "1920x1080x24");
  // The server answers; a window run is only worth starting then.
  bool Reachable() const;
  void Stop();
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  int64_t cpu_us() const { return pid_ > 0 ? ProcessCpuUs(pid_) : 0; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string screen_;
};

}  // namespace bench
