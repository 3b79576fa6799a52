// What one draw of the plug-in costs on this machine's OpenGL ES (Mesa's llvmpipe here), against
// memcpy of the same bytes, in one run: for 1280x720 and 1920x1080, the plug-in's own 2D program
// and vertex data draw a picture-sized RGBA texture over an off-screen view of the same size,
// each draw finished before the next. The CPU time counts every thread (llvmpipe draws on its
// own), so it holds on a busy machine. This is the floor under the viewer's CPU per frame: no
// host can draw the plug-in's picture for less.
//
// usage: browser-draw-bench [--frames N]
#include <GLES2/gl2.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framesink/painter.h"
#include "hosts/browser/egl_context.h"

namespace {

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + ts.tv_nsec / 1e6;
}

GLuint Program() {
  GLuint program = glCreateProgram();
  const struct {
    GLenum type;
    const char* source;
    GLint length;
  } shaders[] = {{GL_VERTEX_SHADER, kVertexShaderSource, kVertexShaderSourceLength},
                 {GL_FRAGMENT_SHADER, kFragmentShaderSource2D, kFragmentShaderSource2DLength}};
  for (const auto& s : shaders) {
    GLuint shader = glCreateShader(s.type);
    glShaderSource(shader, 1, &s.source, &s.length);
    glCompileShader(shader);
    glAttachShader(program, shader);
    glDeleteShader(shader);
  }
  glLinkProgram(program);
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "s_texture"), 0);
  glUniform2f(glGetUniformLocation(program, "v_scale"), 1.0f, 1.0f);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kVertexData), kVertexData, GL_STATIC_DRAW);
  GLint position = glGetAttribLocation(program, "a_position");
  GLint coord = glGetAttribLocation(program, "a_texCoord");
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(static_cast<GLuint>(coord));
  glVertexAttribPointer(static_cast<GLuint>(coord), 2, GL_FLOAT, GL_FALSE, 0,
                        reinterpret_cast<const void*>(32));
  return program;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) frames = std::atoi(argv[2]);
  if (frames < 1) {
    std::fprintf(stderr, "usage: browser-draw-bench [--frames N]\n");
    return 2;
  }
  std::printf("%-10s %14s %14s %8s\n", "size", "draw cpu ms", "memcpy ms", "ratio");
  for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    browser::EglContextConfig config;
    config.width = width;
    config.height = height;
    std::string error;
    auto context = browser::EglContext::Create(config, &error);
    if (!context) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      return 1;
    }
    GLuint program = Program();
    // The host's picture texture: RGBA, nearest sampling when drawn one texel per pixel.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data());
    glViewport(0, 0, width, height);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);  // the first draw compiles the shader variant
    glFinish();
    double start = CpuMs();
    for (int i = 0; i < frames; ++i) {
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      glFinish();
    }
    double draw = (CpuMs() - start) / frames;
    std::vector<uint8_t> copy(pixels.size());
    start = CpuMs();
    for (int i = 0; i < frames; ++i) {
      pixels[static_cast<size_t>(i)] ^= 1;  // keeps the copies from being folded away
      std::memcpy(copy.data(), pixels.data(), pixels.size());
    }
    double reference = (CpuMs() - start) / frames;
    if (glGetError() != GL_NO_ERROR || copy[1] != pixels[1]) {
      std::fprintf(stderr, "bench: drawing failed\n");
      return 1;
    }
    glDeleteTextures(1, &texture);
    glDeleteProgram(program);
    std::printf("%-10s %14.2f %14.2f %8.1f\n",
                (std::to_string(width) + "x" + std::to_string(height)).c_str(), draw, reference,
                reference > 0 ? draw / reference : 0);
  }
  std::printf(
      "draw cpu ms: CPU per draw of the plug-in's program over the whole view, finished, all "
      "threads;\nmemcpy ms: copying the picture's bytes once. The draw runs on the GL the host "
      "has (llvmpipe here).\n");
  return 0;
}
