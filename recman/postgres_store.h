// The PostgreSQL store as the rest of the record manager sees it. It is a library of its own,
// librecman_postgres.so beside librecman.so, loaded the first time a data directory names a
// database: a process that only uses table files (queuectl, taskhost, the tests) never loads libpq
// and the twenty-odd libraries it brings, some 9 ms of every start.
#ifndef RECMAN_POSTGRES_STORE_H
#define RECMAN_POSTGRES_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recman/database_setting.h"
#include "recman/table_definition.h"
#include "recman/table_handle.h"

namespace recman {

struct NamedDefinition {
  std::string fileName;
  TableDefinition definition;
};

struct PostgresStore {
  // 0, or the open's status (12, 30, 46, 85, 2); a connection failure puts one line naming the
  // server (never the password) into *error.
  int32_t (*openTable)(const DatabaseSetting& setting, std::unique_ptr<TableHandle>* table,
                       std::string* error);
  // Creates the tables in the setting's schema: 0, 59 when one exists, or the failure's status
  // with its reason in *error.
  int32_t (*createTables)(const DatabaseSetting& setting, const std::vector<NamedDefinition>& tables,
                          std::string* error);
  // The stored definition of setting.fileName: 0, 12, 30 or 46; a connection failure puts its
  // reason into *error.
  int32_t (*readTable)(const DatabaseSetting& setting, TableDefinition* definition, std::string* error);
  // describeServer (database_setting.h), read with libpq.
  std::string (*describeServer)(const std::string& connection);
};

// The store, its library loaded on first use (and kept); nullptr, with the reason in *error, when
// the library cannot be loaded.
const PostgresStore* postgresStore(std::string* error);
// The file postgresStore loads: librecman_postgres.so beside librecman.so; empty when the record
// manager cannot name its own file.
std::string postgresStoreFile();

}  // namespace recman

// The store library's one entry point, which postgresStore looks up.
extern "C" const recman::PostgresStore* recmanPostgresStore();

#endif
