// Tokeniser, prefix test, number scanning and the device answer classifier.
#include "config/text_utils.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/bounded.h"

// Matches any text, even a null one, when the prefix is null or empty; otherwise only the prefix's
// length is compared, so "OKAY" starts with "OK".
bool startsWith(const char* text, const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0') return true;
  if (text == nullptr) return false;
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Cuts the text in place by writing terminators over separators, so the tokens point into it;
// adjacent separators give empty tokens ("a,,b" gives "a", "", "b"), and once maximum is reached
// the rest is left unsplit.
int splitArgs(char* text, const char* separators, char** tokens, int maximum) {
  if (text == nullptr || tokens == nullptr || maximum <= 0) return 0;
  // Only ASCII bytes can separate: bytes of 128 and above belong to UTF-8
  // texts (Chinese names and values) and must never cut one apart.
  bool isSeparator[256] = {};
  for (const char* s = separators; s != nullptr && *s != '\0'; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x80) isSeparator[c] = true;
  }
  int count = 0;
  char* start = text;
  for (char* p = text; *p != '\0'; ++p) {
    if (!isSeparator[static_cast<unsigned char>(*p)]) continue;
    *p = '\0';
    tokens[count++] = start;
    if (count >= maximum) return count;
    start = p + 1;
  }
  // A trailing separator adds no empty last token, so "a,b," yields two tokens.
  if (count < maximum && *start != '\0' && !isSeparator[static_cast<unsigned char>(*start)]) tokens[count++] = start;
  return count;
}

bool scanInt(const char* text, int* out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  // strtol skips leading blanks and stops at the first non-digit, so "12abc" reads as 12 and
  // "3000000000" saturates to INT_MAX.
  long v = strtol(text, &end, 10);
  if (end == text) return false;
  // "%d" takes the leading number; out-of-range text saturates instead of
  // wrapping.
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

bool scanDouble(const char* text, double* out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text) return false;
  *out = v;
  return true;
}

// The answer is zeroed first, so each field not set below stays empty or 0; "ERROR:" returns true
// with ok still false.
bool parseTestResponse(const char* text, TestResponse* answer) {
  memset(answer, 0, sizeof(*answer));
  if (text == nullptr) return false;
  if (startsWith(text, "OK")) {
    answer->ok = true;
    return true;
  }
  if (startsWith(text, "ERROR:")) {
    copyText(answer->error, text + 6);
    return true;
  }
  if (startsWith(text, "VALUE:")) {
    const char* payload = text + 6;
    const char* cr = strchr(payload, '\r');
    // The length stops before any carriage return, so "VALUE:{...}\r\n" keeps only the JSON
    // object.
    size_t len = cr != nullptr ? static_cast<size_t>(cr - payload) : strlen(payload);
    if (payload[0] == '{') {
      copyTextN(answer->json, sizeof(answer->json), payload, len);
      answer->ok = true;
      return true;
    }
    int value = 0;
    // A payload that is neither JSON nor a leading integer is rejected.
    if (scanInt(payload, &value)) {
      answer->ok = true;
      answer->value = value;
      return true;
    }
    return false;
  }
  return false;
}

bool readJsonIntegers(const char* text, const JsonIntegerField* fields, int count) {
  // Unparsable text returns false and writes none of the fields.
  cJSON* root = cJSON_Parse(text != nullptr ? text : "");
  if (root == nullptr) return false;
  bool complete = true;
  for (int i = 0; i < count; ++i) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, fields[i].key);
    *fields[i].field = cJSON_IsNumber(item) ? item->valueint : kReadingMissing;
    if (*fields[i].field == kReadingMissing) complete = false;
  }
  cJSON_Delete(root);
  return complete;
}
