// SCPI header matching and argument reading for the simulated instruments.
// Instruments accept a command's short form (its capitals) and its long
// form in any case, so the simulator must too: the engine writes
// "FREQ:CENT" in one place and ":FREQuency:CENTer" in another.
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sim_instruments.h"

namespace {

// A header with more nodes than this, or a node of kNodeCapacity characters or more, fails to
// split and so matches nothing.
constexpr int kMaxNodes = 8;
constexpr size_t kNodeCapacity = 48;

// One header cut at its colons, with the trailing '?' removed and recorded in query.
struct Nodes {
  char text[kMaxNodes][kNodeCapacity];
  int count;
  bool query;
};

// Splits "A:B:C?" (leading ':' optional) into upper-cased nodes.
bool splitHeader(const char* header, bool keepCase, Nodes* nodes) {
  nodes->count = 0;
  nodes->query = false;
  if (*header == ':') ++header;
  size_t length = strlen(header);
  // Only a final '?' marks a query; the '?' is not part of the last node.
  if (length > 0 && header[length - 1] == '?') {
    nodes->query = true;
    --length;
  }
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && header[i] != ':') continue;
    // An empty node, as in "A::B" or a trailing ':', rejects the whole header.
    if (nodes->count == kMaxNodes || i == start || i - start >= kNodeCapacity) return false;
    char* node = nodes->text[nodes->count++];
    for (size_t k = start; k < i; ++k) {
      char c = header[k];
      // Patterns keep their case, because matchNode reads the short form from the capitals;
      // received headers are upper-cased to compare against both forms.
      node[k - start] = keepCase ? c : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    node[i - start] = '\0';
    start = i + 1;
  }
  return true;
}

// Builds the short form from the pattern's non-lower-case characters and the long form by
// upper-casing all of it: "LPLot#" gives "LPL" and "LPLOT", so "LPLOT2" sets *suffix to 2 and
// matches after its digits are cut off in place.
bool matchNode(const char* pattern, char* node, int* suffix) {
  char shortForm[kNodeCapacity];
  char longForm[kNodeCapacity];
  size_t shortLength = 0;
  size_t longLength = 0;
  bool numbered = false;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p == '#') {
      numbered = true;
      break;
    }
    if (!islower(static_cast<unsigned char>(*p))) shortForm[shortLength++] = *p;
    longForm[longLength++] = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  }
  shortForm[shortLength] = '\0';
  longForm[longLength] = '\0';
  if (numbered) {
    size_t length = strlen(node);
    size_t digits = length;
    while (digits > 0 && isdigit(static_cast<unsigned char>(node[digits - 1]))) --digits;
    if (digits < length) {
      *suffix = atoi(node + digits);
      node[digits] = '\0';
    }
  }
  // A form partway between short and long, such as "FREQU", matches neither.
  return strcmp(node, shortForm) == 0 || strcmp(node, longForm) == 0;
}

// Reads a leading number; *end is set past it.
bool readNumber(const char* text, double* value, const char** end) {
  char* stop = nullptr;
  double v = strtod(text, &stop);
  // strtod accepts "inf" and "nan"; they are refused here.
  if (stop == text || !std::isfinite(v)) return false;
  *value = v;
  *end = stop;
  return true;
}

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

bool matchScpiHeader(const char* pattern, const char* header, int* suffix) {
  Nodes want{};
  Nodes got{};
  if (!splitHeader(pattern, true, &want) || !splitHeader(header, false, &got)) return false;
  if (want.count != got.count || want.query != got.query) return false;
  // Stays 1 when no numbered node carries digits.
  int number = 1;
  for (int i = 0; i < want.count; ++i) {
    if (!matchNode(want.text[i], got.text[i], &number)) return false;
  }
  if (suffix != nullptr) *suffix = number;
  return true;
}

bool parseScpiFrequencyMHz(const char* text, double* mhz) {
  double value = 0;
  const char* unit = nullptr;
  if (!readNumber(text, &value, &unit)) return false;
  unit = skipBlanks(unit);
  // Default scale for a bare number or "Hz": "5200000000" gives 5200 MHz, "2.412 GHz" gives 2412
  // MHz.
  double scale = 1e-6;
  if (strncasecmp(unit, "GHZ", 3) == 0) {
    scale = 1e3;
  } else if (strncasecmp(unit, "MHZ", 3) == 0) {
    scale = 1.0;
  } else if (strncasecmp(unit, "KHZ", 3) == 0) {
    scale = 1e-3;
  } else if (*unit != '\0' && strncasecmp(unit, "HZ", 2) != 0) {
    return false;
  }
  *mhz = value * scale;
  return true;
}

bool parseScpiNumber(const char* text, double* value) {
  const char* unit = nullptr;
  // Whatever follows the number, such as "DBM", is not checked.
  return readNumber(text, value, &unit);
}

bool parseScpiBool(const char* text, bool* value) {
  // Compares the whole text, so "ON 1" or "TRUE" fails.
  if (strcasecmp(text, "ON") == 0 || strcmp(text, "1") == 0) {
    *value = true;
    return true;
  }
  if (strcasecmp(text, "OFF") == 0 || strcmp(text, "0") == 0) {
    *value = false;
    return true;
  }
  return false;
}
