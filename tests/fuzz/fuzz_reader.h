// Takes a fuzz input apart into the pieces a target needs: single bytes,
// little-endian numbers and length-prefixed chunks. Reading past the end
// gives zeros and empty chunks, so every input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }
  const uint8_t* position() const { return data_; }

  uint8_t u8() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }
  uint16_t u16() {
    uint16_t low = u8();
    return static_cast<uint16_t>(low | u8() << 8);
  }
  uint32_t u32() {
    uint32_t low = u16();
    return low | static_cast<uint32_t>(u16()) << 16;
  }
  // Up to length bytes (fewer at the end of the input); *taken says how many.
  const uint8_t* bytes(size_t length, size_t* taken) {
    if (length > left_) length = left_;
    const uint8_t* start = data_;
    data_ += length;
    left_ -= length;
    *taken = length;
    return start;
  }
  // A u16 length, then that many bytes (cut at the end of the input).
  const uint8_t* chunk(size_t* taken) { return bytes(u16(), taken); }
  // Everything that is left.
  const uint8_t* rest(size_t* taken) { return bytes(left_, taken); }

 private:
  const uint8_t* data_;
  size_t left_;
};
