// The camera's single stream: the reader of the camera socket, the H.264 decoder, the delivery
// of pictures to the client's queue with the stream clock, the inactive picture, and the
// stream's property answers. Its methods live in one file per job: TLStream.cc (construction),
// TLStreamConnect.cc, TLStreamReader.cc, TLStreamDecoder.cc, TLStreamDelivery.cc and
// TLStreamProperties.cc; the packets themselves are TLStreamWireFormat.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <AppKit/AppKit.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CoreMediaIO.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>

#include "dalcam/TLCFRef.h"
#include "dalcam/TLObjectStore.h"
#include "dalcam/TLStreamWireFormat.h"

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
  // Connecting.
  // Whether `path` fits a Unix-domain address whole; a cut path could name another file.
  static bool fitsSocketAddress(const std::string& path);
  int connectToCamera(const std::string& socketPath, bool pathUsable);

  // The reader.
  // Hands the connected socket to `stopServingFrames` (true) or finds the stream already stopped.
  bool publishSocket(int socket);
  void retractSocket(int socket);
  // False when the reader should end: not serving any more, and no start is pending.
  bool continueReading();

  // Decoding.
  // The first packet of a connection: its parameter sets give `spspps_` and the session. False
  // when they cannot be told apart, which ends the connection.
  bool takeParameterSets(const uint8_t* payload, size_t size,
                         TLCFRef<VTDecompressionSessionRef>* session);
  // Every later packet: one picture, converted in place and handed to the decoder.
  void decodePacket(uint8_t* payload, const TLPacket& packet, VTDecompressionSessionRef session);

  // Delivery.
  bool isQueueFull();
  uint64_t nextSequenceNumber();
  // Held by a delivery (decoded or inactive picture) for as long as it runs. Not admitted after
  // a stop: from then on, pictures still coming from the decoder or the reader are dropped.
  class DeliveryTicket {
   public:
    explicit DeliveryTicket(TLStream* stream);
    ~DeliveryTicket();
    DeliveryTicket(const DeliveryTicket&) = delete;
    DeliveryTicket& operator=(const DeliveryTicket&) = delete;
    bool admitted() const { return admitted_; }

   private:
    TLStream* stream_;
    bool admitted_;
  };
  // Start admits deliveries again; stop refuses them and waits, bounded, for the ones under way,
  // so that no picture is queued and no callback runs once stop has returned.
  void openDelivery();
  void closeDelivery();

  // Made once, on first use, from whichever thread comes first.
  std::once_flag queueOnce_;
  TLCFRef<CMSimpleQueueRef> queue_;
  std::once_flag clockOnce_;
  TLCFRef<CMIOStreamClockRef> clock_;

  // The connected socket (-1: none), shared between the reader (which closes it) and stop (which
  // only shuts it down, so a blocked read returns). The lock keeps stop from touching a
  // descriptor number after the reader has closed it.
  mutable std::mutex fifoLock_;
  int fifo_ = -1;

  // The reader thread's parameter sets; used by that thread only.
  TLCFRef<CMVideoFormatDescriptionRef> spspps_;
  // Written once by the decoder's thread, read by property queries.
  std::atomic<CMFormatDescriptionRef> decodeFormat_{nullptr};

  // Start, stop and the reader's end decide together under `fifoLock_` whether a reader runs, so
  // that one stream never has two.
  std::atomic<bool> serving_{false};
  bool readerRunning_ = false;

  std::shared_ptr<NSImage> inactiveImage_;
  std::atomic<uint32_t> objectId_{0};

  std::mutex deliveryLock_;
  std::condition_variable deliveryEnded_;
  bool deliveryClosed_ = false;
  // The threads of the deliveries under way (the decoder's, the reader's), so that a stop from
  // inside the client's callback does not wait for itself.
  std::vector<std::thread::id> deliveringThreads_;

  std::mutex alteredLock_;
  CMIODeviceStreamQueueAlteredProc alteredProc_ = nullptr;
  void* alteredRefCon_ = nullptr;

  std::atomic<uint64_t> sequenceNumber_{0};
};
