// Tables of a data directory kept in a PostgreSQL schema: creating them, and reading a table's
// stored definition on open (postgres_sql.h shows the schema).
#ifndef RECMAN_POSTGRES_SCHEMA_H
#define RECMAN_POSTGRES_SCHEMA_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recman/database_setting.h"
#include "recman/postgres_connection.h"
#include "recman/postgres_store.h"
#include "recman/table_definition.h"

namespace recman {

// Creates the tables in the setting's schema (making the schema on first use), in one
// transaction: all or none. 0; 59 when one exists already (named in *error); 1 for an unusable
// definition; 2 or 85 on a database failure (*error says which server and why).
int32_t createDatabaseTables(const DatabaseSetting& setting, const std::vector<NamedDefinition>& tables,
                             std::string* error);

// A table's definition as stored, its number and the oid of its records table (which names its
// record locks). 0; 12 no such table in the schema (or no schema); 30 not a table of this format;
// 46 a newer format; 2 or 85 on a database failure.
struct StoredTable {
  TableDefinition definition;
  int64_t number = 0;
  uint32_t oid = 0;
};
int32_t readStoredTable(PgConnection& connection, const std::string& fileName, StoredTable* table);

}  // namespace recman

#endif
