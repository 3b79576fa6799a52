/*
 * Plays the browser for a Pepper plug-in inside one process: it initialises the plug-in through
 * its entry points, forwards page events to it, and answers its calls from scripted state.
 * Interface lookups go through a process-wide current host, so a Host has to exist before the
 * plug-in is initialised. Asynchronous operations record what is outstanding and queue a task;
 * RunUntilIdle later runs the task, which invokes the plug-in's callback. Variables and resources
 * are reference counted in maps keyed by ids that are not reused, while sockets, decoders and
 * contexts stay owned by the host after release, so queued tasks can still point at them. Misuse
 * is noted in violations instead of stopping the run.
 */
#include "testing/pepper/scripted_host.h"

#include <algorithm>
#include <cstring>

namespace scripted {

namespace {

// Static because GetInterface is handed to the plug-in as a plain function pointer and has no
// object to work on.
Host* g_current = nullptr;

// Stops a plug-in that keeps posting work to itself from hanging the run. The limit applies to
// each RunUntilIdle call, not to the life of the host.
constexpr size_t kMaxTasksPerRun = 50'000'000;
// Larger array buffers are refused, as a browser refuses an allocation it cannot make.
constexpr uint32_t kMaxArrayBuffer = 256u * 1024 * 1024;

// Types listed here own an entry in vars_ under as_id. For other types the union holds the value
// itself, so as_id must not be read from them.
bool IsRefCounted(PP_VarType type) {
  return type == PP_VARTYPE_STRING || type == PP_VARTYPE_OBJECT || type == PP_VARTYPE_ARRAY ||
         type == PP_VARTYPE_DICTIONARY || type == PP_VARTYPE_ARRAY_BUFFER;
}

}  // namespace

// The newest host becomes the current one, replacing any earlier host that is still alive.
Host::Host() { g_current = this; }

Host::~Host() {
  // Let every outstanding completion run (dropped by the plug-in if its owner is gone), so that
  // nothing the plug-in allocated for it is left behind.
  RunUntilIdle();
  // Shutdown happens while this host is still current, because the plug-in may look up or call
  // interfaces during it. The second drain runs whatever the shutdown queued.
  Unload();
  RunUntilIdle();
  // A host built later may have taken over in the meantime, and its registration must survive this
  // destructor.
  if (g_current == this) g_current = nullptr;
}

Host* Host::Current() { return g_current; }

// Returns null when no host is alive and for names in hidden_interfaces, so to the plug-in a
// hidden interface looks the same as one that does not exist.
const void* Host::GetInterface(const char* name) {
  if (!g_current || !name) return nullptr;
  if (g_current->hidden_interfaces.count(name) != 0) return nullptr;
  return TableFor(name);
}

// --- the plug-in ---

int32_t Host::Load(const PluginEntryPoints& plugin) {
  // On a fresh host a failed initialisation leaves loaded_ false and the ppp_ tables null. Unload
  // then skips the shutdown call, page events do nothing, and CreateInstance returns 0.
  plugin_ = plugin;
  const int32_t result = plugin_.initialize_module(1, &Host::GetInterface);
  if (result != PP_OK) return result;
  loaded_ = true;
  // The plug-in may lack any of these interfaces. A null table is kept as it is and checked before
  // each use.
  ppp_instance_ = static_cast<const PPP_Instance_1_1*>(PluginInterface(PPP_INSTANCE_INTERFACE_1_1));
  ppp_messaging_ =
      static_cast<const PPP_Messaging_1_0*>(PluginInterface(PPP_MESSAGING_INTERFACE_1_0));
  ppp_input_event_ =
      static_cast<const PPP_InputEvent_0_1*>(PluginInterface(PPP_INPUT_EVENT_INTERFACE_0_1));
  ppp_graphics_3d_ =
      static_cast<const PPP_Graphics3D_1_0*>(PluginInterface(PPP_GRAPHICS_3D_INTERFACE_1_0));
  return result;
}

// Safe to repeat: clearing loaded_ means an explicit Unload followed by the destructor shuts the
// module down once.
void Host::Unload() {
  if (!loaded_) return;
  plugin_.shutdown_module();
  loaded_ = false;
}

const void* Host::PluginInterface(const char* name) const {
  return plugin_.get_interface ? plugin_.get_interface(name) : nullptr;
}

PP_Instance Host::CreateInstance() {
  // The id is used up even if the plug-in refuses the instance. Ids start at 1, which leaves 0
  // free to mean failure.
  const PP_Instance instance = next_instance_++;
  if (!ppp_instance_ || ppp_instance_->DidCreate(instance, 0, nullptr, nullptr) != PP_TRUE) {
    return 0;
  }
  return instance;
}

void Host::DestroyInstance(PP_Instance instance) {
  if (ppp_instance_) ppp_instance_->DidDestroy(instance);
}

void Host::ChangeView(PP_Instance instance, int32_t width, int32_t height) {
  const PP_Rect position = {{0, 0}, {width, height}};
  // The clip equals the whole position, so the plug-in is told it is fully visible at the page
  // origin.
  const PP_Rect clip = position;
  if (ppp_instance_) ppp_instance_->DidChangeView(instance, &position, &clip);
}

void Host::SendMessage(PP_Instance instance, PP_Var message) {
  if (ppp_messaging_) ppp_messaging_->HandleMessage(instance, message);
  // The release happens even without a messaging interface. A string fresh from String has one
  // reference, so after this call it lives on only if the plug-in added its own.
  ReleaseVar(message);
}

void Host::LoseContext(PP_Instance instance) {
  if (ppp_graphics_3d_) ppp_graphics_3d_->Graphics3DContextLost(instance);
}

// The event is passed as resource 0, so a handler has no event details to query. The result is
// false both when the plug-in declines and when it has no input interface.
bool Host::HandleInputEvent(PP_Instance instance) {
  return ppp_input_event_ && ppp_input_event_->HandleInputEvent(instance, 0) == PP_TRUE;
}

// --- the loop ---

void Host::Post(std::function<void()> task) { tasks_.push_back(std::move(task)); }

// Tasks run in posting order, and a task posted by a running task goes to the back of the queue.
void Host::RunUntilIdle() {
  size_t run = 0;
  while (!tasks_.empty()) {
    // Exactly kMaxTasksPerRun tasks may run. If one more is waiting, the violation is recorded and
    // the remaining tasks stay queued.
    if (++run > kMaxTasksPerRun) {
      violations.push_back("the loop never became idle");
      return;
    }
    // The task leaves the queue before it runs, so a nested RunUntilIdle from inside it cannot
    // start it a second time.
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++tasks_run_;
    task();
  }
}

// The callback is copied into the task, so callers may clear their pending slot right after this
// call.
void Host::Complete(PP_CompletionCallback callback, int32_t result) {
  Post([callback, result] { callback.func(callback.user_data, result); });
}

// The delay is ignored: the callback takes its turn in posting order, with no clock involved.
void Host::CallOnMainThread(int32_t, PP_CompletionCallback callback, int32_t result) {
  if (!callback.func) {
    violations.push_back("CallOnMainThread without a callback");
    return;
  }
  Complete(callback, result);
}

// --- variables ---

PP_Var Host::NewVar(PP_VarType type) {
  PP_Var var = {};
  var.type = type;
  // Ids only go up, so a variable used after its last release is found to be unknown instead of
  // aliasing a newer one. The new entry starts with one reference, which belongs to the caller.
  var.value.as_id = next_var_id_++;
  vars_[var.value.as_id].type = type;
  return var;
}

Host::VarObject* Host::FindVar(PP_Var var) {
  if (!IsRefCounted(var.type)) return nullptr;
  auto it = vars_.find(var.value.as_id);
  // An id paired with the wrong type counts as unknown, so a damaged PP_Var is not mistaken for
  // another object.
  if (it == vars_.end() || it->second.type != var.type) return nullptr;
  return &it->second;
}

const Host::VarObject* Host::FindVar(PP_Var var) const {
  if (!IsRefCounted(var.type)) return nullptr;
  auto it = vars_.find(var.value.as_id);
  if (it == vars_.end() || it->second.type != var.type) return nullptr;
  return &it->second;
}

// This and the other plain values are held entirely in the PP_Var. They have no entry in vars_,
// and adding or releasing references on them has no effect.
PP_Var Host::Undefined() {
  PP_Var var = {};
  var.type = PP_VARTYPE_UNDEFINED;
  return var;
}

PP_Var Host::Null() {
  PP_Var var = {};
  var.type = PP_VARTYPE_NULL;
  return var;
}

PP_Var Host::Int(int32_t value) {
  PP_Var var = {};
  var.type = PP_VARTYPE_INT32;
  var.value.as_int = value;
  return var;
}

PP_Var Host::Double(double value) {
  PP_Var var = {};
  var.type = PP_VARTYPE_DOUBLE;
  var.value.as_double = value;
  return var;
}

PP_Var Host::Bool(bool value) {
  PP_Var var = {};
  var.type = PP_VARTYPE_BOOL;
  var.value.as_bool = value ? PP_TRUE : PP_FALSE;
  return var;
}

PP_Var Host::String(const std::string& text) {
  PP_Var var = NewVar(PP_VARTYPE_STRING);
  vars_[var.value.as_id].bytes = text;
  return var;
}

PP_Var Host::ArrayBuffer(const std::string& bytes) {
  PP_Var var = NewVar(PP_VARTYPE_ARRAY_BUFFER);
  vars_[var.value.as_id].bytes = bytes;
  return var;
}

PP_Var Host::Array() { return NewVar(PP_VARTYPE_ARRAY); }

PP_Var Host::Dictionary(std::initializer_list<std::pair<std::string, PP_Var>> entries) {
  PP_Var dictionary = NewVar(PP_VARTYPE_DICTIONARY);
  for (const auto& [key, value] : entries) DictionarySet(dictionary, key, value);
  return dictionary;
}

void Host::DictionarySet(PP_Var dictionary, const std::string& key, PP_Var value) {
  PP_Var key_var = String(key);
  // The dictionary adds its own reference to the value, and the caller's is dropped below. A new
  // value goes from 1 to 2 and back to 1, leaving the dictionary as its sole owner. The key
  // variable is temporary because only its text is stored.
  DictionarySetVar(dictionary, key_var, value);
  ReleaseVar(key_var);
  ReleaseVar(value);
}

std::vector<PP_Var> Host::LiveVars(PP_VarType type) const {
  std::vector<PP_Var> live;
  // The map is ordered by id and ids grow with creation, which gives the oldest-first order. No
  // references are added.
  for (const auto& [id, object] : vars_) {
    if (object.type != type) continue;
    PP_Var var = {};
    var.type = type;
    var.value.as_id = id;
    live.push_back(var);
  }
  return live;
}

void Host::AddRefVar(PP_Var var) { VarAddRef(var); }

void Host::ReleaseVar(PP_Var var) { VarRelease(var); }

std::string Host::StringOf(PP_Var var) const {
  const VarObject* object = FindVar(var);
  return object && var.type == PP_VARTYPE_STRING ? object->bytes : std::string();
}

std::string Host::BytesOf(PP_Var var) const {
  const VarObject* object = FindVar(var);
  return object && var.type == PP_VARTYPE_ARRAY_BUFFER ? object->bytes : std::string();
}

bool Host::IsDictionary(PP_Var var) const {
  return var.type == PP_VARTYPE_DICTIONARY && FindVar(var) != nullptr;
}

std::vector<std::string> Host::KeysOf(PP_Var dictionary) const {
  std::vector<std::string> keys;
  if (const VarObject* object = FindVar(dictionary)) {
    for (const auto& entry : object->entries) keys.push_back(entry.first);
  }
  return keys;
}

PP_Var Host::ValueOf(PP_Var dictionary, const std::string& key) const {
  const VarObject* object = FindVar(dictionary);
  if (!object) return Undefined();
  auto it = object->entries.find(key);
  return it == object->entries.end() ? Undefined() : it->second;
}

void Host::VarAddRef(PP_Var var) {
  if (!IsRefCounted(var.type)) return;
  VarObject* object = FindVar(var);
  if (!object) {
    violations.push_back("AddRef of an unknown var " + std::to_string(var.value.as_id));
    return;
  }
  ++object->refcount;
}

void Host::VarRelease(PP_Var var) {
  if (!IsRefCounted(var.type)) return;
  VarObject* object = FindVar(var);
  if (!object) {
    violations.push_back("Release of an unknown var " + std::to_string(var.value.as_id));
    return;
  }
  if (--object->refcount > 0) return;
  // The entries are moved out before the erase because they would die with the object. Releasing
  // them afterwards may recurse into nested dictionaries, which by then can no longer find this
  // one.
  std::map<std::string, PP_Var> entries = std::move(object->entries);
  vars_.erase(var.value.as_id);
  for (const auto& entry : entries) VarRelease(entry.second);
}

PP_Var Host::VarFromUtf8(const char* data, uint32_t length) {
  if (!data && length > 0) {
    violations.push_back("VarFromUtf8 without data");
    return Undefined();
  }
  return String(length > 0 ? std::string(data, length) : std::string());
}

// The pointer leads into the stored text and is valid only while the variable lives. An empty
// string gives a non-null pointer with length 0, while a variable that is not a string gives null.
const char* Host::VarToUtf8(PP_Var var, uint32_t* length) {
  VarObject* object = FindVar(var);
  if (!object || var.type != PP_VARTYPE_STRING) {
    *length = 0;
    return nullptr;
  }
  *length = static_cast<uint32_t>(object->bytes.size());
  return object->bytes.data();
}

PP_Var Host::DictionaryCreate() { return NewVar(PP_VARTYPE_DICTIONARY); }

PP_Var Host::DictionaryGet(PP_Var dictionary, PP_Var key) {
  VarObject* object = FindVar(dictionary);
  if (!object || dictionary.type != PP_VARTYPE_DICTIONARY || key.type != PP_VARTYPE_STRING) {
    return Undefined();
  }
  auto it = object->entries.find(StringOf(key));
  if (it == object->entries.end()) return Undefined();
  // The caller receives its own reference and must release it, unlike with ValueOf, which lends
  // the dictionary's.
  VarAddRef(it->second);
  return it->second;
}

PP_Bool Host::DictionarySetVar(PP_Var dictionary, PP_Var key, PP_Var value) {
  VarObject* object = FindVar(dictionary);
  if (!object || dictionary.type != PP_VARTYPE_DICTIONARY || key.type != PP_VARTYPE_STRING) {
    return PP_FALSE;
  }
  if (IsRefCounted(value.type) && !FindVar(value)) {
    violations.push_back("Set of an unknown var");
    return PP_FALSE;
  }
  const std::string name = StringOf(key);
  // The new value gains its reference before the old one loses its own. If a key is set again to a
  // value that only the dictionary holds, the count goes 1, 2, 1; in the opposite order it would
  // reach 0 and destroy the value being stored.
  VarAddRef(value);
  PP_Var old = Undefined();
  auto it = object->entries.find(name);
  if (it != object->entries.end()) old = it->second;
  object->entries[name] = value;
  VarRelease(old);
  return PP_TRUE;
}

PP_Var Host::ArrayBufferCreate(uint32_t size) {
  // The limit itself is allowed: 268435456 bytes succeed and one more gives undefined.
  if (size > kMaxArrayBuffer) return Undefined();
  return ArrayBuffer(std::string(size, '\0'));
}

PP_Bool Host::ArrayBufferByteLength(PP_Var array, uint32_t* length) {
  VarObject* object = FindVar(array);
  if (!object || array.type != PP_VARTYPE_ARRAY_BUFFER) {
    *length = 0;
    return PP_FALSE;
  }
  *length = static_cast<uint32_t>(object->bytes.size());
  return PP_TRUE;
}

// Maps the stored bytes directly, so writes through the pointer take effect at once and Unmap has
// nothing to copy back. Empty buffers map to null.
void* Host::ArrayBufferMap(PP_Var array) {
  VarObject* object = FindVar(array);
  if (!object || array.type != PP_VARTYPE_ARRAY_BUFFER || object->bytes.empty()) return nullptr;
  return object->bytes.data();
}

void Host::ArrayBufferUnmap(PP_Var array) {
  if (!FindVar(array)) violations.push_back("Unmap of an unknown var");
}

// --- page, console, instance ---

void Host::PostMessage(PP_Instance, PP_Var message) {
  if (message.type == PP_VARTYPE_STRING) {
    posted.push_back(StringOf(message));
  } else {
    posted.push_back("<type " + std::to_string(message.type) + ">");
  }
}

void Host::Log(PP_Instance, PP_LogLevel level, PP_Var value) {
  // StringOf gives an empty text for values that are not strings, so such a log call still leaves
  // a line with its level.
  console.push_back({level, StringOf(value)});
}

int32_t Host::RequestInputEvents(PP_Instance, uint32_t classes) {
  requested_input_events.push_back(classes);
  return PP_OK;
}

PP_Bool Host::BindGraphics(PP_Instance, PP_Resource device) {
  if (!FindResource(device, Kind::kContext, "BindGraphics")) return PP_FALSE;
  // The attempt is recorded even when bind_graphics_result makes it fail, but not when the device
  // is no live context.
  bound_graphics.push_back(device);
  return bind_graphics_result ? PP_TRUE : PP_FALSE;
}

// --- resources ---

PP_Resource Host::NewResource(Kind kind, void* object) {
  const PP_Resource id = next_resource_++;
  resources_[id] = ResourceEntry{kind, 1, object, {}};
  return id;
}

// A live resource of another kind is treated like an unknown one. This keeps the callers' casts
// from void pointer correct.
Host::ResourceEntry* Host::FindResource(PP_Resource resource, Kind kind, const char* caller) {
  auto it = resources_.find(resource);
  if (it == resources_.end() || it->second.kind != kind) {
    violations.push_back(std::string(caller) + " on a bad resource " + std::to_string(resource));
    return nullptr;
  }
  return &it->second;
}

void Host::AddRefResource(PP_Resource resource) {
  auto it = resources_.find(resource);
  if (it == resources_.end()) {
    violations.push_back("AddRefResource of an unknown resource " + std::to_string(resource));
    return;
  }
  ++it->second.refcount;
}

void Host::ReleaseResource(PP_Resource resource) {
  auto it = resources_.find(resource);
  if (it == resources_.end()) {
    violations.push_back("ReleaseResource of an unknown resource " + std::to_string(resource));
    return;
  }
  if (--it->second.refcount > 0) return;
  // The entry is copied and erased before the teardown, so the id is already unknown while the
  // underlying object is being closed.
  ResourceEntry entry = it->second;
  resources_.erase(it);
  DestroyResource(resource, entry);
}

void Host::DestroyResource(PP_Resource, ResourceEntry entry) {
  // Indexed by Kind, so the names must stay in the order of that enum.
  static const char* const kNames[] = {"socket", "address", "decoder", "context"};
  destroyed.push_back(kNames[static_cast<int>(entry.kind)]);
  switch (entry.kind) {
    case Kind::kSocket: {
      auto* socket = static_cast<Socket*>(entry.object);
      socket->released = true;
      SocketClose(socket->id);
      break;
    }
    case Kind::kDecoder: {
      auto* decoder = static_cast<VideoDecoder*>(entry.object);
      decoder->released = true;
      // An outstanding callback is still owed an answer, and gets it from the loop as aborted.
      // Clearing the slot makes a CompleteDecode task that is already queued find nothing, so the
      // callback runs once.
      if (decoder->pending_decode) Complete(*decoder->pending_decode, PP_ERROR_ABORTED);
      decoder->pending_decode.reset();
      if (decoder->pending_picture) {
        Complete(decoder->pending_picture->callback, PP_ERROR_ABORTED);
      }
      decoder->pending_picture.reset();
      break;
    }
    case Kind::kContext: {
      auto* context = static_cast<Context3D*>(entry.object);
      context->released = true;
      if (context->pending_swap) Complete(*context->pending_swap, PP_ERROR_ABORTED);
      context->pending_swap.reset();
      break;
    }
    case Kind::kAddress:
      break;
  }
}

// --- sockets ---

PP_Resource Host::SocketCreate(PP_Instance) {
  // Held by unique_ptr so the address stays the same as the vector grows; tasks capture the raw
  // pointer.
  sockets_.push_back(std::make_unique<Socket>());
  Socket* socket = sockets_.back().get();
  socket->id = NewResource(Kind::kSocket, socket);
  return socket->id;
}

PP_Resource Host::AddressCreate(PP_Instance, const PP_NetAddress_IPv4* address) {
  if (!address) return 0;
  const PP_Resource id = NewResource(Kind::kAddress, nullptr);
  resources_[id].address = *address;
  return id;
}

int32_t Host::SocketConnect(PP_Resource id, PP_Resource address, PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kSocket, "Connect");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* socket = static_cast<Socket*>(entry->object);
  ResourceEntry* address_entry = FindResource(address, Kind::kAddress, "Connect");
  if (!address_entry) return PP_ERROR_BADARGUMENT;
  if (socket->connect_called) {
    violations.push_back("second Connect on one socket");
    return PP_ERROR_INPROGRESS;
  }
  socket->connect_called = true;
  socket->address = address_entry->address;
  Post([socket, callback] {
    // Both closed and connect_result are read when the task runs, so a close or a changed script
    // between the call and the loop still counts.
    const int32_t result = socket->closed ? PP_ERROR_ABORTED : socket->connect_result;
    callback.func(callback.user_data, result);
  });
  return PP_OK_COMPLETIONPENDING;
}

int32_t Host::SocketWrite(PP_Resource id, const char* buffer, int32_t size,
                          PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kSocket, "Write");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* socket = static_cast<Socket*>(entry->object);
  if (size < 0 || (!buffer && size > 0)) {
    violations.push_back("Write with a bad buffer");
    return PP_ERROR_BADARGUMENT;
  }
  if (socket->closed) return PP_ERROR_FAILED;
  // The bytes are copied during the call, so the recorded data does not depend on what the plug-in
  // later does with its buffer.
  const std::string bytes = size > 0 ? std::string(buffer, size) : std::string();
  socket->writes.push_back(bytes);
  socket->written += bytes;
  // The scripted result is taken now, but the closed check waits until completion. With 4 at the
  // front of write_results, a 10-byte write completes with 4, or as aborted if the socket closes
  // first.
  int32_t result = size;
  if (!socket->write_results.empty()) {
    result = socket->write_results.front();
    socket->write_results.pop_front();
  }
  Post([socket, callback, result] {
    callback.func(callback.user_data, socket->closed ? PP_ERROR_ABORTED : result);
  });
  return PP_OK_COMPLETIONPENDING;
}

int32_t Host::SocketRead(PP_Resource id, char* buffer, int32_t size,
                         PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kSocket, "Read");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* socket = static_cast<Socket*>(entry->object);
  if (size <= 0 || !buffer) {
    violations.push_back("Read of " + std::to_string(size) + " bytes");
    return PP_ERROR_BADARGUMENT;
  }
  if (socket->pending_read) {
    violations.push_back("second Read while one is outstanding");
    return PP_ERROR_INPROGRESS;
  }
  if (socket->closed) return PP_ERROR_FAILED;
  socket->read_sizes.push_back(size);
  socket->read_buffers.push_back(buffer);
  // The buffer is filled only when the task runs, so the plug-in must keep it alive until its
  // callback.
  socket->pending_read = Socket::PendingRead{buffer, size, callback};
  ServeRead(socket);
  return PP_OK_COMPLETIONPENDING;
}

// Called whenever a read or a step arrives, and posts only once both are present. The flag keeps
// at most one read task queued per socket.
void Host::ServeRead(Socket* socket) {
  if (!socket->pending_read || socket->reads.empty() || socket->read_task_posted) return;
  socket->read_task_posted = true;
  Post([socket] {
    socket->read_task_posted = false;
    // Checked again because a close may have answered the read since posting. In that case the
    // buffer is not touched.
    if (!socket->pending_read || socket->reads.empty()) return;
    const Socket::PendingRead read = *socket->pending_read;
    // Cleared before the callback so that the callback can start the next Read without it counting
    // as a second one.
    socket->pending_read.reset();
    ReadStep& step = socket->reads.front();
    int32_t result = step.result;
    if (!step.bytes.empty()) {
      const size_t count =
          std::min(step.bytes.size() - step.offset, static_cast<size_t>(read.size));
      std::memcpy(read.buffer, step.bytes.data() + step.offset, count);
      step.offset += count;
      result = static_cast<int32_t>(count);
      if (step.offset == step.bytes.size()) socket->reads.pop_front();
    } else {
      socket->reads.pop_front();
    }
    read.callback.func(read.callback.user_data, result);
  });
}

void Host::SocketClose(PP_Resource id) {
  Socket* socket = nullptr;
  for (auto& candidate : sockets_) {
    // Searches the owned sockets, not resources_, because DestroyResource arrives here after the
    // resource entry has been erased.
    if (candidate->id == id) socket = candidate.get();
  }
  if (!socket) {
    violations.push_back("Close of an unknown socket");
    return;
  }
  socket->closed = true;
  if (socket->pending_read) {
    // The pending read completes as aborted through the loop, not inside Close.
    Complete(socket->pending_read->callback, PP_ERROR_ABORTED);
    socket->pending_read.reset();
  }
}

// Goes through the host so that a read already waiting is served. Bytes queued on the Socket alone
// stay there until the next Read or queued step.
void Host::QueueSocketBytes(Socket* socket, std::string bytes) {
  socket->QueueBytes(std::move(bytes));
  ServeRead(socket);
}

void Host::QueueSocketResult(Socket* socket, int32_t result) {
  socket->QueueResult(result);
  ServeRead(socket);
}

// --- video decoder ---

PP_Resource Host::DecoderCreate(PP_Instance) {
  if (fail_decoder_creation) return 0;
  decoders_.push_back(std::make_unique<VideoDecoder>());
  VideoDecoder* decoder = decoders_.back().get();
  decoder->id = NewResource(Kind::kDecoder, decoder);
  return decoder->id;
}

int32_t Host::DecoderInitialize(PP_Resource id, PP_Resource context, PP_VideoProfile profile,
                                PP_HardwareAcceleration acceleration, uint32_t min_picture_count,
                                PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kDecoder, "Initialize");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* decoder = static_cast<VideoDecoder*>(entry->object);
  decoder->context = context;
  decoder->profile = profile;
  decoder->acceleration = acceleration;
  decoder->min_picture_count = min_picture_count;
  Post([decoder, callback] {
    // The decoder counts as initialised only from this point, and only on success. Releasing it
    // beforehand turns the result into aborted.
    const int32_t result = decoder->released ? PP_ERROR_ABORTED : decoder->initialize_result;
    decoder->initialized = result == PP_OK;
    callback.func(callback.user_data, result);
  });
  return PP_OK_COMPLETIONPENDING;
}

int32_t Host::DecoderDecode(PP_Resource id, uint32_t decode_id, uint32_t size, const void* buffer,
                            PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kDecoder, "Decode");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* decoder = static_cast<VideoDecoder*>(entry->object);
  // The early call is noted but still carried out, unlike the two misuses below, which are
  // refused.
  if (!decoder->initialized) violations.push_back("Decode before Initialize completed");
  if (decoder->pending_decode) {
    violations.push_back("second Decode while one is outstanding");
    return PP_ERROR_INPROGRESS;
  }
  if (!buffer && size > 0) {
    violations.push_back("Decode without bytes");
    return PP_ERROR_BADARGUMENT;
  }
  ++decoder->decode_count;
  decoder->decoded_bytes += size;
  if (decoder->record_decodes) {
    decoder->decodes.emplace_back(
        decode_id, size > 0 ? std::string(static_cast<const char*>(buffer), size) : std::string());
  }
  decoder->pending_decode = callback;
  if (decoder->auto_complete_decodes) {
    // The scripted result is taken at the call, so results match Decode calls in order. With
    // auto_complete_decodes off, none is used up and CompleteDecode supplies it.
    int32_t result = PP_OK;
    if (!decoder->decode_results.empty()) {
      result = decoder->decode_results.front();
      decoder->decode_results.pop_front();
    }
    CompleteDecode(decoder, result);
  }
  return PP_OK_COMPLETIONPENDING;
}

void Host::CompleteDecode(VideoDecoder* decoder, int32_t result) {
  Post([decoder, result] {
    // Without a decode outstanding when the task runs, the result is dropped, for example after
    // the decoder's release has already answered it.
    if (!decoder->pending_decode) return;
    const PP_CompletionCallback callback = *decoder->pending_decode;
    decoder->pending_decode.reset();
    callback.func(callback.user_data, result);
  });
}

int32_t Host::DecoderGetPicture(PP_Resource id, PP_VideoPicture* picture,
                                PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kDecoder, "GetPicture");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* decoder = static_cast<VideoDecoder*>(entry->object);
  if (!picture) {
    violations.push_back("GetPicture without a picture");
    return PP_ERROR_BADARGUMENT;
  }
  if (decoder->pending_picture) {
    violations.push_back("second GetPicture while one is outstanding");
    return PP_ERROR_INPROGRESS;
  }
  ++decoder->get_picture_calls;
  // The plug-in's picture structure must outlive this call, as it is written when the request
  // completes.
  decoder->pending_picture = VideoDecoder::PendingPicture{picture, callback};
  ServePicture(decoder);
  return PP_OK_COMPLETIONPENDING;
}

void Host::ServePicture(VideoDecoder* decoder) {
  if (!decoder->pending_picture || decoder->pictures.empty()) return;
  Post([decoder] {
    // Several tasks may be queued for one request. If two pictures arrive while one GetPicture
    // waits, the first task serves it and the second returns, unless a new request has been made
    // by then; the second picture keeps its place.
    if (!decoder->pending_picture || decoder->pictures.empty()) return;
    const VideoDecoder::PendingPicture pending = *decoder->pending_picture;
    decoder->pending_picture.reset();
    const auto [result, picture] = decoder->pictures.front();
    decoder->pictures.pop_front();
    // On failure the plug-in's structure is left as it was.
    if (result == PP_OK) *pending.out = picture;
    pending.callback.func(pending.callback.user_data, result);
  });
}

void Host::DeliverPicture(VideoDecoder* decoder, const PP_VideoPicture& picture) {
  decoder->pictures.emplace_back(PP_OK, picture);
  ServePicture(decoder);
}

void Host::FailPicture(VideoDecoder* decoder, int32_t result) {
  decoder->pictures.emplace_back(result, PP_VideoPicture{});
  ServePicture(decoder);
}

void Host::DecoderRecyclePicture(PP_Resource id, const PP_VideoPicture* picture) {
  ResourceEntry* entry = FindResource(id, Kind::kDecoder, "RecyclePicture");
  if (!entry || !picture) return;
  static_cast<VideoDecoder*>(entry->object)->recycled.push_back(*picture);
}

// --- drawing context ---

PP_Resource Host::ContextCreate(PP_Instance, PP_Resource, const int32_t* attributes) {
  if (fail_context_creation) return 0;
  contexts_.push_back(std::make_unique<Context3D>());
  Context3D* context = contexts_.back().get();
  // The list holds name and value pairs, and only names are compared with the terminator. A list
  // of one name, its value 5 and the terminator is stored as three numbers. At most 64 are read,
  // and a null list stores none.
  for (int i = 0; attributes && i < 64; ++i) {
    context->attributes.push_back(attributes[i]);
    if (attributes[i] == PP_GRAPHICS3DATTRIB_NONE) break;
    context->attributes.push_back(attributes[++i]);
  }
  context->id = NewResource(Kind::kContext, context);
  return context->id;
}

int32_t Host::ContextSwapBuffers(PP_Resource id, PP_CompletionCallback callback) {
  ResourceEntry* entry = FindResource(id, Kind::kContext, "SwapBuffers");
  if (!entry) return PP_ERROR_BADRESOURCE;
  auto* context = static_cast<Context3D*>(entry->object);
  if (context->pending_swap) {
    violations.push_back("second SwapBuffers while one is outstanding");
    return PP_ERROR_INPROGRESS;
  }
  ++context->swaps;
  context->pending_swap = callback;
  if (context->auto_complete_swaps) {
    // As with decoding, the scripted result is used up at the call, while the completion waits for
    // the loop.
    int32_t result = PP_OK;
    if (!context->swap_results.empty()) {
      result = context->swap_results.front();
      context->swap_results.pop_front();
    }
    CompleteSwap(context, result);
  }
  return PP_OK_COMPLETIONPENDING;
}

void Host::CompleteSwap(Context3D* context, int32_t result) {
  Post([context, result] {
    if (!context->pending_swap) return;
    const PP_CompletionCallback callback = *context->pending_swap;
    // Cleared first so the callback can request the next swap straight away, as a drawing loop
    // does.
    context->pending_swap.reset();
    callback.func(callback.user_data, result);
  });
}

// Each call uses up one scripted error, so a plug-in that reads errors until GL_NO_ERROR comes to
// an end.
GLenum Host::NextGLError() {
  if (gl_errors.empty()) return GL_NO_ERROR;
  const GLenum error = gl_errors.front();
  gl_errors.pop_front();
  return error;
}

}  // namespace scripted
