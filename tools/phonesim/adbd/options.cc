/*
 * Splits one command line between two parsers. The device's own options and the service names are
 * read and range-checked here; every other argument is kept in order and handed to
 * stream::ParseOptions, whose result becomes the result of the whole parse. A bad value found here
 * returns before that second parser runs.
 */
#include "tools/phonesim/adbd/options.h"

#include <cerrno>
#include <cstdlib>

namespace adbd {

namespace {

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. Empty text is refused up
// front because strtoull would return 0 with `end` on the terminator, which looks like success; a
// leading '-' because strtoull would wrap it into a large unsigned value. `out` is written only on
// success.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || !*text || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::string UsageText() {
  return std::string(
             "usage: phonesim adbd [options]\n"
             "An Android device as the adb server reaches it over TCP (adb connect "
             "127.0.0.1:<port>),\n"
             "serving the stream server's video on every stream the server opens for it.\n"
             "  --version V         protocol version it announces (default 0x01000001; "
             "0x01000000: checksums)\n"
             "  --max-payload N     largest payload it takes, 4096 to 1048576 (default "
             "1048576)\n"
             "  --max-streams N     streams open at once, 1 to 64 (default 4)\n"
             "  --service NAME      serve only this service name (repeatable; default: any)\n"
             "  --connections N     serve N video streams, then exit (default 1)\n"
             "The port defaults to 5555. Every option of `phonesim stream` shapes the video:\n") +
         stream::UsageText();
}

bool ParseOptions(int argc, char** argv, Options* o, bool* help, std::string* error) {
  *help = false;
  // Set before the stream's parser runs, so that a port given on the command line can still
  // replace it.
  o->stream.port = kDefaultPort;
  // The program name goes first, giving the second parser the usual argv layout.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (name == "--version") {
      // The upper bound keeps the cast to 32 bits below from losing anything.
      if (!ParseNumber(value, kVersionMin, 0xffffffffu, &n)) {
        *error = "bad value for --version (0x01000000 or above)";
        return false;
      }
      o->device.version = static_cast<uint32_t>(n);
      ++i;
    } else if (name == "--max-payload") {
      if (!ParseNumber(value, kMaxPayloadV1, kMaxPayloadLimit, &n)) {
        *error = "bad value for --max-payload (4096 to 1048576)";
        return false;
      }
      o->device.max_payload = static_cast<uint32_t>(n);
      ++i;
    } else if (name == "--max-streams") {
      if (!ParseNumber(value, 1, 64, &n)) {
        *error = "bad value for --max-streams (1 to 64)";
        return false;
      }
      o->device.max_streams = static_cast<size_t>(n);
      ++i;
    } else if (name == "--service") {
      if (!value || !*value) {
        *error = "--service needs a name";
        return false;
      }
      o->services.push_back(value);
      ++i;
    } else {
      // An option unknown here and its value arrive in separate turns of the loop, and both land
      // in `rest` side by side.
      rest.push_back(argv[i]);
    }
  }
  return stream::ParseOptions(static_cast<int>(rest.size()), rest.data(), &o->stream, help, error);
}

}  // namespace adbd
