/*
 * Prepares a GL program and a texture for drawing a picture, both through texture unit 0. Both
 * functions act on the current context, so one must be current before either is called, and they
 * leave the program in use and the texture bound. The caller owns the returned names.
 */
#include "testing/browser/plugin_draw.h"

#include "framesink/painter.h"

namespace plugin_draw {

GLuint LinkPluginProgram(const std::string& fragment_source, std::string* error) {
  GLuint program = glCreateProgram();
  const std::string sources[] = {kVertexShaderSource, fragment_source};
  const GLenum types[] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  for (int i = 0; i < 2; ++i) {
    GLuint shader = glCreateShader(types[i]);
    const GLchar* text = sources[i].c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[512] = {0};
      glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
      *error = log;
      glDeleteShader(shader);
      // Also frees the vertex shader if the fragment shader is the one that failed, since it is
      // already attached and marked for deletion.
      glDeleteProgram(program);
      return 0;
    }
    glAttachShader(program, shader);
    // Only marks the shader; GL keeps it while it is attached to the program.
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  // glUniform calls act on the program in use, so this must precede them.
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "s_texture"), 0);
  glUniform2f(glGetUniformLocation(program, "v_scale"), 1.0f, 1.0f);
  return program;
}

GLuint MakePictureTexture(int width, int height, GLenum format, const void* pixels) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The default minifying filter needs mipmaps, and only level 0 is uploaded here.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format,
               GL_UNSIGNED_BYTE, pixels);
  return texture;
}

}  // namespace plugin_draw
