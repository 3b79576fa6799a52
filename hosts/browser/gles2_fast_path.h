// How the host's OpenGL ES 2 carries out two of the plug-in's calls so that Mesa's software
// rasteriser (llvmpipe) draws the picture on its linear path, which copies a textured rectangle
// row by row instead of shading it pixel by pixel. Each call keeps its meaning; only the work the
// GL does for it changes, as a browser's own GL layer translates shaders and draws for the GPU
// below it.
#pragma once

#include <GLES2/gl2.h>

#include <string>
#include <string_view>

namespace browser {

// The fragment shader source the host compiles for `source`: the same shader with highp as the
// default precision of sampler2D. A lowp or mediump sampler (lowp is the default) makes Mesa
// convert every texel to 16-bit floats and back, and a shader with such conversions never takes
// the linear path. A precision is a minimum, so highp is always allowed, and an 8-bit texel reads
// the same in either precision. #version and #extension lines stay ahead of it, and the
// statement shares the next line, so compile errors keep their line numbers.
std::string WithHighpSamplers(std::string_view source);

// Joins the pieces glShaderSource takes into one source (a null `lengths`, or a negative length,
// means a NUL-terminated piece).
std::string JoinShaderSource(GLsizei count, const GLchar* const* pieces, const GLint* lengths);

// Draws as glDrawArrays(mode, first, count) does. A four-vertex triangle strip goes to the GL as
// the same two triangles in a list (vertices 0 1 2, then 2 1 3: the strip's own order, winding
// and provoking vertices): llvmpipe pairs the triangles of a list into a rectangle, but those of
// a strip only under the first-vertex convention, which OpenGL ES does not offer.
void DrawArrays(GLenum mode, GLint first, GLsizei count);

}  // namespace browser
