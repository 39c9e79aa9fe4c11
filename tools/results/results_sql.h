// Small SQLite reading helpers shared by quorin-results' commands.
#pragma once

#include <sqlite3.h>

#include <string>

// A column's text (empty for NULL), its bytes as stored.
inline std::string columnText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t != nullptr ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
                      : std::string();
}
