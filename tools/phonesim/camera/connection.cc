// Serving one camera-socket connection.
#include "tools/phonesim/camera/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "media/frame_source.h"
#include "tools/phonesim/camera/packet.h"

namespace phonesim_camera {

namespace {

// Milliseconds on the monotonic clock, cut to 32 bits, so the value wraps after about 49.7 days.
// Compare stamps by unsigned difference.
uint32_t HostMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

// Writes all bytes (in 1 KiB pieces with pauses when slow). False when the peer is gone.
bool WriteAll(int fd, const uint8_t* data, size_t size, int slowMs) {
  // With a pause set, 2500 bytes go out as 1024, 1024 and 452, pausing after the first two.
  // Otherwise the first send offers everything and the loop handles partial writes.
  size_t piece = slowMs > 0 ? 1024 : size;
  size_t done = 0;
  while (done < size) {
    size_t n = size - done < piece ? size - done : piece;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t w = send(fd, data + done, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
    if (slowMs > 0 && done < size) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
  }
  return true;
}

bool Send(int fd, const std::vector<uint8_t>& packet, int slowMs) {
  return WriteAll(fd, packet.data(), packet.size(), slowMs);
}

// Gives a connection its pictures from one of two places: a shared pre-encoded list, or a live
// source with its own encoder. Open() must succeed before Next() or the parameter sets are used.
class PictureFeed {
 public:
  PictureFeed(const Options& options, std::shared_ptr<const Preencoded> preencoded)
      : options_(options), preencoded_(std::move(preencoded)) {}

  // Pictures of `width` x `height` (pre-encoded pictures keep the size they have).
  bool Open(int width, int height, std::string* error) {
    if (preencoded_ != nullptr) {
      sps_ = preencoded_->sps;
      pps_ = preencoded_->pps;
      return true;
    }
    // The encoder needs a real rate, so unpaced sending (fps of 0 or less) is encoded as 60.
    encoder_ = CameraEncoder::Create(width, height, options_.fps > 0 ? options_.fps : 60,
                                     options_.keyint, error);
    if (encoder_ == nullptr) return false;
    if (options_.file.empty()) {
      source_ = media::MakePatternSource(width, height);
    } else {
      source_ = media::MakeFileSource(options_.file, width, height, true, error);
    }
    if (source_ == nullptr) return false;
    sps_ = encoder_->sps();
    pps_ = encoder_->pps();
    return true;
  }

  // Picture `index` of this connection; false when there is none.
  bool Next(int64_t index, EncodedPicture* out) {
    if (preencoded_ != nullptr) {
      // A pre-encoded list is finite and is not repeated; running past its end ends the feed.
      if (index >= static_cast<int64_t>(preencoded_->pictures.size())) return false;
      *out = preencoded_->pictures[static_cast<size_t>(index)];
      return true;
    }
    // The live path ignores the index and takes the source's next frame, so ask for pictures in
    // order. False covers both an exhausted source and a failed encode.
    if (!source_->Next(&frame_)) return false;
    return encoder_->Encode(frame_, out);
  }

  const std::vector<uint8_t>& sps() const { return sps_; }
  const std::vector<uint8_t>& pps() const { return pps_; }

 private:
  // Held by reference: the options must outlive the feed.
  const Options& options_;
  std::shared_ptr<const Preencoded> preencoded_;
  std::unique_ptr<CameraEncoder> encoder_;
  std::unique_ptr<media::FrameSource> source_;
  media::Frame frame_;
  std::vector<uint8_t> sps_, pps_;
};

// Waits until the peer closes (or 1 hour passes), reading and dropping anything it sends.
void WaitForPeerClose(int fd) {
  // Each pass waits up to one second. Reading what arrives matters, because unread data would make
  // poll return at once and hide the end of the stream.
  for (int i = 0; i < 3600; ++i) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      uint8_t buffer[256];
      if (read(fd, buffer, sizeof(buffer)) <= 0) return;
    }
  }
}

}  // namespace

// Passes no pre-encoded list, so the feed encodes live at the configured size. Pictures are
// appended to `out`, and those made before a failure stay there.
bool Preencode(const Options& options, int64_t count, Preencoded* out, std::string* error) {
  Options live = options;
  PictureFeed feed(live, nullptr);
  if (!feed.Open(options.width, options.height, error)) return false;
  out->sps = feed.sps();
  out->pps = feed.pps();
  for (int64_t i = 0; i < count; ++i) {
    EncodedPicture picture;
    if (!feed.Next(i, &picture)) {
      *error = "encoding picture " + std::to_string(i) + " failed";
      return false;
    }
    out->pictures.push_back(std::move(picture));
  }
  return true;
}

// Takes over fd and closes it on both ways out. The parameter sets go first, then pictures until a
// limit, a turned screen, an exhausted source, a failed send or one of the deliberate protocol
// errors.
void ServeConnection(int fd, int connectionNumber, const Options& options,
                     std::shared_ptr<const Preencoded> preencoded, const Screen& screen) {
  PictureFeed feed(options, std::move(preencoded));
  std::string error;
  int64_t sent = 0;
  const char* ending = "peer closed";
  // Fixed for the whole connection. A later turn ends the connection, since the encoder and the
  // parameter sets already sent are for this size.
  const Screen::Size size = screen.Current();
  if (!feed.Open(size.width, size.height, &error)) {
    std::fprintf(stderr, "phonesim-camera: %s\n", error.c_str());
    close(fd);
    return;
  }
  int fps = options.fps > 0 ? options.fps : 60;
  auto start = std::chrono::steady_clock::now();
  if (Send(fd, MakePacket(0, 0, ParameterSetPayload(feed.sps(), feed.pps())), options.slowMs)) {
    // A negative frame count means no limit.
    for (int64_t i = 0; options.frames < 0 || i < options.frames; ++i) {
      if (screen.TurnedSince(size)) {
        ending = "screen turned";
        break;
      }
      EncodedPicture picture;
      if (!feed.Next(i, &picture)) {
        ending = "source ended";
        break;
      }
      // Computed from the index, so rounding does not add up: at 60 fps the stamps run 0, 16, 33,
      // 50.
      uint32_t timestamp =
          options.stampHost ? HostMilliseconds() : static_cast<uint32_t>(i * 1000 / fps);
      std::vector<uint8_t> packet =
          MakePacket(timestamp, picture.key ? 1 : 0,
                     PicturePayload(picture, options.parameterSetsInKeyFrames, options.lateSlice));
      if (i == options.edgeAfter && options.closeMidPayload) {
        // Sends the 12-byte header and half of the payload: for a 1012-byte packet, 512 bytes. The
        // header still announces the full length.
        WriteAll(fd, packet.data(), 12 + (packet.size() - 12) / 2, options.slowMs);
        ending = "closed mid-payload";
        break;
      }
      if (i == options.edgeAfter && !options.malformedLength.empty()) {
        uint32_t length = options.malformedLength == "short"  ? 4u
                          : options.malformedLength == "zero" ? 0u
                                                              : 0xFFFFFFF0u;
        std::vector<uint8_t> bad = {
            static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        // The rest of a normal packet follows, so a reader that trusts the length misreads it.
        bad.insert(bad.end(), packet.begin() + 4, packet.end());
        Send(fd, bad, options.slowMs);
        ending = "sent a malformed length";
        break;
      }
      if (options.fps > 0) {
        // Due times count from the start, so a slow picture does not delay later ones: at 60 fps
        // picture 90 is due at 1.5 seconds. A time already past returns at once.
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / fps));
        if (options.stampHost) {
          // Stamp at the moment of sending, so the receiver's latency starts here.
          uint32_t now = HostMilliseconds();
          // Overwrites the big-endian timestamp in bytes 4 to 7, because the packet was built
          // before the sleep.
          for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<uint8_t>(now >> (24 - 8 * b));
        }
      }
      if (!Send(fd, packet, options.slowMs)) break;
      ++sent;
    }
    // With no limit the count is negative and can't match, so the earlier reason stands and `hold`
    // below has no effect.
    if (sent == options.frames) ending = "all pictures sent";
  }
  if (options.hold && sent == options.frames) WaitForPeerClose(fd);
  close(fd);
  if (!options.quiet) {
    std::printf("phonesim-camera: connection %d closed after %lld pictures (%s)\n",
                connectionNumber, static_cast<long long>(sent), ending);
    std::fflush(stdout);
  }
}

}  // namespace phonesim_camera
