/*
 * Checks that the rewritten shader source and the replacement draw call change nothing visible.
 * The first tests compare strings from WithHighpSamplers and JoinShaderSource and need no GL
 * context. The PluginDrawTest fixture then creates a context, links the plug-in's program from
 * rewritten source and uploads a picture as large as the view. Its drawing tests call LoadQuads
 * before Shown, which clears, draws and reads back the pixels to compare with the picture or with
 * plain glDrawArrays.
 */
#include "hosts/browser/gles2_fast_path.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "framesink/painter.h"
#include "hosts/browser/egl_context.h"
#include "testing/browser/plugin_draw.h"

namespace browser {
namespace {

TEST(WithHighpSamplers, TheStatementOpensTheFirstLineOfCodeAfterTheDirectives) {
  // Ends in a space, not a newline, so code after it stays on its original line number. A newline
  // is added only where the source ends inside a directive, as in the "#version 100" case.
  const std::string kStatement = "precision highp sampler2D; ";
  struct Case {
    std::string source;
    std::string expected;
  } cases[] = {
      {"precision mediump float;\nvoid main() {}",
       kStatement + "precision mediump float;\nvoid main() {}"},
      {"#extension GL_OES_EGL_image_external : require\nprecision mediump float;\n",
       "#extension GL_OES_EGL_image_external : require\n" + kStatement +
           "precision mediump float;\n"},
      // Other directives after the last #extension stay directives, a backslash joins lines.
      {"#version 100\n  #  extension GL_X : enable\n#define A \\\n  1\n\nvoid main() {}",
       "#version 100\n  #  extension GL_X : enable\n#define A \\\n  1\n" + kStatement +
           "\nvoid main() {}"},
      {"// a comment\n#extension GL_X : enable\r\nvoid main() {}",
       "// a comment\n#extension GL_X : enable\r\n" + kStatement + "void main() {}"},
      {"#version 100", "#version 100\n" + kStatement},
      {"", kStatement},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithHighpSamplers(c.source), c.expected) << c.source;
  }
}

TEST(JoinShaderSource, TakesEachPieceByItsLengthOrUpToItsEnd) {
  const GLchar* pieces[] = {"abc", "defgh", nullptr, "ij"};
  const GLint lengths[] = {2, -1, 5, 1};
  // Takes "ab" from the first piece by its length of 2, all of "defgh" for the negative length,
  // nothing for the null piece despite its length of 5, and "i" from the last.
  EXPECT_EQ(JoinShaderSource(4, pieces, lengths), "abdefghi");
  EXPECT_EQ(JoinShaderSource(4, pieces, nullptr), "abcdefghij");
  EXPECT_EQ(JoinShaderSource(0, pieces, nullptr), "");
}

// The plug-in's 2D program, compiled as the host compiles it, drawing a BGRA picture the size of
// the view.
class PluginDrawTest : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  void SetUp() override {
    std::tie(width_, height_) = GetParam();
    EglContextConfig config;
    config.width = width_;
    config.height = height_;
    std::string error;
    context_ = EglContext::Create(config, &error);
    ASSERT_TRUE(context_) << error;
    program_ = plugin_draw::LinkPluginProgram(WithHighpSamplers(kFragmentShaderSource2D), &error);
    ASSERT_NE(program_, 0u) << error;
    position_ = glGetAttribLocation(program_, "a_position");
    coord_ = glGetAttribLocation(program_, "a_texCoord");
    // A location of -1 means the linked program has no such active attribute. LoadQuads casts both
    // locations to GLuint, so it relies on these checks.
    ASSERT_GE(position_, 0);
    ASSERT_GE(coord_, 0);

    // A picture whose every pixel differs from its neighbours, top row first.
    picture_.resize(static_cast<size_t>(width_) * height_ * 4);
    for (size_t i = 0; i < picture_.size(); ++i) {
      // The step of 7 makes neighbouring bytes in a row differ. The quotient moves the pattern on
      // by one every 4093 bytes, so it does not simply repeat every 256.
      picture_[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    }
    texture_ = plugin_draw::MakePictureTexture(width_, height_, GL_BGRA_EXT, picture_.data());
    glViewport(0, 0, width_, height_);
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, and without a context no GL
    // call may be made. If SetUp stopped later, names still 0 are ignored by the glDelete calls.
    if (!context_) return;
    glDeleteTextures(1, &texture_);
    glDeleteProgram(program_);
    glDeleteBuffers(1, &vertices_);
  }

  // Vertex data as the plug-in lays it out: `quads` strips of four positions, then their
  // texture coordinates. Each is the plug-in's quad, but of two or more, quad 0 lies outside
  // the view.
  void LoadQuads(int quads) {
    std::vector<GLfloat> data;
    for (int q = 0; q < quads; ++q) {
      // Clip space ends at 1, so a quad with all its corners at 5 draws nothing.
      for (int i = 0; i < 8; ++i) data.push_back(q == 0 && quads > 1 ? 5.0f : kVertexData[i]);
    }
    for (int q = 0; q < quads; ++q) {
      for (int i = 8; i < 16; ++i) data.push_back(kVertexData[i]);
    }
    glGenBuffers(1, &vertices_);
    glBindBuffer(GL_ARRAY_BUFFER, vertices_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(GLfloat)),
                 data.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(static_cast<GLuint>(position_));
    glVertexAttribPointer(static_cast<GLuint>(position_), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(coord_));
    // The coordinates start after all the positions, at eight floats a quad: for two quads, byte 2
    // * 8 * 4 = 64. With a buffer bound to GL_ARRAY_BUFFER, the pointer argument is an offset into
    // it.
    glVertexAttribPointer(static_cast<GLuint>(coord_), 2, GL_FLOAT, GL_FALSE, 0,
                          reinterpret_cast<const void*>(quads * 8 * sizeof(GLfloat)));
  }

  // What the view shows after clearing it to red and drawing with `draw`, top row first.
  template <typename Draw>
  std::vector<uint8_t> Shown(Draw draw) {
    // Red marks whatever the draw leaves uncovered, and clearing each time keeps an earlier draw
    // from showing through.
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    draw();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    Picture shown;
    EXPECT_TRUE(context_->ReadPixels(&shown)) << context_->error();
    EXPECT_EQ(shown.order, PixelOrder::kBgra);
    return shown.pixels;
  }

  int width_ = 0, height_ = 0;
  std::unique_ptr<EglContext> context_;
  GLuint program_ = 0, texture_ = 0, vertices_ = 0;
  GLint position_ = -1, coord_ = -1;
  std::vector<uint8_t> picture_;
};

TEST_P(PluginDrawTest, ThePluginsQuadShowsThePictureExactly) {
  LoadQuads(1);
  EXPECT_TRUE(Shown([] { DrawArrays(GL_TRIANGLE_STRIP, 0, 4); }) == picture_);
}

TEST_P(PluginDrawTest, EveryDrawShowsWhatGlDrawArraysShows) {
  // With two quads, a draw that ignored `first` would take the one outside the view and leave it
  // red instead of matching.
  LoadQuads(2);
  struct Case {
    GLenum mode;
    GLint first;
    bool index_buffer_bound;
    GLenum culled;  // 0: no face culling
  } cases[] = {
      {GL_TRIANGLE_STRIP, 4, false, 0},
      {GL_TRIANGLE_STRIP, 4, true, 0},
      {GL_TRIANGLE_STRIP, 4, false, GL_BACK},  // the same winding: the same faces are culled
      {GL_TRIANGLE_STRIP, 4, false, GL_FRONT},
      {GL_TRIANGLE_STRIP, 2, false, 0},  // quad 0's last two corners, then quad 1's first two
      {GL_TRIANGLE_FAN, 4, false, 0},
      {GL_TRIANGLES, 4, false, 0},
  };
  for (const Case& c : cases) {
    if (c.culled) {
      glEnable(GL_CULL_FACE);
      glCullFace(c.culled);
    }
    GLuint indices = 0;
    if (c.index_buffer_bound) {
      glGenBuffers(1, &indices);
      // While an element array buffer is bound, glDrawElements reads its index pointer as an
      // offset into that buffer. This one has no storage, so DrawArrays must give the right result
      // whatever the caller has bound here.
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices);
    }
    std::vector<uint8_t> plain = Shown([&] { glDrawArrays(c.mode, c.first, 4); });
    std::vector<uint8_t> ours = Shown([&] { DrawArrays(c.mode, c.first, 4); });
    EXPECT_TRUE(ours == plain) << "mode " << c.mode << ", first " << c.first
                               << ", index buffer bound " << c.index_buffer_bound << ", culled "
                               << c.culled;
    // Equal results could both be blank, so strips that start at quad 1 must also match the
    // picture itself. That holds with front faces culled too, as the quad counts as back-facing;
    // culling GL_BACK is therefore left out.
    if (c.mode == GL_TRIANGLE_STRIP && c.first == 4 && c.culled != GL_BACK) {
      EXPECT_TRUE(ours == picture_);
    }
    // Culling and the index buffer binding are context state, so both are reset before the next
    // case.
    glDisable(GL_CULL_FACE);
    if (indices) {
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
      glDeleteBuffers(1, &indices);
    }
  }
}

TEST_P(PluginDrawTest, ThePluginsOtherProgramsStillCompile) {
  // The external-texture program opens with an #extension line; the statement must follow it.
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  const std::string source = WithHighpSamplers(kFragmentShaderSourceExternal);
  const GLchar* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  EXPECT_TRUE(ok) << source;
  glDeleteShader(shader);
}

// The second size is odd both ways, which puts the view's centre in the middle of a pixel instead
// of on a pixel edge.
INSTANTIATE_TEST_SUITE_P(Sizes, PluginDrawTest,
                         ::testing::Values(std::pair{320, 240}, std::pair{257, 131}));

}  // namespace
}  // namespace browser
