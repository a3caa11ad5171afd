// The record manager on PostgreSQL against raw libpq doing the same work with the same prepared
// statements (postgres_sql.h), binary parameters and results, on the same schema: what
// hostRecordOp adds on top of the server for the gets, for the durable writes (synchronous_commit
// on), and for a walk over many duplicates. The benchmark names match recman_bench's.
//
// A private cluster is started for the run in a fresh folder under $TMPDIR (default /var/tmp, on
// disk: commits are real fsyncs), on a Unix socket, and removed at the end.
#include <benchmark/benchmark.h>
#include <endian.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "recman/database_setting.h"
#include "recman/key_codec.h"
#include "recman/postgres_sql.h"
#include "recman/record_manager.h"
#include "recman/standard_tables.h"

namespace {

using recman::KeyQuery;

// The raw side encodes its keys from the same definition that makeTable gives to createTable, so
// both sides agree on key layout.
const recman::TableDefinition& itemTable() { return *recman::standardTable("QREP.DBF"); }
// Every record has this length: row() copies this many bytes and Handle::op announces it as the
// buffer size, so each output buffer must hold 498 bytes.
constexpr uint16_t kItemLength = 498;

// Lays out site at 0, type at 4, state at 6 and serial at 8, in host byte order, over a fill of
// spaces. The serial tells items of one site apart.
std::vector<uint8_t> item(int32_t site, uint32_t serial) {
  std::vector<uint8_t> record(kItemLength, 0x20);
  std::memcpy(record.data(), &site, 4);
  const uint16_t type = 1, state = 1;
  std::memcpy(record.data() + 4, &type, 2);
  std::memcpy(record.data() + 6, &state, 2);
  std::memcpy(record.data() + 8, &serial, 4);
  return record;
}

// The cluster and the data directory whose recman.toml names it.
class Server {
 public:
  Server() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the real folder name
    // is known only after the call.
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/recman-pgbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    // mkdtemp makes the folder accessible to its owner alone; 0755 lets other accounts reach what
    // lies below it.
    chmod(root_.c_str(), 0755);
    cluster_ = root_ + "/pg";
    // RawTable connects once without retrying, so the cluster must accept connections by the time
    // the script returns. Its output is dropped to keep it out of the benchmark report.
    if (system((std::string(RECMAN_PG_CLUSTER_SCRIPT) + " start " + cluster_ + " 5432 >/dev/null").c_str()) != 0) {
      throw std::runtime_error("cannot start the benchmark's PostgreSQL cluster");
    }
    // libpq takes a host that starts with a slash as a socket directory and uses the port to pick
    // the socket in it, so the port must match the one given to the start command.
    connection_ = "host=" + cluster_ + " port=5432 user=postgres dbname=postgres";
    std::filesystem::create_directory(root_ + "/data");
    FILE* setting = std::fopen((root_ + "/data/recman.toml").c_str(), "w");
    // The schema named here must be the one RawTable puts on its search_path, or the raw side
    // would not find the tables the record manager made.
    std::fprintf(setting, "database = \"%s\"\nschema = \"bench\"\n", connection_.c_str());
    std::fclose(setting);
  }
  // The cluster is stopped first because its files lie under root_. A failed stop is only
  // reported, since a destructor must not throw, and the folder is removed either way.
  ~Server() {
    if (system((std::string(RECMAN_PG_CLUSTER_SCRIPT) + " stop " + cluster_).c_str()) != 0) {
      std::fprintf(stderr, "could not stop %s\n", cluster_.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  // Gives the path the record manager opens, next to recman.toml. RawTable takes the bare file
  // name instead.
  std::string file(const std::string& name) const { return root_ + "/data/" + name; }
  const std::string& connection() const { return connection_; }

 private:
  std::string root_, cluster_, connection_;
};

// The static is built on the first call and destroyed at normal exit, which stops the cluster.
Server& server() {
  static Server instance;
  return instance;
}

// Accepts a command with or without rows and throws on anything else, including a null result,
// whose status libpq reports as a fatal error. The result is cleared before a throw; on success it
// stays readable for the caller.
void check(PGresult* result, PGconn* conn, const char* what) {
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = std::string(what) + ": " + PQerrorMessage(conn);
    PQclear(result);
    throw std::runtime_error(message);
  }
}

// One connection with the record manager's session settings and its statements on one table,
// used the way an application using libpq directly would.
class RawTable {
 public:
  // Takes the bare file name, finds its number in table_format and builds every statement for that
  // number, so createTable must have run before.
  explicit RawTable(const std::string& fileName) {
    conn_ = PQconnectdb(server().connection().c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    // With synchronous_commit on, a commit returns only after its log is flushed. The search_path
    // lets the unqualified table_format resolve to the benchmark's schema.
    PQclear(PQexec(conn_, "SET synchronous_commit = on; SET search_path = bench"));
    const char* name[] = {fileName.c_str()};
    // The final 0 asks for a text result, which std::stoll can parse; the prepared statements ask
    // for binary.
    PGresult* number = PQexecParams(conn_, "SELECT table_number FROM table_format WHERE file_name = $1", 1,
                                    nullptr, name, nullptr, nullptr, 0);
    check(number, conn_, "table number");
    table_ = std::stoll(PQgetvalue(number, 0, 0));
    PQclear(number);
    // The lists give parameter types in order: 17 is bytea, 20 is int8. They must match what run()
    // sends, because binary values are not converted. Insert takes the record and three keys;
    // update adds position and change count.
    prepare("equal", recman::pgKeyQuerySql(KeyQuery::Equal, table_, 0, true), {17});
    prepare("next", recman::pgKeyQuerySql(KeyQuery::NextGreaterKey, table_, 0, true), {17, 20});
    prepare("first", recman::pgKeyQuerySql(KeyQuery::First, table_, 0, true), {});
    prepare("insert", recman::pgInsertSql(table_, 3), {17, 17, 17, 17});
    prepare("update", recman::pgUpdateSql(table_, 3), {17, 17, 17, 17, 20, 20});
  }
  ~RawTable() { PQfinish(conn_); }
  // makeTable needs this because a transaction belongs to one connection: its BEGIN and COMMIT
  // must go over the one the inserts use.
  PGconn* conn() { return conn_; }

  bool getEqual(int32_t site, uint8_t* out) {
    uint8_t key[4];
    recman::encodeKeyValue(itemTable().keys[0], reinterpret_cast<const uint8_t*>(&site), key);
    return row(run("equal", {{key, 4}}), out);
  }
  bool getFirst(uint8_t* out) { return row(run("first", {}), out); }
  // Continues from key_ and position_, so a successful getFirst or getEqual must come before it.
  // At the end it returns false and the current row stays as it was. Binary int8 travels
  // big-endian, hence htobe64.
  bool getNext(uint8_t* out) {
    const uint64_t position = htobe64(static_cast<uint64_t>(position_));
    return row(run("next", {{key_, 4}, {&position, 8}}), out);
  }
  // Sends the position and change count of the last row read. changeCount_ is not renewed here, so
  // a row has to be read again before its next update.
  bool update(const uint8_t* record) {
    const uint64_t position = htobe64(static_cast<uint64_t>(position_));
    const uint64_t changes = htobe64(static_cast<uint64_t>(changeCount_));
    std::vector<Value> values = recordValues(record);
    values.push_back({&position, 8});
    values.push_back({&changes, 8});
    PGresult* result = run("update", values);
    check(result, conn_, "update");
    // PQcmdTuples gives the affected row count as text: "1" when the row was rewritten, "0" when
    // nothing matched.
    const bool changed = std::strcmp(PQcmdTuples(result), "1") == 0;
    PQclear(result);
    return changed;
  }
  void insert(const uint8_t* record) {
    PGresult* result = run("insert", recordValues(record));
    check(result, conn_, "insert");
    PQclear(result);
  }

 private:
  // Borrows its bytes: they must stay alive until run() returns.
  struct Value {
    const void* data;
    int length;
  };
  void prepare(const char* name, const std::string& sql, const std::vector<Oid>& types) {
    check(PQprepare(conn_, name, sql.c_str(), static_cast<int>(types.size()), types.data()), conn_, name);
  }
  // Sends every parameter in binary and asks for binary results, which row() decodes. The arrays
  // hold 8 entries; the largest statement, update, uses 6. The caller owns the result.
  PGresult* run(const char* name, const std::vector<Value>& values) {
    const char* data[8];
    int lengths[8], formats[8];
    for (size_t i = 0; i < values.size(); ++i) {
      data[i] = static_cast<const char*>(values[i].data);
      lengths[i] = values[i].length;
      formats[i] = 1;
    }
    return PQexecPrepared(conn_, name, static_cast<int>(values.size()), data, lengths, formats, 1);
  }
  // The order, record first and then keys 0 to 2, must match the insert and update statements. The
  // values point into keys_, so the next call overwrites them, and each key must encode to at most
  // 8 bytes.
  std::vector<Value> recordValues(const uint8_t* record) {
    std::vector<Value> values = {{record, kItemLength}};
    for (size_t k = 0; k < 3; ++k) {
      recman::encodeRecordKey(itemTable().keys[k], record, keys_[k]);
      values.push_back({keys_[k], static_cast<int>(recman::keyLength(itemTable().keys[k]))});
    }
    return values;
  }
  // Reads position, change count and record from columns 0 to 2 and makes that row current, then
  // clears the result. Without exactly one row it returns false and leaves out and the current row
  // untouched.
  bool row(PGresult* result, uint8_t* out) {
    check(result, conn_, "get");
    const bool found = PQntuples(result) == 1;
    if (found) {
      uint64_t value;
      std::memcpy(&value, PQgetvalue(result, 0, 0), 8);
      position_ = static_cast<int64_t>(be64toh(value));
      std::memcpy(&value, PQgetvalue(result, 0, 1), 8);
      changeCount_ = static_cast<int64_t>(be64toh(value));
      std::memcpy(out, PQgetvalue(result, 0, 2), kItemLength);
      // Taken from the record read, not from the key asked for, so getNext also works after
      // getFirst and after moving to another site.
      recman::encodeRecordKey(itemTable().keys[0], out, key_);
    }
    PQclear(result);
    return found;
  }

  PGconn* conn_ = nullptr;
  // position_ and changeCount_ describe the last row found, together with key_; table_ stays fixed
  // after construction.
  int64_t table_ = 0, position_ = 0, changeCount_ = 0;
  uint8_t key_[4] = {};
  uint8_t keys_[3][8] = {};
};

// A QREP.DBF-shaped table of `count` items, site of item i = siteOf(i), filled in one transaction.
std::string makeTable(const std::string& name, int count, int32_t (*siteOf)(int)) {
  const std::string path = server().file(name);
  // The table must exist before RawTable is built, because its constructor looks up the table
  // number.
  if (recman::createTable(path, itemTable()) != 0) throw std::runtime_error("createTable " + path);
  RawTable raw(name);
  // Without one transaction each insert would commit by itself: 100000 items would mean 100000
  // waits for the log.
  check(PQexec(raw.conn(), "BEGIN"), raw.conn(), "begin");
  for (int i = 0; i < count; ++i) raw.insert(item(siteOf(i), static_cast<uint32_t>(i)).data());
  // ANALYZE gives the planner statistics on the filled table before the benchmarks prepare their
  // statements. An error in COMMIT ends the string, so the one check covers both.
  check(PQexec(raw.conn(), "COMMIT; ANALYZE"), raw.conn(), "commit");
  return name;
}

// Filled tables hold sites 0 to 9999, so random() % kSites always names an existing one.
constexpr int kSites = 10000;
constexpr int kDuplicates = 100000;

// Filled on first use. Callers ask for the name before their timed loop, so filling is not
// measured, and repeated runs share the table.
const std::string& distinctSites() {
  static const std::string name = makeTable("DISTINCT.DBF", kSites, [](int i) { return i; });
  return name;
}
// All 100000 items have site 7, so a walk never leaves the first key.
const std::string& oneSiteOf100k() {
  static const std::string name = makeTable("SAMESITE.DBF", kDuplicates, [](int) { return 7; });
  return name;
}
// Has as many items as the one-site table but no duplicates, so comparing the two walks shows the
// effect of duplicates rather than of table size.
const std::string& distinct100k() {
  static const std::string name = makeTable("DISTINCT100K.DBF", kDuplicates, [](int i) { return i; });
  return name;
}
// Kept apart so that updates and inserts do not alter the tables the read cases use.
const std::string& writeTable() {
  static const std::string name = makeTable("WRITES.DBF", kSites, [](int i) { return i; });
  return name;
}

struct Handle {
  KeyHandle keys[3] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  explicit Handle(const std::string& name) {
    const std::string path = server().file(name);
    if (hostOpenTable(keys, path.c_str(), 0, block) != 0) throw std::runtime_error("open " + path);
  }
  ~Handle() {
    // Closing transfers no record, so the length is 0 and data and key are null.
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
  // The length is passed by pointer, so it is set afresh for each call. Every operation goes
  // through the handle of key 0.
  int32_t op(int32_t operation, void* data, void* key) {
    uint16_t length = kItemLength;
    return hostRecordOp(operation, block, data, &length, key, 0, keys[0]);
  }
};

// Both get equal cases seed with 1, so they ask for the same sequence of sites.
void BM_GetEqual_RecordManager(benchmark::State& state) {
  Handle handle(distinctSites());
  std::mt19937 random(1);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    int32_t site = static_cast<int32_t>(random() % kSites);
    if (handle.op(OP_GET_EQUAL, record, &site) != 0) state.SkipWithError("get equal failed");
  }
}
void BM_GetEqual_RawLibpq(benchmark::State& state) {
  RawTable raw(distinctSites());
  std::mt19937 random(1);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    if (!raw.getEqual(static_cast<int32_t>(random() % kSites), record)) state.SkipWithError("not found");
  }
}

// Any nonzero status counts as the end and starts over. On 10000 items, 9999 nexts succeed after
// the first record; the 10000th iteration fails and pays for an extra get first.
void walkRecordManager(benchmark::State& state, const std::string& name) {
  Handle handle(name);
  uint8_t record[kItemLength];
  int32_t key = 0;
  handle.op(OP_GET_FIRST, record, &key);
  for (auto _ : state) {
    if (handle.op(OP_GET_NEXT, record, &key) != 0) handle.op(OP_GET_FIRST, record, &key);
  }
}
void walkRaw(benchmark::State& state, const std::string& name) {
  RawTable raw(name);
  uint8_t record[kItemLength];
  raw.getFirst(record);
  for (auto _ : state) {
    if (!raw.getNext(record)) raw.getFirst(record);
  }
}
void BM_GetNext_RecordManager(benchmark::State& state) { walkRecordManager(state, distinctSites()); }
void BM_GetNext_RawLibpq(benchmark::State& state) { walkRaw(state, distinctSites()); }
void BM_GetNextOneKey100k_RecordManager(benchmark::State& state) { walkRecordManager(state, oneSiteOf100k()); }
void BM_GetNextDistinct100k_RecordManager(benchmark::State& state) { walkRecordManager(state, distinct100k()); }
void BM_GetNextOneKey100k_RawLibpq(benchmark::State& state) { walkRaw(state, oneSiteOf100k()); }
void BM_GetNextDistinct100k_RawLibpq(benchmark::State& state) { walkRaw(state, distinct100k()); }

// Each iteration reads with a lock and then updates. Seed 2 gives both update cases the same
// sites.
void BM_LockedReadUpdate_RecordManager(benchmark::State& state) {
  Handle handle(writeTable());
  std::mt19937 random(2);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    int32_t site = static_cast<int32_t>(random() % kSites);
    if (handle.op(OP_GET_EQUAL + OP_LOCK, record, &site) != 0) state.SkipWithError("locked read failed");
    // Byte 20 lies in the filler, past the serial. It alternates between 0x20 and 0x21, so each
    // update writes something other than what it read.
    record[20] ^= 1;
    if (handle.op(OP_UPDATE, record, &site) != 0) state.SkipWithError("update failed");
  }
}
// Takes no lock: the update carries the change count from the read instead. With no BEGIN, each
// update is its own durable commit.
void BM_LockedReadUpdate_RawLibpq(benchmark::State& state) {
  RawTable raw(writeTable());
  std::mt19937 random(2);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    if (!raw.getEqual(static_cast<int32_t>(random() % kSites), record)) state.SkipWithError("not found");
    record[20] ^= 1;
    if (!raw.update(record)) state.SkipWithError("update failed");
  }
}

// Inserts under site 10001 and the raw case under 10002, both beyond the filled 0 to 9999, so the
// sites picked by the update cases gain no duplicates.
void BM_Insert_RecordManager(benchmark::State& state) {
  Handle handle(writeTable());
  uint32_t serial = 0;
  for (auto _ : state) {
    std::vector<uint8_t> record = item(kSites + 1, ++serial);
    int32_t key = 0;
    if (handle.op(OP_INSERT, record.data(), &key) != 0) state.SkipWithError("insert failed");
  }
}
void BM_Insert_RawLibpq(benchmark::State& state) {
  RawTable raw(writeTable());
  uint32_t serial = 0;
  for (auto _ : state) {
    // The record is built inside the timed loop in both insert cases, so its cost weighs on them
    // equally.
    std::vector<uint8_t> record = item(kSites + 2, ++serial);
    raw.insert(record.data());
  }
}

// The server works in other processes and commits wait for the disk; this process's CPU time would
// miss both, so elapsed time is used.
BENCHMARK(BM_GetEqual_RecordManager)->UseRealTime();
BENCHMARK(BM_GetEqual_RawLibpq)->UseRealTime();
BENCHMARK(BM_GetNext_RecordManager)->UseRealTime();
BENCHMARK(BM_GetNext_RawLibpq)->UseRealTime();
BENCHMARK(BM_GetNextOneKey100k_RecordManager)->UseRealTime();
BENCHMARK(BM_GetNextDistinct100k_RecordManager)->UseRealTime();
BENCHMARK(BM_GetNextOneKey100k_RawLibpq)->UseRealTime();
BENCHMARK(BM_GetNextDistinct100k_RawLibpq)->UseRealTime();
BENCHMARK(BM_LockedReadUpdate_RecordManager)->UseRealTime();
BENCHMARK(BM_LockedReadUpdate_RawLibpq)->UseRealTime();
BENCHMARK(BM_Insert_RecordManager)->UseRealTime();
BENCHMARK(BM_Insert_RawLibpq)->UseRealTime();

}  // namespace

// Written out to start the cluster between flag parsing and the first case, so no case's time
// includes the start and a failed start ends the run early.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  server();  // started before the first case, stopped when the statics go
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
