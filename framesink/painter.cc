// The drawing context, the three programs and the paint/swap cycle.
#include "framesink/painter.h"

#include "framesink/framesink.h"

// Draws decoded pictures into a Graphics3D context as a textured quad, with one buffer swap in
// flight at a time. A picture waits in pending_picture_, moves to painting_picture_ when
// PaintNextPicture draws it, and goes back to its decoder in PaintFinished, which then starts on
// the next one waiting. InitGL has to come first, because the programs, built when a texture
// target first turns up, take their vertices from the buffer it leaves bound. Once painting_ended_
// is set, waiting pictures are returned undrawn.
void MyInstance::InitGL() {
  Log() << "Creating Graphics3D Context";
  const int32_t attributes[] = {
      PP_GRAPHICS3DATTRIB_ALPHA_SIZE,     8,
      PP_GRAPHICS3DATTRIB_BLUE_SIZE,      8,
      PP_GRAPHICS3DATTRIB_GREEN_SIZE,     8,
      PP_GRAPHICS3DATTRIB_RED_SIZE,       8,
      PP_GRAPHICS3DATTRIB_DEPTH_SIZE,     0,
      PP_GRAPHICS3DATTRIB_STENCIL_SIZE,   0,
      PP_GRAPHICS3DATTRIB_SAMPLES,        0,
      PP_GRAPHICS3DATTRIB_SAMPLE_BUFFERS, 0,
      PP_GRAPHICS3DATTRIB_WIDTH,          plugin_size_.width(),
      PP_GRAPHICS3DATTRIB_HEIGHT,         plugin_size_.height(),
      PP_GRAPHICS3DATTRIB_NONE,
  };
  context_ = pp::Graphics3D(*this, attributes);
  if (context_.is_null()) {
    Log() << "Failed to create Graphics3D Context";
    PostText("graphics-context-null");
    return;
  }
  Log() << "Binding Graphics";
  if (!BindGraphics(context_)) {
    LogError() << "Failed to bind Graphics3D Context; not painting";
    painting_ended_ = true;
    return;
  }
  // The GL helpers below use gles2_if_ without testing it; painting_ended_ keeps PaintNextPicture
  // from reaching them when it is missing.
  if (!gles2_if_) {
    LogError() << "No OpenGL ES 2 interface; not painting";
    painting_ended_ = true;
    return;
  }
  const PP_Resource context = context_.pp_resource();
  gles2_if_->ClearColor(context, 1, 0, 0, 1);
  gles2_if_->Clear(context, GL_COLOR_BUFFER_BIT);
  CheckGLError("Clear");
  Log() << "Creating GL Objects";
  CreateGLObjects();
}

// The buffer must stay bound to GL_ARRAY_BUFFER: VertexAttribPointer in CreateProgram records
// whichever buffer is bound at that moment.
void MyInstance::CreateGLObjects() {
  const PP_Resource context = context_.pp_resource();
  GLuint vertex_buffer = 0;
  gles2_if_->GenBuffers(context, 1, &vertex_buffer);
  gles2_if_->BindBuffer(context, GL_ARRAY_BUFFER, vertex_buffer);
  gles2_if_->BufferData(context, GL_ARRAY_BUFFER, sizeof(kVertexData), kVertexData, GL_STATIC_DRAW);
  CheckGLError("CreateGLObjects");
}

// GetError reports an error left by any GL call since the last check, so `step` names where it was
// noticed, not necessarily the call that caused it. Errors are logged only.
void MyInstance::CheckGLError(const char* step) {
  const GLenum error = gles2_if_->GetError(context_.pp_resource());
  if (error != GL_NO_ERROR) LogError() << "GL error " << error << " after " << step;
}

ShaderProgram MyInstance::CreateProgram(const char* fragment_source, int32_t fragment_length) {
  const PP_Resource context = context_.pp_resource();
  ShaderProgram result;
  result.program = gles2_if_->CreateProgram(context);

  const struct {
    GLenum type;
    const char* source;
    GLint length;
  } shaders[] = {
      {GL_VERTEX_SHADER, kVertexShaderSource, kVertexShaderSourceLength},
      {GL_FRAGMENT_SHADER, fragment_source, fragment_length},
  };
  for (const auto& shader : shaders) {
    const GLuint name = gles2_if_->CreateShader(context, shader.type);
    gles2_if_->ShaderSource(context, name, 1, &shader.source, &shader.length);
    gles2_if_->CompileShader(context, name);
    gles2_if_->AttachShader(context, result.program, name);
    // An attached shader is merely marked for deletion here; it lives on until the program lets go
    // of it.
    gles2_if_->DeleteShader(context, name);
  }

  gles2_if_->LinkProgram(context, result.program);
  // Uniform1i acts on the program in use, so this has to come first. The sampler gets unit 0, the
  // unit PaintNextPicture binds the texture to.
  gles2_if_->UseProgram(context, result.program);
  gles2_if_->Uniform1i(context, gles2_if_->GetUniformLocation(context, result.program, "s_texture"),
                       0);
  CheckGLError("Uniform1i");
  result.scale_location = gles2_if_->GetUniformLocation(context, result.program, "v_scale");
  const GLint position = gles2_if_->GetAttribLocation(context, result.program, "a_position");
  const GLint tex_coord = gles2_if_->GetAttribLocation(context, result.program, "a_texCoord");
  CheckGLError("GetAttribLocation");
  // A missing attribute (-1) would wrap to a huge index; leave it alone instead.
  if (position >= 0) {
    gles2_if_->EnableVertexAttribArray(context, position);
    // Two floats per vertex, tightly packed: the four positions take bytes 0 to 31 and the texture
    // coordinates follow at 32. These pointers are context state, not program state, so they
    // outlast the UseProgram(0) below and painting need not set them again.
    gles2_if_->VertexAttribPointer(context, position, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  }
  if (tex_coord >= 0) {
    gles2_if_->EnableVertexAttribArray(context, tex_coord);
    gles2_if_->VertexAttribPointer(
        context, tex_coord, 2, GL_FLOAT, GL_FALSE, 0,
        reinterpret_cast<const void*>(static_cast<intptr_t>(kTexCoordOffset)));
  }
  gles2_if_->UseProgram(context, 0);
  CheckGLError("CreateProgram");
  return result;
}

void MyInstance::Create2DProgramOnce() {
  if (program_2d_.program != 0) return;
  program_2d_ = CreateProgram(kFragmentShaderSource2D, kFragmentShaderSource2DLength);
}

void MyInstance::CreateRectangleARBProgramOnce() {
  if (program_rectangle_.program != 0) return;
  program_rectangle_ =
      CreateProgram(kFragmentShaderSourceRectangle, kFragmentShaderSourceRectangleLength);
}

void MyInstance::CreateExternalOESProgramOnce() {
  if (program_external_.program != 0) return;
  program_external_ =
      CreateProgram(kFragmentShaderSourceExternal, kFragmentShaderSourceExternalLength);
}

// Expects a picture in pending_picture_ and no swap in flight, since painting_picture_ is
// overwritten.
void MyInstance::PaintNextPicture() {
  if (context_.is_null()) return;
  if (painting_ended_) {
    EndPainting();
    return;
  }
  const PP_VideoPicture& next = pending_picture_.picture;
  ShaderProgram* program = nullptr;
  // Multiplies the quad's 0..1 texture coordinates. For a 1280x720 rectangle texture the corner
  // (1, 1) becomes (1280, 720); the other targets keep 1.
  GLfloat scale_x = 1;
  GLfloat scale_y = 1;
  switch (next.texture_target) {
    case GL_TEXTURE_2D:
      Create2DProgramOnce();
      program = &program_2d_;
      break;
    case GL_TEXTURE_RECTANGLE_ARB:
      CreateRectangleARBProgramOnce();
      program = &program_rectangle_;
      // Rectangle textures are addressed in texels.
      scale_x = static_cast<GLfloat>(next.texture_size.width);
      scale_y = static_cast<GLfloat>(next.texture_size.height);
      break;
    case GL_TEXTURE_EXTERNAL_OES:
      CreateExternalOESProgramOnce();
      program = &program_external_;
      break;
    default:
      LogError() << "Unknown texture target " << next.texture_target << "; not painting";
      // The picture is still in the pending slot here, so EndPainting returns it to its decoder.
      EndPainting();
      return;
  }

  is_painting_ = true;
  painting_picture_ = pending_picture_;
  // `next` refers to this slot and is empty from here on; the drawing below reads
  // painting_picture_ instead.
  pending_picture_ = PictureSlot();
  const PP_VideoPicture& picture = painting_picture_.picture;
  const PP_Resource context = context_.pp_resource();
  gles2_if_->UseProgram(context, program->program);
  gles2_if_->Uniform2f(context, program->scale_location, scale_x, scale_y);
  gles2_if_->Viewport(context, 0, 0, plugin_size_.width(), plugin_size_.height());
  gles2_if_->ActiveTexture(context, GL_TEXTURE0);
  gles2_if_->BindTexture(context, picture.texture_target, picture.texture_id);
  // Four strip vertices make two triangles. The bottom-left corner (-1, -1) has texture coordinate
  // (0, 1), so the texture's first row ends up at the top of the view.
  gles2_if_->DrawArrays(context, GL_TRIANGLE_STRIP, 0, 4);
  gles2_if_->UseProgram(context, 0);
  // The texture stays in use until the swap completes, so the picture is recycled in PaintFinished
  // and not here.
  context_.SwapBuffers(callback_factory_.NewCallback(&MyInstance::PaintFinished));
}

// The picture goes back whatever the swap's result, and before the next paint refills
// painting_picture_.
void MyInstance::PaintFinished(int32_t result) {
  is_painting_ = false;
  if (painting_picture_.decoder) {
    painting_picture_.decoder->RecyclePicture(painting_picture_.picture);
    painting_picture_ = PictureSlot();
  }
  if (result != PP_OK) {
    // If painting had already ended, as after a lost context, the reason has been logged and is
    // not repeated.
    if (!painting_ended_) LogError() << "SwapBuffers Failed " << result << "; not painting";
    EndPainting();
    return;
  }
  if (pending_picture_.decoder) PaintNextPicture();
}

// Can be called repeatedly: the slot is emptied once its picture is returned, so no picture goes
// back twice.
void MyInstance::EndPainting() {
  painting_ended_ = true;
  // The picture being swapped comes back in PaintFinished; a waiting one goes back now.
  if (pending_picture_.decoder) {
    pending_picture_.decoder->RecyclePicture(pending_picture_.picture);
    pending_picture_ = PictureSlot();
  }
}

void MyInstance::Graphics3DContextLost() {
  LogError() << "Graphics3D Context Lost; not painting";
  EndPainting();
}
