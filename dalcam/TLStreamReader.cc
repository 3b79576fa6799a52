// The reader thread: start and stop, the loop of connection attempts, and one connection from its
// first packet to its end. Stop and the reader share the socket under `fifoLock_`.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dalcam/TLStream.h"

namespace {

// A connection on which nothing arrives this long is treated as ended by the peer.
constexpr int kSilenceLimitSeconds = 5;

void SleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

void TLStream::startServingFrames() {
  openDelivery();
  std::lock_guard<std::mutex> lock(fifoLock_);
  serving_.store(true);
  // A reader that is still running (stopped but not yet ended) simply carries on serving.
  if (readerRunning_) return;
  // The reader keeps the stream alive while it runs.
  std::shared_ptr<TLStream> owner = weak_from_this().lock();
  if (owner == nullptr) {
    serving_.store(false);
    NSLog("PINH: could not start the reader: the stream has no owner");
    return;
  }
  auto* self = new std::shared_ptr<TLStream>(std::move(owner));
  pthread_t thread;
  int error = pthread_create(
      &thread, nullptr,
      [](void* argument) -> void* {
        std::unique_ptr<std::shared_ptr<TLStream>> stream(
            static_cast<std::shared_ptr<TLStream>*>(argument));
        (*stream)->threadMain(nullptr);
        return nullptr;
      },
      self);
  if (error != 0) {
    delete self;
    serving_.store(false);
    NSLog("PINH: could not start the reader thread %d", error);
    return;
  }
  pthread_detach(thread);
  readerRunning_ = true;
}

void TLStream::stopServingFrames() {
  {
    std::lock_guard<std::mutex> lock(fifoLock_);
    serving_.store(false);
    if (fifo_ >= 0) {
      // Wakes the reader's blocked read; the reader owns the descriptor and closes it.
      shutdown(fifo_, SHUT_RDWR);
      fifo_ = -1;
    }
  }
  // The decoder may still hold pictures of this connection; none of them reaches the client now.
  closeDelivery();
}

bool TLStream::isReaderRunning() const {
  std::lock_guard<std::mutex> lock(fifoLock_);
  return readerRunning_;
}

bool TLStream::continueReading() {
  std::lock_guard<std::mutex> lock(fifoLock_);
  if (serving_.load()) return true;
  readerRunning_ = false;
  return false;
}

bool TLStream::publishSocket(int socket) {
  std::lock_guard<std::mutex> lock(fifoLock_);
  if (!serving_.load()) return false;
  fifo_ = socket;
  return true;
}

void TLStream::retractSocket(int socket) {
  {
    std::lock_guard<std::mutex> lock(fifoLock_);
    if (fifo_ == socket) fifo_ = -1;
  }
  close(socket);
}

void TLStream::threadMain(void* argument) {
  NSLog("PINH: Starting reader");
  const char* home = getenv("HOME");
  if (home == nullptr) {
    std::lock_guard<std::mutex> lock(fifoLock_);
    readerRunning_ = false;
    return;
  }
  const std::string socketPath = std::string(home) + "/.tolmer/tolmer-camera";
  const bool pathUsable = fitsSocketAddress(socketPath);
  if (!pathUsable) {
    NSLog("PINH: Socket path too long, trying the local socket only: %s", socketPath.c_str());
  }
  while (continueReading()) {
    int socket = connectToCamera(socketPath, pathUsable);
    if (socket < 0) {
      // Stopped while connecting: nothing failed, and the loop ends.
      if (!serving_.load()) continue;
      sendInactiveImage();
      NSLog("PINH: Stream connection failed, retrying in 1 %s", socketPath.c_str());
      SleepOneSecond();
      continue;
    }
    serveConnection(socket);
    SleepOneSecond();
  }
}

void TLStream::serveConnection(int socket) {
  if (!publishSocket(socket)) {
    // Stopped while connecting: nothing to read for.
    NSLog("PINH: Stream exit");
    close(socket);
    return;
  }
  timeval silenceLimit{kSilenceLimitSeconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &silenceLimit, sizeof(silenceLimit));
  spspps_.reset();
  TLCFRef<VTDecompressionSessionRef> session;
  bool firstPacket = true;
  bool sawPicture = false;
  bool silent = false;
  TLReceiveBuffer buffer;
  for (;;) {
    TLPacket packet;
    TLPacketStatus status = TLReadPacket(socket, &buffer, &packet);
    if (status == TLPacketStatus::TimedOut) {
      NSLog("PINH: Stream silent for %d s, ending the connection", kSilenceLimitSeconds);
      silent = true;
      break;
    }
    if (status == TLPacketStatus::End) {
      NSLog("PINH: Stream End %ld", long(packet.endValue));
      break;
    }
    if (status == TLPacketStatus::BadLength) {
      NSLog("PINH: Stream bad packet length %u", packet.length);
      break;
    }
    uint8_t* payload = buffer.bytes.get();
    if (firstPacket) {
      if (!takeParameterSets(payload, packet.payloadSize, &session)) break;
      firstPacket = false;
    } else {
      decodePacket(payload, packet, session.get());
      sawPicture = true;
    }
    if (!serving_.load()) break;
  }
  NSLog("PINH: Stream exit");
  if (session) {
    VTDecompressionSessionInvalidate(session.get());
    session.reset();
  }
  retractSocket(socket);
  // A server that takes the connection and never sends a picture is no better than none: the
  // client sees the inactive picture rather than nothing.
  if (silent && !sawPicture) sendInactiveImage();
}
