// A UI (or any host) that sends a datagram every 5 ms must not stop the
// engine's tasks: the tick runs every 10 ms whatever arrives, so a device
// task whose device never answers still ends with its time-out reply.
#include <atomic>
#include <fstream>
#include <thread>

#include "engine_process.h"

namespace {

TEST(UiFlood, DeviceTaskTimesOutWhileTheUiFloodsTheEngine) {
  ASSERT_TRUE(enterPrivateNetwork()) << "needs root for a private network namespace";
  std::string dir = makeTempDir("quorin-flood");
  ASSERT_FALSE(dir.empty());
  std::string scenario = dir + "/scenario.json";
  std::ofstream(scenario) << R"({"seed": 1, "devices": [{"address": "127.0.0.2", "fault": "silent"}]})";
  ChildProcess bench;
  ASSERT_TRUE(bench.start({QUORIN_BENCHSIM_BIN, scenario}, dir + "/bench.out"));
  ChildProcess engine;
  std::string config = privateStationConfig(dir);
  ASSERT_FALSE(config.empty());
  ASSERT_TRUE(engine.start({QUORIN_BIN, config}, dir + "/engine.out"));
  UiClient ui;
  ASSERT_EQ(ui.sendUntilAnswered("v0 version"), "v0 ACK");
  ASSERT_EQ(ui.receive(), "v0 OK 9.du63175");
  ui.send("a1 add 127.0.0.2");
  ASSERT_EQ(ui.receive(), "a1 ACK");
  ASSERT_EQ(ui.receive(), "a1 OK 127.0.0.2");

  std::atomic<bool> flooding{true};
  std::thread flood([&flooding] {
    UiClient other;
    while (flooding) {
      other.send("f ?");
      usleep(5000);
    }
  });
  ui.send("c1 cpuid");
  EXPECT_EQ(ui.receive(), "c1 ACK");
  // The final line goes to the most recent sender (the flood), so the
  // engine's console tells when the task ended; the flood goes on until then.
  const std::string ended = "task finished with code 200 and reply c1 ERR TIMEOUT";
  bool done = false;
  for (int i = 0; i < 3000 && !done; ++i) {
    done = engine.output().find(ended) != std::string::npos;
    usleep(10000);
  }
  flooding = false;
  flood.join();
  EXPECT_TRUE(done) << "the task never ended under the flood";
  ui.send("v1 version");
  EXPECT_EQ(ui.receive(), "v1 ACK");
  EXPECT_EQ(ui.receive(), "v1 OK 9.du63175");
  engine.stop(SIGTERM);
  bench.stop(SIGTERM);
}

}  // namespace
