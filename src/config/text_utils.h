// Small text routines shared by the dispatcher and the runners: the request
// tokeniser, a prefix test and the classifier of device test answers.
#pragma once

#include <cstdint>

struct TestResponse {
  bool ok;
  int32_t value;
  char error[256];
  char json[512];
};

// True when text begins with exactly the bytes of prefix (empty prefix: true).
bool startsWith(const char* text, const char* prefix);

// Splits text in place at every separator byte; stores at most maximum token
// pointers. Two separators in a row give an empty token; separators at the
// end give none. Only ASCII bytes separate, so UTF-8 text is never cut.
int splitArgs(char* text, const char* separators, char** tokens, int maximum);

// Classifies "OK...", "ERROR:msg", "VALUE:int" and "VALUE:{json}". False when
// the text has none of these forms.
bool parseTestResponse(const char* text, TestResponse* answer);

// One integer member of a device's JSON reading: its key, and where its
// value goes.
struct JsonIntegerField {
  const char* key;
  int32_t* field;
};

// Marks a member a reading did not give as a number.
constexpr int32_t kReadingMissing = -99999;

// Reads every key of the JSON object text into its field (cJSON's integer
// reading, saturated to 32 bits); a key that is missing or not a number reads
// as kReadingMissing. True only when every key was a number other than
// kReadingMissing. Text that is not JSON leaves the fields as they were.
bool readJsonIntegers(const char* text, const JsonIntegerField* fields, int count);

// Reads the leading decimal integer of text like "%d" (leading blanks skipped,
// trailing text ignored); out-of-range values saturate. False when the text
// does not start with a number.
bool scanInt(const char* text, int* out);
// The same for a floating-point number ("%f"/"%lf").
bool scanDouble(const char* text, double* out);
