// A host for the viewer plug-in that implements every table the plug-in asks for, deterministically
// and in memory: variables, resources, sockets, the video decoder, the drawing context and the GL
// calls. Tests script what each operation answers and when; completions run only from the host's
// own loop (RunUntilIdle), never inside the call that asked for them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ppapi/c/pepper.h>

namespace scripted {

// The plug-in's three exports, linked in or found with dlsym.
struct PluginEntryPoints {
  PP_InitializeModule_Func initialize_module = nullptr;
  PP_GetInterface_Func get_interface = nullptr;
  PP_ShutdownModule_Func shutdown_module = nullptr;
};

// The exports of the plug-in code linked into this program.
PluginEntryPoints LinkedPlugin();

struct ConsoleLine {
  PP_LogLevel level;
  std::string text;
};

// One step the stream server takes when the plug-in reads.
struct ReadStep {
  std::string bytes;   // handed out over as many reads as the plug-in's read sizes need
  int32_t result = 0;  // used when bytes is empty: 0 (end of stream) or an error
  size_t offset = 0;   // bytes already handed out
};

class Socket {
 public:
  PP_Resource id = 0;
  // What Connect completes with; 0 connects.
  int32_t connect_result = PP_OK;
  bool connect_called = false;
  PP_NetAddress_IPv4 address = {};
  bool closed = false;
  bool released = false;
  // Everything the plug-in wrote, and each write on its own.
  std::string written;
  std::vector<std::string> writes;
  // Results of the next writes; when empty a write moves all its bytes.
  std::deque<int32_t> write_results;
  // The server side: what the next reads return.
  std::deque<ReadStep> reads;
  std::vector<int32_t> read_sizes;        // bytes_to_read of every Read, in order
  std::vector<const char*> read_buffers;  // where each Read was to land

  // Queue bytes (one read step) or a result (0 = end of stream, negative = error).
  void QueueBytes(std::string bytes) { reads.push_back({std::move(bytes), 0, 0}); }
  void QueueResult(int32_t result) { reads.push_back({std::string(), result, 0}); }

 private:
  friend class Host;
  struct PendingRead {
    char* buffer;
    int32_t size;
    PP_CompletionCallback callback;
  };
  std::optional<PendingRead> pending_read;
  bool read_task_posted = false;
};

class VideoDecoder {
 public:
  PP_Resource id = 0;
  bool initialized = false;
  PP_Resource context = 0;
  PP_VideoProfile profile = PP_VIDEOPROFILE_H264BASELINE;
  PP_HardwareAcceleration acceleration = PP_HARDWAREACCELERATION_WITHFALLBACK;
  uint32_t min_picture_count = 99;
  int32_t initialize_result = PP_OK;
  // Every Decode: its id and bytes (while record_decodes is set; else only counted).
  std::vector<std::pair<uint32_t, std::string>> decodes;
  bool record_decodes = true;
  uint64_t decode_count = 0;
  uint64_t decoded_bytes = 0;
  // When false, Decode completions wait for CompleteDecode.
  bool auto_complete_decodes = true;
  // Results of the next Decode completions; PP_OK when empty.
  std::deque<int32_t> decode_results;
  std::vector<PP_VideoPicture> recycled;
  int get_picture_calls = 0;
  bool released = false;

  bool decode_outstanding() const { return pending_decode.has_value(); }
  bool picture_request_outstanding() const { return pending_picture.has_value(); }

 private:
  friend class Host;
  std::optional<PP_CompletionCallback> pending_decode;
  struct PendingPicture {
    PP_VideoPicture* out;
    PP_CompletionCallback callback;
  };
  std::optional<PendingPicture> pending_picture;
  // Pictures or failures waiting for a GetPicture.
  std::deque<std::pair<int32_t, PP_VideoPicture>> pictures;
};

class Context3D {
 public:
  PP_Resource id = 0;
  std::vector<int32_t> attributes;  // as given, up to and with the terminator
  // When false, swaps wait for CompleteSwap.
  bool auto_complete_swaps = true;
  std::deque<int32_t> swap_results;
  int swaps = 0;
  bool released = false;

  bool swap_outstanding() const { return pending_swap.has_value(); }

 private:
  friend class Host;
  std::optional<PP_CompletionCallback> pending_swap;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host the C tables talk to.
  static Host* Current();
  static const void* GetInterface(const char* name);

  // --- what the host offers ---
  std::set<std::string> hidden_interfaces;
  bool fail_context_creation = false;
  // What GetTimeTicks answers: the scripted clock, in seconds, moved only by tests.
  PP_TimeTicks time_ticks = 1000.0;
  bool fail_decoder_creation = false;
  bool bind_graphics_result = true;
  std::deque<GLenum> gl_errors;  // what the next GetError calls return; 0 when empty

  // --- the plug-in ---
  int32_t Load(const PluginEntryPoints& plugin = LinkedPlugin());
  void Unload();
  PP_Instance CreateInstance();
  void DestroyInstance(PP_Instance instance);
  void ChangeView(PP_Instance instance, int32_t width, int32_t height);
  // The host keeps its own reference to `message` and drops it after the call.
  void SendMessage(PP_Instance instance, PP_Var message);
  void LoseContext(PP_Instance instance);
  bool HandleInputEvent(PP_Instance instance);
  const void* PluginInterface(const char* name) const;

  // --- the loop ---
  void Post(std::function<void()> task);
  // Runs queued tasks (and the tasks they queue) until none is left.
  void RunUntilIdle();
  size_t tasks_run() const { return tasks_run_; }

  // --- variables, for the page side of tests ---
  PP_Var String(const std::string& text);
  PP_Var Dictionary(std::initializer_list<std::pair<std::string, PP_Var>> entries = {});
  PP_Var ArrayBuffer(const std::string& bytes);
  PP_Var Array();
  static PP_Var Int(int32_t value);
  static PP_Var Double(double value);
  static PP_Var Bool(bool value);
  static PP_Var Undefined();
  static PP_Var Null();
  // Takes over the reference in `value`.
  void DictionarySet(PP_Var dictionary, const std::string& key, PP_Var value);
  void AddRefVar(PP_Var var);
  void ReleaseVar(PP_Var var);
  std::string StringOf(PP_Var var) const;
  std::string BytesOf(PP_Var var) const;
  bool IsDictionary(PP_Var var) const;
  std::vector<std::string> KeysOf(PP_Var dictionary) const;
  PP_Var ValueOf(PP_Var dictionary, const std::string& key) const;  // borrowed
  size_t live_vars() const { return vars_.size(); }
  // Every variable of a type alive now (borrowed), oldest first.
  std::vector<PP_Var> LiveVars(PP_VarType type) const;
  size_t live_resources() const { return resources_.size(); }

  // --- records ---
  std::vector<std::string> posted;  // page messages; non-strings as "<type N>"
  std::vector<ConsoleLine> console;
  std::vector<std::string> gl_calls;
  std::map<GLuint, std::string> shader_sources;
  std::string buffer_data;  // bytes of the last BufferData
  std::vector<uint32_t> requested_input_events;
  std::vector<PP_Resource> bound_graphics;
  std::vector<std::string> destroyed;  // "socket", "decoder", "context", "address", in order
  // Misuse of the interface by the plug-in (a second read while one is outstanding, an unknown
  // resource, ...). Tests expect it to stay empty.
  std::vector<std::string> violations;

  // --- scripted resources ---
  std::vector<std::unique_ptr<Socket>>& sockets() { return sockets_; }
  Socket* last_socket() { return sockets_.empty() ? nullptr : sockets_.back().get(); }
  VideoDecoder* decoder() { return decoders_.empty() ? nullptr : decoders_.back().get(); }
  Context3D* context() { return contexts_.empty() ? nullptr : contexts_.back().get(); }
  std::vector<std::unique_ptr<VideoDecoder>>& decoders() { return decoders_; }
  std::vector<std::unique_ptr<Context3D>>& contexts() { return contexts_; }

  // Script answers; each completion is queued on the loop.
  void QueueSocketBytes(Socket* socket, std::string bytes);
  void QueueSocketResult(Socket* socket, int32_t result);
  void DeliverPicture(VideoDecoder* decoder, const PP_VideoPicture& picture);
  void FailPicture(VideoDecoder* decoder, int32_t result);
  void CompleteDecode(VideoDecoder* decoder, int32_t result);
  void CompleteSwap(Context3D* context, int32_t result);

  // --- the tables' implementation (called through the C tables) ---
  void AddRefResource(PP_Resource resource);
  void ReleaseResource(PP_Resource resource);
  void CallOnMainThread(int32_t delay, PP_CompletionCallback callback, int32_t result);
  void PostMessage(PP_Instance instance, PP_Var message);
  void Log(PP_Instance instance, PP_LogLevel level, PP_Var value);
  int32_t RequestInputEvents(PP_Instance instance, uint32_t classes);
  PP_Bool BindGraphics(PP_Instance instance, PP_Resource device);
  void VarAddRef(PP_Var var);
  void VarRelease(PP_Var var);
  PP_Var VarFromUtf8(const char* data, uint32_t length);
  const char* VarToUtf8(PP_Var var, uint32_t* length);
  PP_Var DictionaryCreate();
  PP_Var DictionaryGet(PP_Var dictionary, PP_Var key);
  PP_Bool DictionarySetVar(PP_Var dictionary, PP_Var key, PP_Var value);
  PP_Var ArrayBufferCreate(uint32_t size);
  PP_Bool ArrayBufferByteLength(PP_Var array, uint32_t* length);
  void* ArrayBufferMap(PP_Var array);
  void ArrayBufferUnmap(PP_Var array);
  PP_Resource SocketCreate(PP_Instance instance);
  int32_t SocketConnect(PP_Resource socket, PP_Resource address, PP_CompletionCallback callback);
  int32_t SocketRead(PP_Resource socket, char* buffer, int32_t size,
                     PP_CompletionCallback callback);
  int32_t SocketWrite(PP_Resource socket, const char* buffer, int32_t size,
                      PP_CompletionCallback callback);
  void SocketClose(PP_Resource socket);
  PP_Resource AddressCreate(PP_Instance instance, const PP_NetAddress_IPv4* address);
  PP_Resource DecoderCreate(PP_Instance instance);
  int32_t DecoderInitialize(PP_Resource decoder, PP_Resource context, PP_VideoProfile profile,
                            PP_HardwareAcceleration acceleration, uint32_t min_picture_count,
                            PP_CompletionCallback callback);
  int32_t DecoderDecode(PP_Resource decoder, uint32_t decode_id, uint32_t size, const void* buffer,
                        PP_CompletionCallback callback);
  int32_t DecoderGetPicture(PP_Resource decoder, PP_VideoPicture* picture,
                            PP_CompletionCallback callback);
  void DecoderRecyclePicture(PP_Resource decoder, const PP_VideoPicture* picture);
  PP_Resource ContextCreate(PP_Instance instance, PP_Resource share, const int32_t* attributes);
  int32_t ContextSwapBuffers(PP_Resource context, PP_CompletionCallback callback);
  GLuint NextGLName() { return next_gl_name_++; }
  GLenum NextGLError();
  void RecordGL(std::string call) { gl_calls.push_back(std::move(call)); }

 private:
  struct VarObject {
    PP_VarType type;
    int refcount = 1;
    std::string bytes;  // string text or array buffer bytes
    std::map<std::string, PP_Var> entries;
  };
  enum class Kind { kSocket, kAddress, kDecoder, kContext };
  struct ResourceEntry {
    Kind kind;
    int refcount = 1;
    void* object = nullptr;
    PP_NetAddress_IPv4 address = {};
  };

  PP_Var NewVar(PP_VarType type);
  VarObject* FindVar(PP_Var var);
  const VarObject* FindVar(PP_Var var) const;
  PP_Resource NewResource(Kind kind, void* object);
  ResourceEntry* FindResource(PP_Resource resource, Kind kind, const char* caller);
  void DestroyResource(PP_Resource id, ResourceEntry entry);
  void Complete(PP_CompletionCallback callback, int32_t result);
  void ServeRead(Socket* socket);
  void ServePicture(VideoDecoder* decoder);

  PluginEntryPoints plugin_;
  bool loaded_ = false;
  const PPP_Instance_1_1* ppp_instance_ = nullptr;
  const PPP_Messaging_1_0* ppp_messaging_ = nullptr;
  const PPP_InputEvent_0_1* ppp_input_event_ = nullptr;
  const PPP_Graphics3D_1_0* ppp_graphics_3d_ = nullptr;
  PP_Instance next_instance_ = 1;
  std::deque<std::function<void()>> tasks_;
  size_t tasks_run_ = 0;
  int64_t next_var_id_ = 1;
  std::map<int64_t, VarObject> vars_;
  PP_Resource next_resource_ = 1;
  std::map<PP_Resource, ResourceEntry> resources_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<std::unique_ptr<VideoDecoder>> decoders_;
  std::vector<std::unique_ptr<Context3D>> contexts_;
  GLuint next_gl_name_ = 1;
};

// The C tables, by exact interface name (null for names the host does not know).
const void* TableFor(const std::string& name);

}  // namespace scripted
