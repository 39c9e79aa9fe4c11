// One place for the rule that every console text ends its line.
#include "config/console.h"

#include <cstdio>

#include "config/bounded.h"

namespace {

constexpr size_t kLineCapacity = 2048;

// Prints the n bytes of a text in line (which has room for one more byte),
// ending the line when the text does not.
void printLine(char (&line)[kLineCapacity], size_t n) {
  if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
  fwrite(line, 1, n, stdout);
}

}  // namespace

void consoleLineV(const char* format, va_list ap) {
  char line[kLineCapacity];
  printLine(line, formatTextV(line, sizeof(line) - 1, format, ap));
}

void consoleText(const char* text) {
  char line[kLineCapacity];
  printLine(line, copyText(line, sizeof(line) - 1, text));
}

void consoleLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  consoleLineV(format, ap);
  va_end(ap);
}
