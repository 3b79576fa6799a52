#include "hosts/browser/x11_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// After gtest: Xlib's macros (None, Status) would break its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace browser {
namespace {

// A private Xvfb for this test, started and stopped by its PID.
class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 10 && pid_ <= 0; ++attempt) {
      int number = 300 + static_cast<int>((getpid() + attempt * 11) % 600);
      if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(number);
      std::string screen = "320x240x24";
      const char* argv[] = {"Xvfb",         display_.c_str(), "-screen", "0",
                            screen.c_str(), "-nolisten",      "tcp",     nullptr};
      if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
      }
      for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(display_.c_str())) {
          XCloseDisplay(d);
          setenv("DISPLAY", display_.c_str(), 1);
          return;
        }
        usleep(50000);
      }
      Stop();
    }
    FAIL() << "no Xvfb came up";
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

TEST_F(X11WindowTest, AFrameGivenBottomRowFirstIsShownUprightWithItsColours) {
  constexpr int kWidth = 64, kHeight = 48;
  std::string error;
  auto window = X11Window::Open(kWidth, kHeight, "test", &error);
  ASSERT_TRUE(window) << error;
  EXPECT_TRUE(window->shared_memory()) << "Xvfb offers MIT-SHM";
  // BGRA, bottom row first: row r of the buffer is picture row kHeight - 1 - r.
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  for (int r = 0; r < kHeight; ++r) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &pixels[(r * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4);        // blue
      p[1] = static_cast<uint8_t>(r * 5);        // green
      p[2] = static_cast<uint8_t>(255 - r * 5);  // red
      p[3] = 255;
    }
  }
  window->PresentBottomUp(pixels.data());
  XImage* shown =
      XGetImage(window->display(), window->window(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  ASSERT_TRUE(shown);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    int r = kHeight - 1 - y;
    for (int x = 0; x < kWidth; ++x) {
      unsigned long want = (static_cast<unsigned long>(255 - r * 5) << 16) |
                           (static_cast<unsigned long>(r * 5) << 8) |
                           static_cast<unsigned long>(x * 4);
      if (XGetPixel(shown, x, y) != want) ++wrong;
    }
  }
  XDestroyImage(shown);
  EXPECT_EQ(wrong, 0) << "pixels not shown as given, upright";
}

}  // namespace
}  // namespace browser
