// The clean-up tasks: the operation each sends, any answer but the device's
// refusal succeeding, the device serial number forgotten only when the
// device cleared it, and the time-out.
#include "runners/clean_runner.h"

#include <gtest/gtest.h>

#include "config/bounded.h"
#include "config/serial_numbers.h"
#include "factory_check_support.h"

namespace {

// Both fixtures initialise first and then start with the tag "c1", which prefixes every reply
// checked below.
struct CleanFixture : CheckFixture<CleanRunner> {
  CleanFixture() {
    initCleanRunner(&runner);
    startCleanRunner(&runner, "c1", link.client);
  }
};

struct ClearDeviceFixture : CheckFixture<ClearDeviceRunner> {
  ClearDeviceFixture() {
    initClearDeviceRunner(&runner);
    startClearDeviceRunner(&runner, "c1", link.client);
  }
};

struct AnswerCase {
  const char* answer;
  int32_t result;
  const char* reply;
};

// Both runners share these cases, and only the "ERROR:" answer fails. Non-JSON text such as "done"
// still succeeds, and the error text is echoed into the reply.
const AnswerCase kAnswers[] = {
    {"{\"type\":\"clear\",\"result\":0}", 1, "c1 OK clean success"},
    {"{}", 1, "c1 OK clean success"},
    {"done", 1, "c1 OK clean success"},
    {"ERROR: flash locked", -2, "c1 ERR ERROR: flash locked"},
};

TEST(CleanRunner, SendsClearAndJudgesTheAnswer) {
  for (const AnswerCase& c : kAnswers) {
    CleanFixture f;
    EXPECT_STREQ("clean", f.runner.head.command);
    // Output is captured only to keep the runners' log lines out of the test output, and it is
    // then discarded.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.tick());
    EXPECT_EQ(Texts{"clear"}, f.sentTexts());
    f.fab(c.answer);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, f.tick()) << c.answer;
    EXPECT_STREQ(c.reply, f.runner.head.reply);
  }
}

TEST(ClearDeviceRunner, ForgetsTheSerialNumberOnlyWhenTheDeviceDidIt) {
  for (const AnswerCase& c : kAnswers) {
    ClearDeviceFixture f;
    // The global serial is set before each case. It must be empty after a success and unchanged
    // after the device's refusal.
    copyText(g_devicesn, "QDP-0042");
    EXPECT_STREQ("clearDevice", f.runner.head.command);
    testing::internal::CaptureStdout();
    f.tick();
    EXPECT_EQ(Texts{"clear_devicesn"}, f.sentTexts());
    f.fab(c.answer);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, f.tick()) << c.answer;
    EXPECT_STREQ(c.reply, f.runner.head.reply);
    EXPECT_STREQ(c.result > 0 ? "" : "QDP-0042", g_devicesn) << c.answer;
  }
  // The global is cleared after the loop so this test leaves no serial behind for other tests.
  clearText(g_devicesn);
}

// After the sending tick, 999 ticks return 0 and the 1000th returns 200 with a TIMEOUT reply.
TEST(CleanRunner, NoAnswerTimesOut) {
  CleanFixture f;
  testing::internal::CaptureStdout();
  f.tick();
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 999; ++i) ASSERT_EQ(0, f.tick());
  EXPECT_EQ(200, f.tick());
  EXPECT_STREQ("c1 ERR TIMEOUT", f.runner.head.reply);
}

}  // namespace
