// The object store and its class-level helpers: selector names and bridged selectors.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dalcam/TLDevice.h"
#include "dalcam/TLObjectStore.h"
#include "dalcam/TLPlugIn.h"
#include "tests/dalcam/dalcam_test_support.h"

namespace {

// Checks how property selectors, which are four characters packed into 32 bits, are turned into
// constant names and sorted into those with bridged object values, and how the shared store maps
// object ids to objects. The selector helpers are static and need no store. The store and the
// plug-in are singletons that outlive each test, so the store tests use high ids of their own to
// keep clear of other entries.
TEST(SelectorNames, KnownSelectorsAreNamedAfterTheirConstant) {
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {
      {"celm", "kCMIOControlPropertyElement"},                     // the smallest code
      {"yes ", "kCMIOHardwarePropertyAllowScreenCaptureDevices"},  // the largest
      {"dIn ", "kCMIOHardwarePropertyDefaultInputDevice"},
      {"nfr#", "kCMIOStreamPropertyFrameRates"},
      {"stm#", "kCMIODevicePropertyStreams"},
      {"r422", "kCMIODevicePropertyCanProcessRS422Command"},
      {"pmn1", "kCMIOStreamPropertyNoDataTimeoutInMSec"},
      {"pmn3", "kCMIOStreamPropertyNoDataEventCount"},
      {"lmak", "kCMIOObjectPropertyManufacturer"},
      {"ltnc", "kCMIODevicePropertyLatency"},  // also the stream's latency
      {"ipls", "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio"},
      {"uid ", "kCMIODevicePropertyDeviceUID"},
      {"user", "kCMIOHardwarePropertyUserSessionIsActiveOrHeadless"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TLObjectStore::StringFromPropertySelector(dalcam_test::FourCC(c.code)), c.name)
        << c.code;
  }
}

// An unknown code is spelled from its lowest byte up, so "abcd" reads "dcba". "lnal" differs from
// the known "lnam" in its last character and must still count as unknown.
TEST(SelectorNames, UnknownSelectorsSpellTheirCodeBackwards) {
  EXPECT_EQ(TLObjectStore::StringFromPropertySelector(dalcam_test::FourCC("abcd")),
            "Unknown selector: dcba");
  EXPECT_EQ(TLObjectStore::StringFromPropertySelector(dalcam_test::FourCC("who?")),
            "Unknown selector: ?ohw");
  // Neighbours of known codes are not mistaken for them.
  EXPECT_EQ(TLObjectStore::StringFromPropertySelector(dalcam_test::FourCC("lnal")),
            "Unknown selector: lanl");
}

// Tries each combination of the 32 letters, 32^4 = 1048576 codes, so a name given to a wrong code
// is found as well as a missing one. A new selector using a character outside this set needs that
// character added here.
TEST(SelectorNames, EveryOneOfTheNinetyThreeCodesHasItsOwnName) {
  // Every code of four printable characters, from the letters the known codes use.
  const std::string letters = " #1234IOabcdefghiklmnopqrstuvwxy";
  std::set<std::string> names;
  int known = 0;
  std::string code = "    ";
  for (char a : letters) {
    for (char b : letters) {
      for (char c : letters) {
        for (char d : letters) {
          // The first character goes into the top byte. The step through uint8_t keeps a signed
          // char from spreading its sign into the upper bits.
          uint32_t selector = (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
                              (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
          std::string name = TLObjectStore::StringFromPropertySelector(selector);
          if (name.rfind("Unknown selector: ", 0) == 0) continue;
          ++known;
          EXPECT_EQ(name.rfind("kCMIO", 0), 0u) << name;
          names.insert(name);
        }
      }
    }
  }
  EXPECT_EQ(known, 93);
  // The set drops duplicates, so equal counts prove that no two codes share a name.
  EXPECT_EQ(names.size(), 93u);
}

// The second list mixes known selectors with "abcd", which has no name: an unknown selector must
// answer false.
TEST(BridgedTypes, OnlyObjectValuedSelectorsAreBridged) {
  for (const char* code :
       {"lccn", "lchn", "lcnn", "lmak", "lnam", "muid", "pft ", "pfta", "pmcl", "uid "}) {
    EXPECT_TRUE(TLObjectStore::IsBridgedTypeForSelector(dalcam_test::FourCC(code))) << code;
  }
  for (const char* code : {"plud", "slay", "nfrt", "frrg", "stm#", "plug", "abcd", "pmnh"}) {
    EXPECT_FALSE(TLObjectStore::IsBridgedTypeForSelector(dalcam_test::FourCC(code))) << code;
  }
}

// Setting an id that is already taken replaces the object without complaint, and an id never set
// answers null.
TEST(ObjectStore, StoresReplacesAndFindsObjects) {
  TLObjectStore& store = TLObjectStore::SharedObjectStore();
  EXPECT_EQ(&store, &TLObjectStore::SharedObjectStore());
  auto first = std::make_shared<TLDevice>();
  auto second = std::make_shared<TLDevice>();
  EXPECT_EQ(TLObjectStore::GetObjectWithId(900001), nullptr);
  store.setObject(first, 900001);
  EXPECT_EQ(TLObjectStore::GetObjectWithId(900001), first);
  store.setObject(second, 900001);
  EXPECT_EQ(store.getObject(900001), second);
  // The store keeps its objects alive.
  std::weak_ptr<TLDevice> watch = second;
  // After this reset the store holds the remaining strong reference, so the weak pointer shows
  // whether it really owns the object.
  second.reset();
  EXPECT_FALSE(watch.expired());
}

// The threads note addresses in slots of their own, and these are compared after the joins; a
// second instance would show as a different address.
TEST(ObjectStore, SingletonsAreMadeOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<TLObjectStore*> stores(8);
  std::vector<TLPlugIn*> plugIns(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      stores[size_t(i)] = &TLObjectStore::SharedObjectStore();
      plugIns[size_t(i)] = TLPlugIn::SharedPlugIn().get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(stores[size_t(i)], stores[0]);
    EXPECT_EQ(plugIns[size_t(i)], plugIns[0]);
  }
}

// The map grows by 200 entries while another thread looks up the first of them. The reader may
// find null until that entry is in, and afterwards nothing but the device.
TEST(ObjectStore, ReadersOnOtherThreadsSeeWholeMaps) {
  TLObjectStore& store = TLObjectStore::SharedObjectStore();
  auto device = std::make_shared<TLDevice>();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto found = store.getObject(910000);
      if (found != nullptr) {
        EXPECT_EQ(found, device);
      }
    }
  });
  for (uint32_t id = 910000; id < 910200; ++id) store.setObject(device, id);
  // Set before the join, because the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(store.getObject(910199), device);
}

}  // namespace
