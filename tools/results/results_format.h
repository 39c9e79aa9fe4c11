// Text helpers of quorin-results: CSV fields (RFC 4180), JSON strings,
// display widths of UTF-8 text for aligned tables, and the time forms it
// prints. The time forms it reads are shared with the station's API, in
// records/unit_stats.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One CSV field: quoted when it holds a comma, a quote, CR or LF (quotes
// doubled), otherwise as is. Bytes are never changed.
std::string csvField(const std::string& text);
// A JSON string literal. Valid UTF-8 is kept byte for byte; quotes,
// backslashes and control characters are escaped; a byte that is not part
// of valid UTF-8 becomes U+FFFD so every line stays valid JSON.
std::string jsonString(const std::string& text);
// A number as people write it ("30", "0.1", "-46.906254"): fifteen
// significant digits when they read back exactly, else seventeen.
std::string plainNumber(double value);
// A JSON number that reads back as the same double; null for NaN or infinity.
std::string jsonNumber(double value);
// The shortest decimal text that reads back as the same double.
std::string shortestDouble(double value);
// Terminal columns the text takes: East Asian wide characters count two.
int displayWidth(const std::string& text);
// The text cut to at most width columns (on a character boundary, with "…"
// when cut) and padded with blanks to exactly width columns.
std::string fitColumns(const std::string& text, int width);
// Local "YYYY-MM-DD HH:MM:SS" for a millisecond time.
std::string localTime(int64_t ms);
// UTC ISO 8601 with milliseconds ("2026-12-12T19:50:01.234Z").
std::string utcIsoTime(int64_t ms);
// Prints rows as aligned columns two blanks apart (the first row is the
// heading); a column's cap above 0 cuts wider texts to that many columns.
void printTable(const std::vector<std::vector<std::string>>& rows, const std::vector<int>& caps);
