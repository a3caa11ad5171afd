// One libpq connection of the record manager, with the session every handle needs: updates
// committed durably before they return (synchronous_commit on), a short wait for row locks
// (lock_timeout, past which a write answers 85) and the data directory's schema as search path.
// Statements are prepared by name on the connection and run with binary parameters and results.
#ifndef RECMAN_POSTGRES_CONNECTION_H
#define RECMAN_POSTGRES_CONNECTION_H

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recman/database_setting.h"

namespace recman {

// How long a write waits for a row lock of another session before answering 85.
inline constexpr int kRowLockWaitMilliseconds = 250;

// An owned PGresult.
class PgResult {
 public:
  explicit PgResult(PGresult* result = nullptr) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  PGresult* get() const { return result_; }
  bool ok() const;                     // a command or rows, no error
  int rows() const { return result_ ? PQntuples(result_) : 0; }
  std::string sqlState() const;        // "" when there is none
  // Binary columns of row `row`.
  int64_t int64(int row, int column) const;
  bool boolean(int row, int column) const;
  const uint8_t* bytes(int row, int column, int* length) const;
  std::string text(int row, int column) const;  // a text column of a text-format result

 private:
  PGresult* result_;
};

// Binary parameters for one statement; the bound memory must outlive the call.
class PgParameters {
 public:
  void clear();
  void bytes(const void* data, size_t length);
  void int64(int64_t value);
  void int32(int32_t value);
  void text(const std::string& value);  // copied
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::vector<std::string> owned_;  // big-endian numbers and texts; reserved so they never move
  size_t used_ = 0;
  std::string& slot();
};

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects and sets up the session. 0, or 2 (server unreachable, refused, authentication) or 85
  // (too many connections), with one line naming the server in *error, never the password. The
  // directory's password file is libpq's passfile unless the connection string names one.
  int32_t connect(const DatabaseSetting& setting, std::string* error);
  // After the server went away: a new session (its locks and prepared statements are gone). 0 or
  // 85, as connect.
  int32_t reconnect(std::string* error);
  bool broken() const { return lost_ || conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  // True when `failed` (a result that is not ok) says the session is gone: the connection broke, or
  // the server ended it (shut down, restarted, terminated it). The next reconnect opens a new one.
  bool lostWith(const PgResult& failed);
  PGconn* get() const { return conn_; }
  // Goes up by one with every new session: a handle compares it to know its locks are gone.
  uint64_t session() const { return session_; }
  // The server process of the session before this one (0 if none): a write in doubt from it is
  // settled only once it is gone.
  int previousBackend() const { return previousBackend_; }

  // Prepares `sql` under `name` with parameter types (OIDs).
  PgResult prepare(const std::string& name, const std::string& sql, const std::vector<Oid>& types);
  PgResult runPrepared(const std::string& name, const PgParameters& parameters);
  // Text statements with bound values (schema work, checks); binary results.
  PgResult run(const std::string& sql, const PgParameters& parameters);
  PgResult command(const std::string& sql);  // no parameters, text results

  // "server ... port ..., database ..., user ..." as this connection resolved them.
  std::string server() const;

 private:
  int32_t setUpSession(std::string* error);

  PGconn* conn_ = nullptr;
  std::string connection_;  // as given, to hide its password in messages
  std::string schema_;
  uint64_t session_ = 0;
  int backend_ = 0, previousBackend_ = 0;
  bool lost_ = false;
};

inline constexpr Oid kByteaOid = 17, kInt8Oid = 20, kInt4Oid = 23, kTextOid = 25;

// The status of a failed statement: 5 unique key, 85 a lock wait or conflict past its time, 2
// anything else (the connection lost included: the caller decides what that means for it).
int32_t statusFromResult(const PgResult& result);

}  // namespace recman

#endif
