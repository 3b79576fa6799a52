// The C tables of the host interfaces. Each entry checks its ids and forwards to the host's
// objects; every one of them runs on the main loop, where the plug-in calls them.
#include "hosts/browser/interfaces.h"

#include <GLES2/gl2.h>

#include <cstring>
#include <string>

#include <ppapi/c/pepper.h>

#include "hosts/browser/egl_context.h"
#include "hosts/browser/gles2_fast_path.h"
#include "hosts/browser/graphics_3d.h"
#include "hosts/browser/host.h"
#include "hosts/browser/tcp_socket.h"
#include "hosts/browser/video_decoder.h"

namespace browser {

namespace {

// Does not test for null, so the tables work only between the construction and the destruction of
// the Host. The plug-in is loaded, run and shut down within that time.
Host& H() { return *Host::current(); }

// ---- Core, messaging, console, input, instance -------------------------------------------------

void AddRefResource(PP_Resource r) { H().resources().AddRef(r); }
void ReleaseResource(PP_Resource r) { H().resources().Release(r); }
// The callback is queued even for a zero delay, so it does not run inside this call and the
// plug-in is not re-entered. A negative delay counts as 0, and 1500 ms becomes 1500000 us. The
// callback is captured by value because the caller's copy is gone by then.
void CallOnMainThread(int32_t delay_ms, PP_CompletionCallback callback, int32_t result) {
  if (!callback.func) return;
  H().loop().PostDelayed(int64_t{delay_ms > 0 ? delay_ms : 0} * 1000,
                         [callback, result] { callback.func(callback.user_data, result); });
}
// Seconds as a double, from the same clock the loop uses: 2500000 us is 2.5.
PP_TimeTicks GetTimeTicks() { return static_cast<double>(EventLoop::NowUs()) / 1e6; }
// The tables are filled by position, so the functions must stand in the order in which the
// interface struct declares its members.
const PPB_Core_1_0 kCore = {AddRefResource, ReleaseResource, CallOnMainThread, GetTimeTicks};

void PostMessage(PP_Instance instance, PP_Var message) { H().PostMessageToPage(instance, message); }
// Both versions are served by the same function, so it makes no difference to the host which one
// the plug-in asks for.
const PPB_Messaging_1_0 kMessaging10 = {PostMessage};
const PPB_Messaging_1_2 kMessaging12 = {PostMessage};

void ConsoleLog(PP_Instance instance, PP_LogLevel level, PP_Var value) {
  H().ConsoleLog(instance, level, value);
}
const PPB_Console_1_0 kConsole = {ConsoleLog};

int32_t RequestInputEvents(PP_Instance instance, uint32_t classes) {
  // No input reaches the plug-in from this host; the request itself is valid.
  return H().IsInstance(instance) ? PP_OK : PP_ERROR_BADARGUMENT;
}
const PPB_InputEvent_1_0 kInputEvent = {RequestInputEvents};

PP_Bool BindGraphics(PP_Instance instance, PP_Resource device) {
  return H().BindGraphics(instance, device) ? PP_TRUE : PP_FALSE;
}
// This is the table of the instance interface; Host::kInstance is something else, the id of the
// one instance.
const PPB_Instance_1_0 kInstance = {BindGraphics};

// ---- Variables ----------------------------------------------------------------------------------

void VarAddRef(PP_Var var) { H().vars().AddRef(var); }
void VarRelease(PP_Var var) { H().vars().Release(var); }
// Null data gives an empty string whatever the length says, since a string_view over null with a
// nonzero length must not be read.
PP_Var VarFromUtf8(const char* data, uint32_t len) {
  return H().vars().MakeString(std::string_view(data ? data : "", data ? len : 0));
}
// Returns a pointer into the stored string, not a copy, so the plug-in may use it only while it
// holds the var. A var that is no string gives null and length 0, while an empty string gives
// length 0 with a pointer that is not null, which tells the two apart.
const char* VarToUtf8(PP_Var var, uint32_t* len) {
  const std::string* s = H().vars().GetString(var);
  if (!s) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = static_cast<uint32_t>(s->size());
  return s->data();
}
const PPB_Var_1_2 kVar = {VarAddRef, VarRelease, VarFromUtf8, VarToUtf8};

PP_Var DictionaryCreate() { return H().vars().MakeDictionary(); }
PP_Var DictionaryGet(PP_Var dict, PP_Var key) { return H().vars().DictionaryGet(dict, key); }
PP_Bool DictionarySet(PP_Var dict, PP_Var key, PP_Var value) {
  return H().vars().DictionarySet(dict, key, value) ? PP_TRUE : PP_FALSE;
}
const PPB_VarDictionary_1_0 kDictionary = {DictionaryCreate, DictionaryGet, DictionarySet};

// The creation time is stored with the buffer; CreateVideoDecoder passes the decoder a callback
// that looks it up by address.
PP_Var ArrayBufferCreate(uint32_t size) {
  return H().vars().MakeArrayBuffer(size, EventLoop::NowUs());
}
// The length is written on failure too, starting from 0, so the caller does not read an unset
// number.
PP_Bool ArrayBufferLength(PP_Var var, uint32_t* length) {
  uint32_t n = 0;
  bool ok = H().vars().ArrayBufferLength(var, &n);
  if (length) *length = n;
  return ok ? PP_TRUE : PP_FALSE;
}
// Hands out the buffer's own storage, the same memory PlayFrames writes to. Nothing is copied, so
// unmapping has nothing to write back.
void* ArrayBufferMap(PP_Var var) { return H().vars().ArrayBufferData(var); }
void ArrayBufferUnmap(PP_Var) {}
const PPB_VarArrayBuffer_1_0 kArrayBuffer = {ArrayBufferCreate, ArrayBufferLength, ArrayBufferMap,
                                             ArrayBufferUnmap};

// ---- Sockets ------------------------------------------------------------------------------------

PP_Resource TcpCreate(PP_Instance instance) { return H().CreateTcpSocket(instance); }
// The socket is looked up before its address is judged, so with both ids bad the plug-in gets
// PP_ERROR_BADRESOURCE.
int32_t TcpConnect(PP_Resource socket, PP_Resource addr, PP_CompletionCallback callback) {
  TcpSocket* s = H().resources().Get<TcpSocket>(socket);
  NetAddress* a = H().resources().Get<NetAddress>(addr);
  if (!s) return PP_ERROR_BADRESOURCE;
  if (!a) return PP_ERROR_ADDRESS_INVALID;
  return s->Connect(a->address(), callback);
}
// With a bad socket id the return value is the only report; the callback is not run.
int32_t TcpRead(PP_Resource socket, char* buffer, int32_t count, PP_CompletionCallback callback) {
  TcpSocket* s = H().resources().Get<TcpSocket>(socket);
  return s ? s->Read(buffer, count, callback) : PP_ERROR_BADRESOURCE;
}
int32_t TcpWrite(PP_Resource socket, const char* buffer, int32_t count,
                 PP_CompletionCallback callback) {
  TcpSocket* s = H().resources().Get<TcpSocket>(socket);
  return s ? s->Write(buffer, count, callback) : PP_ERROR_BADRESOURCE;
}
// There is no result to carry an error, so an id that names no socket is ignored.
void TcpClose(PP_Resource socket) {
  if (TcpSocket* s = H().resources().Get<TcpSocket>(socket)) s->Close();
}
// Three versions of the socket interface share the same five functions, so a change to one of them
// reaches plug-ins that use any version.
const PPB_TCPSocket_1_0 kTcp10 = {TcpCreate, TcpConnect, TcpRead, TcpWrite, TcpClose};
const PPB_TCPSocket_1_1 kTcp11 = {TcpCreate, TcpConnect, TcpRead, TcpWrite, TcpClose};
const PPB_TCPSocket_1_2 kTcp12 = {TcpCreate, TcpConnect, TcpRead, TcpWrite, TcpClose};

PP_Resource NetAddressCreate(PP_Instance instance, const PP_NetAddress_IPv4* address) {
  return H().CreateNetAddress(instance, address);
}
const PPB_NetAddress_1_0 kNetAddress = {NetAddressCreate};

// ---- Video decoder ------------------------------------------------------------------------------

PP_Resource DecoderCreate(PP_Instance instance) { return H().CreateVideoDecoder(instance); }
// Ties the decoder to the context of an existing Graphics3D, so the plug-in has to create its
// drawing context first. A bad id of either kind gives the same error.
int32_t DecoderInitialize(PP_Resource decoder, PP_Resource context, PP_VideoProfile profile,
                          PP_HardwareAcceleration acceleration, uint32_t min_pictures,
                          PP_CompletionCallback callback) {
  VideoDecoder* d = H().resources().Get<VideoDecoder>(decoder);
  if (!d) return PP_ERROR_BADRESOURCE;
  Graphics3D* g = H().resources().Get<Graphics3D>(context);
  if (!g) return PP_ERROR_BADRESOURCE;
  // Copied out as plain numbers: a value outside the enumerations must not be read as one.
  int32_t raw_profile = 0, raw_acceleration = 0;
  // The copies below move four bytes each; this stops the build if an enumeration ever has another
  // size.
  static_assert(sizeof(profile) == sizeof(raw_profile) && sizeof(acceleration) == 4);
  std::memcpy(&raw_profile, &profile, sizeof(raw_profile));
  std::memcpy(&raw_acceleration, &acceleration, sizeof(raw_acceleration));
  return d->Initialize(g->context(), raw_profile, raw_acceleration, min_pictures, callback);
}
// The pointer is passed on as it came, since the decoder uses the address itself to find when the
// array buffer was created.
int32_t DecoderDecode(PP_Resource decoder, uint32_t id, uint32_t size, const void* buffer,
                      PP_CompletionCallback callback) {
  VideoDecoder* d = H().resources().Get<VideoDecoder>(decoder);
  return d ? d->Decode(id, size, buffer, callback) : PP_ERROR_BADRESOURCE;
}
int32_t DecoderGetPicture(PP_Resource decoder, PP_VideoPicture* picture,
                          PP_CompletionCallback callback) {
  VideoDecoder* d = H().resources().Get<VideoDecoder>(decoder);
  return d ? d->GetPicture(picture, callback) : PP_ERROR_BADRESOURCE;
}
// A null picture is dropped here because the call below reads through the pointer.
void DecoderRecycle(PP_Resource decoder, const PP_VideoPicture* picture) {
  VideoDecoder* d = H().resources().Get<VideoDecoder>(decoder);
  if (d && picture) d->RecyclePicture(*picture);
}
const PPB_VideoDecoder_1_1 kVideoDecoder = {DecoderCreate, DecoderInitialize, DecoderDecode,
                                            DecoderGetPicture, DecoderRecycle};

// ---- Graphics -----------------------------------------------------------------------------------

PP_Resource GraphicsCreate(PP_Instance instance, PP_Resource share, const int32_t attribs[]) {
  if (share != 0) return 0;  // shared contexts are not offered
  return H().CreateGraphics3D(instance, attribs);
}
int32_t GraphicsSwap(PP_Resource context, PP_CompletionCallback callback) {
  Graphics3D* g = H().resources().Get<Graphics3D>(context);
  if (!g) return PP_ERROR_BADRESOURCE;
  // Noted before the swap is tried, so a plug-in that keeps drawing holds off the idle exit
  // whatever its swaps return.
  H().NoteProgress();
  return g->SwapBuffers(callback);
}
const PPB_Graphics3D_1_0 kGraphics3D = {GraphicsCreate, GraphicsSwap};

// GL calls naming a context that does not exist are dropped, as a lost context drops them.
#define GL_CONTEXT_OR(value) \
  if (!H().GlContext(context)) return value

void ActiveTexture(PP_Resource context, GLenum texture) {
  // The empty argument leaves a bare return, which suits a function without a result. Functions
  // with a result pass the value their caller reads as a failure.
  GL_CONTEXT_OR();
  // OnDraw takes no arguments, so the statistics learn about textures only from the reports made
  // here and in BindTexture. Both have to be made in the order of the GL calls.
  H().stats().OnActiveTexture(texture);
  glActiveTexture(texture);
}
void AttachShader(PP_Resource context, GLuint program, GLuint shader) {
  GL_CONTEXT_OR();
  glAttachShader(program, shader);
}
void BindBuffer(PP_Resource context, GLenum target, GLuint buffer) {
  GL_CONTEXT_OR();
  glBindBuffer(target, buffer);
}
void BindTexture(PP_Resource context, GLenum target, GLuint texture) {
  GL_CONTEXT_OR();
  // Passes the texture name alone; the unit it is bound to was reported by the last ActiveTexture.
  H().stats().OnBindTexture(texture);
  glBindTexture(target, texture);
}
void BufferData(PP_Resource context, GLenum target, GLsizeiptr size, const void* data,
                GLenum usage) {
  GL_CONTEXT_OR();
  glBufferData(target, size, data, usage);
}
void Clear(PP_Resource context, GLbitfield mask) {
  GL_CONTEXT_OR();
  glClear(mask);
}
void ClearColor(PP_Resource context, GLclampf r, GLclampf g, GLclampf b, GLclampf a) {
  GL_CONTEXT_OR();
  glClearColor(r, g, b, a);
}
void CompileShader(PP_Resource context, GLuint shader) {
  GL_CONTEXT_OR();
  glCompileShader(shader);
}
GLuint CreateProgram(PP_Resource context) {
  // 0 is also what glCreateProgram returns when it fails, so the plug-in needs no separate case
  // for a missing context.
  GL_CONTEXT_OR(0);
  return glCreateProgram();
}
GLuint CreateShader(PP_Resource context, GLenum type) {
  GL_CONTEXT_OR(0);
  return glCreateShader(type);
}
void DeleteProgram(PP_Resource context, GLuint program) {
  GL_CONTEXT_OR();
  glDeleteProgram(program);
}
void DeleteShader(PP_Resource context, GLuint shader) {
  GL_CONTEXT_OR();
  glDeleteShader(shader);
}
void DrawArrays(PP_Resource context, GLenum mode, GLint first, GLsizei count) {
  GL_CONTEXT_OR();
  H().stats().OnDraw();
  // The qualifier picks the three-argument function declared in namespace browser. Without it the
  // name would find this four-argument one, which hides the other, and the call would not compile.
  browser::DrawArrays(mode, first, count);
}
void EnableVertexAttribArray(PP_Resource context, GLuint index) {
  GL_CONTEXT_OR();
  glEnableVertexAttribArray(index);
}
void GenBuffers(PP_Resource context, GLsizei n, GLuint* buffers) {
  GL_CONTEXT_OR();
  glGenBuffers(n, buffers);
}
GLint GetAttribLocation(PP_Resource context, GLuint program, const GLchar* name) {
  // -1 is GL's own answer for a name that is not found. For uniforms it has a further use: setting
  // location -1 is silently ignored.
  GL_CONTEXT_OR(-1);
  return glGetAttribLocation(program, name);
}
GLenum GetError(PP_Resource context) {
  GL_CONTEXT_OR(GL_INVALID_OPERATION);
  // Errors are taken from the context instead of straight from glGetError, so any that the context
  // has put aside for the plug-in reach it through this call.
  return H().GlContext(context)->context()->NextPluginError();
}
GLint GetUniformLocation(PP_Resource context, GLuint program, const GLchar* name) {
  GL_CONTEXT_OR(-1);
  return glGetUniformLocation(program, name);
}
void LinkProgram(PP_Resource context, GLuint program) {
  GL_CONTEXT_OR();
  glLinkProgram(program);
}
// Where a fragment shader can use highp, its pieces are joined, rewritten by WithHighpSamplers and
// handed to GL as one string.
void ShaderSource(PP_Resource context, GLuint shader, GLsizei count, const GLchar* const* str,
                  const GLint* length) {
  GL_CONTEXT_OR();
  // Anything but a fragment shader's source, and a GL without highp in fragment shaders, gets
  // the calls as they are (and their errors).
  GLint type = 0;
  // glIsShader comes first because glGetShaderiv on a bad name would raise an error of its own.
  // With a bad name the type stays 0, and glShaderSource below raises the error the plug-in
  // expects.
  if (count > 0 && str && glIsShader(shader)) glGetShaderiv(shader, GL_SHADER_TYPE, &type);
  GLint range[2] = {0, 0};
  GLint precision = 0;
  if (type == GL_FRAGMENT_SHADER) {
    glGetShaderPrecisionFormat(GL_FRAGMENT_SHADER, GL_HIGH_FLOAT, range, &precision);
  }
  // Zero has two causes: the shader is no fragment shader, so the query was not made, or GL
  // answered zero because it has no highp there. A 32-bit float highp reports 23.
  if (precision == 0) {
    glShaderSource(shader, count, str, length);
    return;
  }
  // Kept in a named variable because piece points into it until glShaderSource returns; GL copies
  // the text during that call. JoinShaderSource gets the length array too, as pieces need not end
  // in a null.
  const std::string source = WithHighpSamplers(JoinShaderSource(count, str, length));
  const GLchar* piece = source.c_str();
  const auto size = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &piece, &size);
}
void Uniform1i(PP_Resource context, GLint location, GLint x) {
  GL_CONTEXT_OR();
  glUniform1i(location, x);
}
void Uniform2f(PP_Resource context, GLint location, GLfloat x, GLfloat y) {
  GL_CONTEXT_OR();
  glUniform2f(location, x, y);
}
void UseProgram(PP_Resource context, GLuint program) {
  GL_CONTEXT_OR();
  glUseProgram(program);
}
void VertexAttribPointer(PP_Resource context, GLuint index, GLint size, GLenum type,
                         GLboolean normalized, GLsizei stride, const void* ptr) {
  GL_CONTEXT_OR();
  // The pointer is passed on unread. With a buffer bound to GL_ARRAY_BUFFER it is a byte offset
  // and not an address, so it must not be followed here.
  glVertexAttribPointer(index, size, type, normalized, stride, ptr);
}
void Viewport(PP_Resource context, GLint x, GLint y, GLsizei width, GLsizei height) {
  GL_CONTEXT_OR();
  glViewport(x, y, width, height);
}
#undef GL_CONTEXT_OR

// Order matters even more here, since several functions have the same signature. DeleteProgram and
// DeleteShader, or GetAttribLocation and GetUniformLocation, could be swapped without a complaint
// from the compiler, and the plug-in would then reach the wrong GL call.
const PPB_OpenGLES2_1_0 kOpenGLES2 = {ActiveTexture, AttachShader,
                                      BindBuffer,    BindTexture,
                                      BufferData,    Clear,
                                      ClearColor,    CompileShader,
                                      CreateProgram, CreateShader,
                                      DeleteProgram, DeleteShader,
                                      DrawArrays,    EnableVertexAttribArray,
                                      GenBuffers,    GetAttribLocation,
                                      GetError,      GetUniformLocation,
                                      LinkProgram,   ShaderSource,
                                      Uniform1i,     Uniform2f,
                                      UseProgram,    VertexAttribPointer,
                                      Viewport};

// The table is an untyped pointer because each interface has its own struct. The plug-in casts it
// to the struct its name stands for, so a row must pair a name with the table of exactly that
// version.
struct Entry {
  const char* name;
  const void* table;
};
const Entry kInterfaces[] = {
    {PPB_CORE_INTERFACE_1_0, &kCore},
    {PPB_MESSAGING_INTERFACE_1_0, &kMessaging10},
    {PPB_MESSAGING_INTERFACE_1_2, &kMessaging12},
    {PPB_CONSOLE_INTERFACE_1_0, &kConsole},
    {PPB_INPUT_EVENT_INTERFACE_1_0, &kInputEvent},
    {PPB_INSTANCE_INTERFACE_1_0, &kInstance},
    {PPB_VAR_INTERFACE_1_2, &kVar},
    {PPB_VAR_DICTIONARY_INTERFACE_1_0, &kDictionary},
    {PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0, &kArrayBuffer},
    {PPB_TCPSOCKET_INTERFACE_1_0, &kTcp10},
    {PPB_TCPSOCKET_INTERFACE_1_1, &kTcp11},
    {PPB_TCPSOCKET_INTERFACE_1_2, &kTcp12},
    {PPB_NET_ADDRESS_INTERFACE_1_0, &kNetAddress},
    {PPB_VIDEODECODER_INTERFACE_1_1, &kVideoDecoder},
    {PPB_GRAPHICS_3D_INTERFACE_1_0, &kGraphics3D},
    {PPB_OPENGLES2_INTERFACE_1_0, &kOpenGLES2},
};

}  // namespace

// Names are compared whole, version included: the messaging interface is found as 1.0 or 1.2, but
// a request for 1.1 gives null, and the plug-in can then try another. The tables are static, so
// the pointers stay good after the call, and the lookup itself needs no Host.
const void* GetBrowserInterface(const char* name) {
  if (!name) return nullptr;
  for (const Entry& e : kInterfaces) {
    if (std::strcmp(e.name, name) == 0) return e.table;
  }
  return nullptr;
}

}  // namespace browser
