/*
 * Runs a single-threaded loop in which tasks, due timers and descriptor handlers take turns, with
 * poll() as the place it waits. Each turn of Run() takes the tasks queued at its start, then the
 * due timers, then polls the wake-up descriptor together with the watched ones. Other threads
 * reach the loop only through a mutex-guarded list and an eventfd write; DrainThreadTasks() moves
 * that list into the loop's own queue. The remaining state has no lock and belongs to the loop's
 * thread.
 */
#include "hosts/browser/event_loop.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace browser {

EventLoop::EventLoop() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  last_activity_us_ = NowUs();
}

EventLoop::~EventLoop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

int64_t EventLoop::NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void EventLoop::Post(Task task) { tasks_.push_back(std::move(task)); }

uint64_t EventLoop::PostDelayed(int64_t delay_us, Task task) {
  uint64_t id = next_timer_id_++;
  int64_t due = NowUs() + (delay_us > 0 ? delay_us : 0);
  timers_[id] = Timer{due, std::move(task)};
  timer_order_.emplace(due, id);
  return id;
}

// Due times can repeat, so the entry to remove is found by id among those sharing the time. An id
// that has already run or been cancelled is ignored.
void EventLoop::CancelTimer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto range = timer_order_.equal_range(it->second.due_us);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
}

void EventLoop::PostFromThread(Task task) {
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    thread_tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void EventLoop::Watch(int fd, short events, FdHandler handler) {
  if (events == 0 || !handler) {
    watchers_.erase(fd);
    return;
  }
  watchers_[fd] = Watcher{events, std::move(handler)};
}

void EventLoop::DrainThreadTasks() {
  uint64_t count;
  // The descriptor is non-blocking: one read resets the counter and the next fails, ending the
  // loop. Resetting before taking the list means a later post leaves the counter set and wakes
  // poll() again.
  while (read(wake_fd_, &count, sizeof(count)) > 0) {
  }
  std::vector<Task> moved;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    moved.swap(thread_tasks_);
  }
  for (auto& t : moved) tasks_.push_back(std::move(t));
}

int EventLoop::NextTimeoutMs() const {
  if (!tasks_.empty()) return 0;
  if (timer_order_.empty()) return 1000;
  int64_t wait_us = timer_order_.begin()->first - NowUs();
  if (wait_us <= 0) return 0;
  // Rounds up, so 1500 us becomes 2 ms; rounding down would wake the loop before the timer is due.
  int64_t ms = (wait_us + 999) / 1000;
  return ms > 1000 ? 1000 : static_cast<int>(ms);
}

void EventLoop::RunDueTimers() {
  int64_t now = NowUs();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now && !quit_) {
    uint64_t id = timer_order_.begin()->second;
    // Both entries are gone before the task runs, so it may add or cancel timers, even its own id.
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    Task task = std::move(it->second.task);
    timers_.erase(it);
    last_activity_us_ = NowUs();
    task();
  }
}

void EventLoop::RunPending() {
  DrainThreadTasks();
  // Bounded, so that a task that keeps posting itself cannot hold the shutdown forever.
  for (int i = 0; i < 100000 && !tasks_.empty(); ++i) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
}

void EventLoop::Run() {
  quit_ = false;
  std::vector<pollfd> fds;
  while (!quit_) {
    // Tasks posted while these run wait for the next turn, so a burst of completions cannot starve
    // the descriptors.
    size_t n = tasks_.size();
    for (size_t i = 0; i < n && !quit_; ++i) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      last_activity_us_ = NowUs();
      task();
    }
    if (quit_) break;
    RunDueTimers();
    if (quit_) break;

    fds.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    for (const auto& [fd, w] : watchers_) fds.push_back(pollfd{fd, w.events, 0});
    int rc = poll(fds.data(), fds.size(), NextTimeoutMs());
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) DrainThreadTasks();
    for (size_t i = 1; i < fds.size() && !quit_; ++i) {
      if (!fds[i].revents) continue;
      // The handler may unwatch or rewatch descriptors, so look it up afresh each time.
      auto it = watchers_.find(fds[i].fd);
      if (it == watchers_.end()) continue;
      // A copy, because the handler may unwatch its own descriptor and so destroy the stored one
      // while it runs.
      FdHandler handler = it->second.handler;
      last_activity_us_ = NowUs();
      handler(fds[i].revents);
    }
  }
}

}  // namespace browser
