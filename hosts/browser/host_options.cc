/*
 * Turns the command line into HostOptions in one pass from left to right. Page options append
 * script steps, so their order on the command line is the order of play, while a repeated
 * single-value option keeps its last value. Each branch looks ahead for its values and moves the
 * index past them. The first bad argument ends parsing with a message, and the settings read
 * before it stay in the result.
 */
#include "hosts/browser/host_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace browser {

namespace {

// Accepts a decimal number only if it fills the text to the end: "12" passes, while "12x", an
// empty string and null fail. The output is written only on success.
bool ParseInt(const char* text, int64_t min, int64_t max, int64_t* out) {
  if (!text || !*text) return false;
  // strtoll reports overflow through errno and does not clear it on success, so a value left from
  // an earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Splits at the first x: "1280x720" gives 1280 and 720, while "1280x720x2" fails because "720x2"
// is not a number. Each side must be 1 to 8192, the range CreateGraphics3D takes, and neither
// output changes unless both are good.
bool ParseSize(const char* text, int* w, int* h) {
  if (!text) return false;
  const char* x = std::strchr(text, 'x');
  if (!x) return false;
  std::string left(text, x - text);
  int64_t a = 0, b = 0;
  if (!ParseInt(left.c_str(), 1, 8192, &a) || !ParseInt(x + 1, 1, 8192, &b)) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

}  // namespace

// The defaults named in this text are set elsewhere, among them in HostOptions, and have to be
// changed in both places.
const char* HostUsage() {
  return "usage: browser [options]\n"
         "Loads the framesink plug-in, gives it a view and plays a page to it.\n"
         "Page (played in the order given, after the first view of --size):\n"
         "  --decoder TEXT        post the decoder choice TEXT (\"software\", \"hardware\", ...)\n"
         "  --connect H C P       post the connect dictionary with hostCommand H,\n"
         "                        clientCommand C and password P (sent as given)\n"
         "  --message JSON        post any message, JSON turned into a host variable\n"
         "  --frames-file PATH    post the access units of an H.264 file as frame dictionaries\n"
         "  --frames-fps N        pace of --frames-file (default 30; 0: all at once)\n"
         "  --view WxH            change the view\n"
         "  --wait MS             pause the page\n"
         "  --script PATH         the steps of a script file, one JSON line each\n"
         "Host:\n"
         "  --plugin PATH         the plug-in (default: ../lib/tolmer/libframesink.so beside\n"
         "                        this program, else ../lib/libframesink.so)\n"
         "  --size WxH            size of the first view (default 1280x720)\n"
         "  --window              draw in an X11 window on $DISPLAY instead of off-screen\n"
         "  --decode-threads N    FFmpeg slice threads (default 1)\n"
         "  --snapshot-dir DIR    where PNG snapshots go\n"
         "  --snapshot-at N       snapshot of swap N (repeatable)\n"
         "  --snapshot-every N    snapshot of every Nth swap\n"
         "  --snapshot-at-exit    snapshot of the last frame when the host ends\n"
         "End:\n"
         "  --exit-after-painted N   end after N painted pictures\n"
         "  --exit-on-message TEXT   end when the plug-in posts TEXT (repeatable)\n"
         "  --idle-exit-ms N      end when the page is done and nothing happened for N ms\n"
         "                        (default 2000)\n"
         "  --timeout-ms N        end with status 3 after N ms (default 60000)\n"
         "  --quiet               do not print each message and console line\n";
}

// Returns false with a message in error. Help returns true at once, without looking at later
// arguments or at the snapshot check, so the caller must test help before using the options.
bool ParseHostOptions(int argc, char** argv, HostOptions* o, bool* help, std::string* error) {
  *help = false;
  // An index rather than a pointer, since later options append to steps and may move its elements.
  int pending_fps_index = -1;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Null past the last argument. A following option name is taken as a value like any other
    // text: after --plugin, "--window" would be the path.
    auto value = [&](int k = 1) -> const char* { return i + k < argc ? argv[i + k] : nullptr; };
    int64_t n = 0;
    // Only checks that the values are there; the branch that calls it has to advance i itself.
    auto need = [&](int count) {
      for (int k = 1; k <= count; ++k) {
        if (!value(k)) {
          *error = name + " needs " + std::to_string(count) + " value(s)";
          return false;
        }
      }
      return true;
    };
    // Advances i on success, so branches using it must not do so again. A missing value needs no
    // separate test, since ParseInt refuses null.
    auto integer = [&](int64_t min, int64_t max) {
      if (!ParseInt(value(), min, max, &n)) {
        *error = "bad value for " + name;
        return false;
      }
      ++i;
      return true;
    };
    ScriptStep step;
    if (name == "--help" || name == "-h") {
      *help = true;
      return true;
    } else if (name == "--decoder") {
      if (!need(1)) return false;
      // The text becomes a JSON string, which reaches the plug-in as a plain string and not as a
      // dictionary.
      step.message = value();
      o->steps.push_back(step);
      ++i;
    } else if (name == "--connect") {
      if (!need(3)) return false;
      step.message = {{"type", "connectH264"},
                      {"hostCommand", value(1)},
                      {"clientCommand", value(2)},
                      {"password", value(3)}};
      o->steps.push_back(step);
      // Passes the three values; the loop's own increment then passes the option name.
      i += 3;
    } else if (name == "--message") {
      if (!need(1) || !ParseScriptLine(value(), &step, error)) {
        // Keeps the more exact message from need or the parser and fills in a general one only if
        // neither left any.
        if (error->empty()) *error = "--message needs JSON";
        return false;
      }
      // A script line can also hold a directive such as a wait or a view, which the parser accepts
      // but this option does not.
      if (step.kind != ScriptStep::Kind::kMessage) {
        *error = "--message takes a message, not a directive";
        return false;
      }
      o->steps.push_back(step);
      ++i;
    } else if (name == "--frames-file") {
      if (!need(1)) return false;
      step.kind = ScriptStep::Kind::kFrames;
      step.frames_file = value();
      o->steps.push_back(step);
      // Remembered so that a later rate finds its file even with other steps between: in
      // "--frames-file a --wait 10 --frames-fps 60" the rate goes to step 0. Frames steps that
      // come from a script file are not reached this way.
      pending_fps_index = static_cast<int>(o->steps.size()) - 1;
      ++i;
    } else if (name == "--frames-fps") {
      if (!integer(0, 1000)) return false;
      if (pending_fps_index < 0) {
        *error = "--frames-fps must follow --frames-file";
        return false;
      }
      o->steps[pending_fps_index].frames_fps = static_cast<int>(n);
    } else if (name == "--view") {
      step.kind = ScriptStep::Kind::kView;
      if (!ParseSize(value(), &step.width, &step.height)) {
        *error = "bad value for --view (WxH)";
        return false;
      }
      o->steps.push_back(step);
      ++i;
    } else if (name == "--wait") {
      if (!integer(0, 3600000)) return false;
      step.kind = ScriptStep::Kind::kWait;
      step.wait_ms = static_cast<int>(n);
      o->steps.push_back(step);
    } else if (name == "--script") {
      // The script's steps are appended at this point, so they play between the page options
      // before and after the file.
      if (!need(1) || !LoadScript(value(), &o->steps, error)) return false;
      ++i;
    } else if (name == "--plugin") {
      if (!need(1)) return false;
      o->plugin_path = value();
      ++i;
    } else if (name == "--size") {
      if (!ParseSize(value(), &o->width, &o->height)) {
        *error = "bad value for --size (WxH)";
        return false;
      }
      ++i;
    } else if (name == "--window") {
      o->window = true;
    } else if (name == "--decode-threads") {
      if (!integer(1, 16)) return false;
      o->decode_threads = static_cast<int>(n);
    } else if (name == "--snapshot-dir") {
      if (!need(1)) return false;
      o->snapshots.directory = value();
      ++i;
    } else if (name == "--snapshot-at") {
      if (!integer(1, INT64_MAX)) return false;
      o->snapshots.at_frames.insert(n);
    } else if (name == "--snapshot-every") {
      if (!integer(1, INT64_MAX)) return false;
      o->snapshots.every = n;
    } else if (name == "--snapshot-at-exit") {
      o->snapshots.at_exit = true;
    } else if (name == "--exit-after-painted") {
      if (!integer(1, INT64_MAX)) return false;
      o->exit_after_painted = n;
    } else if (name == "--exit-on-message") {
      if (!need(1)) return false;
      o->exit_on_messages.push_back(value());
      ++i;
    } else if (name == "--idle-exit-ms") {
      if (!integer(1, 3600000)) return false;
      o->idle_exit_ms = static_cast<int>(n);
    } else if (name == "--timeout-ms") {
      if (!integer(1, 36000000)) return false;
      o->timeout_ms = static_cast<int>(n);
    } else if (name == "--quiet") {
      o->quiet_messages = true;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  // Checked after the loop, because the directory may be given after the options that need it.
  bool wants_snapshots =
      !o->snapshots.at_frames.empty() || o->snapshots.every > 0 || o->snapshots.at_exit;
  if (wants_snapshots && o->snapshots.directory.empty()) {
    *error = "snapshots need --snapshot-dir";
    return false;
  }
  return true;
}

}  // namespace browser
