// What the two property tasks share: reading their number texts strictly,
// recognising the device's answer to their own request among everything the
// target sends, and rendering that answer as hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/ump_codec.h"
#include "runners/device_task.h"

// The whole payload of the largest device datagram, two digits a byte.
constexpr size_t kPropAnswerTextSize = 2 * kDeviceDatagramCapacity + 1;
// Final line: session tag, " OK ", the answer text.
constexpr size_t kPropReplySize = kPropAnswerTextSize + 64 + 8;
// Ticks to wait for the answer: the task fails when ticks exceeds it.
constexpr int32_t kPropTimeoutTicks = 299;

// Both property tasks send one sealed request and wait for its answer; no
// answer in time ends them with "TIMEOUT" (code 200).
enum PropertyStatus : int32_t {
  PROPERTY_WAITING = 1,
};
constexpr RunnerWait kPropertyAnswer = {PROPERTY_WAITING, kPropTimeoutTicks, 200, "TIMEOUT", true};

// Texts that must be numbers are read whole: an empty text, a sign, blanks
// or trailing characters are refused (false), as is a value above maximum.
// Hexadecimal texts may carry a "0x" prefix.
bool parseHexNumber(const char* text, uint32_t maximum, uint32_t* out);
bool parseUnsignedNumber(const char* text, uint32_t maximum, uint32_t* out);
bool parseSignedNumber(const char* text, int32_t* out);

// The payload (the bytes after the UMP head) as two lowercase digits a byte;
// an empty payload or one whose first byte is zero gives page, tag and 0,
// each "%02x". The text is cut only when capacity is too small.
char* stringToHex(const uint8_t* payload, int length, char* text, size_t capacity, uint32_t page, uint32_t tag);

// The device answers a property read or write with UMP_GET_ACK: the page,
// then the items. It is the answer to a request for (page, tag) when its page
// is that page and, where it carries an item, its first item has that tag.
// A device need not echo the request's seq (some answer 0 or count on their
// own), so seq is never looked at. An answer with no page at all (an empty
// payload or a zero first byte: the device had nothing to say) is taken too,
// as the answer text reports it. Progress reports, mesh reports, answers for
// another property and frames shorter than their head are not the answer.
bool isPropertyAnswer(const uint8_t* packet, int length, uint32_t page, uint32_t tag);

// While a property task waits, takes the answer to its request for (page,
// tag): prints it and ends the task with "<session> OK <answer as hex>".
// The whole line is kept in answer (capacity kPropReplySize) for the UI;
// the head's reply keeps what fits, for the console and the deposit.
void finishOnPropertyAnswer(RunnerHead* head, const uint8_t* packet, int length, uint32_t page, uint32_t tag,
                            char* answer, size_t capacity);

// Console lines of a property answer: its length, the payload as text, the
// answer text, and the payload from its second byte as text.
void printPropertyAnswer(const uint8_t* payload, int length, const char* hex);
