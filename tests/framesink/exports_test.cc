// The plug-in's exports and its use of the host tables, through the linked code and through the
// real shared library loaded with dlopen.
#include <dlfcn.h>

#include "tests/framesink/plugin_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The core table is a hard requirement: without it the load fails, and even an interface name that
// the plug-in knows is answered with null.
TEST(PepperExports, InitializeFailsWithoutCore) {
  Host host;
  host.hidden_interfaces.insert("PPB_Core;1.0");
  EXPECT_EQ(host.Load(), PP_ERROR_FAILED);
  EXPECT_EQ(LinkedPlugin().get_interface("PPP_Instance;1.1"), nullptr);
}

// The names are compared as whole strings. Another version, lower case, a missing underscore, an
// empty name or a browser-side PPB name all give null. After Unload() the known names give null as
// well, so the answers depend on the module being loaded.
TEST(PepperExports, AnswersExactlyItsFourInterfaces) {
  Host host;
  ASSERT_EQ(host.Load(), PP_OK);
  for (const char* name :
       {"PPP_Instance;1.1", "PPP_Messaging;1.0", "PPP_InputEvent;0.1", "PPP_Graphics_3D;1.0"}) {
    EXPECT_NE(host.PluginInterface(name), nullptr) << name;
  }
  for (const char* name : {"PPP_Instance;1.0", "PPP_Messaging;1.1", "ppp_instance;1.1", "",
                           "PPP_Graphics3D;1.0", "PPB_Core;1.0"}) {
    EXPECT_EQ(host.PluginInterface(name), nullptr) << name;
  }
  host.Unload();
  EXPECT_EQ(LinkedPlugin().get_interface("PPP_Instance;1.1"), nullptr);
}

// The module is already loaded, so a second call is refused even with a different module id, 2.
TEST(PepperExports, SecondInitializeIsRefused) {
  Host host;
  ASSERT_EQ(host.Load(), PP_OK);
  EXPECT_EQ(LinkedPlugin().initialize_module(2, &Host::GetInterface), PP_ERROR_FAILED);
}

// No instance 77 was created. Each entry point has to look the id up and return without effect, so
// no context or decoder appears.
TEST(PepperExports, UnknownInstanceIdsAreIgnored) {
  Host host;
  ASSERT_EQ(host.Load(), PP_OK);
  host.ChangeView(77, 640, 480);
  host.SendMessage(77, host.String("software"));
  host.LoseContext(77);
  host.DestroyInstance(77);
  host.RunUntilIdle();
  EXPECT_THAT(host.contexts(), IsEmpty());
  EXPECT_THAT(host.decoders(), IsEmpty());
  EXPECT_THAT(host.violations, IsEmpty());
}

// Tables the plug-in falls back on when the newest version is missing.
struct Fallback {
  std::string name;
  // Interface names withheld from the plug-in; they are put in place before Load().
  std::vector<std::string> hidden;
};

class PepperFallbackTest : public ::testing::TestWithParam<Fallback> {};

// A refused connection is enough to exercise both fallbacks: the connect goes through the socket
// table, and the failure comes back to the page through the messaging table.
TEST_P(PepperFallbackTest, OlderTablesServeTheSameCalls) {
  Host host;
  for (const std::string& name : GetParam().hidden) host.hidden_interfaces.insert(name);
  ASSERT_EQ(host.Load(), PP_OK);
  const PP_Instance instance = host.CreateInstance();
  host.ChangeView(instance, 64, 64);
  host.SendMessage(instance, host.Dictionary({{"type", host.String("connectH264")}}));
  ASSERT_NE(host.last_socket(), nullptr);
  // Set after the connect message but before the loop runs, which is when the plug-in learns the
  // outcome.
  host.last_socket()->connect_result = PP_ERROR_CONNECTION_REFUSED;
  host.RunUntilIdle();
  EXPECT_THAT(host.posted, ElementsAre("h264-connect-failed"));
  host.DestroyInstance(instance);
  host.RunUntilIdle();
  EXPECT_THAT(host.violations, IsEmpty());
}

// Each case hides the tables from the newest downward. "oldest_tables" takes away socket versions
// 1.2 and 1.1, so the connect must work with 1.0.
INSTANTIATE_TEST_SUITE_P(Versions, PepperFallbackTest,
                         ::testing::Values(Fallback{"newest_tables", {}},
                                           Fallback{"no_messaging_1_2", {"PPB_Messaging;1.2"}},
                                           Fallback{"no_tcp_socket_1_2", {"PPB_TCPSocket;1.2"}},
                                           Fallback{"oldest_tables",
                                                    {"PPB_TCPSocket;1.2", "PPB_TCPSocket;1.1",
                                                     "PPB_Messaging;1.2"}}),
                         [](const auto& info) { return info.param.name; });

// Unlike the core table, these may be absent without failing the load. Each feature fails when it
// is used, with the same messages to the page as an ordinary failure.
TEST(PepperExports, MissingTablesFailCleanly) {
  Host host;
  for (const char* name : {"PPB_TCPSocket;1.2", "PPB_TCPSocket;1.1", "PPB_TCPSocket;1.0",
                           "PPB_VideoDecoder;1.1", "PPB_OpenGLES2;1.0", "PPB_Console;1.0"}) {
    host.hidden_interfaces.insert(name);
  }
  ASSERT_EQ(host.Load(), PP_OK);
  const PP_Instance instance = host.CreateInstance();
  host.ChangeView(instance, 64, 64);
  host.SendMessage(instance, host.String("software"));
  host.SendMessage(instance, host.Dictionary({{"type", host.String("connectH264")}}));
  // The failure the socket wrapper knows at once still arrives through the host's loop.
  EXPECT_THAT(host.posted, ElementsAre("decoder-error--2"));
  host.RunUntilIdle();
  // Without a decoder table no decoder exists; without sockets the connect fails.
  EXPECT_THAT(host.posted, ElementsAre("decoder-error--2", "h264-connect-failed"));
  host.DestroyInstance(instance);
  host.RunUntilIdle();
  host.Unload();
  EXPECT_EQ(host.live_resources(), 0u);
  EXPECT_THAT(host.violations, IsEmpty());
}

// The instance is deliberately not destroyed first, so the shutdown itself must release its vars
// and resources while host operations are still pending.
TEST(PepperExports, ShutdownWithALiveInstanceReleasesEverything) {
  Host host;
  ASSERT_EQ(host.Load(), PP_OK);
  const PP_Instance instance = host.CreateInstance();
  host.ChangeView(instance, 64, 64);
  host.SendMessage(instance, host.String("software"));
  host.SendMessage(instance, host.Dictionary({{"type", host.String("connectH264")}}));
  host.RunUntilIdle();
  // Completions are held back only from here on, after the loop has finished the initialisation;
  // from now on a swap or decode stays outstanding.
  host.context()->auto_complete_swaps = false;
  host.decoder()->auto_complete_decodes = false;
  // These two replies answer the host and the client command. No further bytes are queued, so the
  // read that follows stays open.
  host.QueueSocketBytes(host.last_socket(), "OKAY");
  host.QueueSocketBytes(host.last_socket(), "OKAY");
  PP_VideoPicture picture = {};
  picture.texture_id = 1;
  picture.texture_target = 0x0DE1;
  // Painting this picture starts the swap that remains open, and fetching it leads to the next
  // picture request.
  host.DeliverPicture(host.decoder(), picture);
  host.SendMessage(instance, host.Dictionary({{"buffer", host.ArrayBuffer("AU")},
                                              {"byteLength", Host::Int(2)}}));
  host.RunUntilIdle();
  // A read, a decode, a picture request and a swap are outstanding when the module goes.
  EXPECT_TRUE(host.decoder()->decode_outstanding());
  EXPECT_TRUE(host.context()->swap_outstanding());
  host.Unload();
  // Counted after the shutdown, then the loop runs once more: callbacks that were still pending
  // must not draw with a context that is gone.
  const size_t gl_calls = host.gl_calls.size();
  host.RunUntilIdle();
  EXPECT_EQ(host.gl_calls.size(), gl_calls);
  EXPECT_EQ(host.live_vars(), 0u);
  EXPECT_EQ(host.live_resources(), 0u);
  EXPECT_THAT(host.violations, IsEmpty());
}

// Repeats a short session against the built library, reached only through its three C entry
// points, to catch faults of linking and symbol visibility that the linked copy cannot show.
TEST(PepperSharedLibrary, LoadsAndRunsThroughItsExports) {
  // RTLD_NOW resolves the functions at once, so an undefined symbol fails here and not in the
  // middle of the session. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
  // later.
  void* library = dlopen(FRAMESINK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  PluginEntryPoints plugin;
  plugin.initialize_module =
      reinterpret_cast<PP_InitializeModule_Func>(dlsym(library, "PPP_InitializeModule"));
  plugin.get_interface = reinterpret_cast<PP_GetInterface_Func>(dlsym(library, "PPP_GetInterface"));
  plugin.shutdown_module =
      reinterpret_cast<PP_ShutdownModule_Func>(dlsym(library, "PPP_ShutdownModule"));
  ASSERT_NE(plugin.initialize_module, nullptr);
  ASSERT_NE(plugin.get_interface, nullptr);
  ASSERT_NE(plugin.shutdown_module, nullptr);
  // Only the three exports are visible.
  EXPECT_EQ(dlsym(library, "_ZN2pp6Module3GetEv"), nullptr);
  {
    // The inner scope destroys the host before dlclose(); the function pointers it was given lead
    // into the library and would dangle afterwards.
    Host host;
    ASSERT_EQ(host.Load(plugin), PP_OK);
    const PP_Instance instance = host.CreateInstance();
    ASSERT_NE(instance, 0);
    host.ChangeView(instance, 320, 240);
    host.SendMessage(instance, host.String("hardware"));
    host.RunUntilIdle();
    EXPECT_THAT(host.posted, ElementsAre("decoder-ready"));
    ASSERT_NE(host.decoder(), nullptr);
    EXPECT_EQ(host.decoder()->acceleration, PP_HARDWAREACCELERATION_ONLY);
    host.DestroyInstance(instance);
    host.RunUntilIdle();
    host.Unload();
    EXPECT_EQ(host.live_vars(), 0u);
    EXPECT_EQ(host.live_resources(), 0u);
    EXPECT_THAT(host.violations, IsEmpty());
  }
  dlclose(library);
}

}  // namespace
}  // namespace scripted
