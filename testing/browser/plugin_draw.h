// The plug-in's 2D drawing on the current GL context, as its painter sets it up: its own shaders
// and uniforms, and a picture texture as the browser host makes one.
#pragma once

#include <GLES2/gl2.h>

#include <string>

namespace plugin_draw {

// Links the plug-in's vertex shader with `fragment_source`, makes it current with the plug-in's
// uniforms (texture unit 0, scale 1). 0 with `error` filled when a shader does not compile.
GLuint LinkPluginProgram(const std::string& fragment_source, std::string* error);

// A `width` x `height` texture holding `pixels` (4 bytes each in `format`, GL_RGBA or
// GL_BGRA_EXT), sampled nearest with clamped edges, bound to texture unit 0.
GLuint MakePictureTexture(int width, int height, GLenum format, const void* pixels);

}  // namespace plugin_draw
