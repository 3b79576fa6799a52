/*
 * Connects the plug-in to its host: it creates the module and its instances, sends log lines out
 * and routes view changes and page messages to the other stages. The first non-empty view sets up
 * drawing, a string message then creates the decoder, and dictionary messages either open a
 * connection or carry a sample. A decoder choice sent before the view is ignored, so the page has
 * to keep to that order.
 */
#include "framesink/framesink.h"

#include <cstdio>

pp::Instance* MyModule::CreateInstance(PP_Instance instance) { return new MyInstance(instance); }

namespace pp {

Module* CreateModule() { return new MyModule(); }

}  // namespace pp

LogLine::~LogLine() { instance_->WriteLogLine(level_, stream_.str()); }

MyInstance::MyInstance(PP_Instance instance)
    : pp::Instance(instance),
      pp::Graphics3DClient(this),
      callback_factory_(this),
      connection_factory_(this) {
  // Both interfaces may stay null; the code using them here checks first.
  if (pp::Module* module = pp::Module::Get()) {
    console_if_ =
        static_cast<const PPB_Console_1_0*>(module->GetBrowserInterface(PPB_CONSOLE_INTERFACE_1_0));
    gles2_if_ = static_cast<const PPB_OpenGLES2_1_0*>(
        module->GetBrowserInterface(PPB_OPENGLES2_INTERFACE_1_0));
  }
  RequestInputEvents(PP_INPUTEVENT_CLASS_MOUSE);
}

MyInstance::~MyInstance() {
  if (!context_.is_null()) {
    // Programs are deleted while their context still exists; an id of 0 means there is nothing to
    // delete.
    for (ShaderProgram* program : {&program_2d_, &program_rectangle_, &program_external_}) {
      if (program->program != 0 && gles2_if_) {
        gles2_if_->DeleteProgram(context_.pp_resource(), program->program);
      }
    }
  }
  // The host decoder goes before the context its textures live in.
  h264_decoder_.reset();
  context_ = pp::Graphics3D();
  // Closing the socket first means no read can still land in the buffers released below.
  socket_ = pp::TCPSocket();
}

// Standard error gets the line even without a console, and the flush keeps it from being lost if
// the process dies soon after.
void MyInstance::WriteLogLine(PP_LogLevel level, const std::string& text) const {
  if (console_if_) console_if_->Log(pp_instance(), level, pp::Var(text).pp_var());
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void MyInstance::PostText(const std::string& text) { PostMessage(pp::Var(text)); }

void MyInstance::DidChangeView(const pp::Rect& position, const pp::Rect& clip) {
  // A negative size counts as empty too, so the context is only ever made from a real view.
  if (position.width() <= 0 || position.height() <= 0) return;
  // Only the first real view counts: later resizes leave the size and the context as they are.
  if (plugin_size_.width() != 0) return;
  plugin_size_ = pp::Size(position.width(), position.height());
  is_painting_ = false;
  InitGL();
}

void MyInstance::HandleMessage(const pp::Var& message) {
  if (message.is_string()) {
    const std::string choice = message.AsString();
    if (choice == "software") {
      InitializeDecoders(PP_HARDWAREACCELERATION_NONE);
    } else if (choice == "hardware") {
      InitializeDecoders(PP_HARDWAREACCELERATION_ONLY);
    } else {
      // Every string other than the two above lands here, so an unknown choice still creates a
      // decoder.
      InitializeDecoders(PP_HARDWAREACCELERATION_WITHFALLBACK);
    }
    return;
  }
  if (message.is_dictionary()) {
    pp::VarDictionary dictionary(message);
    if (dictionary.Get("type").AsString() == "connectH264") {
      host_command_ = dictionary.Get("hostCommand").AsString();
      client_command_ = dictionary.Get("clientCommand").AsString();
      password_ = dictionary.Get("password").AsString();
      StartConnection();
    } else {
      // Any other dictionary is taken as a sample, whatever its type; ReceiveFrame rejects it if
      // its buffer or range is unusable.
      ReceiveFrame(dictionary);
    }
  }
}
