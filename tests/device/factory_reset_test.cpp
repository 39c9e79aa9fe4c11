// The factory-reset frame: its check text, its 62 bytes, and the frame as it
// arrives on the peer end of a veth pair inside a namespace of the test's own.
#include "device/factory_reset.h"

#include <cstdlib>
#include <string>

#include "device_test_support.h"

namespace {

TEST(ResetCheckText, LastFiveCharactersAndEightHexDigits) {
  struct Case {
    const char* serialNumber;
    const char* expected;
  };
  const Case cases[] = {
      {"AB12", "AB124d1fac35"},           // short numbers stand whole: 12 characters
      {"QB-2024-0001", "-00014d1fdcf6"},  // long ones give their last five: 13 characters
      {"12345", "123454d1f26c5"},        {"123456", "234564d1f4d51"}, {"", "4d1f9c5a"},
  };
  for (const Case& c : cases) {
    char text[kResetCheckTextCapacity];
    EXPECT_EQ(static_cast<int>(strlen(c.expected)), calc_sn_check_cert(text, c.serialNumber)) << c.serialNumber;
    EXPECT_STREQ(c.expected, text);
  }
}

TEST(ResetFrame, SixtyTwoBytesFromTheTable) {
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  uint8_t frame[kResetFrameSize];
  buildResetFrame(frame, mac, "AB12");
  EXPECT_EQ(kResetFrameAB12, Bytes(frame, frame + kResetFrameSize));
  // A long serial number still leaves the frame at 62 bytes with zeros after the text.
  buildResetFrame(frame, mac, "QB-2024-000000000000000000000000000000000000000000000000000001");
  EXPECT_EQ(0, frame[20 + 13]);
  EXPECT_EQ(0, frame[61]);
}

void expectResetOnVeth() {
  ASSERT_TRUE(makeResetVethPair());
  int listener = listenForResetFrames("qreset1");
  ASSERT_GE(listener, 0);
  char error[128] = "untouched";
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, requestDeviceReset("qreset0", "AB12", error, sizeof(error)));
  EXPECT_EQ("reset device: AB12\nsn cert: AB124d1fac35\n", testing::internal::GetCapturedStdout());
  EXPECT_STREQ("", error);
  EXPECT_EQ(kResetFrameAB12, receiveFrame(listener));
  close(listener);
}

TEST(ResetFrame, ArrivesOnThePeerOfTheSendingInterface) { runInFreshNetworkNamespace(expectResetOnVeth); }

TEST(ResetFrame, FailingStepIsReportedAndTheCallerGoesOn) {
  runInFreshNetworkNamespace([] {
    struct Case {
      const char* interfaceName;
      const char* expected;
    };
    const Case cases[] = {
        {"nosuch0", "SIOCGIFINDEX: No such device"},
        {"an-interface-name-too-long", "SIOCGIFINDEX: No such device"},
    };
    for (const Case& c : cases) {
      char error[128] = {};
      testing::internal::CaptureStderr();
      EXPECT_EQ(-1, requestDeviceReset(c.interfaceName, "SN1", error, sizeof(error)));
      EXPECT_EQ(std::string(c.expected) + "\n", testing::internal::GetCapturedStderr());
      EXPECT_STREQ(c.expected, error);
    }
  });
}

}  // namespace
