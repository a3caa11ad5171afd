#include "recman/postgres_connection.h"

#include <endian.h>

#include <cstring>

#include "vantor.h"

namespace recman {
namespace {

// libpq's own message, first line only, for the one line an open failure writes, with what it
// quotes of a password hidden (it quotes pieces of a connection string it cannot read).
std::string firstLine(const char* message, const std::string& connection) {
  std::string text = message ? message : "";
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return hidePassword(text, connection);
}

}  // namespace

// The self test keeps a result from being freed by its own assignment. PQclear accepts null, so an
// empty target needs no check, and nulling the source leaves one owner.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

// An empty PgResult is not ok, so a step that was skipped, or for which libpq had no memory,
// counts as failed.
bool PgResult::ok() const {
  if (result_ == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::sqlState() const {
  const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// The column must be 8 bytes wide in binary format: a narrower integer has to be cast to bigint in
// the SQL, or it reads as 0. SQL NULL has length 0 and reads as 0 too.
int64_t PgResult::int64(int row, int column) const {
  if (PQgetlength(result_, row, column) != 8) return 0;
  uint64_t value;
  std::memcpy(&value, PQgetvalue(result_, row, column), 8);
  return static_cast<int64_t>(be64toh(value));
}

bool PgResult::boolean(int row, int column) const {
  return PQgetlength(result_, row, column) == 1 && PQgetvalue(result_, row, column)[0] != 0;
}

// The pointer leads into the result's memory and ends with this PgResult. Null means SQL NULL and
// leaves *length untouched; an empty value gives a pointer and length 0.
const uint8_t* PgResult::bytes(int row, int column, int* length) const {
  if (PQgetisnull(result_, row, column)) return nullptr;
  *length = PQgetlength(result_, row, column);
  return reinterpret_cast<const uint8_t*>(PQgetvalue(result_, row, column));
}

std::string PgResult::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
}

void PgParameters::clear() {
  values_.clear();
  lengths_.clear();
  formats_.clear();
  used_ = 0;
}

// Slots are reused after clear. The 17th number or text since then makes at() throw; values passed
// straight to bytes take no slot.
std::string& PgParameters::slot() {
  if (owned_.size() < 16) owned_.resize(16);  // never grows past this: pointers into it stay valid
  return owned_.at(used_++);
}

void PgParameters::bytes(const void* data, size_t length) {
  values_.push_back(static_cast<const char*>(data));
  lengths_.push_back(static_cast<int>(length));
  formats_.push_back(1);
}

// Binary integers travel big-endian: 258 becomes the bytes 0 0 0 0 0 0 1 2. The statement must
// expect an 8-byte integer here, since the server rejects a binary value of another width.
void PgParameters::int64(int64_t value) {
  std::string& s = slot();
  const uint64_t big = htobe64(static_cast<uint64_t>(value));
  s.assign(reinterpret_cast<const char*>(&big), 8);
  bytes(s.data(), 8);
}

void PgParameters::int32(int32_t value) {
  std::string& s = slot();
  const uint32_t big = htobe32(static_cast<uint32_t>(value));
  s.assign(reinterpret_cast<const char*>(&big), 4);
  bytes(s.data(), 4);
}

// Format 0 is text, which libpq reads up to the terminating NUL while ignoring the length.
void PgParameters::text(const std::string& value) {
  std::string& s = slot();
  s = value;
  values_.push_back(s.c_str());
  lengths_.push_back(static_cast<int>(s.size()));
  formats_.push_back(0);
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

int32_t PgConnection::connect(const DatabaseSetting& setting, std::string* error) {
  schema_ = setting.schema;
  connection_ = setting.connection;
  // Defaults first: the connection string, expanded last, overrides any of them. Without them a
  // server that vanished from the network would hold a task for minutes.
  std::vector<const char*> keywords{"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "fallback_application_name"};
  std::vector<const char*> values{"5", "30", "10", "3", "recman"};
  if (!setting.passwordFile.empty()) {
    keywords.push_back("passfile");
    values.push_back(setting.passwordFile.c_str());
  }
  keywords.insert(keywords.end(), {"dbname", nullptr});
  values.insert(values.end(), {setting.connection.c_str(), nullptr});
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
  // Notices ("schema already exists, skipping") are no news to a task; libpq would print them.
  if (conn_ != nullptr) PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  return setUpSession(error);
}

int32_t PgConnection::reconnect(std::string* error) {
  if (conn_ == nullptr) return STATUS_IO_ERROR;
  PQreset(conn_);
  const int32_t status = setUpSession(error);
  // Nothing was sent: the table is as it was, so the caller may try again later.
  return status == STATUS_SUCCESS ? status : STATUS_FILE_IN_USE;
}

// lost_ stays set until setUpSession clears it, so broken() remains true even while libpq still
// reports a good connection. 57P01 sets it, but 57014, a cancelled query, does not: that session
// lives on.
bool PgConnection::lostWith(const PgResult& failed) {
  const std::string state = failed.sqlState();
  // No state: libpq's own failure ("server closed the connection unexpectedly"), which libpq may
  // not yet show in the connection's status. Class 08: connection exceptions; 57P01..57P05: the
  // server ended the session.
  if (failed.get() == nullptr || state.empty() || state.compare(0, 2, "08") == 0 || state.compare(0, 3, "57P") == 0) {
    lost_ = true;
  }
  return broken();
}

int32_t PgConnection::setUpSession(std::string* error) {
  lost_ = false;
  previousBackend_ = backend_;
  backend_ = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK ? PQbackendPID(conn_) : 0;
  if (conn_ == nullptr) {
    if (error) *error = "out of memory for a database connection";
    return STATUS_IO_ERROR;
  }
  ++session_;
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = firstLine(PQerrorMessage(conn_), connection_);
    if (error) *error = "cannot connect to the database (" + server() + "): " + message;
    return message.find("too many") != std::string::npos ? STATUS_FILE_IN_USE : STATUS_IO_ERROR;
  }
  PgResult settings = command("SET synchronous_commit = on; SET lock_timeout = '" +
                              std::to_string(kRowLockWaitMilliseconds) + "ms'");
  PgParameters schema;
  schema.text(schema_);
  PgResult path = settings.ok() ? run("SELECT pg_catalog.set_config('search_path', $1, false)", schema) : PgResult();
  if (!settings.ok() || !path.ok()) {
    if (error) {
      *error = "cannot set up a session on the database (" + server() + "): " +
               firstLine(PQerrorMessage(conn_), connection_);
    }
    return STATUS_IO_ERROR;
  }
  return STATUS_SUCCESS;
}

PgResult PgConnection::prepare(const std::string& name, const std::string& sql, const std::vector<Oid>& types) {
  return PgResult(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
}

PgResult PgConnection::runPrepared(const std::string& name, const PgParameters& parameters) {
  return PgResult(PQexecPrepared(conn_, name.c_str(), parameters.count(), parameters.values(), parameters.lengths(),
                                 parameters.formats(), 1));
}

// With no parameter types given, the server infers them from the SQL, so each bound width must
// suit the place where it is used.
PgResult PgConnection::run(const std::string& sql, const PgParameters& parameters) {
  return PgResult(PQexecParams(conn_, sql.c_str(), parameters.count(), nullptr, parameters.values(),
                               parameters.lengths(), parameters.formats(), 1));
}

PgResult PgConnection::command(const std::string& sql) { return PgResult(PQexec(conn_, sql.c_str())); }

std::string PgConnection::server() const {
  if (conn_ == nullptr) return "no connection";
  // A password with a raw '/' or '@' in a URI lands in the host, port or database libpq reads.
  auto text = [this](const char* value, const char* fallback) {
    return hidePasswordInValue(value && *value ? value : fallback, connection_);
  };
  return "server " + text(PQhost(conn_), "?") + " port " + text(PQport(conn_), "?") + ", database " +
         text(PQdb(conn_), "?") + ", user " + text(PQuser(conn_), "?");
}

// For failed results only: a successful one has no SQLSTATE and would also come out as
// STATUS_IO_ERROR.
int32_t statusFromResult(const PgResult& result) {
  const std::string state = result.sqlState();
  if (state == "23505") return STATUS_DUPLICATE_KEY;
  // lock_not_available (lock_timeout), query_canceled, serialization and deadlock conflicts.
  if (state == "55P03" || state == "57014" || state == "40001" || state == "40P01") return STATUS_FILE_IN_USE;
  return STATUS_IO_ERROR;
}

}  // namespace recman
