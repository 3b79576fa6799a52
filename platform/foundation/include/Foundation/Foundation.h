// Our stand-in for the parts of Foundation, AppKit and libdispatch that the command-line tools use:
// the application object and its main queue, serial dispatch queues, JSON, property lists, files
// and whole-line output. Nothing here knows about any one tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---- Dispatch queues -------------------------------------------------------------------------

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_block_t = std::function<void()>;
using dispatch_time_t = uint64_t;  // nanoseconds on the steady clock
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr int64_t NSEC_PER_SEC = 1000000000;
inline constexpr int64_t NSEC_PER_MSEC = 1000000;

// A serial queue with its own thread. Queues live until the process ends.
dispatch_queue_t dispatch_queue_create(const char* label, const void* attr);
// The queue served by NSApplication::run() on the main thread.
dispatch_queue_t dispatch_get_main_queue();
const char* dispatch_queue_get_label(dispatch_queue_t queue);
// Runs the block later on the queue, never inside this call.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue and waits for it. Must not be called from that queue.
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// True when called from a block that `queue` is running.
bool dispatch_is_current_queue(dispatch_queue_t queue);

// ---- The application object ------------------------------------------------------------------

class NSApplication {
 public:
  static NSApplication* sharedApplication();
  // Serves the main queue on the calling thread (which becomes the main thread); never returns.
  [[noreturn]] void run();
  // Ends the process with status 0, as NSExitProcess does.
  [[noreturn]] void terminate(const void* sender);

 private:
  NSApplication() = default;
};

// Ends the process with `status`: standard output and standard error are flushed, but no static
// destructors or exit handlers run, since other threads may still be running blocks. A build with
// LeakSanitizer runs the leak check a normal exit would have run first; leaks end the process
// with the sanitizer's status instead.
[[noreturn]] void NSExitProcess(int status);

bool NSThreadIsMainThread();

// ---- JSON
// ----------------------------------------------------------------------------------------

using NSJSONObject = nlohmann::json;

class NSJSONSerialization {
 public:
  // Parses one JSON text. On failure returns nullopt and fills `error` with a description.
  static std::optional<NSJSONObject> JSONObjectWithData(std::string_view data,
                                                        std::string* error = nullptr);
  // Compact serialisation, no line breaks.
  static std::string dataWithJSONObject(const NSJSONObject& object);
};

// ---- Property lists
// ------------------------------------------------------------------------------

// A property-list value: dictionary, array, string, integer, real, boolean, data or date.
struct NSPropertyList {
  using Dictionary = std::map<std::string, NSPropertyList>;
  using Array = std::vector<NSPropertyList>;
  using Data = std::vector<uint8_t>;
  struct Date {
    double secondsSince2001 = 0;
  };
  std::variant<std::monostate, Dictionary, Array, std::string, int64_t, uint64_t, double, bool,
               Data, Date>
      value;

  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Data* data() const { return std::get_if<Data>(&value); }
  // Integer value of an int64 or uint64 entry (uint64 above INT64_MAX gives nullopt).
  std::optional<int64_t> integer() const;
  // Looks a key up in a dictionary; null when this is no dictionary or the key is absent.
  const NSPropertyList* find(const std::string& key) const;
};

class NSPropertyListSerialization {
 public:
  // Reads an XML or binary property list. On failure returns nullopt and fills `error`.
  static std::optional<NSPropertyList> propertyListWithData(const std::vector<uint8_t>& data,
                                                            std::string* error = nullptr);
};

// ---- Notifications -----------------------------------------------------------------------------

class NSNotification {
 public:
  NSNotification(std::string name, const void* object) : name_(std::move(name)), object_(object) {}
  const std::string& name() const { return name_; }
  const void* object() const { return object_; }

 private:
  std::string name_;
  const void* object_;
};

// Observers are called synchronously on the thread that posts, in the order they were added.
// An observer stays registered until removeObserver; it must outlive its registration.
class NSNotificationCenter {
 public:
  static NSNotificationCenter* defaultCenter();

  // `object` null observes the name whoever posts it.
  template <class T>
  void addObserver(T* observer, void (T::*selector)(NSNotification*), const std::string& name,
                   const void* object) {
    add(
        observer, [observer, selector](NSNotification* n) { (observer->*selector)(n); }, name,
        object);
  }
  void removeObserver(const void* observer);
  void postNotificationName(const std::string& name, const void* object);

 private:
  struct Entry {
    const void* observer;
    std::function<void(NSNotification*)> call;
    std::string name;
    const void* object;
  };
  void add(const void* observer, std::function<void(NSNotification*)> call, const std::string& name,
           const void* object);

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// ---- Files
// ---------------------------------------------------------------------------------------

class NSData {
 public:
  // The whole file, or nullopt (with `error` filled from errno) when it cannot be read.
  static std::optional<std::vector<uint8_t>> dataWithContentsOfFile(const std::string& path,
                                                                    std::string* error = nullptr);
};

// True when nothing exists at `path` (as opposed to a file that exists but cannot be read).
bool NSFileIsAbsent(const std::string& path);

// Where an installed copy of this program keeps its data: `name` in share/tolmer/ beside the
// folder that holds the running program (<prefix>/bin/x finds <prefix>/share/tolmer/name), so a
// copy of the installed tree works wherever it is moved. Empty when the file is not there. On the
// platform the program's bundle resources play this part.
std::string NSInstalledDataPath(const std::string& name);

// ---- Standard input and output
// -------------------------------------------------------------------

// Writes `text` followed by "\n" to standard output as one write under one process-wide lock, then
// flushes. Lines from different threads never interleave.
void NSWriteLine(std::string_view text);

enum class NSReadLineResult { Line, TooLong, End };
// Reads one line (without its "\n") from standard input. Lines longer than `maxBytes` are consumed
// whole and reported as TooLong, so a hostile line never grows memory without bound.
NSReadLineResult NSReadStandardInputLine(std::string* line, size_t maxBytes = 1 << 20);
