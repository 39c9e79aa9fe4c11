// The device link end to end: the simulated bench plays the devices, this
// process drives a connection table as the engine's service loop would
// (poll on quiet passes, receive when readable). Each test runs in its own
// network namespace because the devices bind the fixed port 5656.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/serial_numbers.h"
#include "device/device_test_support.h"
#include "device/ump_requests.h"
#include "engine_process.h"

namespace {

// One quorin-benchsim with a scenario, its console in a file.
class Bench {
 public:
  explicit Bench(const std::string& scenario) : directory_(makeTempDir("quorin-device")) {
    std::ofstream(directory_ + "/scenario.json") << scenario;
    process_.start({QUORIN_BENCHSIM_BIN, directory_ + "/scenario.json"}, directory_ + "/benchsim.log");
    // Bounded wait: a bench that never gets ready fails the test, it does not hang it.
    for (int i = 0; i < 3000 && !ready(); ++i) usleep(10000);
  }
  ~Bench() {
    process_.stop();
    unlink((directory_ + "/scenario.json").c_str());
    unlink((directory_ + "/benchsim.log").c_str());
    rmdir(directory_.c_str());
  }
  bool ready() const { return console().find("benchsim: ready") != std::string::npos; }
  std::string console() const { return process_.output(); }

 private:
  std::string directory_;
  ChildProcess process_;
};

// The engine's side: a connection table driven like the service loop.
struct Engine {
  std::unique_ptr<UmpManager> manager{new UmpManager{}};
  Engine() {
    recorded().clear();
    initUmpManager(manager.get(), "user", nullptr, recordFab, recordFile, recordTest, recordFacSip, recordPacket);
  }
  ~Engine() { closeUmpManager(manager.get()); }

  // One pass: receive what arrived within 10 ms, or poll the connections.
  void pass() {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(manager->socket, &set);
    timeval timeout{0, 10000};
    if (select(manager->socket + 1, &set, nullptr, nullptr, &timeout) > 0) {
      processUmpPacket(manager.get());
    } else {
      pollUmpClients(manager.get());
    }
  }
  // Passes until done() holds, at most maxPasses; returns done().
  bool runUntil(const std::function<bool()>& done, int maxPasses = 3000) {
    for (int i = 0; i < maxPasses && !done(); ++i) pass();
    return done();
  }
  UmpClient* client(const char* address) { return lookupUmpClient(manager.get(), inet_addr(address)); }
};

const char* kTwoDevices = R"({
  "seed": 3,
  "devices": [
    {"address": "127.0.0.2", "boardSn": "QB-A100-0001", "deviceSn": "",
     "cpuId": "0c1d2e3f405162738495a6b7",
     "testAnswers": {"test_get_tssi": "VALUE:{\"tssiA\":412}", "test_run_rssi": "OK rssi", "*": "OK"},
     "fabAnswers": {"led": {"result": 0}, "*": "{}"},
     "facSipAnswers": {"6": "VALUE:QD-9-0007", "*": "OK"},
     "files": [{"name": "rssi", "hex": "0102030405"}]},
    {"address": "127.0.0.3", "boardSn": "QB-A100-0002", "deviceSn": "QD-9-0007\n"}
  ]
})";

bool ready(UmpClient* client) { return isUmpClientReady(client); }

TEST(DeviceLinkEndToEnd, NewAndOldDevicesLogInAndReportTheirSerialNumbers) {
  runInFreshNetworkNamespace([] {
    Bench bench(kTwoDevices);
    ASSERT_TRUE(bench.ready()) << bench.console();
    Engine engine;
    memset(g_boardsn, 0, sizeof(g_boardsn));
    ASSERT_EQ(1, addUmpTarget(engine.manager.get(), inet_addr("127.0.0.2")));
    UmpClient* fresh = engine.client("127.0.0.2");
    EXPECT_EQ(fresh, engine.manager->target);
    ASSERT_TRUE(engine.runUntil([&] { return ready(fresh); })) << bench.console();
    EXPECT_EQ(UCS_AS_NEW_DEV, fresh->status);
    EXPECT_STREQ("QB-A100-0001", g_boardsn);
    EXPECT_STREQ("", g_devicesn);
    EXPECT_EQ(1002, fresh->requestCounter);  // the two login reads took 1000 and 1001

    // The registered device, added beside it as the search task would.
    ASSERT_TRUE(addUmpClient(engine.manager.get(), inet_addr("127.0.0.3"), UCS_INIT));
    UmpClient* old = engine.client("127.0.0.3");
    ASSERT_TRUE(engine.runUntil([&] { return ready(old); })) << bench.console();
    EXPECT_EQ(UCS_AS_OLD_DEV, old->status);
    EXPECT_STREQ("QB-A100-0002", g_boardsn);
    EXPECT_STREQ("QD-9-0007\n", g_devicesn);
    char text[64];
    EXPECT_EQ(2, checkUmpTarget(engine.manager.get(), text, sizeof(text)));
    EXPECT_STREQ("127.0.0.2 127.0.0.3", text);
  });
}

TEST(DeviceLinkEndToEnd, RequestsOfTheTasksAreAnswered) {
  runInFreshNetworkNamespace([] {
    Bench bench(kTwoDevices);
    ASSERT_TRUE(bench.ready()) << bench.console();
    Engine engine;
    addUmpTarget(engine.manager.get(), inet_addr("127.0.0.2"));
    UmpClient* device = engine.manager->target;
    ASSERT_TRUE(engine.runUntil([&] { return ready(device); })) << bench.console();
    auto& events = recorded();
    auto answered = [&](size_t count) { return engine.runUntil([&] { return events.size() >= count; }); };

    requestClientTestOper(device, "test_get_tssi");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ("test", events[0].kind);
    EXPECT_EQ(1002, events[0].number);
    EXPECT_EQ("VALUE:{\"tssiA\":412}", events[0].text);
    requestClientTestOper(device, "test_run_rssi freq=5180");
    ASSERT_TRUE(answered(2));
    EXPECT_EQ("OK rssi", events[1].text);

    requestClientFabOper(device, "led");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ("fab", events[2].kind);
    EXPECT_EQ("{\"result\":0}", events[2].text);

    const uint8_t data[4] = {1, 2, 3, 4};
    requestClientFacSipTest(device, 6, data, 4);
    ASSERT_TRUE(answered(4));
    EXPECT_EQ("facsip", events[3].kind);
    EXPECT_EQ("VALUE:QD-9-0007", events[3].text);

    // Property read of the CPU id (page 3, tag 28), sealed both ways.
    requestClientGetProp(device, 28);
    ASSERT_TRUE(answered(5));
    ASSERT_EQ("packet", events[4].kind);
    const Bytes cpuAnswer = {3, 28, 12, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62, 0x73, 0x84, 0x95, 0xa6, 0xb7};
    ASSERT_EQ(24u + cpuAnswer.size(), events[4].data.size());
    EXPECT_EQ(UMP_GET_ACK, getU16le(events[4].data.data() + 12));
    EXPECT_EQ(cpuAnswer, Bytes(events[4].data.begin() + 24, events[4].data.end()));

    // A write, then a read of the same property.
    requestSetProp(device, 2, 9, 0x01020304, 4);
    ASSERT_TRUE(answered(6));
    requestGetProp(device, 2, 9);
    ASSERT_TRUE(answered(7));
    EXPECT_EQ(Bytes({2, 9, 4, 1, 2, 3, 4}), Bytes(events[6].data.begin() + 24, events[6].data.end()));

    // Save a file record, then load it back.
    Bytes record(32 + 6, 0);
    putU16le(record.data() + 4, 6);
    memcpy(record.data() + 8, "tssi_200m_2tx", 13);
    for (int i = 0; i < 6; ++i) record[32 + i] = static_cast<uint8_t>(0xA0 + i);
    requestClientSaveFile(device, record.data(), static_cast<int>(record.size()));
    ASSERT_TRUE(answered(8));
    EXPECT_EQ(TSP_FILE_SAVE, events[7].number);
    requestClientLoadFile(device, "tssi_200m_2tx");
    ASSERT_TRUE(answered(9));
    EXPECT_EQ(TSP_FILE_LOAD, events[8].number);
    EXPECT_EQ(record, events[8].data);
    requestClientLoadFile(device, "rssi");
    ASSERT_TRUE(answered(10));
    EXPECT_EQ(37u, events[9].data.size());

    // A reboot ends the session; a reconnect logs in afresh.
    requestClientReboot(device);
    reconnectClient(device);
    engine.pass();
    EXPECT_EQ(UCS_WAITING, device->status);
    ASSERT_TRUE(engine.runUntil([&] { return ready(device); })) << bench.console();
    EXPECT_NE(std::string::npos, bench.console().find("login 2"));
  });
}

TEST(DeviceLinkEndToEnd, LoginFaultsEndInTheirStates) {
  struct Case {
    const char* fault;
    int expectedStatus;
    const char* consoleText;  // what the engine prints, or "" for nothing in particular
  };
  const Case cases[] = {
      {"authFail", UCS_AUTH_FAILED, "ERROR: auth fail ret:1 msg:locked out\n"},
      {"badCryptType", UCS_WAITING, "ERROR: unknonw crypt type."},
      {"corruptCipher", UCS_WAITING, "ERROR: login failed."},
      {"wrongToken", UCS_WAITING, "ERROR: token diffenent?"},
      {"silent", UCS_WAITING, ""},
      {"truncated", UCS_WAITING, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    runInFreshNetworkNamespace([&c] {
      std::string scenario =
          std::string(R"({"devices": [{"boardSn": "B1", "authFailMessage": "locked out", "fault": ")") + c.fault +
          "\"}]}";
      Bench bench(scenario);
      ASSERT_TRUE(bench.ready()) << bench.console();
      Engine engine;
      testing::internal::CaptureStdout();
      addUmpTarget(engine.manager.get(), inet_addr("127.0.0.2"));
      UmpClient* device = engine.manager->target;
      // Enough passes for the whole login to have been answered; a refusal ends it early.
      engine.runUntil([&] { return device->status == UCS_AUTH_FAILED; }, 150);
      std::string expected = c.consoleText;
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.expectedStatus, device->status);
      EXPECT_NE(std::string::npos, out.find(expected)) << out;
      EXPECT_FALSE(isUmpClientReady(device));
    });
  }
}

}  // namespace
