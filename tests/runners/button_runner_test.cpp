// The button check: the device's own report ends it, other answers are
// ignored or refused, and every check gets its full 2000 ticks.
#include "runners/button_runner.h"

#include <gtest/gtest.h>

#include "factory_check_support.h"

namespace {

struct ButtonFixture : CheckFixture<ButtonRunner> {
  ButtonFixture() {
    initButtonRunner(&runner);
    startButtonRunner(&runner, "b1", link.client);
  }
};

TEST(ButtonRunner, AnswersDecide) {
  struct Case {
    const char* answer;
    int32_t result;  // 0: ignored
    const char* reply;
  };
  const Case cases[] = {
      {"{\"type\":\"button\"}", 1, "b1 OK"},      {"{\"type\":\"mcurate\",\"rx\":1}", 0, ""},
      {"button", -1, "b1 ERR json parse error"},  {"{\"type\":7}", -1, "b1 ERR 无法解析设备操作结果!"},
      {"{}", -1, "b1 ERR 无法解析设备操作结果!"},
  };
  for (const Case& c : cases) {
    ButtonFixture f;
    EXPECT_STREQ("test button", f.runner.head.command);
    testing::internal::CaptureStdout();
    f.fab(c.answer);  // in the first tick, before anything else
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find(std::string("1700000000123: got response '") + c.answer + "'\n")) << out;
    EXPECT_EQ(c.result, f.tick()) << c.answer;
    EXPECT_STREQ(c.reply, f.runner.head.reply) << c.answer;
    EXPECT_TRUE(f.sentTexts().empty());
  }
}

TEST(ButtonRunner, EveryCheckCountsItsTimeFromZero) {
  ButtonFixture f;
  for (int i = 0; i < 1500; ++i) f.tick();  // interrupted here
  startButtonRunner(&f.runner, "b2", f.link.client);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(0, f.tick()) << i;
  EXPECT_EQ(-12, f.tick());
  EXPECT_STREQ("b2 ERR 未检测到按键信号", f.runner.head.reply);
}

}  // namespace
