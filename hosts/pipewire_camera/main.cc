// pipewire_camera: the camera plug-in as a PipeWire camera. Loads the plug-in the way a camera
// client does, and publishes every picture it delivers on a PipeWire node (Video/Source, camera
// role) that offers webcam-like formats: whatever the reader picks, every picture (the phone's,
// the inactive one) is delivered in it, with the plug-in's times. The plug-in's stream runs only
// while a PipeWire reader streams from the node.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosts/dal_client/command_line.h"
#include "hosts/dal_client/plugin_host.h"
#include "hosts/dal_client/receiver.h"
#include "hosts/pipewire_camera/camera_node.h"
#include "hosts/pipewire_camera/format_offer.h"
#include "hosts/pipewire_camera/publisher.h"
#include "hosts/pipewire_camera/reader_switch.h"

using namespace pipewire_camera;

namespace {

std::atomic<bool> gQuit{false};
void RequestQuit(int) { gQuit = true; }

struct Options {
  std::string plugin;
  std::string nodeName = "Tolmer Screen Capture";
  double seconds = 0;
  int graceMs = 1500;
  int probeMs = 3000;
  int statsMs = 0;
  bool latency = false;
};

const char* kUsage =
    "usage: pipewire_camera [options]\n"
    "  --plugin PATH      the plug-in (default: ../lib/tolmer/libdalcam.so beside this program,\n"
    "                     else ../lib/libdalcam.so)\n"
    "  --node-name NAME   the PipeWire node's name (default \"Tolmer Screen Capture\")\n"
    "  --seconds S        end after S seconds (default: run until SIGINT or SIGTERM)\n"
    "  --grace-ms N       keep the plug-in's stream running N ms after the last reader left\n"
    "                     (default 1500)\n"
    "  --probe-ms N       at start, run the plug-in's stream until its first picture (at most N "
    "ms)\n"
    "                     to offer that picture's format first; 0 offers the plug-in's format\n"
    "                     property instead (default 3000)\n"
    "  --stats-ms N       print a statistics line every N ms\n"
    "  --latency          packets carry host-clock timestamps: report latency to the PipeWire "
    "buffer\n";

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  dal_client::OptionCursor args(argc, argv);
  while (args.Next()) {
    bool taken = args.Text("--plugin", &o->plugin) ||
                 args.Text("--node-name", &o->nodeName, /*allowEmpty=*/false) ||
                 args.Number("--seconds", 0, 1e7, &o->seconds) ||
                 args.Number("--grace-ms", 0, 600000, &o->graceMs) ||
                 args.Number("--probe-ms", 0, 600000, &o->probeMs) ||
                 args.Number("--stats-ms", 0, 3600000, &o->statsMs) ||
                 args.Flag("--latency", &o->latency);
    if (!taken) {
      *error = args.Unmatched();
      return false;
    }
  }
  return true;
}

void PrintLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "pipewire_camera: %s\n", text.c_str());
}

int64_t NowNs() { return static_cast<int64_t>(mach_absolute_time()); }

// The phone's picture size, learnt from a short run of the plug-in's stream at start (0x0 when
// no phone picture came), so that the node offers it from the start.
void ProbePhoneSize(dal_client::PlugInHost* host, dal_client::Receiver* receiver, int probeMs,
                    uint32_t* width, uint32_t* height) {
  *width = *height = 0;
  if (probeMs <= 0) return;
  bool found = false;
  host->Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(probeMs);
  while (!found && !gQuit && std::chrono::steady_clock::now() < deadline) {
    receiver->Drain(20, [&](CMSampleBufferRef sample, bool fromStream) {
      CVImageBufferRef picture = CMSampleBufferGetImageBuffer(sample);
      if (found || !fromStream || picture == nullptr) return;
      *width = static_cast<uint32_t>(CVPixelBufferGetWidth(picture));
      *height = static_cast<uint32_t>(CVPixelBufferGetHeight(picture));
      found = true;
    });
  }
  host->Stop();
  receiver->Drain(0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    return dal_client::ReportUsage(error, kUsage);
  }
  if (options.plugin.empty()) options.plugin = dal_client::DefaultPlugInPath(argv[0]);
  std::signal(SIGINT, RequestQuit);
  std::signal(SIGTERM, RequestQuit);

  dal_client::PlugInHost host;
  if (!host.Load(options.plugin, &error)) {
    PrintError(error);
    return 1;
  }
  std::string deviceName = host.StringProperty(host.deviceId(), kCMIOObjectPropertyName);
  double rate = host.FrameRate();
  CMFormatDescriptionRef format = host.CopyFormatDescription();
  char rateText[32];
  std::snprintf(rateText, sizeof(rateText), "%.2f", rate);
  PrintLine("plug-in: device \"" + deviceName + "\" format " + dal_client::DescribeFormat(format) +
            " frame rate " + rateText);
  if (format != nullptr) CFRelease(format);

  CMSimpleQueueRef queue = nullptr;
  dal_client::Receiver receiver(nullptr);
  OSStatus status = host.CopyBufferQueue(&dal_client::Receiver::QueueAltered, &receiver, &queue);
  if (status != kCMIOHardwareNoError || queue == nullptr) {
    PrintError("the plug-in gave no buffer queue (" + std::to_string(status) + ")");
    return 1;
  }
  receiver.setQueue(queue);

  // Connect before probing, so that a missing daemon is told without running the stream.
  CameraNode node;
  NodeOptions nodeOptions;
  nodeOptions.name = options.nodeName;
  nodeOptions.description = deviceName.empty() ? options.nodeName : deviceName;
  nodeOptions.sourceFps = rate > 0 ? rate : 60;
  {
    // A first connection only checks the daemon, so that a missing one is told without running
    // the phone's stream; the node is made once the phone's size is known.
    CameraNode check;
    nodeOptions.offers = WebcamFormats(0, 0);
    if (!check.Open(nodeOptions, &error)) {
      PrintError(error);
      CFRelease(queue);
      return 1;
    }
  }
  uint32_t phoneWidth = 0, phoneHeight = 0;
  ProbePhoneSize(&host, &receiver, options.probeMs, &phoneWidth, &phoneHeight);
  nodeOptions.offers = WebcamFormats(phoneWidth, phoneHeight);
  if (!node.Open(nodeOptions, &error)) {
    PrintError(error);
    CFRelease(queue);
    return 1;
  }
  // The node's line, once PipeWire has given the node its id (at most 5 s of waiting).
  auto announce = [&](bool wait) {
    uint32_t nodeId = node.nodeId();
    for (int i = 0; wait && i < 500 && nodeId == SPA_ID_INVALID && !node.lost(); ++i) {
      usleep(10000);
      nodeId = node.nodeId();
    }
    if (nodeId == SPA_ID_INVALID) return false;
    std::vector<OfferedFormat> offers = WebcamFormats(phoneWidth, phoneHeight);
    PrintLine("node " + std::to_string(nodeId) + " \"" + options.nodeName + "\": offering " +
              std::to_string(offers.size()) + " formats, " + DescribeOffered(offers.front()) +
              " first");
    return true;
  };
  bool announced = announce(true);

  Publisher publisher(&node, options.latency);
  ReaderSwitch readerSwitch(static_cast<int64_t>(options.graceMs) * 1000000);
  receiver.setMeasureLatency(false);
  PublishStats total;
  auto started = std::chrono::steady_clock::now();
  auto lastStats = started;
  auto handler = [&](CMSampleBufferRef sample, bool fromStream) {
    publisher.Picture(sample, fromStream);
  };
  while (!gQuit) {
    switch (node.KeepConnected(NowNs(), &error)) {
      case CameraNode::Link::kWentAway:
        // The plug-in stays loaded; its stream follows the readers as ever (none until PipeWire
        // is back), and the node is published again as soon as the daemon answers.
        PrintError("the PipeWire daemon went away; reconnecting");
        announced = false;
        break;
      case CameraNode::Link::kBack:
        PrintLine("PipeWire is back: the node is published again");
        break;
      case CameraNode::Link::kUp:
      case CameraNode::Link::kDown:
        break;
    }
    if (!announced) announced = announce(false);
    switch (readerSwitch.Update(node.streaming(), NowNs())) {
      case ReaderSwitch::Action::kStart:
        ++total.starts;
        PrintLine("reader streaming: starting the plug-in's stream (" +
                  std::to_string(host.Start()) + ")");
        break;
      case ReaderSwitch::Action::kStop: {
        ++total.stops;
        char grace[32];
        std::snprintf(grace, sizeof(grace), "%.1f", options.graceMs / 1000.0);
        PrintLine(std::string("no reader for ") + grace + " s: stopping the plug-in's stream (" +
                  std::to_string(host.Stop()) + ")");
        break;
      }
      case ReaderSwitch::Action::kNone:
        break;
    }
    receiver.Drain(20, handler);
    std::string notice = node.TakeFormatNotice();
    if (!notice.empty()) PrintLine("reader format: " + notice);
    if (publisher.phoneWidth() != 0 &&
        (publisher.phoneWidth() != phoneWidth || publisher.phoneHeight() != phoneHeight)) {
      // Offered from the next reader on; a reader streaming now keeps its format.
      phoneWidth = publisher.phoneWidth();
      phoneHeight = publisher.phoneHeight();
      node.Offer(WebcamFormats(phoneWidth, phoneHeight));
    }
    node.ApplyKeptOffer();
    auto now = std::chrono::steady_clock::now();
    if (options.statsMs > 0 && now - lastStats >= std::chrono::milliseconds(options.statsMs)) {
      lastStats = now;
      PublishStats s = publisher.TakeStats();
      PrintLine("stats " + s.Json().dump());
      total.Add(s);
    }
    if (options.seconds > 0 &&
        now - started >= std::chrono::microseconds(static_cast<int64_t>(options.seconds * 1e6))) {
      break;
    }
  }
  if (readerSwitch.running()) host.Stop();
  receiver.Drain(0, nullptr);
  node.Close();
  total.Add(publisher.TakeStats());
  nlohmann::json summary = total.Json();
  summary["renegotiations"] = node.renegotiations();
  summary["renegotiations_while_streaming"] = node.renegotiationsWhileStreaming();
  summary["reconnections"] = node.reconnections();
  PrintLine("total " + summary.dump());
  // Whatever the stopped stream still queues later is released with the process.
  CFRelease(queue);
  return 0;
}
