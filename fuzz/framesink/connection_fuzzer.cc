// A whole plug-in life per input: load, an instance, a decoder, a connection whose stream carries
// arbitrary bytes in arbitrary read sizes, the end of the stream, destruction and unloading. The
// decoder must receive exactly the payloads an independent reading of the same bytes finds, and
// nothing may be left behind or misused. (packet_reader_fuzzer drives the same reader faster, with
// one instance for all inputs.)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/framesink/expected_payloads.h"
#include "testing/pepper/scripted_host.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "connection fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  scripted::Host host;
  if (host.Load() != PP_OK) Fail("plug-in did not load");
  const PP_Instance instance = host.CreateInstance();
  host.ChangeView(instance, 64, 64);
  host.SendMessage(instance, host.String("software"));
  host.SendMessage(instance, host.Dictionary({{"type", host.String("connectH264")},
                                              {"hostCommand", host.String("host")},
                                              {"clientCommand", host.String("client")},
                                              {"password", host.String("pw")}}));
  host.RunUntilIdle();
  scripted::Socket* socket = host.last_socket();
  if (!socket) Fail("no socket");
  host.QueueSocketBytes(socket, "OKAY");
  host.QueueSocketBytes(socket, "OK");
  host.RunUntilIdle();

  std::string stream;
  while (input.remaining_bytes() > 0) {
    const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 300);
    const std::string bytes = input.ConsumeBytesAsString(piece);
    if (bytes.empty()) break;
    stream += bytes;
    host.QueueSocketBytes(socket, bytes);
    host.RunUntilIdle();
  }
  host.QueueSocketResult(socket, 0);
  host.RunUntilIdle();

  std::vector<std::string> decoded;
  if (scripted::VideoDecoder* decoder = host.decoder()) {
    for (const auto& decode : decoder->decodes) decoded.push_back(decode.second);
  }
  if (decoded != ExpectedPayloads(stream)) Fail("decoded payloads differ from the stream");

  host.DestroyInstance(instance);
  host.RunUntilIdle();
  host.Unload();
  host.RunUntilIdle();
  if (host.live_vars() != 0) Fail("variables left behind");
  if (host.live_resources() != 0) Fail("resources left behind");
  if (!host.violations.empty()) Fail(host.violations.front().c_str());
  return 0;
}
