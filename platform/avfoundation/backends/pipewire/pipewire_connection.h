// The process's connection to the PipeWire daemon: a loop thread of its own, the registry's
// capture nodes and devices with their full properties, round trips to the daemon, and notices
// when a node or the daemon itself goes away.
//
// PipeWire calls everything back on the loop thread with the loop locked; the public functions
// lock it themselves (the lock is recursive, so they may also be called from the loop thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/avfoundation/backends/pipewire/node_description.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_node_info;
struct pw_device_info;
struct spa_dict;
struct spa_pod;

namespace avf::pipewire {

class Connection {
 public:
  // Longest wait for an answer from the daemon.
  static constexpr int kAnswerTimeoutMs = 5000;

  // Connects. Null with `error` set when no daemon answers.
  static std::shared_ptr<Connection> Open(std::string* error);
  // Must not run on the loop thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Node {
    uint32_t id = 0;
    uint64_t serial = 0;  // object.serial: never reused while the daemon runs
    NodeMedia media = NodeMedia::None;
    Properties props;
    bool hasDevice = false;
    Properties deviceProps;
  };

  // Two round trips to the daemon: afterwards every node that existed when it was called is
  // known with its full properties. False with `error` set when the connection is lost or the
  // daemon does not answer in time.
  bool refresh(std::string* error);
  // False once the daemon has gone away; `reason` says why.
  bool connected(std::string* reason = nullptr) const;
  // The capture nodes, oldest first.
  std::vector<Node> captureNodes() const;

  // Calls `gone` once, on the loop thread, when the node with `serial` is removed or the
  // connection is lost (immediately, on the caller's thread, when neither exists any more).
  // `gone` must not block. The handle is for unwatch().
  uint64_t watchNode(uint64_t serial, std::function<void(const std::string& why)> gone);
  void unwatch(uint64_t handle);

  // The node's parameters of kind `paramId` (SPA_PARAM_EnumFormat, SPA_PARAM_Format), each a
  // copy of its pod. Empty when the node has none, is gone, or does not answer in time.
  std::vector<std::vector<uint8_t>> nodeParams(uint64_t serial, uint32_t paramId);

  // For streams: the loop, its lock and the core.
  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }
  void lock() const;
  void unlock() const;
  // With the lock held: waits (releasing it meanwhile) until `done` holds or `timeoutMs` pass;
  // whoever changes what `done` looks at calls signal(). Returns done().
  bool waitLocked(const std::function<bool()>& done, int timeoutMs) const;
  void signal() const;

 private:
  struct Global;
  struct Watch {
    uint64_t serial;
    std::function<void(const std::string&)> gone;
  };

  Connection() = default;
  bool start(std::string* error);
  bool roundTripLocked(std::string* error);
  void lost(const std::string& reason);
  void nodeRemoved(uint64_t serial, const std::string& why);

  // Registry, core and proxy events.
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                       uint32_t version, const struct spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
  static void onNodeInfo(void* data, const struct pw_node_info* info);
  static void onNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                          const struct spa_pod* param);
  static void onDeviceInfo(void* data, const struct pw_device_info* info);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  struct Hooks;
  std::unique_ptr<Hooks> hooks_;

  // Guarded by the loop lock.
  std::map<uint32_t, std::unique_ptr<Global>> globals_;
  std::map<uint64_t, Watch> watches_;
  uint64_t nextWatch_ = 1;
  int lastDone_ = 0;
  bool lost_ = false;
  std::string lostReason_;
};

}  // namespace avf::pipewire
