// PPB_Graphics3D: one EGL context per plug-in instance, off-screen or in an X11 window.
// SwapBuffers completes once the frame is finished (off-screen) or the X server has it (window).
// Snapshots of what was drawn are taken here, just before the swap that shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <ppapi/c/pp_completion_callback.h>

#include "hosts/browser/event_loop.h"
#include "hosts/browser/frame_stats.h"
#include "hosts/browser/h264_decoder.h"
#include "hosts/browser/resource_table.h"

namespace browser {

class EglContext;

struct SnapshotPolicy {
  std::string directory;        // empty: no snapshots
  std::set<int64_t> at_frames;  // swap numbers, from 1
  int64_t every = 0;            // every N swaps; 0: never
  bool at_exit = false;
};

class Graphics3D : public Resource {
 public:
  static constexpr Kind kKind = Kind::kGraphics3D;

  Graphics3D(PP_Instance instance, EventLoop& loop, FrameStats& stats,
             std::shared_ptr<EglContext> context, const SnapshotPolicy& snapshots,
             std::function<void(const std::string&)> print, std::function<void()> on_lost);
  ~Graphics3D() override;
  Kind kind() const override { return kKind; }
  void Shutdown() override;

  int32_t SwapBuffers(PP_CompletionCallback callback);
  // Writes the exit snapshot, if asked for, from the last frame drawn.
  void WriteExitSnapshot();

  const std::shared_ptr<EglContext>& context() const { return context_; }
  int64_t swaps() const { return swaps_; }

 private:
  bool WantSnapshot(int64_t frame) const;
  void Snapshot(const Picture& picture, const std::string& name, int64_t frame);

  EventLoop& loop_;
  FrameStats& stats_;
  std::shared_ptr<EglContext> context_;
  SnapshotPolicy snapshots_;
  std::function<void(const std::string&)> print_;
  std::function<void()> on_lost_;
  bool swap_pending_ = false;
  bool lost_ = false;
  PP_CompletionCallback swap_callback_{};
  int64_t swaps_ = 0;
  Picture last_frame_;  // the exit snapshot of a window whose buffer is not preserved
  Picture scratch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace browser
