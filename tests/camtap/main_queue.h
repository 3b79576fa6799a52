// Serves the main queue on a thread of its own, once per test program, and waits for it to catch
// up. Only for test programs in which nothing asks the main queue to end the process.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <Foundation/Foundation.h>

namespace camtap_test {

inline void serveMainQueue() {
  static std::once_flag once;
  std::call_once(once,
                 [] { std::thread([] { NSApplication::sharedApplication()->run(); }).detach(); });
}

// Returns once every block submitted to the main queue before the call has run.
inline void drainMainQueue() {
  std::mutex mutex;
  std::condition_variable done;
  bool reached = false;
  dispatch_async(dispatch_get_main_queue(), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    reached = true;
    done.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return reached; });
}

}  // namespace camtap_test
