#include "recman/table_handle.h"

#include <cstdio>

#include "recman/database_setting.h"
#include "recman/open_table.h"
#include "recman/postgres_store.h"
#include "vantor.h"

namespace recman {

// Why an open of a table in a database failed goes to standard error (the host's log, the
// operator's terminal): a status alone cannot say which server or setting is wrong.
void reportStoreFailure(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "recman: %s: %s\n", path.c_str(), reason.c_str());
}

int32_t openTableHandle(const std::string& path, std::unique_ptr<TableHandle>* table) {
  DatabaseSetting setting;
  std::string error;
  switch (tableStore(path, &setting, &error)) {
    case TableStore::Files: {
      std::unique_ptr<OpenTable> file;
      const int32_t status = OpenTable::open(path, &file);
      if (status == STATUS_SUCCESS) *table = std::move(file);
      return status;
    }
    case TableStore::Database: {
      const PostgresStore* store = postgresStore(&error);
      if (store == nullptr) break;
      const int32_t status = store->openTable(setting, table, &error);
      if (status != STATUS_SUCCESS && !error.empty()) reportStoreFailure(path, error);
      return status;
    }
    case TableStore::Unusable:
      break;
  }
  reportStoreFailure(path, error);
  return STATUS_IO_ERROR;
}

}  // namespace recman
