// The camera's single stream: the reader of the camera socket, the H.264 decoder, the delivery
// of pictures to the client's queue with the stream clock, the inactive picture, and the
// stream's property answers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <AppKit/AppKit.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CoreMediaIO.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>

#include "dalcam/TLObjectStore.h"

// ---- Wire format of the camera socket ---------------------------------------------------------
//
// Each packet: 4-byte big-endian length (8 plus the payload size), 4-byte big-endian timestamp in
// milliseconds, 4-byte sync flag (non-zero for a key frame), then the payload in start-code form.

constexpr size_t kTLPacketHeaderSize = 8;
// No camera picture comes near this; a larger length means the stream is not ours or is broken,
// and it must not make us allocate without bound.
constexpr uint32_t kTLMaxPacketPayload = 32u << 20;
// Parameter sets in front of a key frame are recognised only this close to the payload start.
constexpr size_t kTLParameterSetSearchLimit = 100;

// A receive buffer that grows to the largest payload seen and never shrinks.
struct TLReceiveBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

enum class TLPacketStatus {
  Packet,     // a whole packet is in the buffer
  End,        // a read returned too little; `endValue` holds its return value
  BadLength,  // the length field is below 8 or above the limit; framing is lost
};

struct TLPacket {
  uint32_t length = 0;  // the length field as sent
  uint32_t timestampMs = 0;
  bool sync = false;
  size_t payloadSize = 0;  // payload bytes at the start of the receive buffer
  ssize_t endValue = 0;
};

// Reads one packet from `socket`: one read for the length, one for the header, as many as
// needed for the payload.
TLPacketStatus TLReadPacket(int socket, TLReceiveBuffer* buffer, TLPacket* packet);

struct TLParameterSets {
  const uint8_t* sps = nullptr;
  size_t spsSize = 0;
  const uint8_t* pps = nullptr;
  size_t ppsSize = 0;
};

// Splits the first packet of a connection (start code, SPS, start code, PPS). False when the
// payload cannot hold two non-empty sets.
bool TLSplitParameterSets(const uint8_t* payload, size_t size, TLParameterSets* sets);

struct TLPictureFrame {
  uint8_t* bytes = nullptr;
  int32_t length = 0;
};

// Turns a picture payload into one NAL unit in 4-byte length-prefixed form, in place. A key frame
// led by its parameter sets loses them. False when the payload is shorter than a start code.
bool TLConvertPicture(uint8_t* payload, size_t size, bool sync, TLPictureFrame* frame);

// Milliseconds on the wire to nanoseconds, in 64 bits.
constexpr int64_t TLPresentationNanos(uint32_t timestampMs) {
  return int64_t(timestampMs) * 1000000;
}

// ---- The stream object -------------------------------------------------------------------------

class TLStream : public CMIOObject, public std::enable_shared_from_this<TLStream> {
 public:
  // Loads the inactive picture from the plug-in bundle's resources.
  TLStream();
  // Uses `inactiveImage` (null: none) as the inactive picture.
  explicit TLStream(std::shared_ptr<NSImage> inactiveImage);
  ~TLStream() override;
  TLStream(const TLStream&) = delete;
  TLStream& operator=(const TLStream&) = delete;

  bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) override;
  bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) override;
  uint32_t getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address,
                                          uint32_t qualifierDataSize,
                                          const void* qualifierData) override;
  void getPropertyDataWithAddress(CMIOObjectPropertyAddress address, uint32_t qualifierDataSize,
                                  const void* qualifierData, uint32_t dataSize, uint32_t* dataUsed,
                                  void* data) override;
  void setPropertyDataWithAddress(CMIOObjectPropertyAddress address, uint32_t qualifierDataSize,
                                  const void* qualifierData, uint32_t dataSize,
                                  const void* data) override;

  uint32_t objectId() const { return objectId_.load(); }
  void setObjectId(uint32_t objectId) { objectId_.store(objectId); }

  // Reading the camera socket.
  void startServingFrames();
  void stopServingFrames();
  void threadMain(void* argument);
  // One connection of the reader, from its first packet to its end; closes `socket`. The reader
  // thread calls it for every connection it makes, while the stream is serving.
  void serveConnection(int socket);
  void decodeFrame(uint8_t* frame, int32_t frameLength, VTDecompressionSessionRef session,
                   int64_t presentationTimeNs, bool sync);
  static void decompressionSessionDecodeFrameCallback(void* context, void* frameContext,
                                                      OSStatus status, VTDecodeInfoFlags flags,
                                                      CVImageBufferRef imageBuffer,
                                                      CMTime presentationTime,
                                                      CMTime presentationDuration);

  // Delivery to the client.
  CMSimpleQueueRef queue();
  CMIOStreamClockRef clock();
  CMSimpleQueueRef copyBufferQueueWithAlteredProc(CMIODeviceStreamQueueAlteredProc proc,
                                                  void* refCon);
  CMSampleTimingInfo createTimingForTimingEvent(int64_t eventTimeNs);
  void sendFrame(CVImageBufferRef imageBuffer, CMTime presentationTime, CMTime duration);
  void sendInactiveImage();
  CVPixelBufferRef fastImageFromNSImage(const NSImage* image);
  CMFormatDescriptionRef getFormatDescription();

  // Observers for the owner's diagnostics and tests.
  uint64_t sequenceNumber() const { return sequenceNumber_.load(); }
  void setSequenceNumber(uint64_t number) { sequenceNumber_.store(number); }
  bool isServing() const { return serving_.load(); }
  bool isReaderRunning() const;

 private:
  bool isQueueFull();
  int connectToCamera(const std::string& socketPath, bool pathUsable);
  // Hands the connected socket to `stopServingFrames` (true) or finds the stream already stopped.
  bool publishSocket(int socket);
  void retractSocket(int socket);
  // False when the reader should end: not serving any more, and no start is pending.
  bool continueReading();
  uint64_t nextSequenceNumber();

  // Made once, on first use, from whichever thread comes first.
  std::once_flag queueOnce_;
  CMSimpleQueueRef queue_ = nullptr;
  std::once_flag clockOnce_;
  CMIOStreamClockRef clock_ = nullptr;

  // The connected socket, shared between the reader (which closes it) and stop (which only
  // shuts it down, so a blocked read returns). The lock keeps stop from touching a descriptor
  // number after the reader has closed it.
  mutable std::mutex fifoLock_;
  int fifo_ = 0;

  // The reader thread's parameter sets; used by that thread only.
  CMVideoFormatDescriptionRef spspps_ = nullptr;
  // Written once by the decoder's thread, read by property queries.
  std::atomic<CMFormatDescriptionRef> decodeFormat_{nullptr};

  // Start, stop and the reader's end decide together under `fifoLock_` whether a reader runs, so
  // that one stream never has two.
  std::atomic<bool> serving_{false};
  bool readerRunning_ = false;

  std::shared_ptr<NSImage> inactiveImage_;
  std::atomic<uint32_t> objectId_{0};

  std::mutex alteredLock_;
  CMIODeviceStreamQueueAlteredProc alteredProc_ = nullptr;
  void* alteredRefCon_ = nullptr;

  std::atomic<uint64_t> sequenceNumber_{0};
};
