// The mesh check: the build operation, its answer, both topology report
// formats (literal payloads) with the success, failure and undecided rules,
// measuring reports, and reports too short for what they claim.
#include "runners/mesh_runner.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "factory_check_support.h"

namespace {

// Each test's fixture starts its runner as task "m1" on the fixture's link client; nothing is sent
// until the first tick.
struct MeshFixture : CheckFixture<MeshRunner> {
  MeshFixture() {
    initMeshRunner(&runner);
    startMeshRunner(&runner, "m1", link.client);
  }
  // Sent, answered with "build": waiting for the reports.
  void building() {
    // The send and the build answer log into a capture that is thrown away, and the reply is
    // cleared so later checks see only what a report writes.
    testing::internal::CaptureStdout();
    tick();
    fab("{\"type\":\"build\"}");
    testing::internal::GetCapturedStdout();
    runner.head.reply[0] = '\0';
  }
};

// Format 1: ids (u16) at 23 + 2i, link statuses two bits each at 39, 40.
Bytes nodeTable(std::initializer_list<uint16_t> ids, uint8_t links03, uint8_t links47 = 0) {
  // Format byte at 20, up to eight ids at 23 to 38 low byte first, statuses at 39 and 40; 0x08
  // gives node 0 status 0 and node 1 status 2.
  Bytes p(41, 0);
  p[20] = 1;
  int i = 0;
  for (uint16_t id : ids) {
    p[23 + 2 * i] = static_cast<uint8_t>(id);
    p[24 + 2 * i] = static_cast<uint8_t>(id >> 8);
    ++i;
  }
  p[39] = links03;
  p[40] = links47;
  return deviceUmp(UMP_MESH_TOPO, 0, p);
}

// Format 3: count at 44, entries of node (u16), peer (u16), state from 45.
Bytes linkList(std::initializer_list<std::array<int, 3>> entries, int claimed = -1) {
  // Five-byte entries follow the header, so linkList({{2, 1, 2}}) is 50 bytes ending 01 02 00 01
  // 00 02; a larger claimed count makes the report short of what it claims.
  Bytes p(45, 0);
  p[20] = 3;
  p[44] = static_cast<uint8_t>(claimed >= 0 ? claimed : static_cast<int>(entries.size()));
  for (const auto& e : entries) {
    p.push_back(static_cast<uint8_t>(e[0]));
    p.push_back(static_cast<uint8_t>(e[0] >> 8));
    p.push_back(static_cast<uint8_t>(e[1]));
    p.push_back(static_cast<uint8_t>(e[1] >> 8));
    p.push_back(static_cast<uint8_t>(e[2]));
  }
  return deviceUmp(UMP_MESH_TOPO, 0, p);
}

TEST(MeshRunner, BuildAnswerThenProgress) {
  MeshFixture f;
  EXPECT_STREQ("test mesh", f.runner.head.command);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, f.tick());
  EXPECT_EQ(Texts{"build 1001 0 1 1,2"}, f.sentTexts());
  // A report before the build answer does not end the task; the next tick still returns 0.
  f.packet(nodeTable({1, 2}, 0x08));  // before the build answer: not looked at
  f.fab("{\"type\":\"mcurate\"}");
  EXPECT_EQ(0, f.tick());
  f.fab("{\"type\":\"build\",\"result\":0}");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("  ignore un-expect fab response '{\"type\":\"mcurate\"}'\n"));
  EXPECT_NE(std::string::npos, out.find("  DBG: device response to mesh command\n"));
  EXPECT_STREQ("m1 WIP 已发起组网，等待组网结果", f.runner.head.reply);
  EXPECT_EQ(0, f.tick());
}

TEST(MeshRunner, TopologyDecisions) {
  struct Case {
    const char* name;
    Bytes report;
    int32_t result;  // 0: keeps waiting
    const char* reply;
  };
  // Format 1 successes give id 2 status 2 and the failure gives it status 1; in format 3 the entry
  // for node 2 has state 2, 1 or 0 for success, failure or waiting, and the one-entry case has no
  // such entry.
  const Case cases[] = {
      // ids 1, 2 with link statuses 0, 2 (node 1 in bits 2-3).
      {"format 1 node 1 linked", nodeTable({1, 2}, 0x08), 1, "m1 OK 组网成功"},
      {"format 1 node 0 linked", nodeTable({2, 1}, 0x02), 1, "m1 OK 组网成功"},
      {"format 1 not linked", nodeTable({2, 1}, 0x01), -13, "m1 ERR 组网失败"},
      {"format 3 entry 0 linked", linkList({{2, 1, 2}}), 1, "m1 OK 组网成功"},
      {"format 3 entry 1 linked", linkList({{1, 2, 0}, {2, 1, 2}}), 1, "m1 OK 组网成功"},
      {"format 3 entry 1 failed", linkList({{1, 2, 0}, {2, 1, 1}}), -13, "m1 ERR 组网失败"},
      {"format 3 undecided", linkList({{1, 2, 2}, {2, 1, 0}}), 0, ""},
      {"format 3 one entry only", linkList({{1, 2, 2}}), 0, ""},
      {"other format",
       [] {
         // Sets the payload's format byte to 2; the test finds that byte 24 bytes into the packet
         // deviceUmp builds.
         Bytes r = nodeTable({2}, 0x02);
         r[24 + 20] = 2;
         return r;
       }(),
       0, ""},
      {"format 1 cut short",
       [] {
         Bytes r = nodeTable({2}, 0x02);
         // Dropping the last byte leaves the packet one byte short of what format 1 needs.
         r.pop_back();
         return r;
       }(),
       0, ""},
      {"format 3 claims more entries", linkList({{2, 1, 2}}, 2), 0, ""},
      {"format byte missing", deviceUmp(UMP_MESH_TOPO, 0, Bytes(20, 0)), 0, ""},
  };
  for (const Case& c : cases) {
    MeshFixture f;
    f.building();
    testing::internal::CaptureStdout();
    f.packet(c.report);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, f.tick()) << c.name;
    if (c.result != 0) {
      EXPECT_STREQ(c.reply, f.runner.head.reply) << c.name;
    } else {
      // An undecided report leaves status 2, the value ReportTexts also sees after a measuring
      // report.
      EXPECT_EQ(2, f.runner.head.status) << c.name;
    }
    // Only the cut-short and over-claiming cases, picked by their names, must log that the report
    // was ignored.
    if (std::string(c.name).find("short") != std::string::npos ||
        std::string(c.name).find("claims") != std::string::npos) {
      EXPECT_NE(std::string::npos, out.find("ignored")) << c.name;
    }
  }
}

TEST(MeshRunner, ReportTexts) {
  MeshFixture f;
  f.building();
  // Measuring report: client "node-a", task 7, version 1, state 3, 2 nodes, values 513 and 2.
  Bytes measuring(27, 0);
  const std::string client = "node-a";
  std::copy(client.begin(), client.end(), measuring.begin());
  // Task at 16, version 20, state 21, node count 22, then little-endian u16 values at 23 and 25,
  // so bytes 01 02 read as 513.
  measuring[16] = 7;
  measuring[20] = 1;
  measuring[21] = 3;
  measuring[22] = 2;
  measuring[23] = 0x01;
  measuring[24] = 0x02;
  measuring[25] = 2;
  testing::internal::CaptureStdout();
  f.packet(deviceUmp(UMP_MESH_MEASURE, 0, measuring));
  std::string out = testing::internal::GetCapturedStdout();
  const char* text = "measuring client=node-a task=7 ver=1 stat=3 nodeNum=2 513 2 ...";
  EXPECT_EQ(std::string("1700000000123: ") + text + "\n    WIP: " + text + "\n", out);
  EXPECT_EQ(std::string("m1 WIP ") + text, f.runner.head.reply);
  EXPECT_EQ(0, f.tick());
  EXPECT_EQ(2, f.runner.head.status);

  testing::internal::CaptureStdout();
  // 0xE4 gives statuses 0, 1, 2, 3 to nodes 0-3, two bits each from the low end, and 0x1B gives 3,
  // 2, 1, 0 to nodes 4-7; the debug lines list only the first four.
  f.packet(nodeTable({1, 2, 3, 4, 5, 6, 7, 8}, 0xE4, 0x1B));
  out = testing::internal::GetCapturedStdout();
  const char* networking = "networking 1-0 2-1 3-2 4-3 5-3 6-2 7-1 8-0";
  EXPECT_EQ(std::string("1700000000123: ") + networking + "\n    WIP: " + networking +
                "\n  DBG: got topo response\n  DBG: node_ids: 1 2 3 4\n  DBG: linkstatus: 0 1 2 3\n",
            out);
  // Id 2 has status 1 in this table, so the build fails.
  EXPECT_EQ(-13, f.tick());

  MeshFixture g;
  g.building();
  testing::internal::CaptureStdout();
  g.packet(linkList({{1, 2, 0}, {2, 1, 2}}));
  EXPECT_EQ("  DBG: got topo response\n  node link stat: n:1 p:2 s:0\n  node link stat: n:2 p:1 s:2\n",
            testing::internal::GetCapturedStdout());
}

TEST(MeshRunner, TimeLimits) {
  {
    MeshFixture f;
    testing::internal::CaptureStdout();
    f.tick();
    testing::internal::GetCapturedStdout();
    // Without a build answer the task waits 200 ticks after the send and fails on the next one.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(0, f.tick());
    EXPECT_EQ(-12, f.tick());
    EXPECT_STREQ("m1 ERR 设备未响应组网指令", f.runner.head.reply);
  }
  {
    MeshFixture f;
    f.building();
    // After the build answer the wait for a deciding report is 24000 ticks.
    for (int i = 0; i < 24000; ++i) ASSERT_EQ(0, f.tick());
    EXPECT_EQ(-12, f.tick());
    EXPECT_STREQ("m1 ERR 组网超时", f.runner.head.reply);
  }
}

}  // namespace
