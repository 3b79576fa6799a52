// JPEG images (libjpeg-turbo), bundles of resources beside a module, and drawing into the
// current graphics context.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <AppKit/AppKit.h>

extern "C" {
#include <jpeglib.h>
}

namespace {

// Bounds what a hostile header can make us allocate (at most 96 MiB of RGB).
constexpr size_t kMaxSide = 8192;
// Both limits apply together: 8192 by 4096 is exactly 33554432 pixels and passes, while 8192 by
// 8192 is within the side limit but has twice the allowed pixels.
constexpr size_t kMaxPixels = size_t{32} << 20;

// libjpeg sees only `base`, so `base` must stay the first member: OnJpegError casts the pointer to
// it back to the whole struct to reach `jump`.
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// libjpeg requires that error_exit never returns to it, and its default ends the process. Jumping
// back into DecodeJpeg turns a fatal decoding error into a false result instead.
void OnJpegError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  longjmp(manager->jump, 1);
}

// Replaces the default handler, which prints to stderr. Warnings do not go through error_exit, so
// decoding continues after them.
void IgnoreJpegMessage(j_common_ptr) {}

// Decodes into `rgb`; false on any error. No object with a destructor lives across the setjmp.
bool DecodeJpeg(const uint8_t* data, size_t size, size_t* width, size_t* height,
                std::vector<uint8_t>* rgb) {
  jpeg_decompress_struct info;
  ErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnJpegError;
  errors.base.output_message = IgnoreJpegMessage;
  // Returns 0 when the jump target is set and nonzero when OnJpegError jumps here. It has to run
  // before the first libjpeg call that can fail, since `jump` is not valid until then.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // The header gives the size before any pixel is decoded, so oversized pictures are turned away
  // before the output buffer is allocated.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxSide ||
      info.image_height > kMaxSide ||
      static_cast<size_t>(info.image_width) * info.image_height > kMaxPixels) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Must sit between jpeg_read_header, which sets the default output format, and
  // jpeg_start_decompress, which acts on it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  *width = info.output_width;
  *height = info.output_height;
  rgb->resize(static_cast<size_t>(info.output_width) * info.output_height * 3);
  // jpeg_read_scanlines advances output_scanline, which ends the loop. Rows are packed without
  // padding: at width 100, scanline 2 starts at byte 600.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb->data() + static_cast<size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

struct GraphicsState {
  std::shared_ptr<NSGraphicsContext> current;
  std::vector<std::shared_ptr<NSGraphicsContext>> saved;
};
// Each thread gets its own state on first use, so no lock is needed and a context set on one
// thread is not current on another.
GraphicsState& ThreadGraphicsState() {
  thread_local GraphicsState state;
  return state;
}

// For example, /opt/app/libcam.so gives /opt/app/cam.resources, and /opt/app/viewer gives
// /opt/app/viewer.resources. A path without a slash is taken relative to the working directory.
std::string ResourcesForModule(const std::string& modulePath) {
  size_t slash = modulePath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : modulePath.substr(0, slash);
  std::string name = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
  // More than 6 characters means something remains between "lib" and ".so"; a file named just
  // lib.so keeps its full name.
  if (name.size() > 6 && name.compare(0, 3, "lib") == 0 &&
      name.compare(name.size() - 3, 3, ".so") == 0) {
    name = name.substr(3, name.size() - 6);
  }
  return dir + "/" + name + ".resources";
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::shared_ptr<NSImage> NSImage::imageWithJPEGData(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  size_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (!DecodeJpeg(data, size, &width, &height, &rgb)) return nullptr;
  return std::make_shared<NSImage>(width, height, std::move(rgb));
}

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the size check below rejects along with empty files.
  std::streamoff size = in.tellg();
  // A still picture; anything above 64 MiB is not one we want in memory.
  if (size <= 0 || size > (64 << 20)) return nullptr;
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return nullptr;
  return imageWithJPEGData(bytes.data(), bytes.size());
}

void NSImage::compositeToPoint(NSPoint point, NSCompositingOperation operation) const {
  if (operation != NSCompositingOperationCopy && operation != NSCompositingOperationSourceOver) {
    return;
  }
  std::shared_ptr<NSGraphicsContext> context = NSGraphicsContext::currentContext();
  if (context == nullptr) return;
  TLCGContextDrawRGB(context->graphicsPort(), CGPoint{point.x, point.y}, rgb_.data(), width_,
                     height_, width_ * 3, context->isFlipped());
}

std::shared_ptr<NSGraphicsContext> NSGraphicsContext::graphicsContextWithGraphicsPort(
    CGContextRef port, bool flipped) {
  if (port == nullptr) return nullptr;
  return std::make_shared<NSGraphicsContext>(port, flipped);
}

// A null current context is pushed too, so the matching restore brings back the state of having
// none.
void NSGraphicsContext::saveGraphicsState() {
  GraphicsState& state = ThreadGraphicsState();
  state.saved.push_back(state.current);
}

void NSGraphicsContext::restoreGraphicsState() {
  GraphicsState& state = ThreadGraphicsState();
  // A restore without a matching save leaves the current context as it is.
  if (state.saved.empty()) return;
  state.current = state.saved.back();
  state.saved.pop_back();
}

void NSGraphicsContext::setCurrentContext(std::shared_ptr<NSGraphicsContext> context) {
  ThreadGraphicsState().current = std::move(context);
}

std::shared_ptr<NSGraphicsContext> NSGraphicsContext::currentContext() {
  return ThreadGraphicsState().current;
}

std::shared_ptr<NSBundle> NSBundle::bundleForClass(const void* addressInModule) {
  Dl_info info;
  if (addressInModule == nullptr || dladdr(addressInModule, &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  std::string path = info.dli_fname;
  // The main program reports its name as invoked; resolve it.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return std::make_shared<NSBundle>(ResourcesForModule(path));
}

std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  char path[PATH_MAX];
  // readlink does not terminate the string, so one byte is kept free for the terminator written
  // below.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return nullptr;
  path[n] = '\0';
  return std::make_shared<NSBundle>(ResourcesForModule(path));
}

std::string NSBundle::pathForResource(const std::string& name) const {
  // Only a single path component is accepted, which keeps the lookup directly inside the resource
  // folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::string();
  }
  std::string path = resourcePath_ + "/" + name;
  if (IsFile(path)) return path;
  // "still" can fall back to still.jpg, but "still.png" already has a dot and gets no second try.
  if (name.find('.') == std::string::npos && IsFile(path + ".jpg")) return path + ".jpg";
  return std::string();
}

std::shared_ptr<NSImage> NSBundle::imageForResource(const std::string& name) const {
  std::string path = pathForResource(name);
  if (path.empty()) return nullptr;
  return NSImage::imageWithContentsOfFile(path);
}
