// Feeds arbitrary page messages (any PP_Var tree) mixed with arbitrary host events: views,
// decoder completions, pictures of any texture target, socket answers, context loss. Nothing may
// crash, leak a variable or resource, or misuse the host.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/pepper/scripted_host.h"

namespace {

// Keys and values share one list, so a known key can also turn up as a value, and the other way
// round.
const char* const kWords[] = {"type",
                              "connectH264",
                              "buffer",
                              "byteOffset",
                              "byteLength",
                              "syncFrame",
                              "presentationTimeMs",
                              "hostCommand",
                              "clientCommand",
                              "password",
                              "software",
                              "hardware",
                              ""};

// Random bytes would seldom spell a known word, so about half the picks come from the list and the
// rest are free text of at most 16 bytes.
std::string Word(FuzzedDataProvider& input) {
  if (input.ConsumeBool()) return input.PickValueInArray(kWords);
  return input.ConsumeRandomLengthString(16);
}

// Draws one value and recurses only through dictionaries, which take two of the ten draws (8 and
// 9). Arrays are always empty. Once the input runs out, each draw gives its lowest value, so the
// remaining values come out undefined and the tree ends.
PP_Var BuildVar(scripted::Host& host, FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return scripted::Host::Undefined();
    case 1:
      return scripted::Host::Null();
    case 2:
      return scripted::Host::Bool(input.ConsumeBool());
    case 3:
      return scripted::Host::Int(input.ConsumeIntegral<int32_t>());
    case 4:
      return scripted::Host::Double(input.ConsumeFloatingPoint<double>());
    case 5:
      return host.String(Word(input));
    case 6:
      return host.ArrayBuffer(input.ConsumeRandomLengthString(64));
    case 7:
      return host.Array();
    default: {
      PP_Var dictionary = host.Dictionary();
      // Bounds the recursion: dictionaries at depths 0, 1 and 2 may hold up to seven entries,
      // while one at depth 3 stays empty.
      const int entries = depth > 2 ? 0 : input.ConsumeIntegralInRange<int>(0, 7);
      for (int i = 0; i < entries; ++i) {
        // Read in its own statement so that the key's bytes are taken before the value's. Keys can
        // repeat within one dictionary.
        const std::string key = Word(input);
        host.DictionarySet(dictionary, key, BuildVar(host, input, depth + 1));
      }
      return dictionary;
    }
  }
}

// The target comes from a short list, but the id and size are unbounded, so zero and negative
// sizes occur.
PP_VideoPicture AnyPicture(FuzzedDataProvider& input) {
  static const uint32_t kTargets[] = {0x0DE1, 0x84F5, 0x8D65, 0, 0x1234};
  PP_VideoPicture picture = {};
  picture.texture_id = input.ConsumeIntegral<uint32_t>();
  picture.texture_target = input.PickValueInArray(kTargets);
  picture.texture_size = {input.ConsumeIntegral<int32_t>(), input.ConsumeIntegral<int32_t>()};
  return picture;
}

void Fail(const char* what) {
  std::fprintf(stderr, "message fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  scripted::Host host;
  // Both are drawn before loading, so that they already hold when the instance is created.
  host.fail_context_creation = input.ConsumeBool();
  host.bind_graphics_result = input.ConsumeBool();
  if (host.Load() != PP_OK) Fail("plug-in did not load");
  const PP_Instance instance = host.CreateInstance();
  int steps = 0;
  // At most 199 events run, which bounds the time a long input can take.
  while (input.remaining_bytes() > 0 && ++steps < 200) {
    // Looked up again at each step, since an earlier event may have created or replaced these
    // objects. Each can be null.
    scripted::VideoDecoder* decoder = host.decoder();
    scripted::Context3D* context = host.context();
    scripted::Socket* socket = host.last_socket();
    switch (input.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
      case 1:
      case 2:
        host.SendMessage(instance, BuildVar(host, input, 0));
        break;
      case 3:
        host.ChangeView(instance, input.ConsumeIntegralInRange<int32_t>(-2, 2000),
                        input.ConsumeIntegralInRange<int32_t>(-2, 2000));
        break;
      case 4:
        // The one event that drains the loop: until it is drawn, other events can arrive while
        // tasks are still waiting.
        host.RunUntilIdle();
        break;
      case 5:
        if (decoder && !decoder->released) host.DeliverPicture(decoder, AnyPicture(input));
        break;
      case 6:
        if (decoder && !decoder->released) {
          // The range includes 0, which is PP_OK, as well as negative error codes.
          host.FailPicture(decoder, input.ConsumeIntegralInRange<int32_t>(-110, 0));
        }
        break;
      case 7:
        if (decoder) {
          decoder->auto_complete_decodes = input.ConsumeBool();
          decoder->initialize_result = input.ConsumeBool() ? PP_OK : PP_ERROR_FAILED;
          decoder->decode_results.push_back(input.ConsumeIntegralInRange<int32_t>(-5, 0));
          // With automatic completion off, a decode can stay outstanding over many events until
          // this case is drawn again.
          if (decoder->decode_outstanding()) host.CompleteDecode(decoder, PP_OK);
        }
        break;
      case 8:
        if (socket) {
          if (input.ConsumeBool()) {
            host.QueueSocketBytes(socket, input.ConsumeRandomLengthString(64));
          } else {
            // A result of 0 is the end of the stream; negative ones are errors.
            host.QueueSocketResult(socket, input.ConsumeIntegralInRange<int32_t>(-110, 0));
          }
        }
        break;
      case 9:
        // The answer can be chosen only while the plug-in has not yet asked to connect.
        if (socket && !socket->connect_called) {
          socket->connect_result = input.ConsumeBool() ? PP_OK : PP_ERROR_CONNECTION_REFUSED;
        }
        break;
      case 10:
        if (context) {
          context->auto_complete_swaps = input.ConsumeBool();
          if (context->swap_outstanding()) {
            host.CompleteSwap(context, input.ConsumeBool() ? PP_OK : PP_ERROR_FAILED);
          }
        }
        break;
      case 11:
        host.LoseContext(instance);
        break;
    }
  }
  // Each stage of the teardown is followed by a drain, so that the tasks it leaves behind run
  // before the next stage and before anything is counted.
  host.RunUntilIdle();
  host.DestroyInstance(instance);
  host.RunUntilIdle();
  host.Unload();
  host.RunUntilIdle();
  // The host is new for this input, so the counts must return to zero rather than to a settled
  // level.
  if (host.live_vars() != 0) Fail("variables left behind");
  if (host.live_resources() != 0) Fail("resources left behind");
  if (!host.violations.empty()) Fail(host.violations.front().c_str());
  return 0;
}
