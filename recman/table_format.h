// Creating table files and opening them with their stored definition checked.
#ifndef RECMAN_TABLE_FORMAT_H
#define RECMAN_TABLE_FORMAT_H

#include <cstdint>
#include <string>

#include "recman/sqlite_handles.h"
#include "recman/table_definition.h"

namespace recman {

inline constexpr size_t kMaxKeys = 32;
// How long a connection waits for another one's write transaction before answering 85.
inline constexpr int kBusyTimeoutMilliseconds = 250;

// A definition a table file can carry: 1 to kMaxKeys keys, each with at least one segment inside
// the record; number segments 1, 2, 4 or 8 bytes long.
bool usableDefinition(const TableDefinition& definition);

// Opens an existing table file and reads its definition, checking the magic and the version.
// 0, 12 no such file, 30 not a table file, 46 written by a newer format, 85 busy, 2 I/O error.
// 30 also for a file with more than one name (hard links) and for a file under one of the
// standard names (standard_tables.h) whose definition is not that table's; `reason` (if given)
// then says which. A read-write connection is left in WAL mode with synchronous=FULL and the busy
// timeout set.
int32_t openTableFile(const std::string& path, bool readOnly, Database* db, TableDefinition* definition,
                      std::string* reason = nullptr);

}  // namespace recman

#endif
