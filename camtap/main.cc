// The Capture object's life, the command loop, the device listing and the reply lines.
#include "camtap/capture.h"
#include "camtap/capture_setup.h"
#include "camtap/photo_movie.h"
#include "camtap/screen_capture_devices.h"

Capture* capture = nullptr;

void writeReplyLine(const NSJSONObject& reply) {
  // Our serializer replaces what it cannot encode instead of failing, so every reply goes out.
  NSWriteLine(NSJSONSerialization::dataWithJSONObject(reply));
}

void printWarning(const std::string& text) {
  writeReplyLine({{"type", "warning"}, {"warning", text}});
}

NSJSONObject deviceEntries(const std::vector<std::shared_ptr<AVCaptureDevice>>& devices) {
  // Starts as an explicit array, so that having no devices gives an empty list in the reply and
  // not null.
  NSJSONObject entries = NSJSONObject::array();
  for (const auto& device : devices) {
    entries.push_back({{"id", device->uniqueID()},
                       {"name", device->localizedName()},
                       {"manufacturer", device->manufacturer()},
                       {"model", device->modelID()}});
  }
  return entries;
}

// The discovery session is created here, but its device list is read in the queued task, so
// devices that turn up in between are included. The task's copy of the pointer keeps the session
// alive until then.
void printDevices() {
  enableScreenCaptureDevices();
  std::shared_ptr<AVCaptureDeviceDiscoverySession> discovery = externalDeviceDiscoverySession();
  dispatch_async(dispatch_get_main_queue(), [discovery] {
    enableScreenCaptureDevices();
    writeReplyLine({{"type", "devices"}, {"devices", deviceEntries(discovery->devices())}});
  });
}

// Broken JSON, a value that is not an object, a "type" that is missing or not a string, and an
// unknown name all give None with an empty object.
Command parseCommand(std::string_view line) {
  Command command;
  std::optional<NSJSONObject> parsed = NSJSONSerialization::JSONObjectWithData(line);
  if (!parsed || !parsed->is_object()) return command;
  auto type = parsed->find("type");
  if (type == parsed->end() || !type->is_string()) return command;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "list") {
    command.type = CommandType::List;
  } else if (name == "capture") {
    command.type = CommandType::Capture;
  } else if (name == "quit") {
    command.type = CommandType::Quit;
  } else if (name == "stop") {
    command.type = CommandType::Stop;
  } else if (name == "stop-mp4") {
    command.type = CommandType::StopMp4;
  } else {
    return command;
  }
  // `name` refers into the parsed object, so the move has to come after the last comparison.
  command.object = std::move(*parsed);
  return command;
}

CommandStep handleCommandLine(Capture* capture, std::string_view line) {
  Command command = parseCommand(line);
  switch (command.type) {
    case CommandType::None:
      return CommandStep::ReadNext;
    case CommandType::List:
      printDevices();
      return CommandStep::ReadNext;
    case CommandType::Capture:
      // `running` is read here and set in startCapture, both on the worker queue, so the two
      // cannot overlap.
      if (capture->running) {
        printWarning("capture already running");
      } else {
        startCapture(capture, command.object);
      }
      return CommandStep::ReadNext;
    case CommandType::Quit:
      return CommandStep::Quit;
    case CommandType::Stop:
      return CommandStep::Stop;
    case CommandType::StopMp4:
      // Without a movie being recorded there is nothing to stop: the line is ignored.
      return stopMovieRecording(capture) ? CommandStep::Stop : CommandStep::ReadNext;
  }
  return CommandStep::ReadNext;
}

// There are two ways out. Stop returns without calling `terminate`: the process lives on but reads
// no more commands, and after "stop-mp4" the recording's finish callback ends it. Quit and the end
// of input leave the loop and do call `terminate`.
void runCommandLoop(Capture* capture,
                    const std::function<NSReadLineResult(std::string* line)>& readLine,
                    const std::function<void()>& terminate) {
  std::string line;
  for (;;) {
    NSReadLineResult result = readLine(&line);
    if (result == NSReadLineResult::End) break;
    if (result == NSReadLineResult::TooLong) continue;  // no command is that long
    CommandStep step = handleCommandLine(capture, line);
    if (step == CommandStep::Stop) return;
    if (step == CommandStep::Quit) break;
  }
  terminate();
}

void requestTermination(NSApplication* app) {
  // The command loop runs on the worker, while the application has to be ended from the main
  // thread; queuing also lets work already waiting there run first.
  dispatch_async(dispatch_get_main_queue(), [app] { app->terminate(nullptr); });
}

// Ending goes through terminateAfterMovie, which gives a movie still being recorded time to finish
// before the process goes.
void commandLoop(Capture* capture, NSApplication* app) {
  runCommandLoop(
      capture, [](std::string* line) { return NSReadStandardInputLine(line); },
      [capture, app] { terminateAfterMovie(capture, app); });
}

void Capture::main() {
  NSApplication* app = NSApplication::sharedApplication();
  dispatch_queue_t worker = dispatch_queue_create("worker", nullptr);
  enableScreenCaptureDevices();
  Capture* self = this;
  // The loop blocks while it waits for input, so it gets a queue of its own. The main thread stays
  // in app->run() and serves the main queue, where sample callbacks, device replies and
  // termination are handled.
  dispatch_async(worker, [self, app] { commandLoop(self, app); });
  app->run();
}
