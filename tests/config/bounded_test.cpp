// Bounded copies: every result is cut to the capacity and terminated, and
// nothing is written past the capacity.
#include "config/bounded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A destination with guard bytes behind the capacity handed to the helper.
struct Guarded {
  // Eight bytes behind the capacity are checked, so capacities above 64 would push the guard past
  // the array.
  static constexpr size_t kGuard = 8;
  char bytes[64 + kGuard];
  size_t capacity;
  // The whole array, guard included, starts as '#', so any byte written past the capacity shows
  // up.
  explicit Guarded(size_t cap) : capacity(cap) { memset(bytes, '#', sizeof(bytes)); }
  bool guardIntact() const {
    // Only the guard bytes are checked; what lies before the capacity is checked by each test.
    for (size_t i = capacity; i < capacity + kGuard; ++i) {
      if (bytes[i] != '#') return false;
    }
    return true;
  }
};

// One byte of the capacity is always kept for the terminator: "hello" in capacity 5 gives "hell"
// and in capacity 1 gives "".
TEST(BoundedTextTest, CopiesAreCutAndTerminated) {
  const struct {
    const char* src;
    // SIZE_MAX selects copyText instead of copyTextN.
    size_t srcLen;  // for copyTextN; SIZE_MAX: whole text
    size_t capacity;
    const char* expected;
  } cases[] = {
      {"hello", SIZE_MAX, 6, "hello"},
      {"hello", SIZE_MAX, 5, "hell"},
      {"hello", SIZE_MAX, 1, ""},
      {"", SIZE_MAX, 4, ""},
      {nullptr, SIZE_MAX, 4, ""},
      {"hello", 2, 8, "he"},
      {"hello", 0, 8, ""},
      {"hello", 9, 8, "hello"},
      {"hello", 5, 3, "he"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src ? c.src : "<null>") + " cap " + std::to_string(c.capacity));
    Guarded dst(c.capacity);
    // A srcLen of 9 with capacity 8 still gives "hello", since the copy stops at the source's
    // terminator.
    size_t n = c.srcLen == SIZE_MAX ? copyText(dst.bytes, c.capacity, c.src)
                                    : copyTextN(dst.bytes, c.capacity, c.src, c.srcLen);
    EXPECT_STREQ(dst.bytes, c.expected);
    // The return value is the stored length, not the source length: 4 for "hell".
    EXPECT_EQ(n, strlen(c.expected));
    EXPECT_TRUE(dst.guardIntact());
  }
  // With capacity 0 nothing is written, not even a terminator, so the guard starts at byte 0.
  Guarded none(0);
  EXPECT_EQ(copyText(none.bytes, 0, "abc"), 0u);
  EXPECT_TRUE(none.guardIntact());
}

TEST(BoundedTextTest, CopyTextNStopsAtAZeroByte) {
  const char src[] = {'a', 'b', '\0', 'c', 'd'};
  char dst[8];
  // The copy stops at the embedded zero byte although five bytes were allowed, returning 2.
  EXPECT_EQ(copyTextN(dst, sizeof(dst), src, sizeof(src)), 2u);
  EXPECT_STREQ(dst, "ab");
}

TEST(BoundedTextTest, AppendsStayWithinCapacity) {
  Guarded dst(8);
  copyText(dst.bytes, dst.capacity, "abc");
  // "abc" plus "defgh" in capacity 8 keeps 7 characters; appends to a full buffer then return 7
  // and change nothing.
  EXPECT_EQ(appendText(dst.bytes, dst.capacity, "defgh"), 7u);
  EXPECT_STREQ(dst.bytes, "abcdefg");
  EXPECT_EQ(appendText(dst.bytes, dst.capacity, "x"), 7u);
  EXPECT_EQ(appendFormat(dst.bytes, dst.capacity, "%d", 5), 7u);
  EXPECT_STREQ(dst.bytes, "abcdefg");
  EXPECT_TRUE(dst.guardIntact());

  // A destination that lost its terminator is repaired, not overrun.
  Guarded broken(6);
  // Six 'z' bytes and no terminator: the append ends the text at byte 5 and reports length 5
  // instead of reading past the capacity.
  memset(broken.bytes, 'z', broken.capacity);
  EXPECT_EQ(appendText(broken.bytes, broken.capacity, "q"), 5u);
  EXPECT_STREQ(broken.bytes, "zzzzz");
  memset(broken.bytes, 'z', broken.capacity);
  EXPECT_EQ(appendFormat(broken.bytes, broken.capacity, "%s", "q"), 5u);
  EXPECT_STREQ(broken.bytes, "zzzzz");
  EXPECT_TRUE(broken.guardIntact());
}

TEST(BoundedTextTest, FormatReturnsTheLengthStored) {
  Guarded dst(10);
  // "t7 OK 42" fits capacity 10; the next 10-character text is cut to 9 characters plus
  // terminator.
  EXPECT_EQ(formatText(dst.bytes, dst.capacity, "%s OK %d", "t7", 42), 8u);
  EXPECT_STREQ(dst.bytes, "t7 OK 42");
  EXPECT_EQ(formatText(dst.bytes, dst.capacity, "%s WIP %s", "t7", "progress"), 9u);
  EXPECT_STREQ(dst.bytes, "t7 WIP pr");
  EXPECT_EQ(appendFormat(dst.bytes, dst.capacity, "%s", "!"), 9u);
  // Capacity 1 holds only the terminator.
  EXPECT_EQ(formatText(dst.bytes, 1, "%s", "abc"), 0u);
  EXPECT_STREQ(dst.bytes, "");
  EXPECT_TRUE(dst.guardIntact());
  char text[4] = "abc";
  clearText(text);
  // clearText zeroes every byte of the array, not only the first.
  EXPECT_EQ(memcmp(text, "\0\0\0\0", 4), 0);
  EXPECT_EQ(copyText(text, "longer"), 3u);  // the array form takes the capacity from the type
  EXPECT_STREQ(text, "lon");
}

TEST(BoundedBytesTest, CopiesOnlyWhatFits) {
  uint8_t dst[4] = {9, 9, 9, 9};
  const uint8_t src[5] = {1, 2, 3, 4, 5};
  // copyBytes is all or nothing: five bytes into four copy none and return false.
  EXPECT_FALSE(copyBytes(dst, sizeof(dst), src, 5));
  EXPECT_EQ(dst[0], 9);  // nothing copied
  EXPECT_TRUE(copyBytes(dst, sizeof(dst), src, 4));
  EXPECT_EQ(memcmp(dst, src, 4), 0);
  // A zero-length copy succeeds even with null pointers; a null pointer with a non-zero length
  // fails.
  EXPECT_TRUE(copyBytes(nullptr, 0, nullptr, 0));
  EXPECT_FALSE(copyBytes(nullptr, 4, src, 2));
  EXPECT_FALSE(copyBytes(dst, 4, nullptr, 2));
}

}  // namespace
