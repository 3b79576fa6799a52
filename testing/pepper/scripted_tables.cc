// The C tables of the scripted host, each function forwarding to the current Host.
#include <cstdio>
#include <map>
#include <string>

#include "testing/pepper/scripted_host.h"

namespace scripted {

namespace {

// Fills the Pepper interfaces' C function tables and hands them out by interface name through
// TableFor. The functions keep no state of their own: they look up the current Host at the moment
// of the call, so a table stays usable when another Host becomes current. Calls outside OpenGL go
// straight to the Host and need one to be current. OpenGL calls first pass GLHost, which refuses a
// context that is not live, and then leave one line of text with RecordGL.
Host* H() { return Host::Current(); }

// Pads to at least four digits, so 4 becomes 0x0004 and 33984 becomes 0x84C0. The longest 32-bit
// value takes 10 characters and the ending zero, 11 of the 16 bytes.
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%04X", value);
  return text;
}

std::string Float(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  return text;
}

// The host of a GL call, after checking the call names a live context.
Host* GLHost(PP_Resource context, const char* call) {
  Host* h = H();
  if (!h) return nullptr;
  bool known = false;
  // A released context can still be in this list, so a matching id alone is not enough.
  for (const auto& candidate : h->contexts()) {
    if (candidate->id == context && !candidate->released) known = true;
  }
  if (!known) {
    // A refused call shows up here and not in the GL record: DrawArrays on a released context 7
    // adds "DrawArrays on a bad context 7". The caller gets null, the same answer as for no Host.
    h->violations.push_back(std::string(call) + " on a bad context " + std::to_string(context));
    return nullptr;
  }
  return h;
}

// --- PPB_Core ---
void AddRefResource(PP_Resource resource) { H()->AddRefResource(resource); }
void ReleaseResource(PP_Resource resource) { H()->ReleaseResource(resource); }
void CallOnMainThread(int32_t delay, PP_CompletionCallback callback, int32_t result) {
  H()->CallOnMainThread(delay, callback, result);
}
// Reads a plain field, so time stands still until something changes time_ticks; no real clock is
// asked.
PP_TimeTicks GetTimeTicks() { return H()->time_ticks; }
// The initializer is positional, so the functions must stand in the order of the struct's members.
// AddRefResource and ReleaseResource have the same signature and could be swapped without a
// compile error.
const PPB_Core_1_0 kCore = {&AddRefResource, &ReleaseResource, &CallOnMainThread, &GetTimeTicks};

// --- PPB_Messaging, PPB_Console, PPB_InputEvent, PPB_Instance ---
void PostMessage(PP_Instance instance, PP_Var message) { H()->PostMessage(instance, message); }
// The two messaging versions have separate table types but share one PostMessage, so a message
// reaches the Host the same way through either.
const PPB_Messaging_1_2 kMessaging12 = {&PostMessage};
const PPB_Messaging_1_0 kMessaging10 = {&PostMessage};

void Log(PP_Instance instance, PP_LogLevel level, PP_Var value) {
  H()->Log(instance, level, value);
}
const PPB_Console_1_0 kConsole = {&Log};

int32_t RequestInputEvents(PP_Instance instance, uint32_t classes) {
  return H()->RequestInputEvents(instance, classes);
}
const PPB_InputEvent_1_0 kInputEvent = {&RequestInputEvents};

PP_Bool BindGraphics(PP_Instance instance, PP_Resource device) {
  return H()->BindGraphics(instance, device);
}
const PPB_Instance_1_0 kInstance = {&BindGraphics};

// --- variables ---
void VarAddRef(PP_Var var) { H()->VarAddRef(var); }
void VarRelease(PP_Var var) { H()->VarRelease(var); }
PP_Var VarFromUtf8(const char* data, uint32_t length) { return H()->VarFromUtf8(data, length); }
const char* VarToUtf8(PP_Var var, uint32_t* length) { return H()->VarToUtf8(var, length); }
const PPB_Var_1_2 kVar = {&VarAddRef, &VarRelease, &VarFromUtf8, &VarToUtf8};

PP_Var DictionaryCreate() { return H()->DictionaryCreate(); }
PP_Var DictionaryGet(PP_Var dictionary, PP_Var key) { return H()->DictionaryGet(dictionary, key); }
PP_Bool DictionarySet(PP_Var dictionary, PP_Var key, PP_Var value) {
  return H()->DictionarySetVar(dictionary, key, value);
}
const PPB_VarDictionary_1_0 kDictionary = {&DictionaryCreate, &DictionaryGet, &DictionarySet};

PP_Var ArrayBufferCreate(uint32_t size) { return H()->ArrayBufferCreate(size); }
PP_Bool ArrayBufferByteLength(PP_Var array, uint32_t* length) {
  return H()->ArrayBufferByteLength(array, length);
}
void* ArrayBufferMap(PP_Var array) { return H()->ArrayBufferMap(array); }
void ArrayBufferUnmap(PP_Var array) { H()->ArrayBufferUnmap(array); }
const PPB_VarArrayBuffer_1_0 kArrayBuffer = {&ArrayBufferCreate, &ArrayBufferByteLength,
                                             &ArrayBufferMap, &ArrayBufferUnmap};

// --- sockets and addresses ---
PP_Resource SocketCreate(PP_Instance instance) { return H()->SocketCreate(instance); }
int32_t SocketConnect(PP_Resource socket, PP_Resource address, PP_CompletionCallback callback) {
  return H()->SocketConnect(socket, address, callback);
}
// The buffer pointer is passed through without a copy, so how long it must stay valid depends on
// when the Host uses it.
int32_t SocketRead(PP_Resource socket, char* buffer, int32_t size, PP_CompletionCallback callback) {
  return H()->SocketRead(socket, buffer, size, callback);
}
int32_t SocketWrite(PP_Resource socket, const char* buffer, int32_t size,
                    PP_CompletionCallback callback) {
  return H()->SocketWrite(socket, buffer, size, callback);
}
void SocketClose(PP_Resource socket) { H()->SocketClose(socket); }
// One table serves three socket interface names in TableFor, so a change here reaches the users of
// all three.
const PPB_TCPSocket_1_2 kSocket = {&SocketCreate, &SocketConnect, &SocketRead, &SocketWrite,
                                   &SocketClose};

PP_Resource AddressCreate(PP_Instance instance, const PP_NetAddress_IPv4* address) {
  return H()->AddressCreate(instance, address);
}
const PPB_NetAddress_1_0 kNetAddress = {&AddressCreate};

// --- video decoder ---
PP_Resource DecoderCreate(PP_Instance instance) { return H()->DecoderCreate(instance); }
int32_t DecoderInitialize(PP_Resource decoder, PP_Resource context, PP_VideoProfile profile,
                          PP_HardwareAcceleration acceleration, uint32_t min_picture_count,
                          PP_CompletionCallback callback) {
  return H()->DecoderInitialize(decoder, context, profile, acceleration, min_picture_count,
                                callback);
}
int32_t DecoderDecode(PP_Resource decoder, uint32_t decode_id, uint32_t size, const void* buffer,
                      PP_CompletionCallback callback) {
  return H()->DecoderDecode(decoder, decode_id, size, buffer, callback);
}
int32_t DecoderGetPicture(PP_Resource decoder, PP_VideoPicture* picture,
                          PP_CompletionCallback callback) {
  return H()->DecoderGetPicture(decoder, picture, callback);
}
void DecoderRecyclePicture(PP_Resource decoder, const PP_VideoPicture* picture) {
  H()->DecoderRecyclePicture(decoder, picture);
}
const PPB_VideoDecoder_1_1 kVideoDecoder = {&DecoderCreate, &DecoderInitialize, &DecoderDecode,
                                            &DecoderGetPicture, &DecoderRecyclePicture};

// --- drawing context ---
PP_Resource ContextCreate(PP_Instance instance, PP_Resource share, const int32_t attributes[]) {
  return H()->ContextCreate(instance, share, attributes);
}
// Goes directly to the Host and not through GLHost, so this function itself adds neither a
// violation nor a GL line.
int32_t ContextSwapBuffers(PP_Resource context, PP_CompletionCallback callback) {
  return H()->ContextSwapBuffers(context, callback);
}
const PPB_Graphics3D_1_0 kGraphics3D = {&ContextCreate, &ContextSwapBuffers};

// --- OpenGL ES 2: every call is recorded with its arguments ---
void ActiveTexture(PP_Resource context, GLenum texture) {
  // The OpenGL functions below share this shape: GLHost gets the function's own name for the
  // violation text, null ends the call, and otherwise one line is recorded. Enum arguments are
  // written in hex and object names in decimal, so texture unit 0 reads ActiveTexture(0x84C0).
  Host* h = GLHost(context, "ActiveTexture");
  if (!h) return;
  h->RecordGL(std::string("ActiveTexture(") + Hex(texture) + ")");
}

void AttachShader(PP_Resource context, GLuint program, GLuint shader) {
  Host* h = GLHost(context, "AttachShader");
  if (!h) return;
  h->RecordGL(std::string("AttachShader(") + std::to_string(program) + ", " +
              std::to_string(shader) + ")");
}

void BindBuffer(PP_Resource context, GLenum target, GLuint buffer) {
  Host* h = GLHost(context, "BindBuffer");
  if (!h) return;
  h->RecordGL(std::string("BindBuffer(") + Hex(target) + ", " + std::to_string(buffer) + ")");
}

void BindTexture(PP_Resource context, GLenum target, GLuint texture) {
  Host* h = GLHost(context, "BindTexture");
  if (!h) return;
  h->RecordGL(std::string("BindTexture(") + Hex(target) + ", " + std::to_string(texture) + ")");
}

void BufferData(PP_Resource context, GLenum target, GLsizeiptr size, const void* data,
                GLenum usage) {
  Host* h = GLHost(context, "BufferData");
  if (!h) return;
  // Copies the bytes, because GL lets the caller reuse its memory after the call. The length is
  // given, so zero bytes inside the data survive. A null pointer or a size of zero or less leaves
  // an empty string. Each call replaces the last one's data, whatever the target.
  h->buffer_data =
      data && size > 0 ? std::string(static_cast<const char*>(data), size) : std::string();
  h->RecordGL("BufferData(" + Hex(target) + ", " + std::to_string(size) + ", " + Hex(usage) + ")");
}

void Clear(PP_Resource context, GLbitfield mask) {
  Host* h = GLHost(context, "Clear");
  if (!h) return;
  h->RecordGL(std::string("Clear(") + Hex(mask) + ")");
}

void ClearColor(PP_Resource context, GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha) {
  Host* h = GLHost(context, "ClearColor");
  if (!h) return;
  h->RecordGL(std::string("ClearColor(") + Float(red) + ", " + Float(green) + ", " + Float(blue) +
              ", " + Float(alpha) + ")");
}

void CompileShader(PP_Resource context, GLuint shader) {
  Host* h = GLHost(context, "CompileShader");
  if (!h) return;
  h->RecordGL(std::string("CompileShader(") + std::to_string(shader) + ")");
}

GLuint CreateProgram(PP_Resource context) {
  Host* h = GLHost(context, "CreateProgram");
  if (!h) return 0;
  // Programs, shaders and buffers draw their names from the same Host call, so the order of the
  // create calls decides the numbers in the record. A refused call returns 0, which GL never uses
  // for a program or shader.
  const GLuint name = h->NextGLName();
  h->RecordGL("CreateProgram() = " + std::to_string(name));
  return name;
}

GLuint CreateShader(PP_Resource context, GLenum type) {
  Host* h = GLHost(context, "CreateShader");
  if (!h) return 0;
  const GLuint name = h->NextGLName();
  h->RecordGL("CreateShader(" + Hex(type) + ") = " + std::to_string(name));
  return name;
}

void DeleteProgram(PP_Resource context, GLuint program) {
  Host* h = GLHost(context, "DeleteProgram");
  if (!h) return;
  h->RecordGL(std::string("DeleteProgram(") + std::to_string(program) + ")");
}

void DeleteShader(PP_Resource context, GLuint shader) {
  Host* h = GLHost(context, "DeleteShader");
  if (!h) return;
  h->RecordGL(std::string("DeleteShader(") + std::to_string(shader) + ")");
}

void DrawArrays(PP_Resource context, GLenum mode, GLint first, GLsizei count) {
  Host* h = GLHost(context, "DrawArrays");
  if (!h) return;
  h->RecordGL(std::string("DrawArrays(") + Hex(mode) + ", " + std::to_string(first) + ", " +
              std::to_string(count) + ")");
}

void EnableVertexAttribArray(PP_Resource context, GLuint index) {
  Host* h = GLHost(context, "EnableVertexAttribArray");
  if (!h) return;
  h->RecordGL(std::string("EnableVertexAttribArray(") + std::to_string(index) + ")");
}

void GenBuffers(PP_Resource context, GLsizei n, GLuint* buffers) {
  Host* h = GLHost(context, "GenBuffers");
  if (!h) return;
  std::string names;
  // The caller's array must hold n entries. With n = 2 and the names 3 and 4 the line reads
  // "GenBuffers(2) = 3, 4"; with n = 0 nothing is written and the list is empty. A refused call
  // leaves the array untouched.
  for (GLsizei i = 0; i < n; ++i) {
    buffers[i] = h->NextGLName();
    names += (i ? ", " : "") + std::to_string(buffers[i]);
  }
  h->RecordGL("GenBuffers(" + std::to_string(n) + ") = " + names);
}

GLint GetAttribLocation(PP_Resource context, GLuint program, const GLchar* name) {
  Host* h = GLHost(context, "GetAttribLocation");
  if (!h) return 0;
  // Fixed answers, with -1 as GL's value for an unknown attribute. The program is recorded but not
  // looked at, so the result depends neither on the shader sources nor on linking. The name must
  // not be null.
  const GLint location = std::string(name) == "a_position"   ? 0
                         : std::string(name) == "a_texCoord" ? 1
                                                             : -1;
  h->RecordGL("GetAttribLocation(" + std::to_string(program) + ", " + name +
              ") = " + std::to_string(location));
  return location;
}

GLenum GetError(PP_Resource context) {
  Host* h = GLHost(context, "GetError");
  if (!h) return 0;
  const GLenum error = h->NextGLError();
  // Recorded in decimal, unlike the enum arguments elsewhere: GL_INVALID_ENUM, 0x0500, reads
  // "GetError() = 1280".
  h->RecordGL("GetError() = " + std::to_string(error));
  return error;
}

GLint GetUniformLocation(PP_Resource context, GLuint program, const GLchar* name) {
  Host* h = GLHost(context, "GetUniformLocation");
  if (!h) return 0;
  // Uniforms are numbered apart from attributes, so s_texture is 0 here just as a_position is 0
  // above. A uniform with another name gets -1 until it has a case here.
  const GLint location = std::string(name) == "s_texture" ? 0
                         : std::string(name) == "v_scale" ? 1
                                                          : -1;
  h->RecordGL("GetUniformLocation(" + std::to_string(program) + ", " + name +
              ") = " + std::to_string(location));
  return location;
}

void LinkProgram(PP_Resource context, GLuint program) {
  Host* h = GLHost(context, "LinkProgram");
  if (!h) return;
  h->RecordGL(std::string("LinkProgram(") + std::to_string(program) + ")");
}

void ShaderSource(PP_Resource context, GLuint shader, GLsizei count, const GLchar* const* str,
                  const GLint* length) {
  Host* h = GLHost(context, "ShaderSource");
  if (!h) return;
  std::string source;
  // Joins the pieces in order. With a length array a piece is taken by its byte count and needs no
  // ending zero; without one it must be zero-terminated.
  for (GLsizei i = 0; i < count; ++i) {
    source += length ? std::string(str[i], length[i]) : std::string(str[i]);
  }
  // A second call for the same shader replaces its earlier text. This is where the source can be
  // read, since the recorded line leaves it out.
  h->shader_sources[shader] = source;
  // Shows the number of pieces and the first length only: lengths 10 and 20 on shader 5 read
  // ShaderSource(5, 2, 10), and no length array reads ShaderSource(5, 2, null).
  h->RecordGL("ShaderSource(" + std::to_string(shader) + ", " + std::to_string(count) + ", " +
              (length ? std::to_string(length[0]) : std::string("null")) + ")");
}

void Uniform1i(PP_Resource context, GLint location, GLint x) {
  Host* h = GLHost(context, "Uniform1i");
  if (!h) return;
  h->RecordGL(std::string("Uniform1i(") + std::to_string(location) + ", " + std::to_string(x) +
              ")");
}

void Uniform2f(PP_Resource context, GLint location, GLfloat x, GLfloat y) {
  Host* h = GLHost(context, "Uniform2f");
  if (!h) return;
  h->RecordGL(std::string("Uniform2f(") + std::to_string(location) + ", " + Float(x) + ", " +
              Float(y) + ")");
}

void UseProgram(PP_Resource context, GLuint program) {
  Host* h = GLHost(context, "UseProgram");
  if (!h) return;
  h->RecordGL(std::string("UseProgram(") + std::to_string(program) + ")");
}

void VertexAttribPointer(PP_Resource context, GLuint index, GLint size, GLenum type,
                         GLboolean normalized, GLsizei stride, const void* ptr) {
  Host* h = GLHost(context, "VertexAttribPointer");
  if (!h) return;
  // std::to_string promotes the byte-sized normalized to an integer, so it shows as a number and
  // not as a character. The pointer is written in decimal because GL takes it as a byte offset
  // while a buffer is bound.
  h->RecordGL(std::string("VertexAttribPointer(") + std::to_string(index) + ", " +
              std::to_string(size) + ", " + Hex(type) + ", " + std::to_string(normalized) + ", " +
              std::to_string(stride) + ", " + std::to_string(reinterpret_cast<intptr_t>(ptr)) +
              ")");
}

void Viewport(PP_Resource context, GLint x, GLint y, GLsizei width, GLsizei height) {
  Host* h = GLHost(context, "Viewport");
  if (!h) return;
  h->RecordGL(std::string("Viewport(") + std::to_string(x) + ", " + std::to_string(y) + ", " +
              std::to_string(width) + ", " + std::to_string(height) + ")");
}
// The order must match the struct here too. CompileShader, LinkProgram and UseProgram, among
// others, have the same signature, so a mix-up would compile and show only as wrong names in the
// record.
const PPB_OpenGLES2_1_0 kOpenGLES2 = {&ActiveTexture, &AttachShader,
                                      &BindBuffer,    &BindTexture,
                                      &BufferData,    &Clear,
                                      &ClearColor,    &CompileShader,
                                      &CreateProgram, &CreateShader,
                                      &DeleteProgram, &DeleteShader,
                                      &DrawArrays,    &EnableVertexAttribArray,
                                      &GenBuffers,    &GetAttribLocation,
                                      &GetError,      &GetUniformLocation,
                                      &LinkProgram,   &ShaderSource,
                                      &Uniform1i,     &Uniform2f,
                                      &UseProgram,    &VertexAttribPointer,
                                      &Viewport};

}  // namespace

// Matches the whole name, version included, and returns null for an unknown one. The pointer has
// lost its type, so the caller must cast it to the struct that belongs to the name. The tables
// have static storage, so the pointer stays valid while the program runs.
const void* TableFor(const std::string& name) {
  // Built once, at the first call, and only read afterwards. A new table cannot be reached until
  // it has an entry here.
  static const std::map<std::string, const void*> tables = {
      {PPB_CORE_INTERFACE_1_0, &kCore},
      {PPB_MESSAGING_INTERFACE_1_2, &kMessaging12},
      {PPB_MESSAGING_INTERFACE_1_0, &kMessaging10},
      {PPB_CONSOLE_INTERFACE_1_0, &kConsole},
      {PPB_INPUT_EVENT_INTERFACE_1_0, &kInputEvent},
      {PPB_INSTANCE_INTERFACE_1_0, &kInstance},
      {PPB_VAR_INTERFACE_1_2, &kVar},
      {PPB_VAR_DICTIONARY_INTERFACE_1_0, &kDictionary},
      {PPB_VAR_ARRAY_BUFFER_INTERFACE_1_0, &kArrayBuffer},
      {PPB_TCPSOCKET_INTERFACE_1_2, &kSocket},
      {PPB_TCPSOCKET_INTERFACE_1_1, &kSocket},
      {PPB_TCPSOCKET_INTERFACE_1_0, &kSocket},
      {PPB_NET_ADDRESS_INTERFACE_1_0, &kNetAddress},
      {PPB_VIDEODECODER_INTERFACE_1_1, &kVideoDecoder},
      {PPB_GRAPHICS_3D_INTERFACE_1_0, &kGraphics3D},
      {PPB_OPENGLES2_INTERFACE_1_0, &kOpenGLES2},
  };
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : it->second;
}

}  // namespace scripted
