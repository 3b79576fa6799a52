/*
 * Lets a test play the camera server and watch what the code under test logs. A typical path is to
 * set HOME, listen on the socket path below it, accept a connection, and send packets that wrap
 * first the parameter sets and then encoded pictures. The log hook and HOME belong to the whole
 * process, so the objects that replace them put them back on destruction and should not overlap
 * between tests. Log lines may arrive on other threads, so the collected lines are guarded by a
 * mutex, and waiting is done with time limits.
 */
#include "tests/dalcam/dalcam_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "media/frame_source.h"
#include "media/pattern.h"
#include "platform/foundation/SystemLog.h"

extern "C" {
#include <x264.h>
}

namespace dalcam_test {

// ---- LogCapture ---------------------------------------------------------------------------------

LogCapture::LogCapture() {
  TLSystemLogSetEcho(false);
  // The hook holds a bare pointer to this object, so the destructor has to remove it. Waiters are
  // notified after the lock is released, so they do not wake only to block on it.
  TLSystemLogSetHook([this](const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() {
  TLSystemLogSetHook(nullptr);
  TLSystemLogSetEcho(true);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(std::count(lines_.begin(), lines_.end(), line));
}

int LogCapture::countPrefix(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Counts all lines since construction or the last clear(), so lines that came before the call also
// satisfy it. To wait for a new line, call clear() before triggering it.
bool LogCapture::waitFor(const std::string& line, int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return std::count(lines_.begin(), lines_.end(), line) >= n; });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// ---- TempHome -----------------------------------------------------------------------------------

TempHome::TempHome(size_t minimumLength) {
  // Whether HOME existed is kept apart from its value, so that an unset HOME is unset again later
  // and not left as an empty string.
  if (const char* home = getenv("HOME")) {
    hadHome_ = true;
    oldHome_ = home;
  }
  std::string base = (std::filesystem::temp_directory_path() / "dalcam-home-").string();
  // The 6 stands for the XXXXXX added next. With a 17-byte base and a minimum of 120, 97 letters
  // are added: 17 + 97 + 6 = 120. The comparison also keeps the unsigned subtraction from
  // wrapping.
  if (base.size() + 6 < minimumLength) base += std::string(minimumLength - base.size() - 6, 'h');
  std::string pattern = base + "XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (hadHome_) {
    setenv("HOME", oldHome_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string TempHome::socketPath() const {
  std::filesystem::create_directories(path_ + "/.tolmer");
  return path_ + "/.tolmer/tolmer-camera";
}

// ---- Packets ------------------------------------------------------------------------------------

std::vector<uint8_t> StartCode() { return {0, 0, 0, 1}; }

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> Packet(uint32_t timestampMs, uint32_t sync,
                            const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t value) {
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
  };
  // The length counts the timestamp and the sync flag but not itself: a 5-byte payload gives 13,
  // and the packet is 17 bytes long.
  put(uint32_t(payload.size() + 8));
  put(timestampMs);
  put(sync);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false result, where SIGPIPE would end the test process.
    ssize_t wrote = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    done += size_t(wrote);
  }
  return true;
}

// The condition is tested before the deadline, so it is tried at least once, and a change during
// the last sleep still counts. It runs on the calling thread and must do its own locking.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- Listener -----------------------------------------------------------------------------------

std::unique_ptr<Listener> Listener::UnixWithFullBacklog(const std::string& path) {
  std::unique_ptr<Listener> listener = Unix(path, 0);
  if (listener == nullptr) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Connect without blocking until the listener refuses more: then its backlog is full.
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // On Linux, a non-blocking connect to a Unix socket whose queue is full fails with EAGAIN at
    // once. Any other error gives null.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return errno == EAGAIN ? std::move(listener) : nullptr;
    }
    // Kept open until the listener is destroyed, so that the connections go on filling the queue.
    listener->fillers_.push_back(fd);
  }
  return nullptr;
}

std::unique_ptr<Listener> Listener::Unix(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the zeroed address must keep a terminating
  // null byte.
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // bind fails if a socket file from an earlier run is still there.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return nullptr;
  }
  auto listener = std::unique_ptr<Listener>(new Listener());
  listener->fd_ = fd;
  listener->path_ = path;
  return listener;
}

std::unique_ptr<Listener> Listener::Tcp(uint16_t port, bool listening) {
  // Another test of this suite may hold the port for a moment; wait for it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        (!listening || listen(fd, 16) == 0)) {
      auto listener = std::unique_ptr<Listener>(new Listener());
      listener->fd_ = fd;
      return listener;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

Listener::~Listener() {
  for (int filler : fillers_) close(filler);
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

// Both a timeout (0) and a poll error (-1) end as -1. The caller owns the returned descriptor and
// has to close it.
int Listener::accept(std::chrono::milliseconds limit) {
  pollfd waiting{fd_, POLLIN, 0};
  if (poll(&waiting, 1, int(limit.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Leaves the connection in the queue for accept(). On a listener with a full backlog, its own
// filler connections count as pending.
bool Listener::hasPendingConnection() {
  pollfd waiting{fd_, POLLIN, 0};
  return poll(&waiting, 1, 0) == 1;
}

// ---- PictureEncoder -----------------------------------------------------------------------------

struct PictureEncoder::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture;
  std::unique_ptr<media::FrameSource> pattern;
};

PictureEncoder::PictureEncoder(int width, int height)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_log_level = X264_LOG_NONE;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 60;
  param.i_fps_den = 1;
  param.i_keyint_max = 30;
  // One slice per picture: the camera socket carries exactly one NAL unit per picture.
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_slice_count = 1;
  // Pictures come without parameter sets, so these are fetched once through x264_encoder_headers
  // below.
  param.b_repeat_headers = 0;
  param.b_annexb = 1;
  x264_param_apply_profile(&param, "baseline");
  impl_->encoder = x264_encoder_open(&param);
  x264_picture_init(&impl_->picture);
  impl_->picture.img.i_csp = X264_CSP_I420;
  impl_->picture.img.i_plane = 3;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_encoder_headers(impl_->encoder, &nals, &count);
  for (int i = 0; i < count; ++i) {
    // Stored without the four-byte start code, which parameterSetPayload() puts back.
    std::vector<uint8_t> unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps_ = unit;
    if (nals[i].i_type == NAL_PPS) pps_ = unit;
  }
}

PictureEncoder::~PictureEncoder() {
  if (impl_->encoder != nullptr) x264_encoder_close(impl_->encoder);
}

std::vector<uint8_t> PictureEncoder::parameterSetPayload() const {
  return Concat({StartCode(), sps_, StartCode(), pps_});
}

std::vector<uint8_t> PictureEncoder::encode(int64_t index, bool* key) {
  media::Frame frame;
  media::DrawTestPattern(index, width_, height_, &frame);
  x264_picture_t& in = impl_->picture;
  // The planes point into the local frame, so they are valid for this call only and are set again
  // each time.
  in.img.plane[0] = frame.y.data();
  in.img.plane[1] = frame.u.data();
  in.img.plane[2] = frame.v.data();
  // Chroma rows round up for odd widths: 641 gives 321.
  in.img.i_stride[0] = width_;
  in.img.i_stride[1] = (width_ + 1) / 2;
  in.img.i_stride[2] = (width_ + 1) / 2;
  in.i_pts = index;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  std::vector<uint8_t> picture;
  if (x264_encoder_encode(impl_->encoder, &nals, &count, &in, &out) < 0) return picture;
  for (int i = 0; i < count; ++i) {
    // Other unit types are skipped. Each match replaces the last, which works only because the
    // encoder is set to one slice per picture.
    if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR) {
      // x264 writes 3- or 4-byte start codes; the socket wants 4.
      const uint8_t* payload = nals[i].p_payload;
      int size = nals[i].i_payload;
      int skip = payload[2] == 1 ? 3 : 4;
      picture = Concat({StartCode(), std::vector<uint8_t>(payload + skip, payload + size)});
    }
  }
  if (key != nullptr) *key = out.b_keyframe != 0;
  return picture;
}

}  // namespace dalcam_test
