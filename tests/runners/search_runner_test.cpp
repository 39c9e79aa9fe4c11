// The search task driven tick by tick. The tests that start a pass run in a
// child inside a loopback-only network namespace: the mDNS search cannot
// open there, so nothing is ever sent to a real network, and devices are
// "found" by calling the callback directly.
#include "runners/search_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/bounded.h"
#include "device/ump_manager.h"
#include "discovery/mdns_tool.h"
#include "discovery/netns_child.h"

namespace {

int childResult() { return ::testing::Test::HasFailure() ? 1 : 0; }

// The search's open sockets, counted from the discovery record.
int openMdnsSockets() {
  int open = 0;
  for (int i = 0; i < gMdnsContext.socketCount; ++i) open += gMdnsContext.sockets[i] >= 0 ? 1 : 0;
  return open;
}

struct SearchFixture {
  UmpManager manager{};
  SearchRunner runner{};
  SearchFixture() {
    initUmpManager(&manager, "user", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    initSearchRunner(&runner, &manager);
    startSearchRunner(&runner, "s1");
  }
  ~SearchFixture() { closeUmpManager(&manager); }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
  // Ticks until the task ends (or limit ticks); *ticks counts them.
  int32_t tickUntilDone(int limit, int* ticks) {
    int32_t result = 0;
    for (*ticks = 0; result == 0 && *ticks < limit; ++*ticks) result = tick();
    return result;
  }
  void found(const char* ptr, const char* ip) {
    DnsFound record{};
    copyText(record.ptr, ptr);
    copyText(record.ip, ip);
    runner.head.onDeviceFound(runner.head.userData, &record);
  }
  void setReady(int slot) { manager.clients[slot].status = UCS_AS_NEW_DEV; }
};

TEST(SearchRunner, AcceptedInstanceNamePrefixes) {
  struct Case {
    const char* ptr;
    bool accepted;
  };
  const Case cases[] = {
      {"vomni-01._mesh._udp.local.", true},
      {"VOMNI01._mesh._udp.local.", true},
      {"VM-0001._mesh._udp.local.", true},
      {"QD7._mesh._udp.local.", true},
      {"Vomni-01._mesh._udp.local.", false},
      {"vm-0001._mesh._udp.local.", false},
      {"qd7._mesh._udp.local.", false},
      {"Qd7._mesh._udp.local.", false},
      {"xVM._mesh._udp.local.", false},
      {"V", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDeviceInstanceName(c.ptr), c.accepted) << c.ptr;
}

TEST(SearchRunner, InitFillsItsSlots) {
  SearchRunner runner;
  memset(&runner, 0x5a, sizeof(runner));
  UmpManager* manager = reinterpret_cast<UmpManager*>(0x1234);
  initSearchRunner(&runner, manager);
  EXPECT_EQ(runner.manager, manager);
  EXPECT_EQ(runner.head.userData, &runner);
  EXPECT_EQ(runner.head.onTimer, searchRunnerOnTimer);
  EXPECT_EQ(runner.head.onDeviceFound, searchRunnerOnDeviceFound);
  EXPECT_EQ(runner.head.onDevicePacket, nullptr);
  startSearchRunner(&runner, "s9");
  EXPECT_STREQ(runner.head.command, "check target");
  EXPECT_EQ(runner.head.target, nullptr);
}

TEST(SearchRunner, ThreePassesWithoutDeviceFail) {
  NetnsChildResult r = runInNetns([] {
    SearchFixture f;
    int ticks = 0;
    int32_t result = f.tickUntilDone(5000, &ticks);
    // Each pass: one tick to begin, then 800 ticks of waiting.
    EXPECT_EQ(ticks, 3 * 801);
    EXPECT_EQ(result, -11);
    EXPECT_STREQ(f.runner.head.reply, "s1 ERR 未找到目标设备");
    EXPECT_EQ(f.runner.num, 3);
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  size_t first = r.output.find("num = 1\n");
  size_t second = r.output.find("num = 2\n");
  size_t third = r.output.find("num = 3\n");
  EXPECT_TRUE(first != std::string::npos && second > first && third > second && third != std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("num = 4"), std::string::npos);
  EXPECT_NE(r.output.find("Failed to open any client sockets"), std::string::npos);
}

TEST(SearchRunner, FoundDeviceThatLogsInAnswersWithItsAddress) {
  NetnsChildResult r = runInNetns([] {
    SearchFixture f;
    EXPECT_EQ(f.tick(), 0);
    f.found("VM-0001._mesh._udp.local.", "127.0.0.2");
    EXPECT_EQ(f.manager.count, 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(f.tick(), 0);
    f.setReady(0);
    EXPECT_EQ(f.tick(), 1);
    EXPECT_STREQ(f.runner.head.reply, "s1 OK 127.0.0.2");
    EXPECT_EQ(f.runner.head.status, RUNNER_OK);
    EXPECT_EQ(f.manager.target, &f.manager.clients[0]);
    EXPECT_TRUE(f.manager.targetLocked);
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  size_t shown = r.output.find("dnsFound->ptr = VM-0001._mesh._udp.local.\n");
  size_t added = r.output.find("  found device VM-0001._mesh._udp.local. @ 127.0.0.2\n");
  EXPECT_TRUE(shown != std::string::npos && added != std::string::npos && added > shown) << r.output;
}

TEST(SearchRunner, IgnoredAnswersAddNothing) {
  NetnsChildResult r = runInNetns([] {
    SearchFixture f;
    f.tick();
    f.found("vm-0001._mesh._udp.local.", "127.0.0.2");  // wrong case
    f.found("VM-0001._mesh._udp.local.", "not an address");
    f.found("VM-0001._mesh._udp.local.", "0.0.0.0");
    f.found("VM-0001._mesh._udp.local.", "");
    EXPECT_EQ(f.manager.count, 0);
    f.found("QD-1._mesh._udp.local.", "127.0.0.2");
    f.found("VM-2._mesh._udp.local.", "127.0.0.2");  // same address again
    EXPECT_EQ(f.manager.count, 1);
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(SearchRunner, TwoReadyDevicesFailWithTheirAddressesAtPassEnd) {
  NetnsChildResult r = runInNetns([] {
    SearchFixture f;
    f.tick();
    f.found("VM-1._mesh._udp.local.", "127.0.0.2");
    f.found("VM-2._mesh._udp.local.", "127.0.0.3");
    f.setReady(0);
    f.setReady(1);
    int ticks = 0;
    int32_t result = f.tickUntilDone(2000, &ticks);
    EXPECT_EQ(ticks, 800);
    EXPECT_EQ(result, -12);
    EXPECT_STREQ(f.runner.head.reply, "s1 ERR 127.0.0.2 127.0.0.3");
    EXPECT_EQ(f.runner.head.status, RUNNER_FAILED);
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(SearchRunner, NewPassForgetsDevicesThatDidNotLogIn) {
  NetnsChildResult r = runInNetns([] {
    SearchFixture f;
    f.tick();
    f.found("VM-1._mesh._udp.local.", "127.0.0.2");
    for (int i = 0; i < 800; ++i) f.tick();
    EXPECT_EQ(f.runner.head.status, RUNNER_NEW);
    EXPECT_EQ(f.runner.num, 1);
    f.tick();  // second pass begins
    EXPECT_EQ(f.manager.count, 0);
    // A new run starts counting again.
    startSearchRunner(&f.runner, "s2");
    EXPECT_EQ(f.runner.num, 0);
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// With a multicast-capable link the search really listens; however the run
// ends (pass after pass without a device, or two devices at once), no mDNS
// socket may stay open afterwards.
TEST(SearchRunner, ListenerClosesHoweverTheSearchEnds) {
  NetnsChildResult r = runInNetns([] {
    if (!addVethPair("sr0", "10.77.0.1/24", "sr1", "10.77.0.2/24")) return 91;
    {
      SearchFixture f;
      f.tick();
      EXPECT_TRUE(isMdnsInSearch());
      int ticks = 0;
      EXPECT_EQ(f.tickUntilDone(5000, &ticks), -11);
      EXPECT_FALSE(isMdnsInSearch());
      EXPECT_EQ(openMdnsSockets(), 0);
    }
    {
      SearchFixture f;
      f.tick();
      f.found("VM-1._mesh._udp.local.", "127.0.0.2");
      EXPECT_FALSE(isMdnsInSearch());  // the first device ends the listening
      f.found("VM-2._mesh._udp.local.", "127.0.0.3");
      f.setReady(0);
      f.setReady(1);
      int ticks = 0;
      EXPECT_EQ(f.tickUntilDone(2000, &ticks), -12);
      EXPECT_FALSE(isMdnsInSearch());
    }
    {
      // A pass that ends without a device opens the next one afresh instead
      // of failing with "in-use" and listening on the old sockets.
      SearchFixture f;
      f.tick();
      for (int i = 0; i < 801; ++i) f.tick();
      EXPECT_TRUE(isMdnsInSearch());
      EXPECT_EQ(f.runner.num, 1);
      stopSearchRunnerListening();
      EXPECT_FALSE(isMdnsInSearch());
    }
    return childResult();
  });
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("MdnsTool is in-use"), std::string::npos) << r.output;
}

}  // namespace
