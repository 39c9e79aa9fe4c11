// Request tokeniser, prefix test, number scanning and the classifier of the
// device's answers to test operations.
#include "config/text_utils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Each row is compared byte for byte, so letter case matters ("ok" does not start with "OK"), an
// empty prefix matches any text including an empty one, a prefix longer than the text never
// matches, and a one-byte prefix matches the first byte of a multibyte sequence.
TEST(StartsWithTest, ComparesExactBytes) {
  const struct {
    const char* text;
    const char* prefix;
    bool expected;
  } cases[] = {
      {"OK done", "OK", true},
      {"OK", "OK", true},
      {"O", "OK", false},
      {"ok", "OK", false},
      {"", "", true},
      {"abc", "", true},
      {"\xe6\xb5\x8b", "\xe6", true},
      {"ab", "abc", false},
  };
  // Both texts go into the failure message so a failing row can be told apart from the others.
  for (const auto& c : cases) EXPECT_EQ(startsWith(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

// The table fixes the splitting rules: every single separator ends a token, so a leading separator
// or two in a row yield an empty token, one trailing separator adds nothing, but a second trailing
// one ends an empty token ("t1 check  " gives "t1", "check", ""). Bytes above 127 are never split
// on, even when listed; an empty separator set returns the whole text as one token; empty text
// gives zero tokens.
TEST(SplitArgsTest, SplitsInPlaceUpToMaximum) {
  const struct {
    const char* text;
    const char* separators;
    int maximum;
    std::vector<std::string> tokens;
  } cases[] = {
      {"t1 measure rssiA", " ", 8, {"t1", "measure", "rssiA"}},
      {"t1  check", " ", 8, {"t1", "", "check"}},  // two blanks: an empty token between
      {" t1 check", " ", 8, {"", "t1", "check"}},
      {"t1 check  ", " ", 8, {"t1", "check", ""}},  // the second trailing blank ends an empty token
      {"t1 check ", " ", 8, {"t1", "check"}},
      {"a b c", " ", 2, {"a", "b"}},
      {"a b", " ", 2, {"a", "b"}},
      {"a b c", " ", 1, {"a"}},
      {"", " ", 4, {}},
      {" ", " ", 4, {""}},
      {"k=v&x=y", "=&", 8, {"k", "v", "x", "y"}},
      {"t1\tset\rname", " \t\r", 8, {"t1", "set", "name"}},
      {"\xe5\xa4\xa7 \xe5\xb0\x8f", " ", 8, {"\xe5\xa4\xa7", "\xe5\xb0\x8f"}},  // UTF-8 bytes never split
      {"a\xa0"
       "b",
       "\xa0",
       8,
       {"a\xa0"
        "b"}},  // not even when listed
      {"abc", "", 8, {"abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // splitArgs writes terminators into the text it splits, so each row works on its own writable
    // copy.
    std::string buffer = c.text;
    // Eight null slots cover the largest maximum in the table, and the slot just past the count
    // shows whether anything was written beyond what was returned.
    std::vector<char*> tokens(8, nullptr);
    int count = splitArgs(buffer.data(), c.separators, tokens.data(), c.maximum);
    ASSERT_EQ(count, static_cast<int>(c.tokens.size()));
    for (int i = 0; i < count; ++i) EXPECT_EQ(std::string(tokens[i]), c.tokens[i]);
    // When all eight slots are used there is no slot left over to check.
    if (count < 8) {
      EXPECT_EQ(tokens[count], nullptr);  // nothing written past the count
    }
  }
}

// With a maximum of 2 on "a b c d", only the blanks ending the two counted tokens become
// terminators, so the text after "b" keeps its blank and reads "c d".
TEST(SplitArgsTest, TheRestStaysInTheTextWhenTheMaximumIsReached) {
  char text[] = "a b c d";
  char* tokens[2] = {};
  ASSERT_EQ(splitArgs(text, " ", tokens, 2), 2);
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[1] + 2, "c d");  // not split further
}

// Each value starts at zero and is compared only for rows expected to succeed, since a failed
// scan's output is checked separately below.
template <typename T, typename Cases>
void expectScans(bool (*scan)(const char*, T*), const Cases& cases) {
  for (const auto& c : cases) {
    T value = 0;
    EXPECT_EQ(scan(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// Leading whitespace is skipped, scanning stops at the first non-digit ("3.9" gives 3), a sign
// must touch its digits ("- 5" fails), and numbers out of range clamp to INT_MAX or INT_MIN rather
// than failing.
TEST(ScanNumberTest, ReadsTheLeadingNumberLikeScanf) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } ints[] = {
      {"12", true, 12},
      {"12abc", true, 12},
      {"  -57\r\n", true, -57},
      {"+8", true, 8},
      {"\t\n3", true, 3},
      {"3.9", true, 3},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},
      {"99999999999999999999", true, INT_MAX},
      {"-99999999999999999999", true, INT_MIN},
  };
  expectScans(scanInt, ints);
  // A failed scan, including one on null text, must leave the output untouched; 4 is only a marker
  // value.
  int untouched = 4;
  EXPECT_FALSE(scanInt(nullptr, &untouched));
  EXPECT_FALSE(scanInt("x", &untouched));
  EXPECT_EQ(untouched, 4);

  // The double scanner accepts an exponent and ignores trailing units (" -2e1dB" gives -20), stops
  // at a comma ("7,8" gives 7), and fails on a bare exponent such as "e5".
  const struct {
    const char* text;
    bool ok;
    double value;
  } doubles[] = {
      {"1.5", true, 1.5}, {" -2e1dB", true, -20}, {".5", true, 0.5}, {"7,8", true, 7},
      {"x1", false, 0},   {"", false, 0},         {"e5", false, 0},
  };
  expectScans(scanDouble, doubles);
  // Infinity written as text counts as a number.
  double inf = 0;
  ASSERT_TRUE(scanDouble("-inf", &inf));
  EXPECT_TRUE(std::isinf(inf));
}

// Only answers starting with exactly "OK", "ERROR:" or "VALUE:" are recognised. Error text is kept
// up to 255 bytes, JSON up to 511 bytes including its opening brace (599 letters after the brace
// give the brace plus 510). A trailing CR LF is dropped from JSON, but a line feed inside it is
// kept; a blank before the brace sends the text down the integer path, where it fails.
TEST(ParseTestResponseTest, ClassifiesTheFourAnswerForms) {
  const struct {
    std::string text;
    bool result;
    bool ok;
    int value;
    std::string error;
    std::string json;
  } cases[] = {
      {"OK", true, true, 0, "", ""},
      {"OK\r", true, true, 0, "", ""},
      {"OKAY whatever", true, true, 0, "", ""},
      {"ok", false, false, 0, "", ""},
      {"Ok", false, false, 0, "", ""},
      {"ERROR:", true, false, 0, "", ""},
      {"ERROR:busy now", true, false, 0, "busy now", ""},
      {"ERROR:" + std::string(300, 'e'), true, false, 0, std::string(255, 'e'), ""},
      {"ERROR", false, false, 0, "", ""},
      {"VALUE:-57\r\n", true, true, -57, "", ""},
      {"VALUE: 12 dBm", true, true, 12, "", ""},
      {"VALUE:0", true, true, 0, "", ""},
      {"VALUE:abc", false, false, 0, "", ""},
      {"VALUE:", false, false, 0, "", ""},
      {"VALUE:{\"a\":1}\r\n", true, true, 0, "", "{\"a\":1}"},
      {"VALUE:{\"a\":\n1}", true, true, 0, "", "{\"a\":\n1}"},
      {"VALUE:{" + std::string(599, 'j'), true, true, 0, "", "{" + std::string(510, 'j')},
      {"VALUE: {\"a\":1}", false, false, 0, "", ""},  // a JSON object must follow directly
      {"", false, false, 0, "", ""},
      {"DONE", false, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    TestResponse answer;
    // Filling the answer with 0x5a bytes shows that every field is written on each call, failures
    // included, instead of being left as found.
    memset(&answer, 0x5a, sizeof(answer));
    EXPECT_EQ(parseTestResponse(c.text.c_str(), &answer), c.result);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(std::string(answer.error), c.error);
    EXPECT_EQ(std::string(answer.json), c.json);
  }
  // Null text must fail and still clear ok.
  TestResponse answer;
  EXPECT_FALSE(parseTestResponse(nullptr, &answer));
  EXPECT_FALSE(answer.ok);
}

}  // namespace
