// Feeds arbitrary stream bytes, in arbitrary read sizes, through the connection's packet reader.
// One loaded plug-in and one instance with its decoder serve every input, each on a connection of
// its own, as a page that reconnects would: setting up a host per input would cost far more than
// reading the packets. The decoder must receive exactly the payloads an independent reading of the
// same bytes finds; no run may misuse the host or leave variables or resources behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/framesink/expected_payloads.h"
#include "testing/pepper/scripted_host.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "packet reader fuzzer: %s\n", what);
  std::abort();
}

struct Page {
  scripted::Host host;
  PP_Instance instance = 0;
  // Live variables and resources between runs, once a first connection has made what every later
  // one reuses; a run that ends with more has leaked.
  size_t settled_vars = 0;
  size_t settled_resources = 0;
};

// Drops what the host recorded about finished runs, so that memory stays flat over millions of
// them: console lines, destroyed resources, and sockets the plug-in has released (no task of the
// loop refers to them once it is idle).
void ForgetFinishedRuns(scripted::Host& host) {
  host.console.clear();
  host.destroyed.clear();
  host.posted.clear();
  auto& sockets = host.sockets();
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                               [](const std::unique_ptr<scripted::Socket>& socket) {
                                 return socket->released;
                               }),
                sockets.end());
}

// One connection: the handshake, then each piece of the stream as the answer to a read, then the
// end of the stream.
void Serve(Page& page, const std::vector<std::string>& pieces) {
  scripted::Host& host = page.host;
  host.decoder()->decodes.clear();
  host.SendMessage(page.instance, host.Dictionary({{"type", host.String("connectH264")},
                                                   {"hostCommand", host.String("host")},
                                                   {"clientCommand", host.String("client")},
                                                   {"password", host.String("pw")}}));
  host.RunUntilIdle();
  scripted::Socket* socket = host.last_socket();
  if (socket == nullptr || socket->released) Fail("no socket");
  host.QueueSocketBytes(socket, "OKAY");
  host.QueueSocketBytes(socket, "OK");
  host.RunUntilIdle();
  for (const std::string& piece : pieces) {
    host.QueueSocketBytes(socket, piece);
    host.RunUntilIdle();
  }
  host.QueueSocketResult(socket, 0);
  host.RunUntilIdle();
}

Page& LoadedPage() {
  static Page* page = [] {
    auto* p = new Page();
    if (p->host.Load() != PP_OK) Fail("plug-in did not load");
    p->instance = p->host.CreateInstance();
    p->host.ChangeView(p->instance, 64, 64);
    p->host.SendMessage(p->instance, p->host.String("software"));
    p->host.RunUntilIdle();
    if (p->host.decoder() == nullptr) Fail("no decoder");
    // A first connection with one packet, read whole, settles what later ones reuse.
    const char packet[] = {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x65, 0x08};
    Serve(*p, {std::string(packet, sizeof(packet))});
    if (p->host.decoder()->decodes.size() != 1) Fail("the warm-up packet was not decoded");
    ForgetFinishedRuns(p->host);
    p->settled_vars = p->host.live_vars();
    p->settled_resources = p->host.live_resources();
    return p;
  }();
  return *page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Page& page = LoadedPage();
  scripted::Host& host = page.host;
  scripted::VideoDecoder* decoder = host.decoder();
  // The stream in pieces of 1 to 300 bytes, each the answer to one read.
  FuzzedDataProvider input(data, size);
  std::vector<std::string> pieces;
  std::string stream;
  while (input.remaining_bytes() > 0) {
    std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 300));
    if (piece.empty()) break;
    stream += piece;
    pieces.push_back(std::move(piece));
  }
  Serve(page, pieces);

  if (decoder != host.decoder()) Fail("the decoder was replaced");
  std::vector<std::string> decoded;
  for (const auto& decode : decoder->decodes) decoded.push_back(decode.second);
  if (decoded != ExpectedPayloads(stream)) Fail("decoded payloads differ from the stream");
  if (!host.violations.empty()) Fail(host.violations.front().c_str());
  ForgetFinishedRuns(host);
  if (host.live_vars() != page.settled_vars) Fail("variables left behind");
  if (host.live_resources() != page.settled_resources) Fail("resources left behind");
  return 0;
}
