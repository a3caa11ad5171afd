/*
 * Decides from a table's path whether a request belongs to PostgreSQL and, if so, carries it out
 * there. Each entry point first asks databaseFor: false sends the caller back to the file store,
 * true with a failed *status ends the request, and true with STATUS_SUCCESS lets it go on with the
 * filled setting. The work then runs on the store that postgresStore returns, and a null store
 * gives STATUS_IO_ERROR. Creating or reading one table prints its failures to stderr, while the
 * check and the standard-table creation put theirs in the caller's string when there is one.
 */
#include "recman/database_store.h"

#include <cstdio>

#include "recman/database_setting.h"
#include "recman/postgres_store.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace recman {
namespace {

// Files: false. Otherwise true, with the setting, or with *status 2 and the reason reported.
bool databaseFor(const std::string& path, DatabaseSetting* setting, int32_t* status, std::string* error) {
  std::string reason;
  switch (tableStore(path, setting, &reason)) {
    case TableStore::Files:
      return false;
    case TableStore::Database:
      *status = STATUS_SUCCESS;
      return true;
    case TableStore::Unusable:
      break;
  }
  *status = STATUS_IO_ERROR;
  if (error) *error = reason;
  else std::fprintf(stderr, "recman: %s\n", reason.c_str());
  // Still true: a false would send the caller on to SQLite files although the directory's setting
  // could not be used. Callers must therefore look at *status before they use *setting.
  return true;
}

}  // namespace

bool createInDatabase(const std::string& path, const TableDefinition& definition, int32_t* status) {
  DatabaseSetting setting;
  if (!databaseFor(path, &setting, status, nullptr)) return false;
  if (*status != STATUS_SUCCESS) return true;
  std::string error;
  const PostgresStore* store = postgresStore(&error);
  *status = store ? store->createTables(setting, {{setting.fileName, definition}}, &error) : STATUS_IO_ERROR;
  // STATUS_FILE_EXISTS goes back as a status alone, without a line on stderr.
  if (*status != STATUS_SUCCESS && *status != STATUS_FILE_EXISTS && !error.empty()) {
    std::fprintf(stderr, "recman: %s\n", error.c_str());
  }
  return true;
}

bool readFromDatabase(const std::string& path, TableDefinition* definition, int32_t* status) {
  DatabaseSetting setting;
  if (!databaseFor(path, &setting, status, nullptr)) return false;
  if (*status != STATUS_SUCCESS) return true;
  std::string error;
  const PostgresStore* store = postgresStore(&error);
  *status = store ? store->readTable(setting, definition, &error) : STATUS_IO_ERROR;
  if (*status != STATUS_SUCCESS && !error.empty()) std::fprintf(stderr, "recman: %s\n", error.c_str());
  return true;
}

bool checkInDatabase(const std::string& path, std::string* reason, int32_t* status) {
  DatabaseSetting setting;
  if (!databaseFor(path, &setting, status, reason)) return false;
  if (*status != STATUS_SUCCESS) return true;
  std::string error;
  const PostgresStore* store = postgresStore(&error);
  TableDefinition stored;
  *status = store ? store->readTable(setting, &stored, &error) : STATUS_IO_ERROR;
  if (*status != STATUS_SUCCESS && !error.empty()) {
    if (reason) *reason = error;
  } else if (*status == STATUS_NOT_A_TABLE && reason) {
    *reason = "not a table of the record manager in schema " + setting.schema;
  } else if (*status == STATUS_SUCCESS) {
    // A definition that was read without error can still fail here: an empty difference keeps
    // STATUS_SUCCESS, any text turns the result into STATUS_NOT_A_TABLE.
    const std::string difference = differenceFromStandard(setting.fileName, stored);
    if (!difference.empty()) {
      *status = STATUS_NOT_A_TABLE;
      if (reason) *reason = difference;
    }
  }
  return true;
}

bool createStandardInDatabase(const std::string& directoryPrefix, std::string* error, int32_t* status) {
  DatabaseSetting setting;
  // The path of the first standard table decides for the whole directory, so the list must not be
  // empty. The names to create come from the loop below, not from setting.fileName.
  if (!databaseFor(directoryPrefix + standardTables().front().fileName, &setting, status, error)) return false;
  if (*status != STATUS_SUCCESS) return true;
  std::vector<NamedDefinition> tables;
  for (const StandardTable& table : standardTables()) tables.push_back({table.fileName, table.definition});
  std::string reason;
  const PostgresStore* store = postgresStore(&reason);
  *status = store ? store->createTables(setting, tables, &reason) : STATUS_IO_ERROR;
  if (*status != STATUS_SUCCESS && error) *error = reason;
  return true;
}

}  // namespace recman
