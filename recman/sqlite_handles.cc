#include "recman/sqlite_handles.h"

#include "recman/log_write_buffer.h"
#include "vantor.h"

namespace recman {
namespace {

// SQLite keeps figures of its memory use under one mutex of the whole process, taken on every
// allocation and release: some 4 % of a pass's CPU. The record manager never asks for them (nor
// sets a heap limit, which needs them). The setting holds only if made before SQLite's first use,
// so it is made when this library is loaded; in a process that started SQLite before that, it is
// refused and nothing changes.
[[maybe_unused]] const bool memoryFiguresOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

}  // namespace

int Database::open(const std::string& path, bool readOnly) {
  // One connection serves one handle, used by one thread at a time: no connection mutex needed.
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, logBufferingVfs());
  if (rc == SQLITE_OK) sqlite3_extended_result_codes(db_, 1);
  return rc;
}

int Database::execute(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Statement::prepare(sqlite3* db, const std::string& sql) {
  sqlite3_finalize(statement_);
  statement_ = nullptr;
  return sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT,
                            &statement_, nullptr);
}

int32_t statusFromSqlite(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return STATUS_FILE_IN_USE;
    case SQLITE_CONSTRAINT:
      return resultCode == SQLITE_CONSTRAINT_UNIQUE ? STATUS_DUPLICATE_KEY : STATUS_IO_ERROR;
    default:
      return STATUS_IO_ERROR;
  }
}

}  // namespace recman
