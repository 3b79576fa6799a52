#include "hosts/browser/x11_window.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosts/browser/egl_context.h"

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
      // -noreset: the probe below is the server's first client, and a server that resets when
      // it leaves refuses the test's own connection while it does.
      const char* argv[] = {"Xvfb", display_.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                            "tcp",  "-noreset",       nullptr};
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

// What the window shows: `want(x, y)` is the expected 0xRRGGBB of each pixel.
template <typename Want>
int WrongPixels(X11Window& window, int width, int height, Want want) {
  XImage* shown =
      XGetImage(window.display(), window.window(), 0, 0, width, height, AllPlanes, ZPixmap);
  if (!shown) return -1;
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (XGetPixel(shown, x, y) != want(x, y)) ++wrong;
    }
  }
  XDestroyImage(shown);
  return wrong;
}

TEST_F(X11WindowTest, AFrameWrittenIntoTheImageIsShownAsWritten) {
  constexpr int kWidth = 64, kHeight = 48;
  std::string error;
  auto window = X11Window::Open(kWidth, kHeight, "test", &error);
  ASSERT_TRUE(window) << error;
  EXPECT_TRUE(window->shared_memory()) << "Xvfb offers MIT-SHM";
  // BGRA, top row first.
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = window->pixels() + (y * kWidth + x) * 4;
      p[0] = static_cast<uint8_t>(x * 4);        // blue
      p[1] = static_cast<uint8_t>(y * 5);        // green
      p[2] = static_cast<uint8_t>(255 - y * 5);  // red
      p[3] = 255;
    }
  }
  window->Present();
  EXPECT_EQ(WrongPixels(*window, kWidth, kHeight,
                        [](int x, int y) {
                          return (static_cast<unsigned long>(255 - y * 5) << 16) |
                                 (static_cast<unsigned long>(y * 5) << 8) |
                                 static_cast<unsigned long>(x * 4);
                        }),
            0);
}

TEST_F(X11WindowTest, ASwapShowsTheDrawnFrameUprightWithItsColours) {
  constexpr int kWidth = 64, kHeight = 48;
  std::string error;
  auto window = X11Window::Open(kWidth, kHeight, "test", &error);
  ASSERT_TRUE(window) << error;
  EglContextConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.window = window.get();
  auto context = EglContext::Create(config, &error);
  ASSERT_TRUE(context) << error;
  // GL counts rows from the bottom: the top ten rows red, the rest blue, a green column at x 5.
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, kHeight - 10, kWidth, 10);
  glClearColor(1, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glScissor(5, 0, 1, kHeight);
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  ASSERT_TRUE(context->SwapBuffers()) << context->error();
  EXPECT_EQ(WrongPixels(*window, kWidth, kHeight,
                        [](int x, int y) {
                          return x == 5 ? 0x00ff00ul : y < 10 ? 0xff0000ul : 0x0000fful;
                        }),
            0);
}

}  // namespace
}  // namespace browser
