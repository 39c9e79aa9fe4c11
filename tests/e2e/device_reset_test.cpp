// "reset" through the real engine, inside a namespace with a veth pair: the
// frame arrives on the peer end and nothing follows the acknowledge; an
// interface that does not exist is answered with the failing step and the
// engine goes on serving.
#include <linux/if_packet.h>

#include <cstdlib>
#include <string>

#include "device/device_test_support.h"
#include "device/factory_reset.h"
#include "engine_process.h"

namespace {

int listenForResetFrames(const char* interfaceName) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(kResetEtherType));
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(kResetEtherType);
  bound.sll_ifindex = static_cast<int>(if_nametoindex(interfaceName));
  bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
  return fd;
}

void resetThroughTheEngine() {
  ASSERT_EQ(0, system("ip link add qreset0 type veth peer name qreset1 && "
                      "ip link set qreset0 address 02:00:00:00:00:01 && "
                      "ip link set qreset0 up && ip link set qreset1 up"));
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
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 20000));
  uint8_t frame[256];
  ssize_t n = recv(listener, frame, sizeof(frame), 0);
  EXPECT_EQ(kResetFrameAB12, Bytes(frame, frame + (n > 0 ? n : 0)));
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
