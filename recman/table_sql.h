// Every SQL text the record manager runs. Only key numbers of the table's own definition are ever
// written into a text (as the column name keyN); values always go in as bound parameters.
//
// File layout (one SQLite database per table file):
//   table_format(magic, version, record_length)      one row; magic and version checked on open
//   table_keys(key_number, segment_number, segment_offset, segment_length, segment_type, duplicates)
//   records(position INTEGER PRIMARY KEY AUTOINCREMENT, change_count, data, key0, key1, ...)
//     data: the record, whole; keyN: key N in its ordered form (key_codec.h), indexed as
//     records_keyN (UNIQUE when the key allows no duplicates). An index entry ends with the
//     rowid, so "keyN = ? AND position > ?" is one seek.
#ifndef RECMAN_TABLE_SQL_H
#define RECMAN_TABLE_SQL_H

#include <cstdint>
#include <string>

#include "recman/table_definition.h"

namespace recman {

// DO NOT CHANGE: stored in every table file. A file whose version is higher was written by a
// newer record manager (46); the magic tells a table file from any other SQLite database (30).
inline constexpr char kTableMagic[] = "recman table file";
inline constexpr int64_t kTableFormatVersion = 1;

std::string createSchemaSql(const TableDefinition& definition);
const char* insertFormatSql();   // (?1 magic, ?2 version, ?3 record length)
const char* insertKeySql();      // (?1 key, ?2 segment, ?3 offset, ?4 length, ?5 type, ?6 duplicates)
const char* selectFormatSql();   // -> magic, version, record_length
const char* selectKeysSql();     // -> the table_keys columns, in key and segment order

// The gets. Each returns position, change_count, data of at most one record, but for the nexts,
// which return at most the number of records in their last parameter (a read ahead); ?1 is the
// key's ordered value, ?2 a position.
enum class KeyQuery {
  Equal,           // first duplicate of ?1
  NextSameKey,     // next ?3 duplicates of ?1 after position ?2
  NextGreaterKey,  // next ?2 records in key order, from the first of the next key value after ?1
  PreviousSameKey,
  PreviousLesserKey,
  First,
  Last,
};
inline constexpr int kKeyQueryCount = 7;
std::string keyQuerySql(KeyQuery query, size_t keyNumber);

std::string recordsShapeSql(size_t keyCount);  // no rows; prepares only if every column is there
std::string directSql();                   // ?1 position
std::string directRunSql();                // ?1 position, ?2 records at most: that one and the next
std::string insertSql(size_t keyCount);    // ?1 data, ?2.. key0..
std::string updateSql(size_t keyCount);    // ?1 data, ?2.. keys, then position, change_count
// The same, setting only the keys whose bit is in `changedKeys` (the parameters keep their numbers).
std::string updateSql(size_t keyCount, uint32_t changedKeys);
std::string deleteSql();                   // ?1 position, ?2 change_count

}  // namespace recman

#endif
