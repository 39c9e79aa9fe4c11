// The write steps every statement of the results store takes, shared by the
// engine's task rows and the station's unit rows so both bind and finish a
// statement the same way.
#pragma once

#include <sqlite3.h>

namespace records_sql {

// Runs a write statement to its end and readies it for its next use: reset,
// and no binding left over from this row.
inline bool stepDone(sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_DONE;
}

// SQLITE_STATIC: the texts live until the statement is stepped and reset.
// A null text is stored as NULL.
inline void bindTextOrNull(sqlite3_stmt* statement, int index, const char* text) {
  if (text == nullptr) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_text(statement, index, text, -1, SQLITE_STATIC);
  }
}

// A null text is stored as an empty one, for the NOT NULL columns.
inline void bindTextOrEmpty(sqlite3_stmt* statement, int index, const char* text) {
  bindTextOrNull(statement, index, text != nullptr ? text : "");
}

}  // namespace records_sql
