/*
 * Builds the SQL texts for a table file: its schema, the statements that store and read back its
 * definition, and the reads and writes of its records. Nothing here runs SQL or keeps state. One
 * helper names the key columns, so the schema, indexes, queries and writes agree on key0, key1 and
 * so on. Parameter numbers are a contract with the binding code, so renumbering one means changing
 * its binds too.
 */
#include "recman/table_sql.h"

namespace recman {
namespace {

std::string column(size_t keyNumber) { return "key" + std::to_string(keyNumber); }

}  // namespace

// Returns several statements in one string, so it needs an executor that runs them all; a single
// prepare compiles just the first. AUTOINCREMENT keeps SQLite from reusing a deleted record's
// position for a later one.
std::string createSchemaSql(const TableDefinition& definition) {
  std::string sql =
      "CREATE TABLE table_format(magic TEXT NOT NULL, version INTEGER NOT NULL,"
      " record_length INTEGER NOT NULL);"
      "CREATE TABLE table_keys(key_number INTEGER NOT NULL, segment_number INTEGER NOT NULL,"
      " segment_offset INTEGER NOT NULL, segment_length INTEGER NOT NULL, segment_type TEXT NOT NULL,"
      " duplicates INTEGER NOT NULL, PRIMARY KEY(key_number, segment_number));"
      "CREATE TABLE records(position INTEGER PRIMARY KEY AUTOINCREMENT,"
      " change_count INTEGER NOT NULL, data BLOB NOT NULL";
  for (size_t k = 0; k < definition.keys.size(); ++k) sql += ", " + column(k) + " BLOB NOT NULL";
  sql += ");";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    // With a unique key 0 and a key 1 that allows duplicates, this gives a UNIQUE index
    // records_key0 and a plain index records_key1.
    sql += definition.keys[k].duplicates ? "CREATE INDEX " : "CREATE UNIQUE INDEX ";
    sql += "records_" + column(k) + " ON records(" + column(k) + ");";
  }
  return sql;
}

const char* insertFormatSql() {
  return "INSERT INTO table_format(magic, version, record_length) VALUES(?1, ?2, ?3)";
}

const char* insertKeySql() {
  return "INSERT INTO table_keys(key_number, segment_number, segment_offset, segment_length,"
         " segment_type, duplicates) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
}

const char* selectFormatSql() { return "SELECT magic, version, record_length FROM table_format"; }

const char* selectKeysSql() {
  return "SELECT key_number, segment_number, segment_offset, segment_length, segment_type, duplicates"
         " FROM table_keys ORDER BY key_number, segment_number";
}

// Never a row-value comparison such as (key, position) > (?, ?): SQLite walks every duplicate of
// the key for it. The same key and a position range, then the next key value, are two seeks.
std::string keyQuerySql(KeyQuery query, size_t keyNumber) {
  const std::string k = column(keyNumber);
  const std::string select = "SELECT position, change_count, data FROM records ";
  switch (query) {
    case KeyQuery::Equal:
      return select + "WHERE " + k + " = ?1 ORDER BY position LIMIT 1";
    case KeyQuery::NextSameKey:
      return select + "WHERE " + k + " = ?1 AND position > ?2 ORDER BY position LIMIT ?3";
    case KeyQuery::NextGreaterKey:
      return select + "WHERE " + k + " > ?1 ORDER BY " + k + ", position LIMIT ?2";
    case KeyQuery::PreviousSameKey:
      // Descending order makes LIMIT 1 take the nearest earlier duplicate rather than the first
      // one.
      return select + "WHERE " + k + " = ?1 AND position < ?2 ORDER BY position DESC LIMIT 1";
    case KeyQuery::PreviousLesserKey:
      return select + "WHERE " + k + " < ?1 ORDER BY " + k + " DESC, position DESC LIMIT 1";
    case KeyQuery::First:
      return select + "ORDER BY " + k + ", position LIMIT 1";
    case KeyQuery::Last:
      return select + "ORDER BY " + k + " DESC, position DESC LIMIT 1";
  }
  // Reached just for a value outside the enumerators.
  return {};
}

std::string recordsShapeSql(size_t keyCount) {
  std::string sql = "SELECT position, change_count, data";
  for (size_t k = 0; k < keyCount; ++k) sql += ", " + column(k);
  return sql + " FROM records LIMIT 0";
}

std::string directSql() { return "SELECT position, change_count, data FROM records WHERE position = ?1"; }

std::string directRunSql() {
  // If position ?1 is gone, the run starts at the next higher one, so the first row need not be
  // ?1.
  return "SELECT position, change_count, data FROM records WHERE position >= ?1 ORDER BY position"
         " LIMIT ?2";
}

std::string insertSql(size_t keyCount) {
  std::string columns = "change_count, data";
  std::string values = "0, ?1";
  for (size_t k = 0; k < keyCount; ++k) {
    columns += ", " + column(k);
    // Key k binds at k + 2 because ?1 is the data: two keys give VALUES(0, ?1, ?2, ?3).
    values += ", ?" + std::to_string(k + 2);
  }
  return "INSERT INTO records(" + columns + ") VALUES(" + values + ")";
}

// Only when the record is still as this handle read it: otherwise nothing changes (80).
std::string updateSql(size_t keyCount) {
  // One bit per key, so 3 keys give 7. Shifting a 32-bit value by 32 is undefined, hence the
  // separate case.
  return updateSql(keyCount, keyCount >= 32 ? ~0u : (1u << keyCount) - 1);
}

// A key column left out of the SET keeps its index entry untouched, which is most of what an
// update costs beyond the record itself.
std::string updateSql(size_t keyCount, uint32_t changedKeys) {
  std::string sql = "UPDATE records SET change_count = change_count + 1, data = ?1";
  for (size_t k = 0; k < keyCount; ++k) {
    // Keys from 32 on have no bit in the mask and are always set.
    if (k < 32 && !(changedKeys & (1u << k))) continue;
    sql += ", " + column(k) + " = ?" + std::to_string(k + 2);
  }
  // These numbers depend on keyCount, not on how many keys are set: 3 keys with mask 5 set key0 =
  // ?2 and key2 = ?4, skip ?3, and still compare ?5 and ?6.
  sql += " WHERE position = ?" + std::to_string(keyCount + 2) + " AND change_count = ?" +
         std::to_string(keyCount + 3);
  return sql;
}

// A record changed or deleted since it was read matches no row, which SQLite reports as zero
// changes, not as an error.
std::string deleteSql() { return "DELETE FROM records WHERE position = ?1 AND change_count = ?2"; }

}  // namespace recman
