/*
 * Turns a table definition into an SQLite file and reads it back, refusing files whose stored
 * definition does not hold together. Creation checks the definition, claims the file name, then
 * writes schema and definition rows in one transaction. Opening goes the other way: file checks,
 * connection, format row, key rows, comparison with the standard tables, and last the connection's
 * journal settings. The record length has to be read before the keys, because the check that ends
 * the key reading measures segments against it. The public entry points for creating, checking and
 * reading a definition first offer the path to the database store, and go on to the file only if
 * it declines.
 */
#include "recman/table_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recman/database_store.h"
#include "recman/standard_tables.h"
#include "recman/table_sql.h"
#include "vantor.h"

namespace recman {
namespace {

// These words are stored in the key rows and matched again on opening, so changing one would make
// existing tables answer STATUS_NOT_A_TABLE.
const char* typeName(KeyType type) {
  switch (type) {
    case KeyType::Signed: return "signed";
    case KeyType::Unsigned: return "unsigned";
    case KeyType::String: return "string";
  }
  return "";
}

// Searches through typeName, so writing and reading share one spelling. The match is exact,
// including case; a NULL column or an unknown word gives false and leaves *type unset.
bool typeFromName(const unsigned char* name, KeyType* type) {
  if (name == nullptr) return false;
  for (KeyType t : {KeyType::Signed, KeyType::Unsigned, KeyType::String}) {
    if (std::strcmp(reinterpret_cast<const char*>(name), typeName(t)) == 0) {
      *type = t;
      return true;
    }
  }
  return false;
}

// A file that SQLite cannot read as a database, or whose schema is not ours, is not a table file.
int32_t openFailure(int resultCode) {
  // The low byte is the primary result code, so an extended code is judged like its base:
  // SQLITE_CORRUPT_VTAB, 267, gives 267 & 0xff = 11, SQLITE_CORRUPT.
  switch (resultCode & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:  // no such table, no such column
    case SQLITE_MISMATCH:
      return STATUS_NOT_A_TABLE;
    default:
      return statusFromSqlite(resultCode);
  }
}

// Sets *recordLength only on success. An empty format table counts as not a table, the same as a
// wrong magic.
int32_t readFormat(sqlite3* db, uint16_t* recordLength) {
  Statement format;
  int rc = format.prepare(db, selectFormatSql());
  if (rc != SQLITE_OK) return openFailure(rc);
  rc = sqlite3_step(format.get());
  if (rc == SQLITE_DONE) return STATUS_NOT_A_TABLE;
  if (rc != SQLITE_ROW) return openFailure(rc);
  const unsigned char* magic = sqlite3_column_text(format.get(), 0);
  if (magic == nullptr || std::strcmp(reinterpret_cast<const char*>(magic), kTableMagic) != 0 ||
      sqlite3_column_type(format.get(), 1) != SQLITE_INTEGER) {
    return STATUS_NOT_A_TABLE;
  }
  const int64_t version = sqlite3_column_int64(format.get(), 1);
  // Tested before the length, so a file of a later format is reported as newer even when its other
  // columns would not pass here.
  if (version > kTableFormatVersion) return STATUS_NEWER_FORMAT;
  const int64_t length = sqlite3_column_int64(format.get(), 2);
  // A NULL length reads as 0 and is refused here too; the upper bound keeps the cast below from
  // cutting the value.
  if (version < 1 || length < 1 || length > UINT16_MAX) return STATUS_NOT_A_TABLE;
  *recordLength = static_cast<uint16_t>(length);
  return STATUS_SUCCESS;
}

// Appends to definition->keys and takes the next expected numbers from its size, so the caller
// passes it empty, with recordLength already set. After a failure it may hold some of the keys.
int32_t readKeys(sqlite3* db, TableDefinition* definition) {
  Statement keys;
  int rc = keys.prepare(db, selectKeysSql());
  if (rc != SQLITE_OK) return openFailure(rc);
  sqlite3_stmt* s = keys.get();
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int64_t keyNumber = sqlite3_column_int64(s, 0);
    const int64_t segmentNumber = sqlite3_column_int64(s, 1);
    const int64_t offset = sqlite3_column_int64(s, 2);
    const int64_t length = sqlite3_column_int64(s, 3);
    KeyType type;
    if (!typeFromName(sqlite3_column_text(s, 4), &type)) return STATUS_NOT_A_TABLE;
    const bool duplicates = sqlite3_column_int64(s, 5) != 0;
    // Rows come in key and segment order; numbering must have no gaps.
    if (keyNumber == static_cast<int64_t>(definition->keys.size()) && segmentNumber == 0) {
      // For rows (0,0), (1,0), (1,1) the first two each start a key, as the size is 0 and then 1;
      // the third matches key 1 with one segment so far and is appended to it. A row (1,2) in its
      // place would be refused.
      definition->keys.push_back(KeyDefinition{{}, duplicates});
    } else if (definition->keys.empty() ||
               keyNumber != static_cast<int64_t>(definition->keys.size()) - 1 ||
               segmentNumber != static_cast<int64_t>(definition->keys.back().segments.size()) ||
               duplicates != definition->keys.back().duplicates) {
      return STATUS_NOT_A_TABLE;
    }
    // Checked before narrowing to 16 bits: an offset of 65536 would otherwise turn into 0 and look
    // valid.
    if (offset < 0 || offset > UINT16_MAX || length < 1 || length > UINT16_MAX) return STATUS_NOT_A_TABLE;
    definition->keys.back().segments.push_back(
        KeySegment{static_cast<uint16_t>(offset), static_cast<uint16_t>(length), type});
  }
  if (rc != SQLITE_DONE) return openFailure(rc);
  if (!usableDefinition(*definition)) return STATUS_NOT_A_TABLE;
  // The records table must have a column for every key the definition names.
  Statement shape;
  // Preparing is enough: SQLite resolves column names then, so a missing one fails without a row
  // being read.
  rc = shape.prepare(db, recordsShapeSql(definition->keys.size()));
  return rc == SQLITE_OK ? STATUS_SUCCESS : openFailure(rc);
}

// Runs inside the caller's transaction and leaves the rollback to it.
int32_t writeDefinition(sqlite3* db, const TableDefinition& definition) {
  Statement format;
  if (format.prepare(db, insertFormatSql()) != SQLITE_OK) return STATUS_IO_ERROR;
  sqlite3_bind_text(format.get(), 1, kTableMagic, -1, SQLITE_STATIC);
  sqlite3_bind_int64(format.get(), 2, kTableFormatVersion);
  sqlite3_bind_int64(format.get(), 3, definition.recordLength);
  if (sqlite3_step(format.get()) != SQLITE_DONE) return STATUS_IO_ERROR;

  Statement key;
  if (key.prepare(db, insertKeySql()) != SQLITE_OK) return STATUS_IO_ERROR;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const KeyDefinition& keyDefinition = definition.keys[k];
    for (size_t s = 0; s < keyDefinition.segments.size(); ++s) {
      const KeySegment& segment = keyDefinition.segments[s];
      // A statement that has been stepped must be reset before SQLite accepts new bindings.
      sqlite3_reset(key.get());
      sqlite3_bind_int64(key.get(), 1, static_cast<int64_t>(k));
      sqlite3_bind_int64(key.get(), 2, static_cast<int64_t>(s));
      sqlite3_bind_int64(key.get(), 3, segment.offset);
      sqlite3_bind_int64(key.get(), 4, segment.length);
      sqlite3_bind_text(key.get(), 5, typeName(segment.type), -1, SQLITE_STATIC);
      // The flag belongs to the key but is repeated in each of its segment rows; readKeys refuses
      // a key whose rows disagree.
      sqlite3_bind_int64(key.get(), 6, keyDefinition.duplicates ? 1 : 0);
      if (sqlite3_step(key.get()) != SQLITE_DONE) return STATUS_IO_ERROR;
    }
  }
  return STATUS_SUCCESS;
}

int32_t buildNewFile(const std::string& path, const TableDefinition& definition) {
  Database db;
  if (db.open(path, false) != SQLITE_OK) return STATUS_IO_ERROR;
  // WAL is stored in the file: every later connection finds it on.
  if (db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL") != SQLITE_OK) return STATUS_IO_ERROR;
  if (db.execute("BEGIN IMMEDIATE") != SQLITE_OK) return STATUS_IO_ERROR;
  if (db.execute(createSchemaSql(definition).c_str()) != SQLITE_OK ||
      writeDefinition(db.get(), definition) != STATUS_SUCCESS || db.execute("COMMIT") != SQLITE_OK) {
    db.execute("ROLLBACK");
    return STATUS_IO_ERROR;
  }
  return STATUS_SUCCESS;
}

}  // namespace

bool usableDefinition(const TableDefinition& definition) {
  if (definition.recordLength == 0 || definition.keys.empty() || definition.keys.size() > kMaxKeys) {
    return false;
  }
  for (const KeyDefinition& key : definition.keys) {
    if (key.segments.empty()) return false;
    for (const KeySegment& segment : key.segments) {
      // A segment may end exactly at the record's end: in a 112-byte record, 4 bytes at offset 108
      // fit (112), at offset 109 they do not (113).
      if (segment.length == 0 || size_t{segment.offset} + segment.length > definition.recordLength) {
        return false;
      }
      const uint16_t n = segment.length;
      if (segment.type != KeyType::String && n != 1 && n != 2 && n != 4 && n != 8) return false;
    }
  }
  return true;
}

int32_t createTable(const std::string& path, const TableDefinition& definition) {
  if (!usableDefinition(definition)) return STATUS_INVALID_OPERATION;
  if (int32_t status; createInDatabase(path, definition, &status)) return status;
  // O_EXCL: of two creators of the same table, exactly one wins; the other gets 59.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? STATUS_FILE_EXISTS : STATUS_IO_ERROR;
  ::close(fd);
  const int32_t status = buildNewFile(path, definition);
  // O_EXCL proved that this call made the file, so removing it cannot take away another creator's
  // table.
  if (status != STATUS_SUCCESS) {
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
  }
  return status;
}

// Fills *reason only together with STATUS_NOT_A_TABLE. On failure *definition may already be
// partly overwritten.
int32_t openTableFile(const std::string& path, bool readOnly, Database* db, TableDefinition* definition,
                      std::string* reason) {
  auto refuse = [reason](const std::string& why) {
    if (reason) *reason = why;
    return STATUS_NOT_A_TABLE;
  };
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? STATUS_FILE_NOT_FOUND : STATUS_IO_ERROR;
  }
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  // SQLite keeps the write-ahead log beside the name a file is opened by: two names of one file
  // would keep two logs, each blind to the other's writes, and two lock files.
  if (info.st_nlink > 1) {
    return refuse("the file has " + std::to_string(info.st_nlink) +
                  " names (hard links); a table file must have exactly one");
  }
  int rc = db->open(path, readOnly);
  if (rc != SQLITE_OK) return statusFromSqlite(rc);
  // Set before the first read, so that a lock held by another connection is waited for instead of
  // failing at once.
  sqlite3_busy_timeout(db->get(), kBusyTimeoutMilliseconds);

  definition->keys.clear();
  int32_t status = readFormat(db->get(), &definition->recordLength);
  if (status == STATUS_SUCCESS) status = readKeys(db->get(), definition);
  if (status == STATUS_NOT_A_TABLE) return refuse("not a table file of the record manager");
  if (status != STATUS_SUCCESS) return status;
  // Under a shared table's name the file must carry that table's definition: the tasks size their
  // key handles, key buffers and records by it.
  const size_t slash = path.rfind('/');
  // Only the last path component is compared: "data/QHEAD.DBF" is checked as "QHEAD.DBF". A name
  // outside the standard tables yields an empty difference and passes.
  const std::string difference =
      differenceFromStandard(slash == std::string::npos ? path : path.substr(slash + 1), *definition);
  if (!difference.empty()) return refuse(difference);
  if (readOnly) return STATUS_SUCCESS;
  // Unlike WAL, synchronous is not kept in the file, so each writing connection has to set it
  // again.
  rc = db->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
  return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(rc);
}

int32_t checkTableFile(const std::string& path, std::string* reason) {
  if (int32_t status; checkInDatabase(path, reason, &status)) return status;
  Database db;
  TableDefinition definition;
  return openTableFile(path, true, &db, &definition, reason);
}

int32_t readTableDefinition(const std::string& path, TableDefinition* definition) {
  if (int32_t status; readFromDatabase(path, definition, &status)) return status;
  Database db;
  // Read into a local first, so a file that fails part way leaves the caller's definition as it
  // was.
  TableDefinition read;
  const int32_t status = openTableFile(path, true, &db, &read);
  if (status == STATUS_SUCCESS) *definition = std::move(read);
  return status;
}

}  // namespace recman
