#include "hosts/browser/graphics_3d.h"

#include <cstdio>

#include <ppapi/c/pp_errors.h>

#include "hosts/browser/completion.h"
#include "hosts/browser/egl_context.h"
#include "hosts/browser/png_writer.h"

namespace browser {

Graphics3D::Graphics3D(PP_Instance instance, EventLoop& loop, FrameStats& stats,
                       std::shared_ptr<EglContext> context, const SnapshotPolicy& snapshots,
                       std::function<void(const std::string&)> print, std::function<void()> on_lost)
    : Resource(instance),
      loop_(loop),
      stats_(stats),
      context_(std::move(context)),
      snapshots_(snapshots),
      print_(std::move(print)),
      on_lost_(std::move(on_lost)) {}

Graphics3D::~Graphics3D() { Shutdown(); }

bool Graphics3D::WantSnapshot(int64_t frame) const {
  if (snapshots_.directory.empty()) return false;
  if (snapshots_.at_frames.count(frame)) return true;
  return snapshots_.every > 0 && frame % snapshots_.every == 0;
}

void Graphics3D::Snapshot(const Picture& picture, const std::string& name, int64_t frame) {
  std::string path = snapshots_.directory + "/" + name;
  std::string error;
  if (WritePng(path, picture, &error)) {
    print_("snapshot: " + path + " (frame " + std::to_string(frame) + ", " +
           std::to_string(picture.width) + "x" + std::to_string(picture.height) + ")");
  } else {
    std::fprintf(stderr, "browser: snapshot failed: %s\n", error.c_str());
  }
}

int32_t Graphics3D::SwapBuffers(PP_CompletionCallback callback) {
  if (IsBlocking(callback)) return PP_ERROR_BLOCKS_MAIN_THREAD;
  if (!context_) return PP_ERROR_BADRESOURCE;
  if (lost_) return PP_ERROR_CONTEXT_LOST;
  if (swap_pending_) return PP_ERROR_INPROGRESS;
  int64_t frame = swaps_ + 1;
  bool want = WantSnapshot(frame);
  bool keep = snapshots_.at_exit && !snapshots_.directory.empty() && !context_->preserved();
  if (want || keep) {
    Picture& target = keep ? last_frame_ : scratch_;
    if (context_->ReadPixels(&target) && want) {
      char name[40];
      std::snprintf(name, sizeof(name), "frame-%06lld.png", static_cast<long long>(frame));
      Snapshot(target, name, frame);
    }
  }
  if (!context_->SwapBuffers()) {
    std::fprintf(stderr, "browser: %s\n", context_->error().c_str());
    if (context_->context_lost()) {
      lost_ = true;
      PostCompletion(loop_, callback, PP_ERROR_CONTEXT_LOST);
      std::weak_ptr<bool> alive = alive_;
      loop_.Post([alive, this] {
        if (auto token = alive.lock(); token && *token && on_lost_) on_lost_();
      });
    } else {
      PostCompletion(loop_, callback, PP_ERROR_FAILED);
    }
    return PP_OK_COMPLETIONPENDING;
  }
  swaps_ = frame;
  swap_pending_ = true;
  swap_callback_ = callback;
  // The frame is with the display now (in a window the X server has it: the swap waits for
  // that), so the swap completes on the next turn of the loop. There is no vertical blank to wait
  // for: holding the completion for a display clock's tick would only make a picture that comes
  // just after one wait a whole period, and the next picture replace it unseen.
  std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive] {
    auto token = alive.lock();
    if (!token || !*token) return;
    swap_pending_ = false;
    stats_.OnSwap(EventLoop::NowUs());
    PP_CompletionCallback cb = swap_callback_;
    cb.func(cb.user_data, PP_OK);
  });
  return PP_OK_COMPLETIONPENDING;
}

void Graphics3D::WriteExitSnapshot() {
  if (!snapshots_.at_exit || snapshots_.directory.empty() || !context_) return;
  if (!context_->preserved()) {
    if (last_frame_.pixels.empty()) return;
    Snapshot(last_frame_, "exit.png", swaps_);
    return;
  }
  // A pbuffer, or a window with a preserved buffer, keeps what was drawn last.
  if (context_->ReadPixels(&scratch_)) Snapshot(scratch_, "exit.png", swaps_);
}

void Graphics3D::Shutdown() {
  if (!*alive_) return;
  *alive_ = false;
  if (swap_pending_) {
    swap_pending_ = false;
    PostCompletion(loop_, swap_callback_, PP_ERROR_ABORTED);
  }
}

}  // namespace browser
