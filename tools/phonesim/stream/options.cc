/*
 * Turns the command line into an Options value and picks out of it the settings the video feed
 * needs. ParseOptions walks the arguments once, checks each number against its range and stores it
 * at once; combinations of options are checked after the walk, so their order does not matter. A
 * request for help counts as success and leaves before those checks, so the caller must test
 * `help` before it uses the options.
 */
#include "tools/phonesim/stream/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace stream {

namespace {

// Accepts a string only when all of it is a number within min and max. Base 0 lets the prefix
// choose the notation: "0x10" is 16 and "010" is 8. Missing or empty text is refused, and `*out`
// is written only on success.
bool ParseInt(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (!text || !*text) return false;
  // Overflow shows only in errno, which strtoll leaves alone on success, so an earlier error has
  // to be cleared first.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Splits at the first x and parses both sides separately: "1280x720" gives "1280" and "720".
// Because that x is the separator, a width cannot be written in hex. `w` and `h` are written only
// when both sides pass, so a bad size leaves the previous one in place.
bool ParseSize(const char* text, int* w, int* h) {
  if (!text) return false;
  const char* x = std::strchr(text, 'x');
  if (!x) return false;
  std::string left(text, x - text);
  int64_t a = 0, b = 0;
  // The limits differ: up to 7680 for the width and 4320 for the height.
  if (!ParseInt(left.c_str(), 64, 7680, &a) || !ParseInt(x + 1, 64, 4320, &b)) return false;
  if (a % 2 || b % 2) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: phonesim stream [options]\n"
         "Serves an H.264 stream on 127.0.0.1:<port> after a three-string handshake.\n"
         "  --port N              TCP port (default 5037)\n"
         "  --size WxH            picture size, even, from 64x64 (default 1280x720)\n"
         "  --fps N               frame rate of the encoder and of the pacing (default 60)\n"
         "  --unpaced             send frames as fast as the client reads them\n"
         "  --keyint N            frames between key frames (default 60)\n"
         "  --bitrate KBPS        encoder bit rate (default 4000)\n"
         "  --file PATH           video from this file instead of the test pattern\n"
         "  --loop                loop the file\n"
         "  --frames N            stop after N frames and close the connection\n"
         "  --preencode           encode all frames before listening (needs --frames)\n"
         "  --split N             write every packet in pieces of N bytes\n"
         "  --split-delay-us N    pause between pieces\n"
         "  --close-mid-packet K  close the connection halfway through packet K (from 0)\n"
         "  --bad-length-at K     send a malformed length prefix in place of packet K\n"
         "  --bad-length-value V  the malformed length (default 2147483647)\n"
         "  --hold-ms N           keep the connection N ms after a malformed length (2000)\n"
         "  --password TEXT       password the client must send (default: any)\n"
         "  --connections N       serve N connections, then exit (default 1)\n"
         "  --accept-timeout-ms N give up when no client connects in time (default 30000)\n"
         "  --dump PATH           write every payload sent to PATH (an Annex B H.264 file)\n"
         "  --write-log PATH      one line \"<frame> <CLOCK_MONOTONIC ns>\" per picture as its "
         "write\n"
         "                        begins\n"
         "  --raw                 no handshake, no packets: the access units alone (Annex B)\n";
}

// Each option is stored as soon as it is read. A repeated option therefore overrides the earlier
// one, and after a failure `*o` holds the options that came before the bad argument.
bool ParseOptions(int argc, char** argv, Options* o, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    int64_t n = 0;
    // Parses the next argument, stores it and steps over it. `field` may point to an integer of
    // any width, so the caller's limits must fit the type of that field for the cast to keep the
    // value. On failure the field is untouched and `error` is set.
    auto take_int = [&](int64_t min, int64_t max, auto* field) {
      if (!ParseInt(value, min, max, &n)) {
        *error = "bad value for " + name;
        return false;
      }
      *field = static_cast<std::remove_pointer_t<decltype(field)>>(n);
      ++i;
      return true;
    };
    if (name == "--help" || name == "-h") {
      *help = true;
      // Returns at once: arguments after --help are not looked at, not even to find errors in
      // them.
      return true;
    } else if (name == "--port") {
      if (!take_int(1, 65535, &o->port)) return false;
    } else if (name == "--size") {
      // Copes with a missing value itself, as ParseSize refuses null. The index moves on only
      // after success, because take_int is not used here.
      if (!ParseSize(value, &o->width, &o->height)) {
        *error = "bad value for --size (WxH, even, 64x64 and up)";
        return false;
      }
      ++i;
    } else if (name == "--fps") {
      if (!take_int(1, 240, &o->fps)) return false;
    } else if (name == "--unpaced") {
      o->unpaced = true;
    } else if (name == "--keyint") {
      if (!take_int(1, 100000, &o->keyint)) return false;
    } else if (name == "--bitrate") {
      if (!take_int(50, 200000, &o->bitrate_kbps)) return false;
    } else if (name == "--file") {
      if (!value) {
        *error = "--file needs a path";
        return false;
      }
      o->file = value;
      ++i;
    } else if (name == "--loop") {
      o->loop = true;
    } else if (name == "--frames") {
      // Zero is allowed and counts as a given limit; the --preencode check below looks only for a
      // negative value.
      if (!take_int(0, INT32_MAX, &o->frames)) return false;
    } else if (name == "--preencode") {
      o->preencode = true;
    } else if (name == "--split") {
      // At most 1048576 bytes a piece. Zero cannot be asked for, so the --raw check below can take
      // anything above 0 as a request to split.
      if (!take_int(1, 1 << 20, &o->split)) return false;
    } else if (name == "--split-delay-us") {
      if (!take_int(0, 1000000, &o->split_delay_us)) return false;
    } else if (name == "--close-mid-packet") {
      // Packets are numbered from 0, so 0 is a real request and a negative value is what marks the
      // option as unused.
      if (!take_int(0, INT32_MAX, &o->close_mid_packet)) return false;
    } else if (name == "--bad-length-at") {
      if (!take_int(0, INT32_MAX, &o->bad_length_at)) return false;
    } else if (name == "--bad-length-value") {
      // Negative values and zero are allowed on purpose, since the value is meant to be malformed.
      // It must fit a signed 32-bit number: 0x7fffffff passes, 0xffffffff is refused, and the same
      // bits are written as -1.
      if (!take_int(INT32_MIN, INT32_MAX, &o->bad_length_value)) return false;
    } else if (name == "--hold-ms") {
      if (!take_int(0, 600000, &o->hold_ms)) return false;
    } else if (name == "--password") {
      // Only a missing argument is an error; an empty one is stored like any other text.
      if (!value) {
        *error = "--password needs a value";
        return false;
      }
      o->password = value;
      ++i;
    } else if (name == "--connections") {
      if (!take_int(1, 1000000, &o->connections)) return false;
    } else if (name == "--accept-timeout-ms") {
      if (!take_int(1, 3600000, &o->accept_timeout_ms)) return false;
    } else if (name == "--dump") {
      if (!value) {
        *error = "--dump needs a path";
        return false;
      }
      o->dump = value;
      ++i;
    } else if (name == "--write-log") {
      if (!value) {
        *error = "--write-log needs a path";
        return false;
      }
      o->write_log = value;
      ++i;
    } else if (name == "--raw") {
      o->raw = true;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  // These three options act on packets, and --raw sends access units without packets around them.
  if (o->raw && (o->split > 0 || o->close_mid_packet >= 0 || o->bad_length_at >= 0)) {
    *error = "--raw has no packets to split, cut or malform";
    return false;
  }
  // Encoding ahead needs a known number of frames, and a negative value means that no limit was
  // given.
  if (o->preencode && o->frames < 0) {
    *error = "--preencode needs --frames";
    return false;
  }
  return true;
}

// Copies only what shapes the pictures; port, pacing, password and the malformed cases stay in
// Options. A new option that the feed should obey has to be copied here as well, or it has no
// effect on the feed.
FeedConfig FeedConfigOf(const Options& options) {
  FeedConfig config;
  config.width = options.width;
  config.height = options.height;
  config.fps = options.fps;
  config.keyint = options.keyint;
  config.bitrate_kbps = options.bitrate_kbps;
  config.file = options.file;
  config.loop = options.loop;
  return config;
}

}  // namespace stream
