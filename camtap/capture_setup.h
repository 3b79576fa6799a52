// The "capture" command: finds the device, builds the session with its one output for the capture
// type, opens the output file where the type writes one itself, and starts the session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Foundation/Foundation.h>
#include <Foundation/NSFileHandle.h>

class Capture;

// The keys of a "capture" command. A value that is not a string counts as absent.
struct CaptureRequest {
  std::string capture;
  std::string filename;
  std::string id;
  std::optional<std::string> preset;
};
// Nothing when "capture", "filename" or "id" is missing.
std::optional<CaptureRequest> readCaptureRequest(const NSJSONObject& command);

// The session preset a "preset" value names, or nothing for an unknown one.
std::optional<std::string> sessionPresetFor(const std::string& preset);

// Sets up and starts the capture a "capture" command asks for. Silent on success; every failure
// writes one warning and leaves the fields as far as the setup got.
void startCapture(Capture* capture, const NSJSONObject& command);

// Opens `path` for writing from offset 0, creating it empty when it does not exist. An existing
// file is not truncated. Null when it cannot be opened.
std::shared_ptr<NSFileHandle> openOutputFile(const std::string& path);
