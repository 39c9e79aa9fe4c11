// Bounded copies: the one place where text and byte copies are done.
#include "config/bounded.h"

#include <cstdio>
#include <cstring>

// The length is found first and the bytes moved in one call: a byte loop
// costs a comparison per character, and these copies run on every request
// and every tick.
size_t copyText(char* dst, size_t capacity, const char* src) { return copyTextN(dst, capacity, src, capacity - 1); }

size_t copyTextN(char* dst, size_t capacity, const char* src, size_t srcLen) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t n = 0;
  if (src != nullptr) {
    n = strnlen(src, srcLen < capacity - 1 ? srcLen : capacity - 1);
    memmove(dst, src, n);
  }
  dst[n] = '\0';
  return n;
}

size_t appendText(char* dst, size_t capacity, const char* src) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t len = strnlen(dst, capacity);
  if (len >= capacity) {  // not terminated: repair rather than run past
    dst[capacity - 1] = '\0';
    return capacity - 1;
  }
  return len + copyText(dst + len, capacity - len, src);
}

size_t formatTextV(char* dst, size_t capacity, const char* fmt, va_list ap) {
  if (dst == nullptr || capacity == 0) return 0;
  int n = vsnprintf(dst, capacity, fmt, ap);
  if (n < 0) {
    dst[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

size_t formatText(char* dst, size_t capacity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = formatTextV(dst, capacity, fmt, ap);
  va_end(ap);
  return n;
}

size_t appendFormat(char* dst, size_t capacity, const char* fmt, ...) {
  if (dst == nullptr || capacity == 0) return 0;
  size_t len = strnlen(dst, capacity);
  if (len >= capacity) {
    dst[capacity - 1] = '\0';
    return capacity - 1;
  }
  va_list ap;
  va_start(ap, fmt);
  size_t n = formatTextV(dst + len, capacity - len, fmt, ap);
  va_end(ap);
  return len + n;
}

bool copyBytes(uint8_t* dst, size_t capacity, const uint8_t* src, size_t srcLen) {
  if (srcLen > capacity || (srcLen > 0 && (dst == nullptr || src == nullptr))) return false;
  if (srcLen > 0) memmove(dst, src, srcLen);
  return true;
}

size_t putTextField(uint8_t* field, size_t maxBytes, const char* text) {
  if (field == nullptr || text == nullptr) return 0;
  size_t length = strnlen(text, maxBytes);
  copyBytes(field, maxBytes, reinterpret_cast<const uint8_t*>(text), length);
  return length;
}
