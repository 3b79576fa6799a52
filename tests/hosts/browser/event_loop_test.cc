/*
 * Runs an EventLoop on the test's own thread and checks which callbacks run, in what order and on
 * which thread. In each test Run() blocks until a callback calls Quit(), so a callback that never
 * fires hangs the test instead of failing it.
 */
#include "hosts/browser/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace browser {
namespace {

TEST(EventLoop, TasksRunInOrderAndNeverInsideTheirPoster) {
  EventLoop loop;
  ASSERT_TRUE(loop.ok());
  std::string trace;
  loop.Post([&] {
    trace += "a";
    loop.Post([&] { trace += "c"; });
    trace += "b";  // "c" must not have run inside Post
  });
  loop.Post([&] { trace += "d"; });
  loop.PostDelayed(20000, [&] {
    trace += "f";
    loop.Quit();
  });
  loop.PostDelayed(1000, [&] { trace += "e"; });
  loop.Run();
  EXPECT_EQ(trace, "abdcef");
}

TEST(EventLoop, CancelledTimersDoNotRun) {
  EventLoop loop;
  bool ran = false;
  uint64_t id = loop.PostDelayed(1000, [&] { ran = true; });
  loop.CancelTimer(id);
  // Quits after a longer delay than the cancelled timer's, so the loop is still running when that
  // timer would have come due.
  loop.PostDelayed(5000, [&] { loop.Quit(); });
  loop.Run();
  EXPECT_FALSE(ran);
}

TEST(EventLoop, OtherThreadsWakeTheLoop) {
  EventLoop loop;
  std::thread::id ran_on;
  std::thread worker([&] {
    usleep(20000);
    loop.PostFromThread([&] {
      ran_on = std::this_thread::get_id();
      loop.Quit();
    });
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventLoop, ReadyDescriptorsCallTheirHandler) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // Takes one byte per call, so the two bytes written at once need a second call for data still
  // unread.
  loop.Watch(fds[0], POLLIN, [&](short) {
    char c;
    if (read(fds[0], &c, 1) == 1) got += c;
    if (got.size() == 2) {
      loop.Unwatch(fds[0]);
      loop.Quit();
    }
  });
  ASSERT_EQ(write(fds[1], "xy", 2), 2);
  loop.Run();
  EXPECT_EQ(got, "xy");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace browser
