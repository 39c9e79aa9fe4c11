// The LED check: the operations it sends (the walk of mode 99 included), the
// first answer deciding, the device's refusal and the time-out.
#include "runners/led_runner.h"

#include <gtest/gtest.h>

#include "factory_check_support.h"

namespace {

// Counts calls to the pause hook, so the mode 99 walk runs without waiting and its gaps can be
// counted.
int gPauses = 0;
void countPause() { ++gPauses; }

struct LedFixture : CheckFixture<LedRunner> {
  explicit LedFixture(const char* mode) {
    setLedPause(countPause);
    gPauses = 0;
    initLedRunner(&runner);
    startLedRunner(&runner, "e1", link.client, mode);
  }
  ~LedFixture() { setLedPause(nullptr); }
};

// Modes are read from leading digits ("7abc" gives 7), and text with none gives 0. Mode 99 sends
// "led 1", "led 2" and "led 3", then "led 0", with a pause between each pair.
TEST(LedRunner, SendsItsModes) {
  struct Case {
    const char* mode;
    Texts sent;
    int pauses;
  };
  const Case cases[] = {
      {"2", {"led 2"}, 0},
      {"x", {"led 0"}, 0},
      {"7abc", {"led 7"}, 0},
      {"99", {"led 1", "led 2", "led 3", "led 0"}, 3},
  };
  for (const Case& c : cases) {
    LedFixture f(c.mode);
    EXPECT_STREQ("led", f.runner.head.command);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, f.tick());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.sent, f.sentTexts()) << c.mode;
    EXPECT_EQ(c.pauses, gPauses) << c.mode;
  }
}

// Any answer not marked as an error succeeds with the fixed text. An error answer gives -2 and
// puts its text in the reply.
TEST(LedRunner, FirstAnswerDecides) {
  struct Case {
    const char* answer;
    int32_t result;
    const char* reply;
  };
  const Case cases[] = {
      {"{\"type\":\"led\"}", 1, "e1 OK start led self-test"},
      {"not json at all", 1, "e1 OK start led self-test"},
      {"ERROR: led driver missing", -2, "e1 ERR ERROR: led driver missing"},
  };
  for (const Case& c : cases) {
    LedFixture f("1");
    testing::internal::CaptureStdout();
    f.fab(c.answer);  // before the request: not its answer
    EXPECT_EQ(0, f.tick());
    f.fab(c.answer);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.result, f.tick()) << c.answer;
    EXPECT_STREQ(c.reply, f.runner.head.reply);
  }
}

// One tick sends, 999 more wait, and the next one fails with 200.
TEST(LedRunner, NoAnswerTimesOut) {
  LedFixture f("1");
  testing::internal::CaptureStdout();
  f.tick();
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 999; ++i) ASSERT_EQ(0, f.tick());
  EXPECT_EQ(200, f.tick());
  EXPECT_STREQ("e1 ERR TIMEOUT", f.runner.head.reply);
}

}  // namespace
