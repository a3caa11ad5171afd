/*
 * Creates table definitions in a PostgreSQL schema and reads them back, checking what is stored
 * before it is used. Creation runs in one transaction: a format row per table, a row per key
 * segment, then the records table named by the number the format row returned. Reading goes the
 * same way, from format row to key rows to records table, and stops at the first part that does
 * not fit. Both sides share the key type names and the format constants, so a change to one must
 * suit the other.
 */
#include "recman/postgres_schema.h"

#include <memory>

#include "recman/postgres_sql.h"
#include "recman/table_format.h"
#include "recman/table_sql.h"
#include "vantor.h"

namespace recman {
namespace {

// DO NOT CHANGE: the same names as a table file of the SQLite store carries.
const char* typeName(KeyType type) {
  // A value outside the enum gives an empty name, which typeFromName matches to no type.
  switch (type) {
    case KeyType::Signed: return "signed";
    case KeyType::Unsigned: return "unsigned";
    case KeyType::String: return "string";
  }
  return "";
}

// Searches through typeName, so each spelling exists in one place. *type is untouched when the
// name is unknown.
bool typeFromName(const std::string& name, KeyType* type) {
  for (KeyType t : {KeyType::Signed, KeyType::Unsigned, KeyType::String}) {
    if (name == typeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

// A missing schema or table is a missing table file; anything else the statement's status.
int32_t openFailure(const PgResult& result) {
  const std::string state = result.sqlState();
  if (state == "42P01" || state == "3F000") return STATUS_FILE_NOT_FOUND;
  return statusFromResult(result);
}

// Rebuilds the keys from one row per segment; definition->keys must be empty at the start, since
// its size tells which key number comes next. On failure the definition may be left partly filled.
int32_t readKeys(PgConnection& connection, const std::string& fileName, TableDefinition* definition) {
  PgParameters file;
  file.text(fileName);
  PgResult keys = connection.run(pgSelectKeysSql(), file);
  if (!keys.ok()) return openFailure(keys);
  for (int row = 0; row < keys.rows(); ++row) {
    const int64_t keyNumber = keys.int64(row, 0);
    const int64_t segmentNumber = keys.int64(row, 1);
    const int64_t offset = keys.int64(row, 2);
    const int64_t length = keys.int64(row, 3);
    KeyType type;
    int typeLength = 0;
    const uint8_t* typeText = keys.bytes(row, 4, &typeLength);
    if (typeText == nullptr ||
        !typeFromName(std::string(reinterpret_cast<const char*>(typeText), typeLength), &type)) {
      return STATUS_NOT_A_TABLE;
    }
    const bool duplicates = keys.int64(row, 5) != 0;
    // Rows come in key and segment order; numbering must have no gaps.
    if (keyNumber == static_cast<int64_t>(definition->keys.size()) && segmentNumber == 0) {
      definition->keys.push_back(KeyDefinition{{}, duplicates});
    } else if (definition->keys.empty() || keyNumber != static_cast<int64_t>(definition->keys.size()) - 1 ||
               segmentNumber != static_cast<int64_t>(definition->keys.back().segments.size()) ||
               duplicates != definition->keys.back().duplicates) {
      return STATUS_NOT_A_TABLE;
    }
    // Checked before the casts below, which would otherwise cut a value such as 65537 down to 1. A
    // NULL length reads as 0 and is refused here too.
    if (offset < 0 || offset > UINT16_MAX || length < 1 || length > UINT16_MAX) return STATUS_NOT_A_TABLE;
    definition->keys.back().segments.push_back(
        KeySegment{static_cast<uint16_t>(offset), static_cast<uint16_t>(length), type});
  }
  return usableDefinition(*definition) ? STATUS_SUCCESS : STATUS_NOT_A_TABLE;
}

// Must run inside the caller's transaction: on failure, rows already inserted here are undone only
// by its rollback.
int32_t insertDefinition(PgConnection& connection, const NamedDefinition& table, std::string* error) {
  PgParameters format;
  format.text(table.fileName);
  format.text(kTableMagic);
  format.int64(kTableFormatVersion);
  format.int64(table.definition.recordLength);
  PgResult inserted = connection.run(pgInsertFormatSql(), format);
  if (!inserted.ok()) return statusFromResult(inserted);
  // No returned row means the name is taken. The message holds for the whole list, because the
  // caller then rolls back the tables made before this one as well.
  if (inserted.rows() != 1) {
    if (error) *error = table.fileName + " already exists; no table was created";
    return STATUS_FILE_EXISTS;
  }
  // The number given by the database, not the file name, names the records table, so this insert
  // has to come first.
  const int64_t number = inserted.int64(0, 0);
  for (size_t k = 0; k < table.definition.keys.size(); ++k) {
    const KeyDefinition& key = table.definition.keys[k];
    for (size_t s = 0; s < key.segments.size(); ++s) {
      PgParameters row;
      row.text(table.fileName);
      row.int64(static_cast<int64_t>(k));
      row.int64(static_cast<int64_t>(s));
      row.int64(key.segments[s].offset);
      row.int64(key.segments[s].length);
      row.text(typeName(key.segments[s].type));
      row.int64(key.duplicates ? 1 : 0);
      PgResult done = connection.run(pgInsertKeySql(), row);
      if (!done.ok()) return statusFromResult(done);
    }
  }
  PgResult records = connection.command(pgCreateRecordsSql(number, table.definition));
  return records.ok() ? STATUS_SUCCESS : statusFromResult(records);
}

}  // namespace

// Creates all the tables or none. An empty list still creates the schema.
int32_t createDatabaseTables(const DatabaseSetting& setting, const std::vector<NamedDefinition>& tables,
                             std::string* error) {
  // Every definition is checked before connecting, so an unusable one costs no database work.
  for (const NamedDefinition& table : tables) {
    if (!usableDefinition(table.definition)) return STATUS_INVALID_OPERATION;
  }
  PgConnection connection;
  std::string reason;
  // The session's search path may name a schema that does not exist yet; PostgreSQL accepts that,
  // and names resolve there once it has been created.
  int32_t status = connection.connect(setting, &reason);
  if (status != STATUS_SUCCESS) {
    if (error) *error = reason;
    return status;
  }
  // An identifier cannot be a bound parameter, so the schema name is quoted for the SQL text.
  // libpq allocates the quoted copy, and PQfreemem must release it.
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeIdentifier(connection.get(), setting.schema.c_str(), setting.schema.size()), &PQfreemem);
  if (!quoted) return STATUS_IO_ERROR;

  PgParameters schema;
  schema.text(setting.schema);
  status = STATUS_SUCCESS;
  if (!connection.command("BEGIN").ok()) status = STATUS_IO_ERROR;
  if (status == STATUS_SUCCESS) {
    // Two creators of one new schema would both try to make its tables; one waits for the other.
    PgResult locked = connection.run(pgLockSchemaSql(), schema);
    PgResult made = locked.ok() ? connection.command(pgCreateSchemaSql(quoted.get())) : PgResult();
    // The lock is tested first: when it failed, made is only an empty placeholder with no SQLSTATE
    // of its own.
    if (!locked.ok()) status = statusFromResult(locked);
    else if (!made.ok()) status = statusFromResult(made);
  }
  for (size_t i = 0; i < tables.size() && status == STATUS_SUCCESS; ++i) {
    status = insertDefinition(connection, tables[i], error);
  }
  if (status == STATUS_SUCCESS) {
    PgResult committed = connection.command("COMMIT");
    if (!committed.ok()) status = statusFromResult(committed);
  } else {
    connection.command("ROLLBACK");
  }
  // STATUS_FILE_EXISTS is left out because insertDefinition has already written its own line.
  if (status != STATUS_SUCCESS && status != STATUS_FILE_EXISTS && error) {
    *error = "cannot create the tables in schema " + setting.schema + " (" + connection.server() +
             "): " + PQerrorMessage(connection.get());
    while (!error->empty() && error->back() == '\n') error->pop_back();
  }
  return status;
}

// Fills *table step by step, so its contents count only when the status is STATUS_SUCCESS.
int32_t readStoredTable(PgConnection& connection, const std::string& fileName, StoredTable* table) {
  PgParameters file;
  file.text(fileName);
  PgResult format = connection.run(pgSelectFormatSql(), file);
  if (!format.ok()) return openFailure(format);
  if (format.rows() != 1) return STATUS_FILE_NOT_FOUND;
  int magicLength = 0;
  const uint8_t* magic = format.bytes(0, 0, &magicLength);
  // The magic comes before the version, and the version before the keys: a number from a foreign
  // row means nothing, and a newer format may store its keys differently.
  if (magic == nullptr || std::string(reinterpret_cast<const char*>(magic), magicLength) != kTableMagic) {
    return STATUS_NOT_A_TABLE;
  }
  const int64_t version = format.int64(0, 1);
  if (version > kTableFormatVersion) return STATUS_NEWER_FORMAT;
  const int64_t length = format.int64(0, 2);
  if (version < 1 || length < 1 || length > UINT16_MAX) return STATUS_NOT_A_TABLE;
  table->definition.recordLength = static_cast<uint16_t>(length);
  table->number = format.int64(0, 3);
  // A StoredTable used before would otherwise make readKeys expect the wrong first key number.
  table->definition.keys.clear();
  int32_t status = readKeys(connection, fileName, &table->definition);
  if (status != STATUS_SUCCESS) return status;

  PgParameters records;
  records.text(pgRecordsTable(table->number));
  PgResult oid = connection.run(pgRecordsOidSql(), records);
  if (!oid.ok()) return statusFromResult(oid);
  // No row or a NULL oid means that the format row is there but its records table is not.
  if (oid.rows() != 1 || PQgetisnull(oid.get(), 0, 0)) return STATUS_NOT_A_TABLE;
  // int64 needs 8 bytes, so the query has to return the oid as a bigint; a plain 4-byte oid would
  // read as 0.
  table->oid = static_cast<uint32_t>(oid.int64(0, 0));
  // The records table must have a column for every key the definition names.
  PgResult shape = connection.run(pgRecordsShapeSql(table->number, table->definition.keys.size()), PgParameters());
  // 42703 is undefined_column: the records table lacks a column that the definition calls for.
  // Other errors say nothing about its shape and keep their own status.
  if (!shape.ok()) return shape.sqlState() == "42703" ? STATUS_NOT_A_TABLE : statusFromResult(shape);
  return STATUS_SUCCESS;
}

}  // namespace recman
