#include "recman/postgres_sql.h"

namespace recman {
namespace {

std::string column(size_t keyNumber) { return "key" + std::to_string(keyNumber); }
std::string parameter(size_t number) { return "$" + std::to_string(number); }

}  // namespace

std::string pgCreateSchemaSql(const std::string& quotedSchema) {
  return "CREATE SCHEMA IF NOT EXISTS " + quotedSchema +
         ";"
         "CREATE TABLE IF NOT EXISTS " + quotedSchema +
         ".table_format(file_name text PRIMARY KEY,"
         " table_number bigint GENERATED ALWAYS AS IDENTITY UNIQUE, magic text NOT NULL,"
         " version bigint NOT NULL, record_length bigint NOT NULL);"
         "CREATE TABLE IF NOT EXISTS " + quotedSchema +
         ".table_keys(file_name text NOT NULL REFERENCES " + quotedSchema +
         ".table_format ON DELETE CASCADE,"
         " key_number bigint NOT NULL, segment_number bigint NOT NULL, segment_offset bigint NOT NULL,"
         " segment_length bigint NOT NULL, segment_type text NOT NULL, duplicates bigint NOT NULL,"
         " PRIMARY KEY(file_name, key_number, segment_number))";
}

const char* pgLockSchemaSql() { return "SELECT pg_catalog.pg_advisory_xact_lock(pg_catalog.hashtext($1))"; }

const char* pgInsertFormatSql() {
  return "INSERT INTO table_format(file_name, magic, version, record_length) VALUES($1, $2, $3, $4)"
         " ON CONFLICT (file_name) DO NOTHING RETURNING table_number";
}

const char* pgInsertKeySql() {
  return "INSERT INTO table_keys(file_name, key_number, segment_number, segment_offset, segment_length,"
         " segment_type, duplicates) VALUES($1, $2, $3, $4, $5, $6, $7)";
}

std::string pgRecordsTable(int64_t table) { return "records_" + std::to_string(table); }

std::string pgCreateRecordsSql(int64_t table, const TableDefinition& definition) {
  const std::string records = pgRecordsTable(table);
  // Positions never return to another record (a sequence), and fit the caller's 32 bits.
  std::string sql = "CREATE TABLE " + records +
                    "(position bigint GENERATED ALWAYS AS IDENTITY (MINVALUE 1 MAXVALUE 4294967295) PRIMARY KEY,"
                    " change_count bigint NOT NULL, data bytea NOT NULL";
  for (size_t k = 0; k < definition.keys.size(); ++k) sql += ", " + column(k) + " bytea NOT NULL";
  sql += ");";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const bool duplicates = definition.keys[k].duplicates;
    sql += std::string(duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ") + records + "_" + column(k) + " ON " +
           records + "(" + column(k) + (duplicates ? ", position);" : ");");
  }
  return sql;
}

const char* pgSelectFormatSql() {
  return "SELECT magic, version, record_length, table_number FROM table_format WHERE file_name = $1";
}

const char* pgSelectKeysSql() {
  return "SELECT key_number, segment_number, segment_offset, segment_length, segment_type, duplicates"
         " FROM table_keys WHERE file_name = $1 ORDER BY key_number, segment_number";
}

// Resolved through the search path: only the data directory's own schema.
const char* pgRecordsOidSql() { return "SELECT pg_catalog.to_regclass($1)::oid::bigint"; }

std::string pgRecordsShapeSql(int64_t table, size_t keyCount) {
  std::string sql = "SELECT position, change_count, data";
  for (size_t k = 0; k < keyCount; ++k) sql += ", " + column(k);
  return sql + " FROM " + pgRecordsTable(table) + " LIMIT 0";
}

// A key with duplicates orders by (key, position); the row comparison continues from the current
// record in one index seek, PostgreSQL using the index for it (see recman/README.md for the plans).
std::string pgKeyQuerySql(KeyQuery query, int64_t table, size_t keyNumber, bool duplicates) {
  const std::string k = column(keyNumber);
  const std::string select = "SELECT position, change_count, data FROM " + pgRecordsTable(table) + " ";
  const std::string ascending = duplicates ? " ORDER BY " + k + ", position LIMIT 1" : " ORDER BY " + k + " LIMIT 1";
  const std::string descending =
      duplicates ? " ORDER BY " + k + " DESC, position DESC LIMIT 1" : " ORDER BY " + k + " DESC LIMIT 1";
  const std::string here = duplicates ? "(" + k + ", position)" : k;
  const std::string from = duplicates ? "($1, $2)" : "$1";
  switch (query) {
    case KeyQuery::Equal:
      // With duplicates, "k = $1 ORDER BY position" may be planned as a walk of the positions
      // that filters on k; the row comparison always seeks (k, 0) in the key's index. The caller
      // checks that the record found has the key it looked for.
      return duplicates ? select + "WHERE (" + k + ", position) > ($1, 0)" + ascending
                        : select + "WHERE " + k + " = $1" + ascending;
    case KeyQuery::NextSameKey:
    case KeyQuery::NextGreaterKey:
      return select + "WHERE " + here + " > " + from + ascending;
    case KeyQuery::PreviousSameKey:
    case KeyQuery::PreviousLesserKey:
      return select + "WHERE " + here + " < " + from + descending;
    case KeyQuery::First:
      return select + ascending.substr(1);
    case KeyQuery::Last:
      return select + descending.substr(1);
  }
  return {};
}

int pgKeyQueryParameters(KeyQuery query, bool duplicates) {
  switch (query) {
    case KeyQuery::First:
    case KeyQuery::Last:
      return 0;
    case KeyQuery::Equal:
      return 1;
    default:
      return duplicates ? 2 : 1;
  }
}

std::string pgDirectSql(int64_t table) {
  return "SELECT position, change_count, data FROM " + pgRecordsTable(table) + " WHERE position = $1";
}

std::string pgInsertSql(int64_t table, size_t keys) {
  std::string columns = "change_count, data";
  std::string values = "0, $1";
  for (size_t k = 0; k < keys; ++k) {
    columns += ", " + column(k);
    values += ", " + parameter(k + 2);
  }
  return "INSERT INTO " + pgRecordsTable(table) + "(" + columns + ") VALUES(" + values + ") RETURNING position";
}

std::string pgNextPositionSql(int64_t table) {
  return "SELECT pg_catalog.nextval(pg_catalog.pg_get_serial_sequence('" + pgRecordsTable(table) + "', 'position'))";
}

std::string pgInsertAtSql(int64_t table, size_t keys) {
  std::string columns = "position, change_count, data";
  std::string values = "$1, 0, $2";
  for (size_t k = 0; k < keys; ++k) {
    columns += ", " + column(k);
    values += ", " + parameter(k + 3);
  }
  return "INSERT INTO " + pgRecordsTable(table) + "(" + columns + ") OVERRIDING SYSTEM VALUE VALUES(" + values + ")";
}

// Waits for the old session to be gone (pg_terminate_backend waits up to the timeout given), so
// that what it committed, or not, is final when the record is looked at.
const char* pgEndSessionSql() {
  return "SELECT pg_catalog.pg_terminate_backend($1, 1000) OR NOT EXISTS"
         " (SELECT 1 FROM pg_catalog.pg_stat_activity WHERE pid = $1)";
}

// Only when the record is still as this handle read it: otherwise nothing changes (80).
std::string pgUpdateSql(int64_t table, size_t keys) {
  std::string sql = "UPDATE " + pgRecordsTable(table) + " SET change_count = change_count + 1, data = $1";
  for (size_t k = 0; k < keys; ++k) sql += ", " + column(k) + " = " + parameter(k + 2);
  return sql + " WHERE position = " + parameter(keys + 2) + " AND change_count = " + parameter(keys + 3);
}

std::string pgDeleteSql(int64_t table) {
  return "DELETE FROM " + pgRecordsTable(table) + " WHERE position = $1 AND change_count = $2";
}

const char* pgTryLockSql() { return "SELECT pg_catalog.pg_try_advisory_lock($1, $2)"; }
const char* pgUnlockSql() { return "SELECT pg_catalog.pg_advisory_unlock($1, $2)"; }

}  // namespace recman
