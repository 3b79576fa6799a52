// Our stand-in for the AVFoundation capture classes: device discovery, device inputs, sessions and
// presets, the video data, audio data, movie file and photo outputs, and their delegate protocols.
// It offers what the capture tool calls and little more.
//
// How the Objective-C API maps onto C++ here:
//   [[X alloc] init], [X new]                  -> X::create()
//   [[X alloc] initWithDevice:d error:&e]      -> X::initWithDevice(d, &e)
//   [X classMethodWithA:a b:b c:c]             -> X::classMethodWithA(a, b, c)
//   x.name, [x name]                           -> x->name()
//   x.name = v, [x setName:v]                  -> x->setName(v)
//   [x doThing:a withOther:b]                  -> x->doThing(a, b)
//   delegate selector captureOutput:didFoo:... -> captureOutputDidFoo(output, ...)
//   NSString                                   -> std::string
//   nil NSString (e.g. "any media type")       -> the empty string
//   NSDictionary of settings (NSNumber/NSString values) -> AVSettings
//   NSError* (nil allowed)                     -> std::shared_ptr<NSError> / const NSError*
//   NSURL (file URLs only)                     -> NSURL (a value)
//
// Ownership: every AV object lives in a std::shared_ptr (made by its create()/init...() function).
// Core Media objects (sample buffers, format descriptions) are reference-counted CF objects; a
// sample buffer handed to a delegate is borrowed for the length of the call: CFRetain it to keep
// it. Delegates are not owned: whoever sets a delegate keeps it alive for as long as the output may
// call it (for the capture tool, the life of the process).
//
// Threads: sample-buffer delegates are called on the queue given to setSampleBufferDelegate (never
// inside the call that caused them). Photo and recording delegates are called on a serial queue of
// this library. Which devices exist comes from a backend (AVCaptureBackend.h): the simulated
// devices with TOLMER_CAPTURE_SIM=1, none otherwise; tests install scripted devices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>

// ---- Errors and URLs ---------------------------------------------------------------------------

// The entries of an error's userInfo that this library sets: flags, by key.
using NSErrorUserInfo = std::map<std::string, bool>;

class NSError {
 public:
  NSError(std::string domain, int64_t code, std::string localizedDescription,
          NSErrorUserInfo userInfo = {});
  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& localizedDescription() const { return localizedDescription_; }
  const NSErrorUserInfo& userInfo() const { return userInfo_; }
  // "Error Domain=<domain> Code=<code> \"<localizedDescription>\""
  std::string description() const;

 private:
  std::string domain_;
  int64_t code_;
  std::string localizedDescription_;
  NSErrorUserInfo userInfo_;
};

inline const std::string AVFoundationErrorDomain = "AVFoundationErrorDomain";
// In the error of a finished recording: true when the movie was finished whole all the same (the
// recording ended because its device failed); absent or false when the movie is not playable.
inline const std::string AVErrorRecordingSuccessfullyFinishedKey =
    "AVErrorRecordingSuccessfullyFinishedKey";
// Codes this library reports (AVError values).
inline constexpr int64_t AVErrorUnknown = -11800;
inline constexpr int64_t AVErrorDeviceNotConnected = -11814;
inline constexpr int64_t AVErrorDeviceInUseByAnotherApplication = -11804;
inline constexpr int64_t AVErrorNoDataCaptured = -11805;
inline constexpr int64_t AVErrorSessionNotRunning = -11803;
inline constexpr int64_t AVErrorFileAlreadyExists = -11823;
inline constexpr int64_t AVErrorDiskFull = -11807;
inline constexpr int64_t AVErrorDecodeFailed = -11821;
inline constexpr int64_t AVErrorDeviceWasDisconnected = -11808;

class NSURL {
 public:
  // A relative path is taken relative to the working directory at the time of the call.
  static NSURL fileURLWithPath(const std::string& path);
  const std::string& path() const { return path_; }
  bool isFileURL() const { return true; }

 private:
  std::string path_;
};

// ---- Names and settings ------------------------------------------------------------------------

using AVMediaType = std::string;
inline const AVMediaType AVMediaTypeVideo = "vide";
inline const AVMediaType AVMediaTypeAudio = "soun";

using AVCaptureDeviceType = std::string;
inline const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown =
    "AVCaptureDeviceTypeExternalUnknown";
inline const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInMicrophone =
    "AVCaptureDeviceTypeBuiltInMicrophone";

enum AVCaptureDevicePosition : int64_t {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

using AVCaptureSessionPreset = std::string;
// The device's best format.
inline const AVCaptureSessionPreset AVCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";
// Half the width and height of High (rounded to even).
inline const AVCaptureSessionPreset AVCaptureSessionPresetMedium = "AVCaptureSessionPresetMedium";
// A quarter of the width and height of High (rounded to even).
inline const AVCaptureSessionPreset AVCaptureSessionPresetLow = "AVCaptureSessionPresetLow";

// An NSDictionary of settings: keys are the AV...Key strings, values NSNumber (bool, integer or
// real) or NSString. As with NSNumber, a number of any kind can be read as a boolean or integer.
using AVSettingValue = std::variant<bool, int64_t, double, std::string>;
using AVSettings = std::map<std::string, AVSettingValue>;

inline const std::string AVFormatIDKey = "AVFormatIDKey";
inline const std::string AVLinearPCMIsFloatKey = "AVLinearPCMIsFloatKey";
inline const std::string AVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline const std::string AVLinearPCMIsNonInterleaved = "AVLinearPCMIsNonInterleaved";
inline const std::string AVVideoCodecKey = "AVVideoCodecKey";
inline const std::string AVVideoCodecTypeJPEG = "jpeg";
// The AVFormatIDKey value for linear PCM is kAudioFormatLinearPCM ('lpcm', CoreMedia.h).

// ---- Devices -----------------------------------------------------------------------------------

namespace avf {
class DeviceDriver;
class OutputCore;
class SessionCore;
}  // namespace avf

class AVCaptureDevice {
 public:
  const std::string& uniqueID() const;
  const std::string& localizedName() const;
  const std::string& manufacturer() const;
  const std::string& modelID() const;
  const AVCaptureDeviceType& deviceType() const;
  bool hasMediaType(const AVMediaType& mediaType) const;

  // Internal: the backend's device behind this object.
  explicit AVCaptureDevice(std::shared_ptr<avf::DeviceDriver> driver);
  const std::shared_ptr<avf::DeviceDriver>& driver() const { return driver_; }

 private:
  std::shared_ptr<avf::DeviceDriver> driver_;
};

class AVCaptureDeviceDiscoverySession {
 public:
  // mediaType "" means any media. Screen-capture devices are included only while the system
  // allows them (CMIOObjectSetPropertyData on the system object, selector 'yes ').
  static std::shared_ptr<AVCaptureDeviceDiscoverySession> discoverySessionWithDeviceTypes(
      const std::vector<AVCaptureDeviceType>& deviceTypes, const AVMediaType& mediaType,
      AVCaptureDevicePosition position);
  // The matching devices, as they are at the time of the call, in the backend's order.
  std::vector<std::shared_ptr<AVCaptureDevice>> devices() const;

 private:
  std::vector<AVCaptureDeviceType> deviceTypes_;
  AVMediaType mediaType_;
  AVCaptureDevicePosition position_ = AVCaptureDevicePositionUnspecified;
};

// ---- Inputs ------------------------------------------------------------------------------------

class AVCaptureInput {
 public:
  virtual ~AVCaptureInput() = default;
};

class AVCaptureDeviceInput : public AVCaptureInput {
 public:
  // Opens the device for capture. On failure returns null and, when `outError` is given, stores an
  // error whose description() says why.
  static std::shared_ptr<AVCaptureDeviceInput> initWithDevice(
      const std::shared_ptr<AVCaptureDevice>& device, std::shared_ptr<NSError>* outError);
  const std::shared_ptr<AVCaptureDevice>& device() const { return device_; }

  explicit AVCaptureDeviceInput(std::shared_ptr<AVCaptureDevice> device);

 private:
  std::shared_ptr<AVCaptureDevice> device_;
};

// ---- Outputs and their delegates ---------------------------------------------------------------

// The link between the session's input and one output. Opaque: delegates receive it and may compare
// it, nothing more.
class AVCaptureConnection;

class AVCaptureOutput {
 public:
  virtual ~AVCaptureOutput();
  // Internal: what the session feeds.
  const std::shared_ptr<avf::OutputCore>& core() const { return core_; }

 protected:
  explicit AVCaptureOutput(std::shared_ptr<avf::OutputCore> core);

 private:
  std::shared_ptr<avf::OutputCore> core_;
};

class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  // captureOutput:didOutputSampleBuffer:fromConnection:
  virtual void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output,
                                                  CMSampleBufferRef sampleBuffer,
                                                  AVCaptureConnection* connection) {}
  // captureOutput:didDropSampleBuffer:fromConnection: (the sample was late or the device lost it;
  // the buffer carries the format and timing, its data may be absent)
  virtual void captureOutputDidDropSampleBuffer(AVCaptureOutput* output,
                                                CMSampleBufferRef sampleBuffer,
                                                AVCaptureConnection* connection) {}
};

class AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureAudioDataOutputSampleBufferDelegate() = default;
  // captureOutput:didOutputSampleBuffer:fromConnection:
  virtual void captureOutputDidOutputSampleBuffer(AVCaptureOutput* output,
                                                  CMSampleBufferRef sampleBuffer,
                                                  AVCaptureConnection* connection) {}
};

// Delivers the device's video samples unconverted (for the simulated screen: H.264 in
// length-prefixed form, 4-byte big-endian lengths, parameter sets only in the format description;
// non-sync samples carry kCMSampleAttachmentKey_NotSync = true).
class AVCaptureVideoDataOutput : public AVCaptureOutput {
 public:
  static std::shared_ptr<AVCaptureVideoDataOutput> create();
  // Samples (and drop notices) go to `delegate` on `queue`, one at a time, in capture order.
  void setSampleBufferDelegate(AVCaptureVideoDataOutputSampleBufferDelegate* delegate,
                               dispatch_queue_t queue);
  AVCaptureVideoDataOutputSampleBufferDelegate* sampleBufferDelegate() const;
  dispatch_queue_t sampleBufferCallbackQueue() const;

  // Only the empty dictionary (the device's own format, no conversion) is supported: other
  // settings are refused with false and leave the settings unchanged. Default: empty.
  bool setVideoSettings(const AVSettings& settings);
  AVSettings videoSettings() const;

  // True (the default): a sample that arrives while the delegate still handles an earlier one is
  // dropped. False: samples wait in line, up to kMaxQueuedVideoSamples, beyond which they are
  // dropped. Every drop is reported through captureOutputDidDropSampleBuffer.
  void setAlwaysDiscardsLateVideoFrames(bool discards);
  bool alwaysDiscardsLateVideoFrames() const;
  static constexpr int kMaxQueuedVideoSamples = 60;

 private:
  using AVCaptureOutput::AVCaptureOutput;
};

// Delivers 32-bit float, non-interleaved linear PCM: one block buffer holding each channel's
// frames one channel after another; the format carries a channel layout and a stream description.
class AVCaptureAudioDataOutput : public AVCaptureOutput {
 public:
  static std::shared_ptr<AVCaptureAudioDataOutput> create();
  void setSampleBufferDelegate(AVCaptureAudioDataOutputSampleBufferDelegate* delegate,
                               dispatch_queue_t queue);
  AVCaptureAudioDataOutputSampleBufferDelegate* sampleBufferDelegate() const;
  dispatch_queue_t sampleBufferCallbackQueue() const;

  // Supported: the empty dictionary (the device's own format), and linear PCM as 32-bit float,
  // non-interleaved (AVFormatIDKey 'lpcm', AVLinearPCMIsFloatKey true, AVLinearPCMBitDepthKey 32,
  // AVLinearPCMIsNonInterleaved true). Anything else is refused with false, settings unchanged.
  bool setAudioSettings(const AVSettings& settings);
  AVSettings audioSettings() const;
  // Samples waiting for the delegate beyond this many are discarded (there is no drop callback
  // for audio).
  static constexpr int kMaxQueuedAudioSamples = 256;

 private:
  using AVCaptureOutput::AVCaptureOutput;
};

class AVCaptureFileOutput;

class AVCaptureFileOutputRecordingDelegate {
 public:
  virtual ~AVCaptureFileOutputRecordingDelegate() = default;
  // captureOutput:didStartRecordingToOutputFileAtURL:fromConnections:
  virtual void captureOutputDidStartRecordingToOutputFileAtURL(
      AVCaptureFileOutput* output, const NSURL& fileURL,
      const std::vector<AVCaptureConnection*>& connections) {}
  // captureOutput:didFinishRecordingToOutputFileAtURL:fromConnections:error: (error null on
  // success)
  virtual void captureOutputDidFinishRecordingToOutputFileAtURL(
      AVCaptureFileOutput* output, const NSURL& fileURL,
      const std::vector<AVCaptureConnection*>& connections, const NSError* error) = 0;
};

class AVCaptureFileOutput : public AVCaptureOutput {
 public:
  // Starts writing to `outputFileURL` (the file must not exist yet). The delegate hears that the
  // recording started, and later that it finished, with or without an error; it always hears the
  // finish, also when the recording could not start.
  virtual void startRecordingToOutputFileURL(const NSURL& outputFileURL,
                                             AVCaptureFileOutputRecordingDelegate* delegate) = 0;
  // Finishes the file; the delegate hears the finish afterwards. Does nothing when not recording.
  virtual void stopRecording() = 0;
  virtual bool isRecording() const = 0;

 protected:
  using AVCaptureOutput::AVCaptureOutput;
};

// Writes an MP4 file (whatever the extension) with the device's H.264 samples copied as they are.
// The recording begins at the first sync sample. Audio samples are not recorded.
class AVCaptureMovieFileOutput : public AVCaptureFileOutput {
 public:
  static std::shared_ptr<AVCaptureMovieFileOutput> create();
  // kCMTimeInvalid: one plain movie, no fragments. A valid time: a fragmented movie with fragments
  // of about that length. Default: 10 seconds. Takes effect at the next recording.
  void setMovieFragmentInterval(CMTime interval);
  CMTime movieFragmentInterval() const;

  void startRecordingToOutputFileURL(const NSURL& outputFileURL,
                                     AVCaptureFileOutputRecordingDelegate* delegate) override;
  void stopRecording() override;
  bool isRecording() const override;

 private:
  using AVCaptureFileOutput::AVCaptureFileOutput;
};

class AVCapturePhotoSettings {
 public:
  // Supported format: {AVVideoCodecKey: AVVideoCodecTypeJPEG}. Null for any other.
  static std::shared_ptr<AVCapturePhotoSettings> photoSettingsWithFormat(const AVSettings& format);
  const AVSettings& format() const { return format_; }
  int64_t uniqueID() const { return uniqueID_; }

  AVCapturePhotoSettings(AVSettings format, int64_t uniqueID);

 private:
  AVSettings format_;
  int64_t uniqueID_;
};

class AVCapturePhoto {
 public:
  // The photo as a JPEG file, or none when the photo failed.
  const std::optional<std::vector<uint8_t>>& fileDataRepresentation() const { return data_; }
  // Presentation time of the picture the photo was taken from.
  CMTime timestamp() const { return timestamp_; }

  AVCapturePhoto(std::optional<std::vector<uint8_t>> data, CMTime timestamp);

 private:
  std::optional<std::vector<uint8_t>> data_;
  CMTime timestamp_;
};

class AVCapturePhotoOutput;

class AVCapturePhotoCaptureDelegate {
 public:
  virtual ~AVCapturePhotoCaptureDelegate() = default;
  // captureOutput:didFinishProcessingPhoto:error: exactly once per request; either the photo has
  // data and `error` is null, or the photo has no data and `error` says why.
  virtual void captureOutputDidFinishProcessingPhoto(AVCapturePhotoOutput* output,
                                                     AVCapturePhoto* photo,
                                                     const NSError* error) = 0;
};

// Takes a photo from the next video picture the session's device delivers after the request: the
// picture is decoded and encoded as JPEG.
class AVCapturePhotoOutput : public AVCaptureOutput {
 public:
  static std::shared_ptr<AVCapturePhotoOutput> create();
  void capturePhotoWithSettings(const std::shared_ptr<AVCapturePhotoSettings>& settings,
                                AVCapturePhotoCaptureDelegate* delegate);
  // How long a request waits for a picture before it fails.
  static constexpr int kPhotoWaitMilliseconds = 5000;

 private:
  using AVCaptureOutput::AVCaptureOutput;
};

// ---- Sessions ----------------------------------------------------------------------------------

class AVCaptureSession {
 public:
  static std::shared_ptr<AVCaptureSession> create();
  // Stops the session if it runs.
  ~AVCaptureSession();

  // Default AVCaptureSessionPresetHigh. Known presets: High, Medium, Low; any other is refused
  // (the preset stays). A change takes effect at the next startRunning.
  bool canSetSessionPreset(const AVCaptureSessionPreset& preset) const;
  void setSessionPreset(const AVCaptureSessionPreset& preset);
  AVCaptureSessionPreset sessionPreset() const;

  // An input or output is taken once; an output belongs to one session. What cannot be taken is
  // refused silently by addInput/addOutput.
  bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const;
  void addInput(const std::shared_ptr<AVCaptureInput>& input);
  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const;
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output);

  // Starts the devices of the inputs; returns once they run (a device that fails to start is
  // reported on standard error and delivers nothing).
  void startRunning();
  // Stops the devices; once it returns no new sample reaches the outputs. Recordings are finished.
  void stopRunning();
  bool isRunning() const;

  AVCaptureSession();

 private:
  std::shared_ptr<avf::SessionCore> core_;
};
