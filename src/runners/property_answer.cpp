// Property answers: strict number texts, answer matching and hex rendering.
#include "runners/property_answer.h"

#include <cerrno>
#include <cstdlib>

#include "config/bounded.h"
#include "config/console.h"
#include "config/wire.h"

namespace {

// Hex letters count as digits only for base 16, in either case; every other base accepts '0' to
// '9' alone.
bool isDigitOfBase(char c, int base) {
  if (c >= '0' && c <= '9') return true;
  return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Digits only (after an optional "0x" for base 16), then strtoull.
bool parseDigits(const char* text, int base, unsigned long long* out) {
  // The "0x" prefix is skipped only in base 16, and a text that is only "0x" leaves no digits and
  // is refused. Each remaining character must be a digit of the base, so signs, blanks and
  // trailing text fail before strtoull runs. errno is cleared first, so a value too large for
  // unsigned long long (ERANGE) returns false. Example: "0x1F" in base 16 gives 31.
  if (text == nullptr) return false;
  const char* digits = text;
  if (base == 16 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  if (*digits == '\0') return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (!isDigitOfBase(*c, base)) return false;
  }
  errno = 0;
  *out = strtoull(digits, nullptr, base);
  return errno == 0;
}

// Payload bytes as text up to the first zero or the end of the payload.
int textLength(const uint8_t* bytes, int length) {
  // Stops at the first zero byte, or at length when there is none.
  int n = 0;
  while (n < length && bytes[n] != 0) ++n;
  return n;
}

}  // namespace

bool parseHexNumber(const char* text, uint32_t maximum, uint32_t* out) {
  unsigned long long value = 0;
  // The bound is checked on the full 64-bit value before narrowing. Example: with maximum 255,
  // "0x100" is 256 and is refused.
  if (!parseDigits(text, 16, &value) || value > maximum) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool parseUnsignedNumber(const char* text, uint32_t maximum, uint32_t* out) {
  unsigned long long value = 0;
  if (!parseDigits(text, 10, &value) || value > maximum) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// A single leading '-' is allowed and the digits after it are read as unsigned. Both signs share
// the bound 2147483647, so "-2147483648" is refused, and "-" alone leaves no digits and fails.
bool parseSignedNumber(const char* text, int32_t* out) {
  if (text == nullptr) return false;
  bool negative = text[0] == '-';
  unsigned long long value = 0;
  if (!parseDigits(negative ? text + 1 : text, 10, &value) || value > 2147483647ULL) return false;
  *out = negative ? -static_cast<int32_t>(value) : static_cast<int32_t>(value);
  return true;
}

char* stringToHex(const uint8_t* payload, int length, char* text, size_t capacity, uint32_t page, uint32_t tag) {
  // With no room the buffer is left untouched; otherwise it starts empty so appendFormat builds
  // from the start.
  if (capacity == 0) return text;
  text[0] = '\0';
  // Example: payload {0x01, 0x2a} gives "012a". An empty payload, or one starting with 0 whatever
  // follows, gives page, tag and 0: page 3 and tag 7 give "030700".
  if (length > 0 && payload[0] != 0) {
    for (int i = 0; i < length; ++i) appendFormat(text, capacity, "%02x", payload[i]);
  } else {
    formatText(text, capacity, "%02x%02x%02x", page, tag, 0u);
  }
  return text;
}

bool isPropertyAnswer(const uint8_t* packet, int length, uint32_t page, uint32_t tag) {
  // The 16-bit little-endian field at byte 12 of the head must be UMP_GET_ACK. Frames shorter than
  // the head are refused before any byte is read.
  if (packet == nullptr || length < kUmpHeadSize || getU16le(packet + 12) != UMP_GET_ACK) return false;
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  if (payloadLength == 0 || payload[0] == 0) return true;
  if (payload[0] != page) return false;
  int position = 0;
  uint8_t header[2];
  uint8_t value[kTlvValueCapacity];
  // Only the first item after the page byte is read. A zero tag from popTlvValue is accepted
  // alongside the requested tag.
  uint8_t firstTag = popTlvValue(payload + 1, payloadLength - 1, &position, header, value);
  return firstTag == 0 || firstTag == tag;
}

void printPropertyAnswer(const uint8_t* payload, int length, const char* hex) {
  consoleLine("len = %d", length);
  consoleLine("str = %.*s", textLength(payload, length), reinterpret_cast<const char*>(payload));
  consoleLine("hexstr = %s", hex);
  // The last line skips the page byte. A payload of one byte or less prints an empty text from the
  // start. Example: length 5 prints up to 4 bytes from byte 1.
  int rest = length > 1 ? length - 1 : 0;
  consoleLine("gttprop->data = %.*s", textLength(payload + (rest > 0 ? 1 : 0), rest),
              reinterpret_cast<const char*>(payload + (rest > 0 ? 1 : 0)));
}

void finishOnPropertyAnswer(RunnerHead* head, const uint8_t* packet, int length, uint32_t page, uint32_t tag,
                            char* answer, size_t capacity) {
  if (head->status != PROPERTY_WAITING || !isPropertyAnswer(packet, length, page, tag)) return;
  const uint8_t* payload = packet + kUmpHeadSize;
  int payloadLength = length - kUmpHeadSize;
  // The buffer is static, so its text stays in place after return and every call shares it.
  static char hex[kPropAnswerTextSize];
  stringToHex(payload, payloadLength, hex, sizeof(hex), page, tag);
  printPropertyAnswer(payload, payloadLength, hex);
  formatText(answer, capacity, "%s OK %s", head->session, hex);
  completeRunner(head, hex);
  // The full line lives in the caller's answer buffer; the head only points at it, so that buffer
  // must outlive the head's use of it.
  head->wideReply = answer;
}
