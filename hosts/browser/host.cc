/*
 * Runs one plug-in instance from load to shutdown on a single event loop. Run loads the library,
 * creates the instance and queues the first view and the page script, in which each step arranges
 * the next, so socket and plug-in callbacks run in between. A timer in CheckEnd watches counters,
 * timeout and idle time; it, a posted message or a closed window records end_reason_ and quits the
 * loop. Finish then prints the summary and tears down in order: instance, queued completions,
 * module, resources.
 */
#include "hosts/browser/host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <ppapi/c/pp_errors.h>
#include <ppapi/c/ppb_graphics_3d.h>
#include <ppapi/c/ppp.h>

#include "hosts/browser/egl_context.h"
#include "hosts/browser/graphics_3d.h"
#include "hosts/browser/interfaces.h"
#include "hosts/browser/tcp_socket.h"
#include "hosts/browser/video_decoder.h"
#include "hosts/browser/x11_window.h"

namespace browser {

Host* Host::current_ = nullptr;

namespace {

// Looks beside the executable, not in the working directory: /opt/a/bin/browser tries
// /opt/a/bin/../lib/tolmer first. argv0 stands in when /proc/self/exe cannot be read.
std::string DefaultPluginPath(const char* argv0) {
  char path[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  // Installed: <prefix>/bin beside <prefix>/lib/tolmer. The build tree keeps it in lib/.
  std::string installed = dir + "/../lib/tolmer/libframesink.so";
  // Only the installed path is tested. The other is returned untested, and dlopen in LoadPlugin
  // reports it if it is missing too.
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return dir + "/../lib/libframesink.so";
}

const char* LevelName(int level) {
  switch (level) {
    case PP_LOGLEVEL_TIP:
      return "tip";
    case PP_LOGLEVEL_LOG:
      return "log";
    case PP_LOGLEVEL_WARNING:
      return "warning";
    case PP_LOGLEVEL_ERROR:
      return "error";
    default:
      return "level-unknown";
  }
}

// An end condition that only CheckEnd sees is noticed up to about 50 ms late, or later if a
// callback holds the loop.
constexpr int64_t kCheckIntervalUs = 50000;

}  // namespace

Host::Host(HostOptions options) : options_(std::move(options)) { current_ = this; }

// Resources go while the library is still mapped, since completion callbacks point into its code,
// and while current_ still leads interface calls to this host. window_ is a member and so outlives
// this body, which the drawing context needs because it was given a raw pointer to the window.
Host::~Host() {
  resources_.Clear();
  if (library_) dlclose(library_);
  current_ = nullptr;
}

// Flushes after each line so that a reader on a pipe sees events as they happen rather than when a
// buffer fills.
void Host::Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool Host::LoadPlugin(const char* argv0) {
  std::string path = options_.plugin_path.empty() ? DefaultPluginPath(argv0) : options_.plugin_path;
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of in the middle of a
  // session.
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    std::fprintf(stderr, "browser: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  auto initialize =
      reinterpret_cast<PP_InitializeModule_Func>(dlsym(library_, "PPP_InitializeModule"));
  auto get_interface = reinterpret_cast<PP_GetInterface_Func>(dlsym(library_, "PPP_GetInterface"));
  // The shutdown function is only called in Finish, but a library without it is refused before its
  // module is initialized.
  if (!initialize || !get_interface || !dlsym(library_, "PPP_ShutdownModule")) {
    std::fprintf(stderr, "browser: %s lacks the plug-in exports\n", path.c_str());
    return false;
  }
  int32_t rc = initialize(kModule, &GetBrowserInterface);
  if (rc != PP_OK) {
    std::fprintf(stderr, "browser: PPP_InitializeModule failed with %d\n", rc);
    return false;
  }
  module_initialized_ = true;
  // The module has to be initialized before it is asked for interfaces. Only the instance
  // interface is required; the other two may be null, and PostVar and OnContextLost test them
  // before each use.
  ppp_instance_ = static_cast<const PPP_Instance_1_1*>(get_interface(PPP_INSTANCE_INTERFACE_1_1));
  ppp_messaging_ =
      static_cast<const PPP_Messaging_1_0*>(get_interface(PPP_MESSAGING_INTERFACE_1_0));
  ppp_graphics_ =
      static_cast<const PPP_Graphics3D_1_0*>(get_interface(PPP_GRAPHICS_3D_INTERFACE_1_0));
  if (!ppp_instance_) {
    std::fprintf(stderr, "browser: the plug-in offers no %s\n", PPP_INSTANCE_INTERFACE_1_1);
    return false;
  }
  Print("host: loaded " + path);
  return true;
}

void Host::PostMessageToPage(PP_Instance instance, PP_Var message) {
  if (!IsInstance(instance)) return;
  NoteProgress();
  std::string text = vars_.Describe(message);
  if (!options_.quiet_messages) Print("message: " + text);
  for (const std::string& m : options_.exit_on_messages) {
    // The type test keeps a dictionary or number whose description reads the same from ending the
    // session. The first reason recorded stays, so later matches change nothing.
    if (message.type == PP_VARTYPE_STRING && text == m && end_reason_.empty()) {
      end_reason_ = "the plug-in posted \"" + m + "\"";
      // Let what is already queued run before ending, as a page would still see it.
      loop_.Post([this] { loop_.Quit(); });
    }
  }
}

// Counts as progress even when quiet_messages suppresses the line, so printing does not affect
// when the idle exit comes.
void Host::ConsoleLog(PP_Instance instance, int level, PP_Var value) {
  if (!IsInstance(instance)) return;
  NoteProgress();
  if (!options_.quiet_messages) {
    Print(std::string("console ") + LevelName(level) + ": " + vars_.Describe(value));
  }
}

bool Host::BindGraphics(PP_Instance instance, PP_Resource device) {
  if (!IsInstance(instance) || !resources_.Get<Graphics3D>(device)) return false;
  bound_graphics_ = device;
  return true;
}

// Returns 0 for every refusal. The work goes from the attribute list to the optional window, then
// the EGL context, then the resource that owns that context.
PP_Resource Host::CreateGraphics3D(PP_Instance instance, const int32_t* attribs) {
  if (!IsInstance(instance)) return 0;
  // graphics_ is not reset when the plug-in releases its context, so the lookup decides: an id
  // that no longer resolves leaves room for a new one.
  if (graphics_ && resources_.Get<Graphics3D>(graphics_)) {
    std::fprintf(stderr, "browser: one drawing context per instance\n");
    return 0;
  }
  EglContextConfig config;
  // The list is name and value pairs closed by a single NONE: {WIDTH, 640, HEIGHT, 480, NONE}
  // takes two rounds and stops at the fifth number. A null list leaves the defaults of
  // EglContextConfig.
  for (const int32_t* a = attribs; a && a[0] != PP_GRAPHICS3DATTRIB_NONE; a += 2) {
    int32_t v = a[1];
    switch (a[0]) {
      case PP_GRAPHICS3DATTRIB_WIDTH:
        config.width = v;
        break;
      case PP_GRAPHICS3DATTRIB_HEIGHT:
        config.height = v;
        break;
      case PP_GRAPHICS3DATTRIB_RED_SIZE:
        config.red = v;
        break;
      case PP_GRAPHICS3DATTRIB_GREEN_SIZE:
        config.green = v;
        break;
      case PP_GRAPHICS3DATTRIB_BLUE_SIZE:
        config.blue = v;
        break;
      case PP_GRAPHICS3DATTRIB_ALPHA_SIZE:
        config.alpha = v;
        break;
      case PP_GRAPHICS3DATTRIB_DEPTH_SIZE:
        config.depth = v;
        break;
      case PP_GRAPHICS3DATTRIB_STENCIL_SIZE:
        config.stencil = v;
        break;
      case PP_GRAPHICS3DATTRIB_SAMPLES:
      case PP_GRAPHICS3DATTRIB_SAMPLE_BUFFERS:
        // Asking for zero samples is the same as not asking, so only a nonzero value is refused.
        if (v != 0) {
          std::fprintf(stderr, "browser: multisampling is not offered\n");
          return 0;
        }
        break;
      default:
        std::fprintf(stderr, "browser: unknown context attribute 0x%x\n", a[0]);
        return 0;
    }
  }
  // Checked after the whole list has been read, because width and height are separate attributes
  // and may come in either order.
  if (config.width <= 0 || config.height <= 0 || config.width > 8192 || config.height > 8192) {
    std::fprintf(stderr, "browser: context size %dx%d refused\n", config.width, config.height);
    return 0;
  }
  std::string error;
  if (options_.window) {
    window_ = X11Window::Open(config.width, config.height, "framesink", &error);
    if (!window_) {
      std::fprintf(stderr, "browser: %s\n", error.c_str());
      return 0;
    }
    config.window = window_.get();
    // Window events are handled on the main loop, between plug-in callbacks. A false return ends
    // the session here, unless another reason was recorded first.
    loop_.Watch(window_->fd(), POLLIN, [this](short) {
      if (!window_->ProcessEvents() && end_reason_.empty()) {
        end_reason_ = "the window was closed";
        loop_.Quit();
      }
    });
  }
  std::shared_ptr<EglContext> context = EglContext::Create(config, &error);
  if (!context) {
    std::fprintf(stderr, "browser: cannot create the drawing context: %s\n", error.c_str());
    return 0;
  }
  Print(std::string("host: drawing context ") + std::to_string(config.width) + "x" +
        std::to_string(config.height) + (options_.window ? " in an X11 window" : " off-screen"));
  // Both callbacks capture this; that holds because Finish and the destructor clear the resources
  // while the host still exists.
  graphics_ = resources_.Add(std::make_unique<Graphics3D>(
      instance, loop_, stats_, std::move(context), options_.snapshots,
      [this](const std::string& line) { Print(line); }, [this] { OnContextLost(); }));
  return graphics_;
}

Graphics3D* Host::GlContext(PP_Resource context) { return resources_.Get<Graphics3D>(context); }

PP_Resource Host::CreateTcpSocket(PP_Instance instance) {
  if (!IsInstance(instance)) return 0;
  // Only a positive count is recorded. End of stream (0) and errors (negative) are not progress,
  // so a dead connection cannot put off the idle exit.
  return resources_.Add(std::make_unique<TcpSocket>(instance, loop_, [this](int32_t n) {
    if (n > 0) {
      stats_.OnBytesRead(n);
      NoteProgress();
    }
  }));
}

PP_Resource Host::CreateNetAddress(PP_Instance instance, const PP_NetAddress_IPv4* address) {
  if (!IsInstance(instance) || !address) return 0;
  return resources_.Add(std::make_unique<NetAddress>(instance, *address));
}

PP_Resource Host::CreateVideoDecoder(PP_Instance instance) {
  if (!IsInstance(instance)) return 0;
  return resources_.Add(std::make_unique<VideoDecoder>(
      instance, loop_, stats_,
      [this](const void* data, uint32_t size) { return vars_.ArrayBufferCreatedAt(data, size); },
      options_.decode_threads));
}

void Host::OnContextLost() {
  Print("host: the drawing context was lost");
  if (instance_alive_ && ppp_graphics_) ppp_graphics_->Graphics3DContextLost(kInstance);
}

// The same rectangle serves as position and clip, which tells the plug-in that its whole view is
// visible.
void Host::GiveView(int width, int height) {
  if (!instance_alive_) return;
  PP_Rect rect{PP_Point{0, 0}, PP_Size{width, height}};
  ppp_instance_->DidChangeView(kInstance, &rect, &rect);
}

// Takes over the caller's reference and releases it even when nobody receives the message. A
// plug-in that keeps the var has to add a reference of its own.
void Host::PostVar(PP_Var message) {
  if (instance_alive_ && ppp_messaging_) ppp_messaging_->HandleMessage(kInstance, message);
  vars_.Release(message);
}

// Runs one step and arranges for the following one. Past the last step it sets script_done_, which
// arms the idle exit, and notes progress so that the idle time starts at the end of the script.
void Host::RunStep(size_t index) {
  if (loop_.quitting()) return;
  if (index >= options_.steps.size()) {
    script_done_ = true;
    NoteProgress();
    return;
  }
  const ScriptStep& step = options_.steps[index];
  // Queued rather than called directly, so completions already waiting run between two steps and a
  // long script does not deepen the stack.
  auto next = [this, index] { RunStep(index + 1); };
  switch (step.kind) {
    case ScriptStep::Kind::kView:
      GiveView(step.width, step.height);
      loop_.Post(next);
      return;
    case ScriptStep::Kind::kWait:
      // Widened before multiplying: an hour is 3600000 ms, or 3600000000 us, which does not fit in
      // 32 bits.
      loop_.PostDelayed(int64_t{step.wait_ms} * 1000, next);
      return;
    case ScriptStep::Kind::kMessage: {
      PP_Var var;
      std::string error;
      if (!JsonToVar(step.message, vars_, EventLoop::NowUs(), &var, &error)) {
        std::fprintf(stderr, "browser: message not sent: %s\n", error.c_str());
      } else {
        PostVar(var);
      }
      loop_.Post(next);
      return;
    }
    case ScriptStep::Kind::kFrames: {
      frames_ = std::make_unique<FramePlay>();
      std::string error;
      if (!ReadH264File(step.frames_file, &frames_->units, &error)) {
        std::fprintf(stderr, "browser: %s\n", error.c_str());
        frames_.reset();
        loop_.Post(next);
        return;
      }
      Print("host: playing " + std::to_string(frames_->units.size()) + " frames of " +
            step.frames_file);
      // Taken after the file has been read, so loading time does not make the first frames late.
      // PlayFrames moves on to the next step itself when the units run out.
      frames_->start_us = EventLoop::NowUs();
      PlayFrames(index, 0);
      return;
    }
  }
}

void Host::PlayFrames(size_t step_index, size_t frame_index) {
  if (loop_.quitting() || !frames_) return;
  const ScriptStep& step = options_.steps[step_index];
  if (frame_index >= frames_->units.size()) {
    // Freed before the next step starts, because that step may be another frames file that fills
    // frames_ anew.
    frames_.reset();
    RunStep(step_index + 1);
    return;
  }
  const AccessUnitRecord& unit = frames_->units[frame_index];
  int64_t now = EventLoop::NowUs();
  PP_Var buffer = vars_.MakeArrayBuffer(static_cast<uint32_t>(unit.data.size()), now);
  if (!unit.data.empty()) {
    std::copy(unit.data.begin(), unit.data.end(), vars_.ArrayBufferData(buffer));
  }
  // At 30 frames a second this is 33333 us. A rate of 0 gives 0, so every frame is due at once,
  // though each still goes through the loop.
  int64_t interval_us = step.frames_fps > 0 ? 1000000 / step.frames_fps : 0;
  // Worked out from the index instead of by adding intervals, so rounding does not build up: at 30
  // frames a second the stamps are 0, 33, 66, 100. At rate 0 they rise by 1 ms a frame and stay
  // distinct.
  int64_t pts = step.first_pts_ms +
                (step.frames_fps > 0 ? static_cast<int64_t>(frame_index) * 1000 / step.frames_fps
                                     : static_cast<int64_t>(frame_index));
  PP_Var dict = vars_.MakeDictionary();
  vars_.DictionarySet(dict, "buffer", buffer);
  vars_.DictionarySet(dict, "byteOffset", MakeInt(0));
  vars_.DictionarySet(dict, "byteLength", MakeInt(static_cast<int32_t>(unit.data.size())));
  vars_.DictionarySet(dict, "syncFrame", MakeBool(unit.key));
  // An integer var holds 32 bits, so a stamp above 2147483647 ms is sent as a double.
  vars_.DictionarySet(
      dict, "presentationTimeMs",
      pts <= INT32_MAX ? MakeInt(static_cast<int32_t>(pts)) : MakeDouble(static_cast<double>(pts)));
  vars_.Release(buffer);
  NoteProgress();
  PostVar(dict);
  // Due times count from the start of playback, so a slow frame does not delay all later ones. If
  // frame 0 at 30 a second takes 5000 us, the wait is 28333 us.
  int64_t due = frames_->start_us + static_cast<int64_t>(frame_index + 1) * interval_us;
  loop_.PostDelayed(due - EventLoop::NowUs(),
                    [this, step_index, frame_index] { PlayFrames(step_index, frame_index + 1); });
}

// The tests run in order and the first that holds wins, so reaching the painted count in the same
// round as the timeout still exits with status 0. Idle time counts only once the script is done; a
// long wait step does not trigger it.
void Host::CheckEnd() {
  int64_t now = EventLoop::NowUs();
  if (end_reason_.empty()) {
    if (options_.exit_after_painted > 0 && stats_.painted() >= options_.exit_after_painted) {
      end_reason_ = std::to_string(options_.exit_after_painted) + " pictures painted";
    } else if (now - start_us_ > int64_t{options_.timeout_ms} * 1000) {
      end_reason_ = "timed out after " + std::to_string(options_.timeout_ms) + " ms";
      exit_status_ = 3;
    } else if (script_done_ && now - last_progress_us_ > int64_t{options_.idle_exit_ms} * 1000) {
      end_reason_ = "idle for " + std::to_string(options_.idle_exit_ms) + " ms";
    }
  }
  if (!end_reason_.empty()) {
    loop_.Quit();
    return;
  }
  loop_.PostDelayed(kCheckIntervalUs, [this] { CheckEnd(); });
}

// The snapshot needs the live drawing context and the summary should not include teardown, so both
// come before the instance is destroyed.
void Host::Finish() {
  if (graphics_) {
    if (Graphics3D* g = resources_.Get<Graphics3D>(graphics_)) g->WriteExitSnapshot();
  }
  StatsSummary summary = stats_.Summarize();
  Print("host: ending: " + (end_reason_.empty() ? std::string("done") : end_reason_));
  Print(SummaryLine(summary));
  Print(SummaryJson(summary));
  if (instance_alive_) {
    // Cleared before the call so that a context loss during DidDestroy is not reported to an
    // instance that is going away.
    instance_alive_ = false;
    ppp_instance_->DidDestroy(kInstance);
  }
  // Completions of operations the instance aborted still arrive, and are dropped by it.
  loop_.RunPending();
  if (module_initialized_) {
    // Called only after the queued completions have run, since their callbacks are plug-in code
    // that expects an initialized module.
    auto shutdown = reinterpret_cast<PP_ShutdownModule_Func>(dlsym(library_, "PPP_ShutdownModule"));
    if (shutdown) shutdown();
    module_initialized_ = false;
  }
  // Comes after the module shutdown, during which the plug-in may still release its ids. The last
  // RunPending takes what the clearing itself has queued.
  resources_.Clear();
  loop_.RunPending();
}

// Returns 1 when setup fails, 3 after a timeout and 0 for any other end.
int Host::Run(const char* argv0) {
  if (!loop_.ok()) {
    std::fprintf(stderr, "browser: cannot create the main loop\n");
    return 1;
  }
  const std::string& snapshots = options_.snapshots.directory;
  if (!snapshots.empty() && mkdir(snapshots.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "browser: cannot create %s: %s\n", snapshots.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // Set before loading, so the time the plug-in takes to load and start counts towards the
  // timeout.
  start_us_ = EventLoop::NowUs();
  last_progress_us_ = start_us_;
  if (!LoadPlugin(argv0)) return 1;
  const char* names[] = {"type", "width", "height"};
  // Named strings, because the values array points into them and they must last through DidCreate.
  std::string w = std::to_string(options_.width), h = std::to_string(options_.height);
  const char* values[] = {"application/x-tolmer-framesink", w.c_str(), h.c_str()};
  // instance_alive_ is still false here, so after a refusal Finish skips DidDestroy but still
  // shuts the module down.
  if (!ppp_instance_->DidCreate(kInstance, 3, names, values)) {
    std::fprintf(stderr, "browser: the plug-in refused the instance\n");
    Finish();
    return 1;
  }
  instance_alive_ = true;
  // Queued so that the first view reaches the plug-in from the running loop, after DidCreate has
  // returned, and before any script step.
  loop_.Post([this] {
    GiveView(options_.width, options_.height);
    RunStep(0);
  });
  loop_.PostDelayed(kCheckIntervalUs, [this] { CheckEnd(); });
  loop_.Run();
  Finish();
  return exit_status_;
}

}  // namespace browser
