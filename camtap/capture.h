// The capture tool's process-wide state: the one Capture object, which holds everything a capture
// needs and receives the platform's callbacks, and the command loop that drives it from JSON lines
// on standard input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <AVFoundation/AVFoundation.h>
#include <Foundation/Foundation.h>
#include <Foundation/NSFileHandle.h>

#include "camtap/sample_stream.h"

class Capture : public AVCaptureVideoDataOutputSampleBufferDelegate,
                public AVCaptureAudioDataOutputSampleBufferDelegate,
                public AVCaptureFileOutputRecordingDelegate,
                public AVCapturePhotoCaptureDelegate {
 public:
  std::shared_ptr<AVCaptureDevice> device;
  std::shared_ptr<AVCaptureDeviceInput> input;
  std::shared_ptr<AVCaptureSession> session;
  std::shared_ptr<AVCaptureOutput> output;
  std::shared_ptr<NSFileHandle> fileHandle;
  int64_t dropped = 0;
  int64_t lastWidth = 0;
  int64_t lastHeight = 0;
  bool isVideo = true;
  // Set once a capture's session runs; nothing clears it, since a capture lasts as long as the
  // process. While it is set a further "capture" is refused: its objects would replace the ones
  // the running capture's callbacks are using.
  bool running = false;
  // The records of the sample being written, gathered so that they reach the file in one write
  // call (sample_stream.cc).
  camtap::SampleRecords records;
  // Set once writing the output file has failed: the stream ends with its last whole record.
  bool streamFailed = false;

  // Photo output finished a photo (photo_movie.cc).
  void captureOutputDidFinishProcessingPhoto(AVCapturePhotoOutput* output, AVCapturePhoto* photo,
                                             const NSError* error) override;
  // Movie recording started and finished (photo_movie.cc).
  void captureOutputDidStartRecordingToOutputFileAtURL(
      AVCaptureFileOutput* output, const NSURL& fileURL,
      const std::vector<AVCaptureConnection*>& connections) override;
  void captureOutputDidFinishRecordingToOutputFileAtURL(
      AVCaptureFileOutput* output, const NSURL& fileURL,
      const std::vector<AVCaptureConnection*>& connections, const NSError* error) override;
  // One header field of the sample stream, added to `records` (sample_stream.cc).
  void writeUInt32BE(int64_t value);
  // Video or audio sample dropped and delivered (sample_stream.cc).
  void captureOutputDidDropSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sampleBuffer,
                                        AVCaptureConnection* connection) override;
  void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output, CMSampleBufferRef sampleBuffer,
                                          AVCaptureConnection* connection) override;
  // Starts the command loop on the "worker" queue and runs the event loop; never returns.
  [[noreturn]] void main();
};

// The one Capture object, made at process start.
extern Capture* capture;

// What the command loop does after one line.
enum class CommandStep { ReadNext, Quit, Stop };

// The command a line names; None for every line the loop ignores.
enum class CommandType { None, List, Capture, Quit, Stop, StopMp4 };
struct Command {
  CommandType type = CommandType::None;
  NSJSONObject object;  // the whole line's object, for the keys of "capture"
};
Command parseCommand(std::string_view line);

// Handles one input line on the "worker" thread.
CommandStep handleCommandLine(Capture* capture, std::string_view line);

// Reads lines with `readLine` and handles them until the loop ends; "quit" and the end of input
// call `terminate` (which requests the end of the process).
void runCommandLoop(Capture* capture,
                    const std::function<NSReadLineResult(std::string* line)>& readLine,
                    const std::function<void()>& terminate);
// The loop over standard input, as the "worker" queue runs it.
void commandLoop(Capture* capture, NSApplication* app);
// Submits the end of the process to the main queue.
void requestTermination(NSApplication* app);

// {"type": "warning", "warning": text} as one line.
void printWarning(const std::string& text);
// Lists the external capture devices; the "devices" reply follows from the main queue.
void printDevices();
// The device entries of a "devices" reply, in the order given.
NSJSONObject deviceEntries(const std::vector<std::shared_ptr<AVCaptureDevice>>& devices);
// One JSON object as one line on standard output.
void writeReplyLine(const NSJSONObject& reply);
