// Table creation and definition reads for a data directory whose tables live in a database: the
// file store's createTable, readTableDefinition and createStandardTables hand over to these when
// the directory names one (database_setting.h).
#ifndef RECMAN_DATABASE_STORE_H
#define RECMAN_DATABASE_STORE_H

#include <cstdint>
#include <string>

#include "recman/table_definition.h"

namespace recman {

// Each returns false when the table at `path` is a file of the SQLite store (nothing done), and
// true with *status set otherwise (a recman.toml that cannot be used gives 2).
bool createInDatabase(const std::string& path, const TableDefinition& definition, int32_t* status);
bool readFromDatabase(const std::string& path, TableDefinition* definition, int32_t* status);
bool checkInDatabase(const std::string& path, std::string* reason, int32_t* status);
bool createStandardInDatabase(const std::string& directoryPrefix, std::string* error, int32_t* status);

}  // namespace recman

#endif
