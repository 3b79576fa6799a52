// The browser host: loads the plug-in library, offers it the host interfaces, creates one
// instance with a view, plays the page, and ends with a summary. Every plug-in entry point and
// completion runs on this host's one main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ppapi/c/pp_var.h>
#include <ppapi/c/ppb_net_address.h>
#include <ppapi/c/ppp_graphics_3d.h>
#include <ppapi/c/ppp_instance.h>
#include <ppapi/c/ppp_messaging.h>

#include "hosts/browser/event_loop.h"
#include "hosts/browser/frame_stats.h"
#include "hosts/browser/host_options.h"
#include "hosts/browser/resource_table.h"
#include "hosts/browser/var_table.h"

namespace browser {

class X11Window;
class Graphics3D;

class Host {
 public:
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the whole session; returns the process exit status.
  int Run(const char* argv0);

  // The host the C interface tables reach (there is one per process).
  static Host* current() { return current_; }

  EventLoop& loop() { return loop_; }
  VarTable& vars() { return vars_; }
  ResourceTable& resources() { return resources_; }
  FrameStats& stats() { return stats_; }
  const HostOptions& options() const { return options_; }
  bool IsInstance(PP_Instance instance) const { return instance == kInstance; }

  // Operations behind the interface tables.
  void PostMessageToPage(PP_Instance instance, PP_Var message);
  void ConsoleLog(PP_Instance instance, int level, PP_Var value);
  bool BindGraphics(PP_Instance instance, PP_Resource device);
  PP_Resource CreateGraphics3D(PP_Instance instance, const int32_t* attribs);
  PP_Resource CreateTcpSocket(PP_Instance instance);
  PP_Resource CreateNetAddress(PP_Instance instance, const PP_NetAddress_IPv4* address);
  PP_Resource CreateVideoDecoder(PP_Instance instance);
  // The context a GL call names, or null (the call is then dropped).
  Graphics3D* GlContext(PP_Resource context);

  // Something moved: bytes, pictures, swaps or messages. The idle exit counts from here.
  void NoteProgress() { last_progress_us_ = EventLoop::NowUs(); }
  void Print(const std::string& line);

 private:
  static constexpr PP_Instance kInstance = 1;
  static constexpr PP_Module kModule = 1;

  bool LoadPlugin(const char* argv0);
  void GiveView(int width, int height);
  void RunStep(size_t index);
  void PlayFrames(size_t step_index, size_t frame_index);
  void PostVar(PP_Var message);
  void CheckEnd();
  void OnContextLost();
  void Finish();

  static Host* current_;
  HostOptions options_;
  EventLoop loop_;
  VarTable vars_;
  ResourceTable resources_;
  FrameStats stats_;
  std::unique_ptr<X11Window> window_;

  void* library_ = nullptr;
  bool module_initialized_ = false;
  bool instance_alive_ = false;
  const PPP_Instance_1_1* ppp_instance_ = nullptr;
  const PPP_Messaging_1_0* ppp_messaging_ = nullptr;
  const PPP_Graphics3D_1_0* ppp_graphics_ = nullptr;
  PP_Resource bound_graphics_ = 0;
  PP_Resource graphics_ = 0;  // the one context the instance created

  struct FramePlay {
    std::vector<AccessUnitRecord> units;
    int64_t start_us = 0;
  };
  std::unique_ptr<FramePlay> frames_;
  bool script_done_ = false;
  int64_t last_progress_us_ = 0;
  int64_t start_us_ = 0;
  int exit_status_ = 0;
  std::string end_reason_;
};

}  // namespace browser
