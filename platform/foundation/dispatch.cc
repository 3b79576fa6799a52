// Serial dispatch queues: each queue runs its blocks one at a time, in order, on one thread. The
// main queue's thread is whichever thread calls NSApplication::run().
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <Foundation/Foundation.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define TL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TL_LEAK_CHECKED 1
#endif
#endif
#ifdef TL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

// `mutex` guards `blocks` and `timers`, and `wake` is signalled after either one grows. Blocks run
// one at a time only because a single thread serves each queue; a second thread in Serve() would
// break that order.
struct dispatch_queue_s {
  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<dispatch_block_t> blocks;
  // Delayed blocks, by due time; moved to `blocks` when due.
  std::multimap<dispatch_time_t, dispatch_block_t> timers;
  std::thread::id runner;

  void Serve();
};

namespace {

// Set by Serve() for its own thread and null on threads that serve no queue, so
// dispatch_is_current_queue() can answer without a lock.
thread_local dispatch_queue_t current_queue = nullptr;

dispatch_time_t Now() {
  return static_cast<dispatch_time_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

void dispatch_queue_s::Serve() {
  current_queue = this;
  runner = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    dispatch_time_t now = Now();
    // Due timers join the end of `blocks`, so a delayed block runs after those already waiting.
    // The multimap hands them over by due time, and equal times keep the order in which they were
    // added.
    while (!timers.empty() && timers.begin()->first <= now) {
      blocks.push_back(std::move(timers.begin()->second));
      timers.erase(timers.begin());
    }
    if (!blocks.empty()) {
      dispatch_block_t block = std::move(blocks.front());
      blocks.pop_front();
      // The block runs unlocked, so it can itself call dispatch_async or dispatch_after on this
      // queue without deadlock. It was moved out of the deque first because other threads may
      // change the deque meanwhile.
      lock.unlock();
      block();
      lock.lock();
      continue;
    }
    if (timers.empty()) {
      wake.wait(lock);
    } else {
      // Timer keys are steady-clock nanoseconds from Now(), so they convert straight back to a
      // time point of the same clock. If an earlier timer arrives during the wait, dispatch_after
      // wakes the loop and it picks the new first entry.
      auto due =
          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(timers.begin()->first));
      wake.wait_until(lock, due);
    }
  }
}

dispatch_queue_t dispatch_queue_create(const char* label, const void*) {
  // Queues live until the process ends, like the ones the tools make at start-up.
  auto* queue = new dispatch_queue_s;
  queue->label = label ? label : "";
  std::thread([queue] { queue->Serve(); }).detach();
  return queue;
}

dispatch_queue_t dispatch_get_main_queue() {
  // Unlike dispatch_queue_create, this starts no thread: blocks sent here pile up until
  // NSApplication::run() serves the queue.
  static dispatch_queue_t main_queue = [] {
    auto* queue = new dispatch_queue_s;
    queue->label = "com.apple.main-thread";
    return queue;
  }();
  return main_queue;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  return queue ? queue->label.c_str() : "";
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->blocks.push_back(std::move(block));
  }
  queue->wake.notify_one();
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  // Capturing locals by reference works because this frame stays blocked until `done` is set.
  // Called from the queue's own thread it would wait forever, as the block could not start.
  dispatch_async(queue, [&] {
    block();
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    // Notified while the lock is held: the waiter cannot return and destroy the condition variable
    // before this call is finished with it.
    done_cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns) {
  dispatch_time_t base = when == DISPATCH_TIME_NOW ? Now() : when;
  // A negative delta that reaches below zero is clamped: base 1000 with -1500 gives 0. With -400
  // the unsigned addition wraps round to 600, as intended.
  if (delta_ns < 0 && static_cast<dispatch_time_t>(-delta_ns) > base) return 0;
  return base + static_cast<dispatch_time_t>(delta_ns);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->timers.emplace(when, std::move(block));
  }
  queue->wake.notify_one();
}

bool dispatch_is_current_queue(dispatch_queue_t queue) { return current_queue == queue; }

// ---- NSApplication ----------------------------------------------------------------------------

namespace {
// Holds no thread's id until run() sets it, so NSThreadIsMainThread() is false everywhere before
// then.
std::thread::id main_thread_id;
std::once_flag main_thread_once;
}  // namespace

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = new NSApplication;
  return app;
}

void NSApplication::run() {
  std::call_once(main_thread_once, [] { main_thread_id = std::this_thread::get_id(); });
  dispatch_get_main_queue()->Serve();
  // Serve() never returns.
  std::abort();
}

void NSApplication::terminate(const void*) { NSExitProcess(0); }

void NSExitProcess(int status) {
  // _Exit does not flush stdio buffers, so output still held there would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef TL_LEAK_CHECKED
  // _Exit skips the leak check that exit() would run, so it is run here.
  __lsan_do_leak_check();
#endif
  // No static destructors: other threads may still be running blocks.
  std::_Exit(status);
}

bool NSThreadIsMainThread() { return std::this_thread::get_id() == main_thread_id; }
