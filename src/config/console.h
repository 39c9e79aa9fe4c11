// Console output. The station's journal reads the engine's standard output
// line by line, so every text the engine prints must end its own line: a
// text printed without a line feed would be glued to whatever comes next.
// All console output goes through these calls, which add the line feed
// when the text does not already end with one.
#pragma once

#include <cstdarg>

// Formats one console text (cut at 2047 bytes) and prints it as a whole line.
void consoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleLineV(const char* format, va_list ap);
// Prints a text made already (not null), as consoleLine("%s", text) does,
// without going through the formatter (the hex dump prints many lines).
void consoleText(const char* text);
