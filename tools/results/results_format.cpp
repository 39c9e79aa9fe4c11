// Text helpers of quorin-results; see results_format.h.
#include "results_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// A text with none of the four special characters comes back unchanged; a"b becomes "a""b" and a,b
// becomes "a,b".
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at p (1..4), or 0 when invalid.
size_t utf8Length(const unsigned char* p, size_t left, uint32_t* codePoint) {
  // The lead byte sets the sequence length and its payload bits: 0x80 to 0xC1 and 0xF5 and up go
  // to the invalid branch, because continuation bytes cannot start a sequence and 0xC0, 0xC1 and
  // 0xF5 onward could only begin overlong or out-of-range forms.
  unsigned char c = p[0];
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the buffer is invalid, so callers handle its lead byte as
  // one bad byte.
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six payload bits; E2 82 AC gives (0x2 << 12) | (0x02 << 6) |
    // 0x2C = 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *codePoint = cp;
  return n;
}

// Code points in these ranges take two terminal columns and all others take one; callers only ask
// about multi-byte characters.
bool isWide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uint32_t cp = 0;
    size_t n = utf8Length(p, left, &cp);
    // An invalid byte is consumed alone, so decoding picks up again at the very next byte and each
    // bad byte costs one replacement.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

std::string shortestDouble(double value) {
  char buf[40];
  // Precision rises until the text reads back as the same double, so 0.1 stops at 1 digit; 17
  // digits always round-trip a double, so buf holds the answer even without a break.
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(buf, sizeof(buf), "%.*g", precision, value);
    if (strtod(buf, nullptr) == value) break;
  }
  return buf;
}

std::string plainNumber(double value) {
  char text[40];
  // 0.1 prints "0.1" at 15 digits and reads back exactly; a value that needs more digits gets 17.
  snprintf(text, sizeof(text), "%.15g", value);
  if (strtod(text, nullptr) != value) snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

std::string jsonNumber(double value) { return std::isfinite(value) ? shortestDouble(value) : "null"; }

int displayWidth(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  int width = 0;
  while (left > 0) {
    uint32_t cp = 0;
    size_t n = utf8Length(p, left, &cp);
    // An invalid byte counts one column, the same rule fitColumns applies.
    if (n == 0) n = 1;
    width += n > 1 && isWide(cp) ? 2 : 1;
    p += n;
    left -= n;
  }
  return width;
}

std::string fitColumns(const std::string& text, int width) {
  std::string out;
  int used = 0;
  bool cut = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  // The whole text is measured once: only text wider than width gives up its last column to the
  // ellipsis.
  bool fits = displayWidth(text) <= width;
  while (left > 0) {
    uint32_t cp = 0;
    size_t n = utf8Length(p, left, &cp);
    if (n == 0) n = 1;
    int w = n > 1 && isWide(cp) ? 2 : 1;
    // Leave a column for the ellipsis when the whole text does not fit.
    if (used + w > (fits ? width : width - 1)) {
      cut = true;
      break;
    }
    // Control characters (a CR LF at the end of a request) would break the
    // table; they show as blanks.
    if (cp < 0x20 || cp == 0x7F) {
      out += ' ';
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    used += w;
    p += n;
    left -= n;
  }
  if (cut) {
    out += "\xE2\x80\xA6";
    ++used;
  }
  // The cell always ends exactly width columns wide, so "ab" at width 5 gets three blanks.
  if (used < width) out.append(static_cast<size_t>(width - used), ' ');
  return out;
}

std::string localTime(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm t {};
  localtime_r(&seconds, &t);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

std::string utcIsoTime(int64_t ms) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&seconds, &t);
  char buf[40];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &t);
  // The length strftime returns places the millisecond suffix straight after the seconds.
  snprintf(buf + n, sizeof(buf) - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

void printTable(const std::vector<std::vector<std::string>>& rows, const std::vector<int>& caps) {
  // The heading row fixes the column count; each width is the widest cell's display width, clipped
  // to the column's cap when that cap is above 0.
  std::vector<int> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      int w = displayWidth(row[c]);
      if (caps[c] > 0 && w > caps[c]) w = caps[c];
      if (w > widths[c]) widths[c] = w;
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      line += fitColumns(row[c], widths[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    printf("%s\n", line.c_str());
  }
}
