// Drawing decoded pictures: the three programs (one per texture kind) and their shader sources,
// and the vertex data of the full-view quad.
#pragma once

#include <cstdint>

#include <ppapi/c/ppb_opengles2.h>

// A linked program and where its "v_scale" uniform goes; program 0 means not built yet.
struct ShaderProgram {
  GLuint program = 0;
  GLint scale_location = -1;
};

// Shader sources: lines joined by one newline, none after the last; the trailing blanks are part
// of the sources.
inline constexpr char kVertexShaderSource[] =
    "varying vec2 v_texCoord;            \n"
    "attribute vec4 a_position;          \n"
    "attribute vec2 a_texCoord;          \n"
    "uniform vec2 v_scale;               \n"
    "void main()                         \n"
    "{                                   \n"
    "    v_texCoord = v_scale * a_texCoord; \n"
    "    gl_Position = a_position;       \n"
    "}";
inline constexpr int32_t kVertexShaderSourceLength = 300;
static_assert(sizeof(kVertexShaderSource) - 1 == kVertexShaderSourceLength);

inline constexpr char kFragmentShaderSource2D[] =
    "precision mediump float;            \n"
    "varying vec2 v_texCoord;            \n"
    "uniform sampler2D s_texture;        \n"
    "void main()                         \n"
    "{    gl_FragColor = texture2D(s_texture, v_texCoord); \n"
    "}";
inline constexpr int32_t kFragmentShaderSource2DLength = 204;
static_assert(sizeof(kFragmentShaderSource2D) - 1 == kFragmentShaderSource2DLength);

inline constexpr char kFragmentShaderSourceRectangle[] =
    "#extension GL_ARB_texture_rectangle : require\n"
    "precision mediump float;            \n"
    "varying vec2 v_texCoord;            \n"
    "uniform sampler2DRect s_texture;    \n"
    "void main()                         \n"
    "{    gl_FragColor = texture2DRect(s_texture, v_texCoord).rgba; \n"
    "}";
inline constexpr int32_t kFragmentShaderSourceRectangleLength = 259;
static_assert(sizeof(kFragmentShaderSourceRectangle) - 1 == kFragmentShaderSourceRectangleLength);

inline constexpr char kFragmentShaderSourceExternal[] =
    "#extension GL_OES_EGL_image_external : require\n"
    "precision mediump float;            \n"
    "varying vec2 v_texCoord;            \n"
    "uniform samplerExternalOES s_texture; \n"
    "void main()                         \n"
    "{    gl_FragColor = texture2D(s_texture, v_texCoord); \n"
    "}";
inline constexpr int32_t kFragmentShaderSourceExternalLength = 253;
static_assert(sizeof(kFragmentShaderSourceExternal) - 1 == kFragmentShaderSourceExternalLength);

// A triangle strip over the whole view: four corner positions, then their texture coordinates
// starting at byte 32.
inline constexpr GLfloat kVertexData[16] = {
    -1, -1, -1, 1, 1, -1, 1, 1,  // positions
    0,  1,  0,  0, 1, 1,  1, 0,  // texture coordinates
};
inline constexpr int32_t kTexCoordOffset = 32;
static_assert(sizeof(kVertexData) == 64);
