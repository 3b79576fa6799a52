// Feeds arbitrary stream bytes, in arbitrary read sizes, through the connection's packet reader
// and checks that the decoder receives exactly the payloads an independent reading of the same
// bytes finds, and that nothing is left behind or misused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/pepper/scripted_host.h"

namespace {

constexpr int64_t kMaxLength = 32 * 1024 * 1024;

// Payloads of the complete, well-formed packets at the front of `stream`.
std::vector<std::string> ExpectedPayloads(const std::string& stream) {
  std::vector<std::string> payloads;
  size_t at = 0;
  while (stream.size() - at >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const int32_t length = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (p[1] << 8) |
                                                (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    if (length < 8 || length > kMaxLength) break;
    if (stream.size() - at - 4 < static_cast<size_t>(length)) break;
    payloads.push_back(stream.substr(at + 12, length - 8));
    at += 4 + length;
  }
  return payloads;
}

void Fail(const char* what) {
  std::fprintf(stderr, "packet reader fuzzer: %s\n", what);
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
