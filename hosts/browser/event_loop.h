// The host's one main loop: every plug-in entry point and every completion runs here, one at a
// time, driven by poll(). Worker threads hand results back through PostFromThread.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace browser {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using FdHandler = std::function<void(short revents)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the wake-up descriptor could not be created.
  bool ok() const { return wake_fd_ >= 0; }

  // Runs `task` on a later turn of the loop, after the tasks posted before it.
  void Post(Task task);
  // Runs `task` once `delay_us` microseconds have passed. Returns an id for CancelTimer.
  uint64_t PostDelayed(int64_t delay_us, Task task);
  void CancelTimer(uint64_t id);
  // Safe from any thread; wakes the loop.
  void PostFromThread(Task task);

  // Calls `handler` on the loop whenever `fd` is ready for `events` (POLLIN/POLLOUT). Replaces an
  // earlier watch of the same descriptor; events == 0 removes it.
  void Watch(int fd, short events, FdHandler handler);
  void Unwatch(int fd) { Watch(fd, 0, nullptr); }

  // Serves tasks, timers and descriptors until Quit() (called while it runs).
  void Run();
  void Quit() { quit_ = true; }
  // Runs the tasks already posted (and those they post), without waiting; for the shutdown.
  void RunPending();
  bool quitting() const { return quit_; }

  // Monotonic clock in microseconds.
  static int64_t NowUs();
  // Time of the last activity (a task, a timer or a ready descriptor other than the wake-up).
  int64_t last_activity_us() const { return last_activity_us_; }

 private:
  void DrainThreadTasks();
  int NextTimeoutMs() const;
  void RunDueTimers();

  int wake_fd_ = -1;
  bool quit_ = false;
  int64_t last_activity_us_ = 0;
  std::deque<Task> tasks_;
  struct Timer {
    int64_t due_us;
    Task task;
  };
  std::multimap<int64_t, uint64_t> timer_order_;
  std::map<uint64_t, Timer> timers_;
  uint64_t next_timer_id_ = 1;
  struct Watcher {
    short events;
    FdHandler handler;
  };
  std::map<int, Watcher> watchers_;
  std::mutex thread_mutex_;
  std::vector<Task> thread_tasks_;
};

}  // namespace browser
