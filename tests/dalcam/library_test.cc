// The built plug-in library as a client loads it: only the factory is exported, the interface
// works through the table, and the library finds its inactive picture in its bundle's resources.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <CoreMediaIO/CoreMediaIO.h>

#include "tests/dalcam/dalcam_test_support.h"

namespace {

using dalcam_test::LogCapture;
using dalcam_test::TempHome;
using dalcam_test::WaitUntil;

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(TOLMER_DALCAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    factory = reinterpret_cast<Factory>(dlsym(handle, "TLPlugInMain"));
    ASSERT_NE(factory, nullptr);
  }
  // The library stays loaded: a plug-in is never unloaded while its objects live.
  void* handle = nullptr;
  Factory factory = nullptr;
};

TEST_F(Library, ExportsTheFactoryOnly) {
  for (const char* hidden : {"TLPlugInRef", "_ZN13TLObjectStore17SharedObjectStoreEv",
                             "_ZN8TLStream18startServingFramesEv"}) {
    EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
  }
}

TEST_F(Library, ServesTheInactivePictureFromItsBundle) {
  TempHome home;
  auto blocker = dalcam_test::Listener::Tcp(53520, false);
  if (blocker == nullptr) GTEST_SKIP() << "127.0.0.1:53520 stays taken by another program";
  LogCapture log;
  auto ref = static_cast<CMIOHardwarePlugInRef>(factory(nullptr, kCMIOHardwarePlugInTypeID));
  ASSERT_NE(ref, nullptr);
  LPVOID interface = nullptr;
  ASSERT_EQ(
      (*ref)->QueryInterface(ref, CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID), &interface),
      S_OK);
  TLCMIOResetForTesting();
  ASSERT_EQ((*ref)->InitializeWithObjectID(ref, TLCMIOCreatePlugInObjectID()), 0);
  std::vector<TLCMIOPublishedObject> published = TLCMIOCopyPublishedObjects();
  ASSERT_EQ(published.size(), 2u);
  const CMIOObjectID device = published[0].objectID;
  const CMIOObjectID stream = published[1].objectID;
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ((*ref)->StreamCopyBufferQueue(ref, stream, nullptr, nullptr, &queue), 0);
  ASSERT_EQ((*ref)->DeviceStartStream(ref, device, stream), 0);
  ASSERT_TRUE(WaitUntil([&] { return CMSimpleQueueGetCount(queue) > 0; }));
  ASSERT_EQ((*ref)->DeviceStopStream(ref, device, stream), 0);
  auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
  CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_32ARGB);
  EXPECT_EQ(CVPixelBufferGetWidth(pixels), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(pixels), 720u);
  CFRelease(sample);
  EXPECT_TRUE(log.waitFor("PINH: Stream connection failed, retrying in 1 " + home.path() +
                          "/.tolmer/tolmer-camera"));
  // Pictures still queued belong to the stream, which lives as long as the process.
  CFRelease(queue);
}

}  // namespace
