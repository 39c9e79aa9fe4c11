// One place for the rule that every console text ends its line.
#include "config/console.h"

#include <cstdio>

#include "config/bounded.h"

void consoleLineV(const char* format, va_list ap) {
  char line[2048];
  size_t n = formatTextV(line, sizeof(line) - 1, format, ap);
  if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
  fwrite(line, 1, n, stdout);
}

void consoleLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  consoleLineV(format, ap);
  va_end(ap);
}
