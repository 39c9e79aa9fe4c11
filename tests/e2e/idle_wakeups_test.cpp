// An idle engine (no task, no search, a logged-in device) must sleep for its
// idle wait, not wake every 10 ms: on a station PC that idles most of the
// shift, each needless wake-up costs CPU and moves the process between cores,
// which a UI request then pays for in its round trip.
#include <unistd.h>

#include <fstream>
#include <string>

#include "e2e/bench_engine_fixture.h"

namespace {

long voluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

class IdleEngine : public benche2e::BenchEngineTest {};

TEST_F(IdleEngine, WakesAtMostTenTimesASecond) {
  ASSERT_TRUE(bench_.startScenario(R"({"seed": 1, "devices": [{"address": "127.0.0.2", "boardSn": "QB-1",
      "deviceSn": "QD-1", "cpuId": "0102"}]})"))
      << bench_.log();
  startEngineWith();
  addBenchDevice();
  // A task waits for the login, so the connection is ready afterwards.
  ASSERT_EQ(request("c1 cpuid"), (benche2e::Lines{"c1 ACK", "c1 OK 0102"})) << engineConsole();
  usleep(300000);  // the task's end and its record are behind the engine
  const long before = voluntarySwitches(engine_.pid());
  ASSERT_GE(before, 0);
  sleep(3);
  const long woke = voluntarySwitches(engine_.pid()) - before;
  EXPECT_LE(woke, 30) << "wake-ups in 3 s of idling";
}

}  // namespace
