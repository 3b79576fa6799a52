// Option parsing for phonesim camera.
#include "tools/phonesim/camera/options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace phonesim_camera {

namespace {

// Accepts only a string that is a decimal number to its last character and lies within min and
// max. "12x" stops at the x and is refused. A null text, which is what an option at the end of the
// command line has as its value, is refused as well. `*out` is written only on success.
bool ParseInt(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll reports overflow through errno and does not reset it on success, so an older error
  // would otherwise be taken for a failed parse.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

// The ranges and defaults are repeated here by hand; change them together with ParseOptions and
// the initializers in Options.
const char* UsageText() {
  return "usage: phonesim camera [options]\n"
         "Serves the camera socket ($HOME/.tolmer/tolmer-camera and/or TCP 127.0.0.1:53520):\n"
         "the first packet of a connection holds the two parameter sets, then one picture per\n"
         "packet (4-byte big-endian length, millisecond timestamp, sync flag, start-code "
         "payload).\n"
         "  --listen unix|tcp|both   sockets to serve (default unix)\n"
         "  --size WxH               picture size (default 1280x720)\n"
         "  --fps N                  pictures per second, 0 = as fast as possible (default 60)\n"
         "  --keyint N               pictures between key frames (default 60)\n"
         "  --file PATH              a video file (looped) instead of the test pattern\n"
         "  --frames N               pictures per connection, then close it\n"
         "  --hold                   after --frames keep the connection open\n"
         "  --preencode N            encode N pictures before listening and send those\n"
         "  --dump FILE              write the pre-encoded stream in start-code form\n"
         "  --stamp host             timestamps from the monotonic host clock (ms, low 32 bits)\n"
         "  --no-ps-in-keyframes     key frames without parameter sets in front\n"
         "  --connections N          exit after N connections have ended\n"
         "  --edge-after N           picture count before an edge case (default 10)\n"
         "  --close-mid-payload      close in the middle of a payload\n"
         "  --malformed-length short|zero|huge   send a bad length field, then close\n"
         "  --late-slice             key frames whose slice starts beyond payload offset 100\n"
         "  --slow-ms N              pause N ms between 1 KiB pieces of every packet\n"
         "  --no-accept              listen but never accept\n"
         "  --quiet                  no per-connection lines\n"
         "kill -USR1 <pid> turns the phone: width and height swap, open connections end and\n"
         "the next ones bring pictures of the new size.\n";
}

// Works from left to right and writes into `*o` at once. When an option is repeated the last one
// wins, and after a failure `*o` keeps whatever was set before the bad argument.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Null for the last argument. The branches that require a value then do not match, and the
    // argument ends up in the final else, which is why that message says "unknown or incomplete".
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    int64_t n = 0;
    // Parses the next argument into `n` and steps over it. A caller may read `n` only after true;
    // on false `error` is already set.
    auto needInt = [&](int64_t min, int64_t max) {
      if (!ParseInt(value, min, max, &n)) {
        *error = "bad value for " + arg;
        return false;
      }
      ++i;
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      // An empty error is how the caller recognizes help, so any text left in it must go.
      error->clear();
      return false;
    } else if (arg == "--listen" && value != nullptr) {
      std::string v = value;
      ++i;
      if (v != "unix" && v != "tcp" && v != "both") {
        *error = "--listen takes unix, tcp or both";
        return false;
      }
      // Each flag is off only when the other socket alone was named, so "both" sets both and "tcp"
      // also turns off the Unix socket that is on by default.
      o->listenUnix = v != "tcp";
      o->listenTcp = v != "unix";
    } else if (arg == "--size" && value != nullptr) {
      int w = 0, h = 0;
      char extra = 0;
      // The extra %c catches trailing text: "1280x720" gives 2 conversions and passes, "1280x720p"
      // gives 3 and "1280" gives 1, and both are refused. An odd side such as 641 is refused too.
      if (std::sscanf(value, "%dx%d%c", &w, &h, &extra) != 2 || w < 64 || h < 64 || w > 4096 ||
          h > 4096 || w % 2 || h % 2) {
        *error = "--size takes an even WxH between 64 and 4096";
        return false;
      }
      o->width = w;
      o->height = h;
      ++i;
    } else if (arg == "--fps") {
      if (!needInt(0, 240)) return false;
      o->fps = static_cast<int>(n);
    } else if (arg == "--keyint") {
      if (!needInt(1, 1000)) return false;
      o->keyint = static_cast<int>(n);
    } else if (arg == "--file" && value != nullptr) {
      o->file = value;
      ++i;
    } else if (arg == "--frames") {
      // Zero is a valid count. The default of -1, which means endless, cannot be typed, so it
      // stays distinct from anything the user asks for.
      if (!needInt(0, INT64_MAX)) return false;
      o->frames = n;
    } else if (arg == "--hold") {
      o->hold = true;
    } else if (arg == "--preencode") {
      if (!needInt(1, 100000)) return false;
      o->preencode = n;
    } else if (arg == "--dump" && value != nullptr) {
      o->dump = value;
      ++i;
    } else if (arg == "--stamp" && value != nullptr) {
      // "index" names the default, so it can undo an earlier "--stamp host".
      if (std::strcmp(value, "host") != 0 && std::strcmp(value, "index") != 0) {
        *error = "--stamp takes host or index";
        return false;
      }
      o->stampHost = std::strcmp(value, "host") == 0;
      ++i;
    } else if (arg == "--no-ps-in-keyframes") {
      o->parameterSetsInKeyFrames = false;
    } else if (arg == "--connections") {
      // Starts at 1, because with 0 the accept loop would end before serving anyone.
      if (!needInt(1, INT64_MAX)) return false;
      o->connections = n;
    } else if (arg == "--edge-after") {
      if (!needInt(0, INT64_MAX)) return false;
      o->edgeAfter = n;
    } else if (arg == "--close-mid-payload") {
      o->closeMidPayload = true;
    } else if (arg == "--malformed-length" && value != nullptr) {
      // Stored before it is checked; a wrong word therefore stays in the options, but the parse
      // fails.
      o->malformedLength = value;
      ++i;
      if (o->malformedLength != "short" && o->malformedLength != "zero" &&
          o->malformedLength != "huge") {
        *error = "--malformed-length takes short, zero or huge";
        return false;
      }
    } else if (arg == "--late-slice") {
      o->lateSlice = true;
    } else if (arg == "--slow-ms") {
      if (!needInt(0, 10000)) return false;
      o->slowMs = static_cast<int>(n);
    } else if (arg == "--no-accept") {
      o->noAccept = true;
    } else if (arg == "--quiet") {
      o->quiet = true;
    } else {
      *error = "unknown or incomplete option " + arg;
      return false;
    }
  }
  // Checked after the loop so that --dump and --preencode may come in either order. --preencode
  // takes at least 1, so 0 can only mean that it was not given.
  if (!o->dump.empty() && o->preencode == 0) {
    *error = "--dump needs --preencode";
    return false;
  }
  return true;
}

}  // namespace phonesim_camera
