// The connection to the PipeWire daemon: registry, round trips, node parameters, removal notices.
#include "platform/avfoundation/backends/pipewire/pipewire_connection.h"

#include <pipewire/pipewire.h>
#include <spa/pod/pod.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace avf::pipewire {

// Mirrors the part of the daemon's registry that matters for capture: nodes and devices are bound
// as they appear and kept in globals_ with their properties. The loop thread runs the callbacks
// with the loop lock held, and other threads reach the same state through lock(). A request is
// followed by a round trip, a sync whose answer comes after the replies to what was sent before
// it. Watches follow a node by its serial and fire once, when it is removed or the connection is
// lost. Lost is final for a Connection.
struct Connection::Global {
  Connection* owner = nullptr;
  uint32_t id = 0;
  uint64_t serial = 0;
  bool isNode = false;
  NodeMedia media = NodeMedia::None;
  Properties props;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  // Parameter replies, by the sequence number of the request.
  std::map<int, std::vector<std::vector<uint8_t>>> params;
};

// Allocated on its own because PipeWire links the hooks into its listener lists, so their
// addresses must not change while attached.
struct Connection::Hooks {
  spa_hook core{};
  spa_hook registry{};
};

namespace {

Properties FromDict(const spa_dict* dict) {
  Properties props;
  if (dict == nullptr) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    // A null key or value cannot become a std::string, so such items are skipped.
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
  return props;
}

// Falls back to the registry id when the serial is missing or not a whole decimal number: "42"
// gives 42, while "42x" and an empty value give `id`.
uint64_t SerialOf(const Properties& props, uint32_t id) {
  auto it = props.find(PW_KEY_OBJECT_SERIAL);
  if (it == props.end()) return id;
  char* end = nullptr;
  const unsigned long long serial = std::strtoull(it->second.c_str(), &end, 10);
  return end != it->second.c_str() && *end == '\0' ? serial : id;
}

// Where libpipewire looks for the daemon's socket, for the log line when it finds none; empty
// when it has no folder to look in.
std::string SocketPath() {
  // An absolute PIPEWIRE_REMOTE is the path itself; other names are put under the first folder
  // that is set. With only XDG_RUNTIME_DIR=/run/user/1000 the result is /run/user/1000/pipewire-0.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  if (!name.empty() && name[0] == '/') return name;
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* dir = std::getenv(var);
    if (dir && *dir) return std::string(dir) + "/" + name;
  }
  return "";
}

}  // namespace

void Connection::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* dict) {
  auto* self = static_cast<Connection*>(data);
  const bool isNode = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
  const bool isDevice = std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0;
  if (!isNode && !isDevice) return;
  auto global = std::make_unique<Global>();
  global->owner = self;
  global->id = id;
  global->isNode = isNode;
  global->props = FromDict(dict);
  global->serial = SerialOf(global->props, id);
  if (isNode) {
    auto mediaClass = global->props.find(PW_KEY_MEDIA_CLASS);
    global->media = mediaClass == global->props.end() ? NodeMedia::None
                                                      : CaptureMediaOfClass(mediaClass->second);
    // Only capture nodes are of interest; the rest of the graph is left alone.
    if (global->media == NodeMedia::None) return;
    static const pw_node_events nodeEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &Connection::onNodeInfo;
      e.param = &Connection::onNodeParam;
      return e;
    }();
    // Binding makes the daemon send the node's info, which arrives later in onNodeInfo(). If it
    // fails, the node is still listed with the registry's properties, but nodeParams() passes it
    // over.
    global->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (global->proxy) {
      pw_proxy_add_object_listener(global->proxy, &global->listener, &nodeEvents, global.get());
    }
  } else {
    static const pw_device_events deviceEvents = [] {
      pw_device_events e{};
      e.version = PW_VERSION_DEVICE_EVENTS;
      e.info = &Connection::onDeviceInfo;
      return e;
    }();
    global->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
    if (global->proxy) {
      pw_proxy_add_object_listener(global->proxy, &global->listener, &deviceEvents, global.get());
    }
  }
  // Moves only the pointer. The listener hook and its data pointer refer to the Global itself,
  // which stays where it is.
  self->globals_[id] = std::move(global);
}

void Connection::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<Connection*>(data);
  auto it = self->globals_.find(id);
  // Removals are announced for objects onGlobal() ignored, too.
  if (it == self->globals_.end()) return;
  // Taken out of the map before the watchers are called, so that a lookup they make no longer
  // finds the node.
  std::unique_ptr<Global> global = std::move(it->second);
  self->globals_.erase(it);
  if (global->proxy) {
    // The hook lives inside the Global, so it has to leave the proxy's list before both are freed.
    spa_hook_remove(&global->listener);
    pw_proxy_destroy(global->proxy);
  }
  if (global->isNode) self->nodeRemoved(global->serial, "the node was removed");
  self->signal();
}

void Connection::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Connection*>(data);
  if (id != PW_ID_CORE) return;
  // The signal wakes roundTripLocked(), which compares this number with its own.
  self->lastDone_ = seq;
  self->signal();
}

void Connection::onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<Connection*>(data);
  // Errors about single objects (a node that went away while we asked it something) matter to
  // no one here; an error of the core itself means the connection is gone.
  if (id != PW_ID_CORE) return;
  std::string reason = message ? message : "";
  // `res` is a negative errno value, hence the sign change.
  if (reason.empty()) reason = std::strerror(-res);
  self->lost("the PipeWire daemon closed the connection (" + reason + ")");
}

void Connection::onNodeInfo(void* data, const pw_node_info* info) {
  auto* global = static_cast<Global*>(data);
  // Info events may report a change other than properties. When there are some, they are merged
  // in, so keys known only from the registry survive.
  if (info->props == nullptr) return;
  // The bound node's properties are complete; the registry's were a selection.
  for (auto& [key, value] : FromDict(info->props)) global->props[key] = value;
}

// Keeps a reply only if nodeParams() has made an entry for its request number. The pod belongs to
// PipeWire and is valid only during the call, so its bytes are copied; SPA_POD_SIZE counts the
// 8-byte header, so a body of 120 bytes copies 128.
void Connection::onNodeParam(void* data, int seq, uint32_t, uint32_t, uint32_t,
                             const spa_pod* param) {
  auto* global = static_cast<Global*>(data);
  auto it = global->params.find(seq);
  if (it == global->params.end() || param == nullptr) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(param);
  it->second.emplace_back(bytes, bytes + SPA_POD_SIZE(param));
}

void Connection::onDeviceInfo(void* data, const pw_device_info* info) {
  auto* global = static_cast<Global*>(data);
  if (info->props == nullptr) return;
  for (auto& [key, value] : FromDict(info->props)) global->props[key] = value;
}

std::shared_ptr<Connection> Connection::Open(std::string* error) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<Connection> connection(new Connection());
  // On failure the half-built connection is destroyed here; the destructor copes with whatever
  // start() had not made yet.
  if (!connection->start(error)) return nullptr;
  return connection;
}

// The loop and the context are made before the thread runs and need no lock. From
// pw_thread_loop_start() on, everything that touches them must hold it.
bool Connection::start(std::string* error) {
  hooks_ = std::make_unique<Hooks>();
  loop_ = pw_thread_loop_new("avfoundation-pipewire", nullptr);
  if (loop_ == nullptr) {
    *error = std::string("cannot make a PipeWire loop: ") + std::strerror(errno);
    return false;
  }
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (context_ == nullptr) {
    *error = std::string("cannot make a PipeWire context: ") + std::strerror(errno);
    return false;
  }
  if (pw_thread_loop_start(loop_) < 0) {
    *error = "cannot start the PipeWire loop thread";
    return false;
  }
  lock();
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    // Saved at once, because unlock(), getenv() and stat() may change errno before the message is
    // built.
    const int code = errno;
    unlock();
    const std::string socket = SocketPath();
    struct stat info {};
    if (socket.empty()) {
      *error = "no PipeWire daemon (XDG_RUNTIME_DIR is not set)";
    } else if (stat(socket.c_str(), &info) != 0 && errno == ENOENT) {
      // libpipewire reports a missing socket as "host is down"; say what it is.
      *error = "no PipeWire daemon at " + socket + " (no such socket)";
    } else {
      *error = "no PipeWire daemon at " + socket + " (" + std::strerror(code) + ")";
    }
    return false;
  }
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Connection::onCoreDone;
    e.error = &Connection::onCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &hooks_->core, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Connection::onGlobal;
    e.global_remove = &Connection::onGlobalRemove;
    return e;
  }();
  pw_registry_add_listener(registry_, &hooks_->registry, &registryEvents, this);
  // The registry was asked for before this sync, so when the answer comes the existing objects
  // have been announced and bound.
  const bool answered = roundTripLocked(error);
  unlock();
  return answered;
}

// Takes things down in reverse order: proxies, registry and core under the lock, then the thread,
// then the context and the loop. The watches are not called.
Connection::~Connection() {
  if (loop_ == nullptr) return;
  lock();
  for (auto& [id, global] : globals_) {
    if (global->proxy) {
      spa_hook_remove(&global->listener);
      pw_proxy_destroy(global->proxy);
    }
  }
  globals_.clear();
  if (registry_) {
    spa_hook_remove(&hooks_->registry);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_) {
    spa_hook_remove(&hooks_->core);
    pw_core_disconnect(core_);
  }
  // Must come before the stop, which joins the loop thread: that thread needs the lock to finish.
  unlock();
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

void Connection::lock() const { pw_thread_loop_lock(loop_); }
void Connection::unlock() const { pw_thread_loop_unlock(loop_); }
// The false means the loop thread does not wait for the woken thread to take note.
void Connection::signal() const { pw_thread_loop_signal(loop_, false); }

// The caller holds the lock, which is released while waiting and held again when `done` runs. Any
// signal wakes the wait, so the condition is tested each time. The deadline is fixed at the start:
// with 5000 ms, a wake after 2000 leaves 3000. After a timeout `done` is asked once more, in case
// it came true at the last moment.
bool Connection::waitLocked(const std::function<bool()>& done, int timeoutMs) const {
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, int64_t{timeoutMs} * SPA_NSEC_PER_MSEC);
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  }
  return true;
}

// Called with the lock held, which is let go during the wait, so pointers into globals_ may be
// stale afterwards. Losing the connection ends the wait early but counts as failure.
bool Connection::roundTripLocked(std::string* error) {
  if (lost_) {
    *error = lostReason_;
    return false;
  }
  // The wait compares by difference: for request 5, a last answer of 4 gives -1 and waits on,
  // while 5 or 7 ends it.
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // Replies come in order, and the numbers rise: once a later or equal one is done, so is ours.
  if (!waitLocked([&] { return lost_ || lastDone_ - seq >= 0; }, kAnswerTimeoutMs) || lost_) {
    *error = lost_ ? lostReason_ : "the PipeWire daemon did not answer in time";
    return false;
  }
  return true;
}

bool Connection::refresh(std::string* error) {
  lock();
  // The first trip brings the registry up to date (binding new nodes and devices), the second
  // the properties of what the first bound.
  const bool ok = roundTripLocked(error) && roundTripLocked(error);
  unlock();
  return ok;
}

bool Connection::connected(std::string* reason) const {
  lock();
  const bool ok = !lost_;
  if (!ok && reason) *reason = lostReason_;
  unlock();
  return ok;
}

std::vector<Connection::Node> Connection::captureNodes() const {
  std::vector<Node> nodes;
  lock();
  for (const auto& [id, global] : globals_) {
    if (!global->isNode || global->media == NodeMedia::None) continue;
    Node node;
    node.id = id;
    node.serial = global->serial;
    node.media = global->media;
    node.props = global->props;
    // "device.id" is text and holds a registry id, not a serial. If it is no whole number, or the
    // id is unknown or names a node, the node is listed without a device.
    auto deviceID = global->props.find(PW_KEY_DEVICE_ID);
    if (deviceID != global->props.end()) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(deviceID->second.c_str(), &end, 10);
      auto device = end != deviceID->second.c_str() && *end == '\0'
                        ? globals_.find(static_cast<uint32_t>(value))
                        : globals_.end();
      if (device != globals_.end() && !device->second->isNode) {
        node.hasDevice = true;
        node.deviceProps = device->second->props;
      }
    }
    nodes.push_back(std::move(node));
  }
  unlock();
  // Serials rise as objects are made, while ids are used again, so this gives the oldest first.
  // The renaming of duplicate IDs relies on that order. The nodes are copies and need no lock.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.serial < b.serial; });
  return nodes;
}

// Checking and registering happen under one lock, so a removal cannot slip in between. When the
// node is missing or the connection lost, `gone` runs before this returns, and the 0 says there is
// nothing to unwatch.
uint64_t Connection::watchNode(uint64_t serial, std::function<void(const std::string&)> gone) {
  lock();
  bool exists = false;
  for (const auto& [id, global] : globals_) {
    if (global->isNode && global->serial == serial) exists = true;
  }
  if (lost_ || !exists) {
    const std::string why = lost_ ? lostReason_ : "the node was removed";
    unlock();
    gone(why);
    return 0;
  }
  const uint64_t handle = nextWatch_++;
  watches_[handle] = Watch{serial, std::move(gone)};
  unlock();
  return handle;
}

void Connection::unwatch(uint64_t handle) {
  lock();
  // Erasing a handle whose watch has already fired does nothing, so callers need not keep track of
  // that.
  watches_.erase(handle);
  unlock();
}

// Collects the matching callbacks and removes their watches first, then calls them: a callback may
// itself add or remove watches, which would upset the loop over the map.
void Connection::nodeRemoved(uint64_t serial, const std::string& why) {
  std::vector<std::function<void(const std::string&)>> calls;
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.serial == serial) {
      calls.push_back(std::move(it->second.gone));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& call : calls) call(why);
}

void Connection::lost(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  lostReason_ = reason;
  std::map<uint64_t, Watch> watches;
  // Emptied before the calls, so each watch fires once and callbacks can change watches_ freely.
  // The flag and the reason are already set, so a new watchNode() reports the loss at once.
  watches.swap(watches_);
  for (auto& [handle, watch] : watches) watch.gone(reason);
  // Wakes round trips and starting captures, which would otherwise sit out their timeouts.
  signal();
}

// Returns copies of the node's parameter pods, or nothing when the node is unknown or has no
// proxy. It waits for the loop thread, so it must not be called from there.
std::vector<std::vector<uint8_t>> Connection::nodeParams(uint64_t serial, uint32_t paramId) {
  std::vector<std::vector<uint8_t>> params;
  lock();
  // Looks the node up by serial each time, because a Global pointer may dangle once the wait below
  // has released the lock.
  auto find = [&]() -> Global* {
    for (auto& [id, global] : globals_) {
      if (global->isNode && global->serial == serial && global->proxy) return global.get();
    }
    return nullptr;
  };
  Global* node = find();
  if (node != nullptr && !lost_) {
    // The replies carry the request's message number, which the call returns (the number passed
    // in is not what comes back). They arrive on the loop thread, after we let go of the lock.
    const int seq = pw_node_enum_params(reinterpret_cast<pw_node*>(node->proxy), 0, paramId, 0,
                                        UINT32_MAX, nullptr);
    // Makes the empty entry that lets onNodeParam() accept the replies. The lock is still held, so
    // none can arrive before it exists.
    node->params[seq];
    std::string error;
    // The result is not needed: after a timeout or a loss, the replies that did arrive are still
    // returned.
    roundTripLocked(&error);
    // The node may have gone meanwhile.
    if ((node = find()) != nullptr) {
      auto it = node->params.find(seq);
      if (it != node->params.end()) {
        params = std::move(it->second);
        // Request numbers are not asked for twice, so the entry is dropped to keep the map from
        // growing.
        node->params.erase(it);
      }
    }
  }
  unlock();
  return params;
}

}  // namespace avf::pipewire
