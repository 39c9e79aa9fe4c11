// Every console text ends its line, whether or not its format did.
#include "config/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string printed(const char* format, const char* argument) {
  testing::internal::CaptureStdout();
  consoleLine(format, argument);
  return testing::internal::GetCapturedStdout();
}

TEST(Console, EveryTextEndsItsLine) {
  const struct {
    const char* format;
    const char* argument;
    const char* expected;
  } cases[] = {
      {"send login request%s", "", "send login request\n"},
      {"%s\n", "ready", "ready\n"},
      {"%s\n\n", "task finished", "task finished\n\n"},  // a blank line stays
      {"%s", "", "\n"},
      {"identing!!!%s", "", "identing!!!\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.format, c.argument), c.expected) << c.format;
}

TEST(Console, OverlongTextIsCutAndStillEndsItsLine) {
  std::string longText(5000, 'x');
  std::string out = printed("%s", longText.c_str());
  EXPECT_EQ(out.size(), 2047u);
  EXPECT_EQ(out.back(), '\n');
}

// A text made already prints exactly as its "%s" format does: the same
// line ending rule and the same cut.
TEST(Console, MadeTextPrintsAsItsFormatDoes) {
  const std::string texts[] = {"ready", "ready\n", "task finished\n\n", "", std::string(5000, 'x')};
  for (const std::string& text : texts) {
    testing::internal::CaptureStdout();
    consoleText(text.c_str());
    std::string made = testing::internal::GetCapturedStdout();
    EXPECT_EQ(made, printed("%s", text.c_str())) << text.size();
  }
}

}  // namespace
