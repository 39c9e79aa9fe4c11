// "reset" through the real engine, inside a namespace with a veth pair: the
// frame arrives on the peer end and nothing follows the acknowledge; an
// interface that does not exist is answered with the failing step and the
// engine goes on serving.
#include <cstdlib>
#include <string>

#include "device/device_test_support.h"
#include "device/factory_reset.h"
#include "engine_process.h"

namespace {

void resetThroughTheEngine() {
  ASSERT_TRUE(makeResetVethPair());
  std::string directory = makeTempDir("quorin-reset");
  ChildProcess engine;
  ASSERT_TRUE(engine.start({QUORIN_BIN, directory + "/absent.cfg"}, directory + "/engine.log"));
  UiClient ui;
  ASSERT_EQ("t1 ACK", ui.sendUntilAnswered("t1 version"));
  ASSERT_EQ("t1 OK 9.du63175", ui.receive());

  ui.send("t2 reset nosuch0 SN1");
  EXPECT_EQ("t2 ACK", ui.receive());
  EXPECT_EQ("t2 ERR SIOCGIFINDEX: No such device", ui.receive());
  ui.send("t3 version");
  EXPECT_EQ("t3 ACK", ui.receive());
  EXPECT_EQ("t3 OK 9.du63175", ui.receive());

  ui.send("t4 reset qreset0");
  EXPECT_EQ("t4 ACK", ui.receive());
  EXPECT_EQ("t4 ERR 恢复出厂设置指令缺少参数： <网卡名> <系列号>!", ui.receive());

  int listener = listenForResetFrames("qreset1");
  ASSERT_GE(listener, 0);
  ui.send("t5 reset qreset0 AB12");
  EXPECT_EQ("t5 ACK", ui.receive());
  EXPECT_EQ(kResetFrameAB12, receiveFrame(listener));
  close(listener);
  // A successful reset sends nothing after the acknowledge.
  ui.send("t6 version");
  EXPECT_EQ("t6 ACK", ui.receive());
  EXPECT_EQ("t6 OK 9.du63175", ui.receive());

  engine.stop();
  std::string console = engine.output();
  EXPECT_NE(std::string::npos, console.find("reset device: SN1\n")) << console;
  EXPECT_NE(std::string::npos, console.find("SIOCGIFINDEX: No such device\n")) << console;
  EXPECT_NE(std::string::npos, console.find("sn cert: AB124d1fac35\n")) << console;
  unlink((directory + "/engine.log").c_str());
  rmdir(directory.c_str());
}

TEST(DeviceResetEndToEnd, FrameIsSentOrTheFailureAnsweredAndTheEngineGoesOn) {
  runInFreshNetworkNamespace(resetThroughTheEngine);
}

}  // namespace
