// Bounded text and byte copies. Every write into a fixed-size field of the
// engine goes through these, so that no length taken from the network, a file
// or the UI can run past a buffer: copies truncate to capacity - 1 and always
// terminate; formatting uses vsnprintf into the destination's capacity.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Copies at most capacity - 1 bytes of src (up to its terminating zero) and
// terminates dst. A null src gives an empty dst. Returns the bytes copied.
size_t copyText(char* dst, size_t capacity, const char* src);

// Copies at most min(srcLen, capacity - 1) bytes of a text that need not be
// zero-terminated (stops early at a zero byte) and terminates dst.
size_t copyTextN(char* dst, size_t capacity, const char* src, size_t srcLen);

// Appends src to the text already in dst, within capacity. Returns the new length.
size_t appendText(char* dst, size_t capacity, const char* src);

// printf-style formatting into dst, cut to capacity - 1 characters. Returns the
// length actually stored (never more than capacity - 1).
size_t formatText(char* dst, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
size_t formatTextV(char* dst, size_t capacity, const char* fmt, va_list ap);
size_t appendFormat(char* dst, size_t capacity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies srcLen bytes into dst only when they fit; returns false (and copies
// nothing) otherwise.
bool copyBytes(uint8_t* dst, size_t capacity, const uint8_t* src, size_t srcLen);

// Writes the bytes of a text (at most maxBytes of them, no terminator) into
// a fixed-size wire field that the caller has zeroed. Returns the count.
size_t putTextField(uint8_t* field, size_t maxBytes, const char* text);

// Templates for fixed arrays: the capacity is taken from the array type.
template <size_t N>
inline size_t copyText(char (&dst)[N], const char* src) {
  return copyText(dst, N, src);
}
template <size_t N>
inline size_t appendText(char (&dst)[N], const char* src) {
  return appendText(dst, N, src);
}
template <size_t N>
inline void clearText(char (&dst)[N]) {
  memset(dst, 0, N);
}
