// The drawing context, the three programs, painting, swapping and recycling.
#include <cstring>

#include "tests/framesink/plugin_test.h"

namespace scripted {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// A shader source from its lines, each padded with blanks to its stated length.
std::string Source(const std::vector<std::pair<std::string, size_t>>& lines) {
  // Each line is filled with blanks and joined to the next by a newline, with none after the last.
  // A length shorter than the line would cut it off, since resize also shortens. The vertex source
  // has seven lines of 36, one of 39 and one of 1, 292 in all, and 8 newlines make 300.
  std::string source;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i].first;
    line.resize(lines[i].second, ' ');
    source += line + (i + 1 < lines.size() ? "\n" : "");
  }
  return source;
}

const std::string kVertex = Source({{"varying vec2 v_texCoord;", 36},
                                    {"attribute vec4 a_position;", 36},
                                    {"attribute vec2 a_texCoord;", 36},
                                    {"uniform vec2 v_scale;", 36},
                                    {"void main()", 36},
                                    {"{", 36},
                                    {"    v_texCoord = v_scale * a_texCoord; ", 39},
                                    {"    gl_Position = a_position;", 36},
                                    {"}", 1}});
const std::string kFragment2D =
    Source({{"precision mediump float;", 36},
            {"varying vec2 v_texCoord;", 36},
            {"uniform sampler2D s_texture;", 36},
            {"void main()", 36},
            {"{    gl_FragColor = texture2D(s_texture, v_texCoord); ", 54},
            {"}", 1}});
const std::string kFragmentRectangle =
    Source({{"#extension GL_ARB_texture_rectangle : require", 45},
            {"precision mediump float;", 36},
            {"varying vec2 v_texCoord;", 36},
            {"uniform sampler2DRect s_texture;", 36},
            {"void main()", 36},
            {"{    gl_FragColor = texture2DRect(s_texture, v_texCoord).rgba; ", 63},
            {"}", 1}});
const std::string kFragmentExternal =
    Source({{"#extension GL_OES_EGL_image_external : require", 46},
            {"precision mediump float;", 36},
            {"varying vec2 v_texCoord;", 36},
            {"uniform samplerExternalOES s_texture; ", 38},
            {"void main()", 36},
            {"{    gl_FragColor = texture2D(s_texture, v_texCoord); ", 54},
            {"}", 1}});

TEST(ShaderSources, HaveTheirStatedLengths) {
  EXPECT_EQ(kVertex.size(), 300u);
  EXPECT_EQ(kFragment2D.size(), 204u);
  EXPECT_EQ(kFragmentRectangle.size(), 259u);
  EXPECT_EQ(kFragmentExternal.size(), 253u);
}

// A view change alone creates the context at the view's size, binds it, clears it and uploads the
// vertices; no decoder or picture is needed.
TEST_F(FramesinkTest, FirstViewCreatesBindsAndClearsTheContext) {
  host_.ChangeView(instance_, 640, 480);
  ASSERT_EQ(host_.contexts().size(), 1u);
  EXPECT_THAT(host_.context()->attributes,
              ElementsAre(0x3021, 8, 0x3022, 8, 0x3023, 8, 0x3024, 8, 0x3025, 0, 0x3026, 0, 0x3031,
                          0, 0x3032, 0, 0x3057, 640, 0x3056, 480, 0x3038));
  EXPECT_THAT(host_.bound_graphics, ElementsAre(host_.context()->id));
  EXPECT_THAT(
      host_.gl_calls,
      ElementsAre("ClearColor(1, 0, 0, 1)", "Clear(0x4000)", "GetError() = 0", "GenBuffers(1) = 1",
                  "BindBuffer(0x8892, 1)", "BufferData(0x8892, 64, 0x88E4)", "GetError() = 0"));
  // Sixteen floats make the 64 bytes of BufferData. The first eight are the x and y of four
  // corners, the last eight their texture coordinates, which therefore start at byte 32. The lower
  // left corner (-1, -1) gets (0, 1) and the upper left (-1, 1) gets (0, 0), so the second
  // coordinate runs against y.
  const float expected[16] = {-1, -1, -1, 1, 1, -1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0};
  ASSERT_EQ(host_.buffer_data.size(), sizeof(expected));
  EXPECT_EQ(std::memcmp(host_.buffer_data.data(), expected, sizeof(expected)), 0);
  EXPECT_THAT(Logs(), ElementsAre("Creating Graphics3D Context", "Binding Graphics",
                                  "Creating GL Objects"));
  EXPECT_EQ(host_.context()->swaps, 0);
}

struct KindCase {
  std::string name;
  uint32_t target;
  const std::string* fragment;
  std::string scale;  // the Uniform2f call
};

class TextureKindTest : public FramesinkTest, public ::testing::WithParamInterface<KindCase> {};

// The first of three pictures of one kind builds the program and the other two must reuse it. The
// whole list of calls is compared, so even one extra GL call fails here.
TEST_P(TextureKindTest, BuildsItsProgramOnceAndDrawsWithItsScale) {
  StartDecoder();
  host_.gl_calls.clear();
  for (uint32_t texture : {21u, 22u, 23u}) {
    host_.DeliverPicture(host_.decoder(), Picture(texture, GetParam().target, 1280, 720));
    // Each picture has to be drawn and swapped before the next one comes, since a newer picture
    // can send back one that is still waiting.
    Run();
  }
  const std::string target = GetParam().target == 0x0DE1   ? "0x0DE1"
                             : GetParam().target == 0x84F5 ? "0x84F5"
                                                           : "0x8D65";
  // Program 2, vertex shader 3, fragment shader 4 (buffer 1 came first).
  const std::vector<std::string> build = {
      "CreateProgram() = 2",
      "CreateShader(0x8B31) = 3",
      "ShaderSource(3, 1, 300)",
      "CompileShader(3)",
      "AttachShader(2, 3)",
      "DeleteShader(3)",
      "CreateShader(0x8B30) = 4",
      "ShaderSource(4, 1, " + std::to_string(GetParam().fragment->size()) + ")",
      "CompileShader(4)",
      "AttachShader(2, 4)",
      "DeleteShader(4)",
      "LinkProgram(2)",
      "UseProgram(2)",
      "GetUniformLocation(2, s_texture) = 0",
      "Uniform1i(0, 0)",
      "GetError() = 0",
      "GetUniformLocation(2, v_scale) = 1",
      "GetAttribLocation(2, a_position) = 0",
      "GetAttribLocation(2, a_texCoord) = 1",
      "GetError() = 0",
      "EnableVertexAttribArray(0)",
      "VertexAttribPointer(0, 2, 0x1406, 0, 0, 0)",
      "EnableVertexAttribArray(1)",
      "VertexAttribPointer(1, 2, 0x1406, 0, 0, 32)",
      "UseProgram(0)",
      "GetError() = 0",
  };
  // The build appears once, then seven calls for each picture. Both the build and each draw end
  // with UseProgram(0), so a draw has to select the program again before it sets the scale.
  std::vector<std::string> expected = build;
  for (const char* texture : {"21", "22", "23"}) {
    for (const std::string& call :
         {std::string("UseProgram(2)"), GetParam().scale, std::string("Viewport(0, 0, 640, 480)"),
          std::string("ActiveTexture(0x84C0)"), "BindTexture(" + target + ", " + texture + ")",
          std::string("DrawArrays(0x0005, 0, 4)"), std::string("UseProgram(0)")}) {
      expected.push_back(call);
    }
  }
  EXPECT_THAT(host_.gl_calls, ElementsAreArray(expected));
  EXPECT_EQ(host_.shader_sources[3], kVertex);
  EXPECT_EQ(host_.shader_sources[4], *GetParam().fragment);
  EXPECT_EQ(host_.context()->swaps, 3);
  EXPECT_EQ(host_.decoder()->recycled.size(), 3u);
}

// The 1 that opens each scale call is the location of v_scale. Rectangle textures are sampled in
// texels, so coordinates from 0 to 1 are multiplied by the picture's 1280 and 720; the other kinds
// use normalised coordinates and keep a scale of 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TextureKindTest,
    ::testing::Values(KindCase{"texture_2d", 0x0DE1, &kFragment2D, "Uniform2f(1, 1, 1)"},
                      KindCase{"rectangle", 0x84F5, &kFragmentRectangle, "Uniform2f(1, 1280, 720)"},
                      KindCase{"external", 0x8D65, &kFragmentExternal, "Uniform2f(1, 1, 1)"}),
    [](const auto& info) { return info.param.name; });

// The kinds are interleaved, so a painter that kept only its latest program would build again.
// Seven pictures of three kinds may cause three builds and no more.
TEST_F(FramesinkTest, EachProgramIsBuiltAtMostOnceAcrossKinds) {
  StartDecoder();
  const uint32_t targets[] = {0x0DE1, 0x84F5, 0x0DE1, 0x8D65, 0x84F5, 0x8D65, 0x0DE1};
  uint32_t texture = 100;
  for (uint32_t target : targets) {
    host_.DeliverPicture(host_.decoder(), Picture(texture++, target, 320, 200));
    Run();
  }
  size_t programs = 0;
  for (const std::string& call : host_.gl_calls) {
    if (call.rfind("CreateProgram()", 0) == 0) ++programs;
  }
  EXPECT_EQ(programs, 3u);
  EXPECT_THAT(host_.gl_calls, Contains("Uniform2f(1, 320, 200)"));
  EXPECT_EQ(host_.context()->swaps, 7);
}

// A later view change neither makes a second context nor alters the viewport, which stays at the
// 640 by 480 sent by StartDecoder.
TEST_F(FramesinkTest, ViewportKeepsTheFirstViewSize) {
  StartDecoder();
  host_.ChangeView(instance_, 800, 600);
  host_.DeliverPicture(host_.decoder(), Picture(5));
  Run();
  EXPECT_THAT(host_.gl_calls, Contains("Viewport(0, 0, 640, 480)"));
  EXPECT_THAT(host_.gl_calls, Not(Contains("Viewport(0, 0, 800, 600)")));
  EXPECT_EQ(host_.contexts().size(), 1u);
}

// Without a context the plug-in still decodes, on a decoder given context 0, but makes no GL call.
// The second view change must not try again, or the log lines and the message would come twice.
TEST_F(FramesinkTest, FailedContextNeverDrawsAndTellsThePageOnce) {
  host_.fail_context_creation = true;
  host_.ChangeView(instance_, 640, 480);
  host_.ChangeView(instance_, 800, 600);
  SendText("software");
  Run();
  EXPECT_THAT(host_.posted, ElementsAre("graphics-context-null", "decoder-ready"));
  EXPECT_THAT(Logs(),
              ElementsAre("Creating Graphics3D Context", "Failed to create Graphics3D Context"));
  EXPECT_EQ(host_.decoder()->context, 0);
  Send(PageFrame("AU"));
  host_.DeliverPicture(host_.decoder(), Picture(1));
  host_.DeliverPicture(host_.decoder(), Picture(2));
  Run();
  EXPECT_THAT(Decoded(), ElementsAre("AU"));
  EXPECT_THAT(host_.gl_calls, IsEmpty());
  EXPECT_THAT(host_.bound_graphics, IsEmpty());
  // The undrawn picture waits; a newer one sends it back.
  ASSERT_EQ(host_.decoder()->recycled.size(), 1u);
  EXPECT_EQ(host_.decoder()->recycled[0].texture_id, 1u);
  EXPECT_THAT(host_.posted, ElementsAre("graphics-context-null", "decoder-ready"));
}

// Failures that end painting: every texture goes back, nothing more is drawn.
struct EndCase {
  std::string name;
  std::function<void(Host&, PP_Instance)> fault;
  uint32_t first_target;
  std::string line;
};

class EndPaintingTest : public FramesinkTest, public ::testing::WithParamInterface<EndCase> {};

// The fault takes effect before the second picture arrives, and all three textures must still come
// back. The page gets no message about it; the console line is the sign.
TEST_P(EndPaintingTest, ReturnsTexturesAndStopsDrawing) {
  StartDecoder();
  // Holds the first picture's swap open, so that the context can be lost or the swap can fail at a
  // chosen moment.
  host_.context()->auto_complete_swaps = false;
  host_.DeliverPicture(host_.decoder(), Picture(1, GetParam().first_target));
  Run();
  GetParam().fault(host_, instance_);
  host_.DeliverPicture(host_.decoder(), Picture(2));
  Run();
  host_.CompleteSwap(host_.context(), PP_ERROR_CONTEXT_LOST);
  Run();
  host_.DeliverPicture(host_.decoder(), Picture(3));
  Run();
  std::vector<uint32_t> recycled;
  for (const PP_VideoPicture& picture : host_.decoder()->recycled) {
    recycled.push_back(picture.texture_id);
  }
  // The order of return is not part of the check, but the number is: a texture returned twice
  // would make the list longer than three.
  std::sort(recycled.begin(), recycled.end());
  EXPECT_THAT(recycled, ElementsAre(1u, 2u, 3u));
  EXPECT_LE(host_.context()->swaps, 1);
  EXPECT_THAT(host_.gl_calls, Not(Contains("BindTexture(0x0DE1, 2)")));
  EXPECT_THAT(host_.gl_calls, Not(Contains("BindTexture(0x0DE1, 3)")));
  EXPECT_THAT(Errors(), Contains(GetParam().line));
  EXPECT_THAT(host_.posted, ElementsAre("decoder-ready"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndPaintingTest,
    ::testing::Values(EndCase{"context_lost",
                              [](Host& host, PP_Instance instance) { host.LoseContext(instance); },
                              0x0DE1, "Graphics3D Context Lost; not painting"},
                      EndCase{"failed_swap",
                              [](Host& host, PP_Instance) {
                                host.CompleteSwap(host.context(), PP_ERROR_FAILED);
                                // The failed swap has to be handled before the second picture is
                                // delivered, so that this picture meets a painter that has already
                                // stopped.
                                host.RunUntilIdle();
                              },
                              0x0DE1, "SwapBuffers Failed -2; not painting"},
                      EndCase{"unknown_target", [](Host&, PP_Instance) {}, 0x1234,
                              "Unknown texture target 4660; not painting"}),
    [](const auto& info) { return info.param.name; });

// A context that exists but cannot be bound gets no GL call, not even the clear. The picture goes
// back without a newer one to push it out, whereas with no context at all the latest picture
// waits.
TEST_F(FramesinkTest, FailedBindingPaintsNothing) {
  host_.bind_graphics_result = false;
  StartDecoder();
  host_.DeliverPicture(host_.decoder(), Picture(1));
  Run();
  EXPECT_THAT(Errors(), ElementsAre("Failed to bind Graphics3D Context; not painting"));
  EXPECT_THAT(host_.gl_calls, IsEmpty());
  EXPECT_EQ(host_.context()->swaps, 0);
  ASSERT_EQ(host_.decoder()->recycled.size(), 1u);
}

// The first GetError, after the clear, takes the one queued error, 0x0505 or 1285 in decimal. It
// is only logged, and the vertex upload still follows.
TEST_F(FramesinkTest, GLErrorsAreLogged) {
  host_.gl_errors = {0x0505};
  host_.ChangeView(instance_, 640, 480);
  EXPECT_THAT(Errors(), ElementsAre("GL error 1285 after Clear"));
  EXPECT_THAT(host_.gl_calls, Contains("BufferData(0x8892, 64, 0x88E4)"));
}

// The external program is built first and gets number 2, with shaders 3 and 4, so the 2D program
// gets 5. Deleting 5 before 2 shows that the order goes by kind and not by age. The programs and
// the decoder must go while the context still exists.
TEST_F(FramesinkTest, DestructionDeletesProgramsThenDecoderThenContext) {
  StartDecoder();
  host_.DeliverPicture(host_.decoder(), Picture(1, 0x8D65));
  Run();
  host_.DeliverPicture(host_.decoder(), Picture(2, 0x0DE1));
  Run();
  host_.gl_calls.clear();
  host_.destroyed.clear();
  host_.DestroyInstance(instance_);
  // Keeps TearDown from destroying the instance a second time.
  instance_ = 0;
  Run();
  // 2D program first, external second, whatever the order they were built in.
  EXPECT_THAT(host_.gl_calls, ElementsAre("DeleteProgram(5)", "DeleteProgram(2)"));
  EXPECT_THAT(host_.destroyed, ElementsAre("decoder", "context"));
}

}  // namespace
}  // namespace scripted
