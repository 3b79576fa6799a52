// The camera socket packets phonesim camera writes, byte for byte.
#include "tools/phonesim/camera/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Fields are big-endian, and the length leaves out its own four bytes: timestamp 4 + sync 4 +
// payload 6 = 14. The timestamp 1000 is 0x03E8.
TEST(PhonesimCameraPacket, HeaderLengthTimestampSyncThenPayload) {
  Bytes payload = {0, 0, 0, 1, 0x65, 0xAA};
  EXPECT_EQ(phonesim_camera::MakePacket(1000, 1, payload),
            (Bytes{0, 0, 0, 14, 0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0xAA}));
  // The largest timestamp with no payload: the length falls to 8, the two fixed fields.
  EXPECT_EQ(phonesim_camera::MakePacket(0xFFFFFFFFu, 0, {}),
            (Bytes{0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST(PhonesimCameraPacket, ParameterSetsInStartCodeForm) {
  EXPECT_EQ(phonesim_camera::ParameterSetPayload({0x67, 1, 2}, {0x68, 3}),
            (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));
}

TEST(PhonesimCameraPacket, PicturePayloads) {
  phonesim_camera::EncodedPicture key;
  key.key = true;
  key.parameterSets = {0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 8};
  key.slice = {0, 0, 0, 1, 0x65, 7};
  // The copy keeps the key picture's parameter sets, so the check on inter below shows that they
  // are left out because it is no key picture, not because there are none.
  phonesim_camera::EncodedPicture inter = key;
  inter.key = false;
  inter.slice = {0, 0, 0, 1, 0x41, 6};

  Bytes withSets = phonesim_camera::PicturePayload(key, true, false);
  EXPECT_EQ(withSets, (Bytes{0, 0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 8, 0, 0, 0, 1, 0x65, 7}));
  EXPECT_EQ(phonesim_camera::PicturePayload(key, false, false), key.slice);
  EXPECT_EQ(phonesim_camera::PicturePayload(inter, true, false), inter.slice);

  // The late slice: zero bytes after the parameter sets push its start code to offset 100.
  Bytes late = phonesim_camera::PicturePayload(key, true, true);
  // 12 bytes of parameter sets + 88 zeros + 6 bytes of slice = 106.
  ASSERT_EQ(late.size(), 106u);
  EXPECT_EQ(Bytes(late.begin(), late.begin() + 12), key.parameterSets);
  EXPECT_EQ(Bytes(late.begin() + 12, late.begin() + 100), Bytes(88, 0));
  EXPECT_EQ(Bytes(late.begin() + 100, late.end()), key.slice);
}

}  // namespace
