/* The OpenGL ES 2.0 calls the plug-in makes, each on an explicit Graphics3D context. The GL
 * types below have the same underlying types as the system's GLES2 headers, and the constants
 * the same spelling, so a host may include both. */
#ifndef TOLMER_PEPPER_C_PPB_OPENGLES2_H_
#define TOLMER_PEPPER_C_PPB_OPENGLES2_H_

#include <ppapi/c/pp_types.h>

#define PPB_OPENGLES2_INTERFACE_1_0 "PPB_OpenGLES2;1.0"

typedef unsigned int GLenum;
typedef unsigned int GLuint;
typedef unsigned int GLbitfield;
typedef int GLint;
typedef int GLsizei;
typedef unsigned char GLboolean;
typedef char GLchar;
typedef float GLfloat;
typedef float GLclampf;
typedef signed long int GLsizeiptr;

#ifndef GL_NO_ERROR
#define GL_NO_ERROR 0
#endif
#ifndef GL_FALSE
#define GL_FALSE 0
#endif
#ifndef GL_TRUE
#define GL_TRUE 1
#endif
#ifndef GL_TRIANGLE_STRIP
#define GL_TRIANGLE_STRIP 0x0005
#endif
#ifndef GL_TEXTURE_2D
#define GL_TEXTURE_2D 0x0DE1
#endif
#ifndef GL_FLOAT
#define GL_FLOAT 0x1406
#endif
#ifndef GL_COLOR_BUFFER_BIT
#define GL_COLOR_BUFFER_BIT 0x00004000
#endif
#ifndef GL_TEXTURE0
#define GL_TEXTURE0 0x84C0
#endif
#ifndef GL_TEXTURE_RECTANGLE_ARB
#define GL_TEXTURE_RECTANGLE_ARB 0x84F5
#endif
#ifndef GL_ARRAY_BUFFER
#define GL_ARRAY_BUFFER 0x8892
#endif
#ifndef GL_STATIC_DRAW
#define GL_STATIC_DRAW 0x88E4
#endif
#ifndef GL_FRAGMENT_SHADER
#define GL_FRAGMENT_SHADER 0x8B30
#endif
#ifndef GL_VERTEX_SHADER
#define GL_VERTEX_SHADER 0x8B31
#endif
#ifndef GL_TEXTURE_EXTERNAL_OES
#define GL_TEXTURE_EXTERNAL_OES 0x8D65
#endif

/* Each call runs the GL ES 2.0 function of the same name (without the "gl" prefix) with the
 * given context current; the arguments after the context are those of the GL function. */
struct PPB_OpenGLES2_1_0 {
  void (*ActiveTexture)(PP_Resource context, GLenum texture);
  void (*AttachShader)(PP_Resource context, GLuint program, GLuint shader);
  void (*BindBuffer)(PP_Resource context, GLenum target, GLuint buffer);
  void (*BindTexture)(PP_Resource context, GLenum target, GLuint texture);
  void (*BufferData)(PP_Resource context, GLenum target, GLsizeiptr size, const void* data,
                     GLenum usage);
  void (*Clear)(PP_Resource context, GLbitfield mask);
  void (*ClearColor)(PP_Resource context, GLclampf red, GLclampf green, GLclampf blue,
                     GLclampf alpha);
  void (*CompileShader)(PP_Resource context, GLuint shader);
  GLuint (*CreateProgram)(PP_Resource context);
  GLuint (*CreateShader)(PP_Resource context, GLenum type);
  void (*DeleteProgram)(PP_Resource context, GLuint program);
  void (*DeleteShader)(PP_Resource context, GLuint shader);
  void (*DrawArrays)(PP_Resource context, GLenum mode, GLint first, GLsizei count);
  void (*EnableVertexAttribArray)(PP_Resource context, GLuint index);
  void (*GenBuffers)(PP_Resource context, GLsizei n, GLuint* buffers);
  GLint (*GetAttribLocation)(PP_Resource context, GLuint program, const GLchar* name);
  GLenum (*GetError)(PP_Resource context);
  GLint (*GetUniformLocation)(PP_Resource context, GLuint program, const GLchar* name);
  void (*LinkProgram)(PP_Resource context, GLuint program);
  void (*ShaderSource)(PP_Resource context, GLuint shader, GLsizei count, const GLchar* const* str,
                       const GLint* length);
  void (*Uniform1i)(PP_Resource context, GLint location, GLint x);
  void (*Uniform2f)(PP_Resource context, GLint location, GLfloat x, GLfloat y);
  void (*UseProgram)(PP_Resource context, GLuint program);
  void (*VertexAttribPointer)(PP_Resource context, GLuint index, GLint size, GLenum type,
                              GLboolean normalized, GLsizei stride, const void* ptr);
  void (*Viewport)(PP_Resource context, GLint x, GLint y, GLsizei width, GLsizei height);
};

#endif /* TOLMER_PEPPER_C_PPB_OPENGLES2_H_ */
