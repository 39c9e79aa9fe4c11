// The reboot task: its request (literal payload), the fixed wait, the forced
// fresh login and the time limit when the device never comes back.
#include "runners/reboot_runner.h"

#include <gtest/gtest.h>

#include "runner_link.h"

namespace {

// Each fixture gets its own link, whose client starts logged in as UCS_AS_NEW_DEV, and a runner
// already started on it under the session name r1.
struct RebootFixture {
  RunnerLink link;
  RebootRunner runner{};
  RebootFixture() {
    initReboorRunner(&runner);
    startRebootRunner(&runner, "r1", link.client);
  }
  int32_t tick() { return runner.head.onTimer(runner.head.userData); }
};

TEST(RebootRunner, WaitsThenLogsInAgain) {
  for (int comesBackAs : {UCS_AS_OLD_DEV, UCS_AS_NEW_DEV}) {
    RebootFixture f;
    EXPECT_STREQ("reboot", f.runner.head.command);
    EXPECT_EQ(0, f.tick());
    SentRequest sent = f.link.next();
    EXPECT_EQ(UMP_REBOOT, sent.umpCmd());
    EXPECT_EQ(1000u, sent.umpSeq());
    EXPECT_EQ((Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}), sent.umpPayload());
    EXPECT_STREQ("r1 WIP 开始重启 ...", f.runner.head.reply);
    // Tick 1 sent the request; ticks 2 to 1501 are the fixed wait and leave the client status
    // alone, and tick 1502 sets it to UCS_INIT to force a fresh login.
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(0, f.tick());
    EXPECT_EQ(UCS_AS_NEW_DEV, f.link.client->status);
    EXPECT_EQ(0, f.tick());
    EXPECT_EQ(UCS_INIT, f.link.client->status);
    f.link.client->status = comesBackAs;
    EXPECT_EQ(1, f.tick());
    EXPECT_STREQ("r1 OK 重启结束", f.runner.head.reply);
  }
}

TEST(RebootRunner, DeviceThatNeverComesBackFails4502TicksAfterTheRequest) {
  RebootFixture f;
  f.tick();
  // These are ticks 2 to 4502; nothing sets the status back from UCS_INIT, so the 4502nd tick
  // after the request gives up with -12.
  for (int i = 1; i < 4502; ++i) ASSERT_EQ(0, f.tick()) << i;
  EXPECT_EQ(-12, f.tick());
  EXPECT_STREQ("r1 ERR 等待重启超时", f.runner.head.reply);
}

}  // namespace
