// Every SQL text of the PostgreSQL backend. The session's search path is the data directory's
// schema, so no text names it; only table numbers and key numbers of a stored definition are ever
// written into a text (records_<table>, key<k>); values always go in as bound parameters.
//
// Schema of a data directory:
//   table_format(file_name PRIMARY KEY, table_number identity, magic, version, record_length)
//   table_keys(file_name, key_number, segment_number, segment_offset, segment_length, segment_type,
//              duplicates)                 the definition, as a table file of the SQLite store holds it
//   records_<table_number>(position identity PRIMARY KEY, change_count, data bytea, key0 bytea, ...)
//     keyK: key K in its ordered form (key_codec.h); bytea compares as memcmp. Index
//     records_<n>_keyK on (keyK, position) for a key with duplicates, UNIQUE on (keyK) otherwise,
//     so every get is one index seek, a get next over duplicates included.
#ifndef RECMAN_POSTGRES_SQL_H
#define RECMAN_POSTGRES_SQL_H

#include <cstdint>
#include <string>

#include "recman/table_definition.h"
#include "recman/table_sql.h"

namespace recman {

// Run once per schema, inside the creating transaction; `quotedSchema` is an escaped identifier.
std::string pgCreateSchemaSql(const std::string& quotedSchema);
const char* pgLockSchemaSql();          // $1 schema name: serialises creators of one schema
const char* pgInsertFormatSql();        // $1 file, $2 magic, $3 version, $4 length -> table_number
const char* pgInsertKeySql();           // $1 file, $2 key, $3 segment, $4 offset, $5 length, $6 type, $7 dup
std::string pgCreateRecordsSql(int64_t table, const TableDefinition& definition);
const char* pgSelectFormatSql();        // $1 file -> magic, version, record_length, table_number
const char* pgSelectKeysSql();          // $1 file -> the table_keys columns in key and segment order
const char* pgRecordsOidSql();          // $1 records table name -> its oid (names its record locks)
std::string pgRecordsTable(int64_t table);
std::string pgRecordsShapeSql(int64_t table, size_t keyCount);  // no rows; fails unless all columns exist

// The gets return position, change_count, data of at most one record. $1 is the key's ordered
// value; Next and Previous also take $2, the position to continue from. Equal on a key with
// duplicates finds the first record at or after $1: the caller compares its key.
std::string pgKeyQuerySql(KeyQuery query, int64_t table, size_t keyNumber, bool duplicates);
int pgKeyQueryParameters(KeyQuery query, bool duplicates);
std::string pgDirectSql(int64_t table);               // $1 position
std::string pgInsertSql(int64_t table, size_t keys);  // $1 data, $2.. keys -> position
// The record manager's insert names its position, taken first from the table's sequence, so that
// an insert whose commit reply was lost can be looked for afterwards.
std::string pgNextPositionSql(int64_t table);          // -> position
std::string pgInsertAtSql(int64_t table, size_t keys);  // $1 position, $2 data, $3.. keys
const char* pgEndSessionSql();  // $1 backend pid: ends an old session of this handle, -> done
std::string pgUpdateSql(int64_t table, size_t keys);  // $1 data, $2.. keys, position, change_count
std::string pgDeleteSql(int64_t table);               // $1 position, $2 change_count
const char* pgTryLockSql();  // $1 table oid, $2 position (both int4) -> taken
const char* pgUnlockSql();

}  // namespace recman

#endif
