/*
 * Looks at and blocks a table's locks from outside the record manager's own handles, on the store
 * that usingDatabase picks at each call. For SQLite it works on the table file with a second lock
 * handle or connection. For PostgreSQL, SchemaConnection turns the path into the records table and
 * its oid over a session of its own; that separation matters, as a session can take again an
 * advisory lock it already holds. A connection that fails shows only in ok() or started(), so
 * these are checked before the result is relied on.
 */
#include "backend.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "recman/database_setting.h"
#include "recman/record_lock.h"
#include "vantor.h"

namespace recman_test {
namespace {

// A plain libpq connection on the table's schema, and the table's records table.
struct SchemaConnection {
  PGconn* conn = nullptr;
  std::string records;  // records_<n>
  uint32_t oid = 0;

  // Goes from the path to the setting, the table number, the records table's name and its oid;
  // number 7 gives records_7. A step that finds nothing leaves oid 0, which ok() reports.
  explicit SchemaConnection(const std::string& path) {
    recman::DatabaseSetting setting;
    std::string error;
    if (recman::tableStore(path, &setting, &error) != recman::TableStore::Database) return;
    conn = PQconnectdb(setting.connection.c_str());
    if (PQstatus(conn) != CONNECTION_OK) return;
    const char* schema[] = {setting.schema.c_str()};
    // set_config takes the schema as a parameter, which SET can't. The false makes it last for the
    // session, so the unqualified table names below and in LOCK TABLE resolve in that schema.
    PQclear(PQexecParams(conn, "SELECT pg_catalog.set_config('search_path', $1, false)", 1, nullptr, schema,
                         nullptr, nullptr, 0));
    const char* file[] = {setting.fileName.c_str()};
    PGresult* number = PQexecParams(conn, "SELECT table_number FROM table_format WHERE file_name = $1", 1,
                                    nullptr, file, nullptr, nullptr, 0);
    if (PQresultStatus(number) == PGRES_TUPLES_OK && PQntuples(number) == 1) {
      records = std::string("records_") + PQgetvalue(number, 0, 0);
      const char* name[] = {records.c_str()};
      PGresult* found = PQexecParams(conn, "SELECT pg_catalog.to_regclass($1)::oid", 1, nullptr, name, nullptr,
                                     nullptr, 0);
      if (PQresultStatus(found) == PGRES_TUPLES_OK && PQntuples(found) == 1) {
        oid = static_cast<uint32_t>(std::stoul(PQgetvalue(found, 0, 0)));
      }
      PQclear(found);
    }
    PQclear(number);
  }
  ~SchemaConnection() { PQfinish(conn); }
  bool ok() const { return conn != nullptr && PQstatus(conn) == CONNECTION_OK && oid != 0; }
  // The statement's single text value, or "" on failure.
  std::string value(const char* sql, std::initializer_list<std::string> parameters) {
    std::vector<const char*> values;
    for (const std::string& p : parameters) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                    nullptr, 0);
    std::string text = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return text;
  }
};

}  // namespace

bool usingDatabase() {
  const char* database = getenv(recman::kDatabaseVariable);
  return database != nullptr && *database != '\0';
}

// False also when the table can't be opened, so only true is a definite answer.
bool recordLockFree(const std::string& path, uint32_t position) {
  if (!usingDatabase()) {
    recman::RecordLockFile probe;
    if (probe.open(path) != STATUS_SUCCESS) return false;
    return probe.tryLock(position) == recman::RecordLockFile::Result::Taken;
  }
  SchemaConnection schema(path);
  if (!schema.ok()) return false;
  // The record manager's key: the records table's oid and the position, both as 32-bit words.
  const std::string space = std::to_string(static_cast<int32_t>(schema.oid));
  // int4 is signed, so the cast keeps the 32 bits: position 4294967295 is sent as -1.
  const std::string record = std::to_string(static_cast<int32_t>(position));
  if (schema.value("SELECT pg_catalog.pg_try_advisory_lock($1::int4, $2::int4)", {space, record}) != "t") {
    return false;
  }
  // This kind of advisory lock belongs to the session, not to the statement, and stays until it is
  // released or the session ends.
  schema.value("SELECT pg_catalog.pg_advisory_unlock($1::int4, $2::int4)", {space, record});
  return true;
}

// Only the member of the store in use is filled; the destructor tests both.
struct WriteTransaction::Connection {
  sqlite3* db = nullptr;
  std::unique_ptr<SchemaConnection> schema;
};

WriteTransaction::WriteTransaction(const std::string& path) : connection_(new Connection) {
  if (!usingDatabase()) {
    if (sqlite3_open_v2(path.c_str(), &connection_->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    // IMMEDIATE takes the write lock now, where a plain BEGIN would wait for the first write.
    started_ = sqlite3_exec(connection_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    return;
  }
  connection_->schema = std::make_unique<SchemaConnection>(path);
  SchemaConnection& schema = *connection_->schema;
  if (!schema.ok()) return;
  // LOCK TABLE works only inside a transaction and holds until that ends.
  PQclear(PQexec(schema.conn, "BEGIN"));
  // The name comes from the table_format row this test's own table wrote: records_<number>.
  PGresult* locked = PQexec(schema.conn, ("LOCK TABLE " + schema.records + " IN EXCLUSIVE MODE").c_str());
  started_ = PQresultStatus(locked) == PGRES_COMMAND_OK;
  PQclear(locked);
}

WriteTransaction::~WriteTransaction() {
  // SQLite usually hands back a handle even when the open fails, and it has to be closed too.
  if (connection_->db != nullptr) {
    sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(connection_->db);
  }
  if (connection_->schema && connection_->schema->conn) PQclear(PQexec(connection_->schema->conn, "ROLLBACK"));
}

// done is asked before the time is checked, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace recman_test
