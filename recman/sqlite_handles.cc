#include "recman/sqlite_handles.h"

#include "recman/log_write_buffer.h"
#include "vantor.h"

namespace recman {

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
