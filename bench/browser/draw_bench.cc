// What one draw of the plug-in's picture costs on this machine's OpenGL ES (Mesa's llvmpipe
// here), in one run, for 1280x720 and 1920x1080: the plug-in's own 2D program and vertex data
// draw a picture-sized texture over an off-screen view of the same size, each draw finished
// before the next, two ways:
//   plain: an RGBA texture, the shader and the strip passed to the GL as they are;
//   host:  what the browser host does (a BGRA texture, the fragment shader with highp samplers,
//          the strip as a list of the same two triangles), which llvmpipe draws on its linear
//          path, copying rows instead of shading pixels;
// against memcpy of the picture's bytes. The CPU time counts every thread (llvmpipe draws on its
// own), so it holds on a busy machine.
//
// usage: browser-draw-bench [--frames N]
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framesink/painter.h"
#include "hosts/browser/egl_context.h"
#include "hosts/browser/gles2_fast_path.h"
#include "testing/browser/plugin_draw.h"

namespace {

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + ts.tv_nsec / 1e6;
}

GLuint Program(bool host) {
  std::string error;
  GLuint program =
      plugin_draw::LinkPluginProgram(host ? browser::WithHighpSamplers(kFragmentShaderSource2D)
                                          : std::string(kFragmentShaderSource2D),
                                     &error);
  if (!program) return 0;
  GLint position = glGetAttribLocation(program, "a_position");
  GLint coord = glGetAttribLocation(program, "a_texCoord");
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(static_cast<GLuint>(coord));
  glVertexAttribPointer(static_cast<GLuint>(coord), 2, GL_FLOAT, GL_FALSE, 0,
                        reinterpret_cast<const void*>(kTexCoordOffset));
  return program;
}

// CPU per finished draw of the plug-in's picture, drawn the plain way or the host's way.
double DrawMs(int width, int height, bool host, int frames) {
  GLuint program = Program(host);
  if (!program) return -1;
  // The host's picture texture, sampled nearest when drawn one texel per pixel.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  GLuint texture =
      plugin_draw::MakePictureTexture(width, height, host ? GL_BGRA_EXT : GL_RGBA, pixels.data());
  glViewport(0, 0, width, height);
  auto draw = [host] {
    if (host) {
      browser::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    } else {
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glFinish();
  };
  draw();  // the first draw compiles the shader variant
  double start = CpuMs();
  for (int i = 0; i < frames; ++i) draw();
  double ms = (CpuMs() - start) / frames;
  bool ok = glGetError() == GL_NO_ERROR;
  glDeleteTextures(1, &texture);
  glDeleteProgram(program);
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) frames = std::atoi(argv[2]);
  if (frames < 1) {
    std::fprintf(stderr, "usage: browser-draw-bench [--frames N]\n");
    return 2;
  }
  std::printf("%-10s %10s %10s %10s %12s %12s\n", "size", "plain ms", "host ms", "memcpy ms",
              "plain/host", "host/memcpy");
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
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kVertexData), kVertexData, GL_STATIC_DRAW);
    double plain = DrawMs(width, height, false, frames);
    double host = DrawMs(width, height, true, frames);
    glDeleteBuffers(1, &buffer);
    if (plain < 0 || host < 0) {
      std::fprintf(stderr, "bench: drawing failed\n");
      return 1;
    }
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 1);
    std::vector<uint8_t> copy(pixels.size());
    double start = CpuMs();
    for (int i = 0; i < frames; ++i) {
      pixels[static_cast<size_t>(i)] ^= 1;  // keeps the copies from being folded away
      std::memcpy(copy.data(), pixels.data(), pixels.size());
    }
    double reference = (CpuMs() - start) / frames;
    if (copy[1] != pixels[1]) return 1;
    std::printf("%-10s %10.2f %10.2f %10.2f %12.1f %12.1f\n",
                (std::to_string(width) + "x" + std::to_string(height)).c_str(), plain, host,
                reference, host > 0 ? plain / host : 0, reference > 0 ? host / reference : 0);
  }
  std::printf(
      "CPU per draw of the plug-in's picture over the whole view, finished, all threads: plain "
      "(RGBA\ntexture, shader and strip as given) and as the browser host draws it (BGRA, highp "
      "samplers,\nthe strip as two listed triangles: llvmpipe's linear path); memcpy: the "
      "picture's bytes once.\n");
  return 0;
}
