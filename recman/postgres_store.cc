// The entry point of librecman_postgres.so: the PostgreSQL store's operations for the rest of the
// record manager (postgres_store.h).
#include "recman/postgres_store.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include "recman/postgres_schema.h"
#include "recman/postgres_table.h"
#include "vantor.h"

namespace recman {
namespace {

// PgTable::open fills a pointer of its own type, which converts to the base handle only when
// moved. On failure *table keeps what it held.
int32_t openTable(const DatabaseSetting& setting, std::unique_ptr<TableHandle>* table, std::string* error) {
  std::unique_ptr<PgTable> stored;
  const int32_t status = PgTable::open(setting, &stored, error);
  if (status == STATUS_SUCCESS) *table = std::move(stored);
  return status;
}

// Uses a connection of its own, closed on return. Only connect is given error, so a status from
// readStoredTable comes without a text. *definition changes only on success.
int32_t readTable(const DatabaseSetting& setting, TableDefinition* definition, std::string* error) {
  PgConnection connection;
  int32_t status = connection.connect(setting, error);
  if (status != STATUS_SUCCESS) return status;
  StoredTable stored;
  status = readStoredTable(connection, setting.fileName, &stored);
  if (status == STATUS_SUCCESS) *definition = std::move(stored.definition);
  return status;
}

// Parses the string without connecting. Each part comes from the string, else its environment
// variable, else a fallback: "host=db1 dbname=q" with no PG variables set gives "server db1 port
// 5432, database q, user (login name)".
std::string serverOf(const std::string& connection) {
  char* failure = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &failure);
  if (options == nullptr) {
    PQfreemem(failure);
    return "an unreadable connection string";  // its text is not repeated: it may hold a password
  }
  std::string host, port, database, user;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    // An empty value counts as not given, so the environment or the fallback still applies.
    if (option->val == nullptr || *option->val == '\0') continue;
    const std::string keyword = option->keyword;
    // A host name wins over hostaddr in either order: it overwrites an address seen earlier and
    // blocks a later one.
    if (keyword == "host" || (keyword == "hostaddr" && host.empty())) host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "dbname") database = option->val;
    if (keyword == "user") user = option->val;
  }
  PQconninfoFree(options);
  auto orDefault = [](const char* variable, const std::string& given, const char* fallback) {
    if (!given.empty()) return given;
    const char* value = getenv(variable);
    return std::string(value && *value ? value : fallback);
  };
  // A password with a raw '/' or '@' in a URI lands in the host, port or database libpq reads.
  auto shown = [&connection](const std::string& value) { return hidePasswordInValue(value, connection); };
  return "server " + shown(orDefault("PGHOST", host, "(local socket)")) + " port " +
         shown(orDefault("PGPORT", port, "5432")) + ", database " +
         shown(orDefault("PGDATABASE", database, "(user's)")) + ", user " +
         shown(orDefault("PGUSER", user, "(login name)"));
}

// Filled by position, so the entries must keep the order of PostgresStore's fields.
const PostgresStore kStore{openTable, createDatabaseTables, readTable, serverOf};

}  // namespace
}  // namespace recman

// C linkage keeps the name unmangled, as the loader's dlsym looks it up by that exact text.
extern "C" const recman::PostgresStore* recmanPostgresStore() { return &recman::kStore; }
