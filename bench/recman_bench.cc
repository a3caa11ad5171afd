// The record manager against raw SQLite doing the same work on the same kind of file (WAL,
// synchronous=FULL, the same schema, statements and ordered keys): what hostRecordOp adds on top
// of SQLite for the gets, for the durable writes, and for a walk over many duplicates.
//
// Files go to a fresh directory under $TMPDIR (default /var/tmp, which is on disk: the durable
// cases measure real fsyncs), removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "recman/key_codec.h"
#include "recman/record_manager.h"
#include "recman/standard_tables.h"
#include "recman/table_sql.h"

namespace {

using recman::KeyQuery;

// RawTable derives its key bytes from this definition, the one createTable also gets, so its keys
// compare correctly with those in the file.
const recman::TableDefinition& itemTable() { return *recman::standardTable("QREP.DBF"); }
// Buffers handed to RawTable or Handle must hold this many bytes, since reads copy or announce the
// full length.
constexpr uint16_t kItemLength = 498;

// QREP.DBF item: site number (key 0) at 0, type at 4, state at 6; the rest a filler pattern.
std::vector<uint8_t> item(int32_t site, uint32_t serial) {
  // Fills with spaces first, then copies the numbers over it in host byte order. The serial at 8
  // distinguishes items of the same site.
  std::vector<uint8_t> record(kItemLength, 0x20);
  std::memcpy(record.data(), &site, 4);
  const uint16_t type = 1, state = 1;
  std::memcpy(record.data() + 4, &type, 2);
  std::memcpy(record.data() + 6, &state, 2);
  std::memcpy(record.data() + 8, &serial, 4);
  return record;
}

// Owns the run's folder: creates it under a unique name and deletes it with everything in it.
class Directory {
 public:
  Directory() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one. The string must be writable, because mkdtemp
    // puts the final name into it.
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/recman-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Created when the first table is made and destroyed at normal exit, so all tables of a run share
// one folder.
Directory& directory() {
  static Directory dir;
  return dir;
}

// SQLITE_DONE and SQLITE_ROW pass as well as SQLITE_OK, because sqlite3_step returns those on
// success.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A connection with the record manager's settings and its statements, used the way an
// application using SQLite directly would: bind, step, copy the row, reset.
class RawTable {
 public:
  explicit RawTable(const std::string& path) {
    // There is no create flag, so the file must already exist. NOMUTEX drops the connection's own
    // locking, so only one thread may use it at a time.
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db_, "open");
    // In WAL mode, synchronous=FULL syncs the log at every commit. The setting belongs to the
    // connection, not the file, so it is made on each open.
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db_,
          "pragmas");
    // A locked database is retried for up to 250 ms before the call fails with a busy error.
    sqlite3_busy_timeout(db_, 250);
    // Going to the next item takes two statements here, one for the rest of the same key and one
    // for the next greater key.
    equal_ = prepare(recman::keyQuerySql(KeyQuery::Equal, 0));
    nextSame_ = prepare(recman::keyQuerySql(KeyQuery::NextSameKey, 0));
    nextGreater_ = prepare(recman::keyQuerySql(KeyQuery::NextGreaterKey, 0));
    first_ = prepare(recman::keyQuerySql(KeyQuery::First, 0));
    insert_ = prepare(recman::insertSql(3));
    update_ = prepare(recman::updateSql(3));
  }
  ~RawTable() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (sqlite3_stmt* s : {equal_, nextSame_, nextGreater_, first_, insert_, update_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  sqlite3* db() { return db_; }

  // Finds the first item of a site: false when there is none.
  bool getEqual(int32_t site, uint8_t* out) {
    uint8_t key[4];
    recman::encodeKeyValue(itemTable().keys[0], reinterpret_cast<const uint8_t*>(&site), key);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The local key outlives the
    // step inside row(), and each call binds again before stepping.
    sqlite3_bind_blob(equal_, 1, key, 4, SQLITE_STATIC);
    return row(equal_, out);
  }
  bool getFirst(uint8_t* out) { return row(first_, out); }
  // The item after the current one in key 0 order: the rest of its site, then the next site.
  bool getNext(uint8_t* out) {
    sqlite3_bind_blob(nextSame_, 1, key_, 4, SQLITE_STATIC);
    sqlite3_bind_int64(nextSame_, 2, position_);
    // Among 100000 items of site 7 this first query answers every step but the last. With distinct
    // sites it always misses, so each step costs two queries. A miss leaves key_ unchanged for the
    // second one.
    if (row(nextSame_, out)) return true;
    sqlite3_bind_blob(nextGreater_, 1, key_, 4, SQLITE_STATIC);
    return row(nextGreater_, out);
  }
  // Rewrites the current item if nobody changed it since it was read.
  bool update(const uint8_t* record) {
    // Parameters 1 to 4 are the record and its keys; 5 and 6 name the row and change count of the
    // last read. That count is not refreshed afterwards, so read again before another update.
    bindRecord(update_, record);
    sqlite3_bind_int64(update_, 5, position_);
    sqlite3_bind_int64(update_, 6, changeCount_);
    const int rc = sqlite3_step(update_);
    // Reset comes before the check so that a throw does not leave the statement active; rc keeps
    // the outcome of the step.
    sqlite3_reset(update_);
    check(rc, db_, "update");
    // Zero changed rows means the position and change count no longer matched, which is reported
    // as false and not as an error.
    return sqlite3_changes(db_) == 1;
  }
  // Commits by itself unless a transaction is open, as it is in makeTable.
  void insert(const uint8_t* record) {
    bindRecord(insert_, record);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    check(rc, db_, "insert");
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    check(sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db_, "prepare");
    return s;
  }
  // Steps once and makes the row found current: position, change count and key_. With no row it
  // returns false and leaves out and the current row alone.
  bool row(sqlite3_stmt* s, uint8_t* out) {
    const int rc = sqlite3_step(s);
    bool found = false;
    if (rc == SQLITE_ROW) {
      position_ = sqlite3_column_int64(s, 0);
      changeCount_ = sqlite3_column_int64(s, 1);
      // Copied before the reset, because the column pointer is valid only until the statement is
      // stepped or reset.
      std::memcpy(out, sqlite3_column_blob(s, 2), kItemLength);
      recman::encodeRecordKey(itemTable().keys[0], out, key_);
      found = true;
    }
    // Ends the read, so that no open snapshot outlasts the call, and readies the statement for new
    // bindings.
    sqlite3_reset(s);
    check(rc, db_, "step");
    return found;
  }
  // SQLite numbers parameters from 1, so the record is 1 and keys 0, 1 and 2 are 2, 3 and 4. The
  // keys are encoded into a member because SQLITE_STATIC needs them alive until the caller steps;
  // locals would be gone.
  void bindRecord(sqlite3_stmt* s, const uint8_t* record) {
    sqlite3_bind_blob(s, 1, record, kItemLength, SQLITE_STATIC);
    for (size_t k = 0; k < 3; ++k) {
      recman::encodeRecordKey(itemTable().keys[k], record, keys_[k]);
      sqlite3_bind_blob(s, static_cast<int>(k) + 2, keys_[k], static_cast<int>(recman::keyLength(itemTable().keys[k])),
                        SQLITE_STATIC);
    }
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *equal_, *nextSame_, *nextGreater_, *first_, *insert_, *update_;
  // Set by row() and used by getNext and update, so both need a successful read first.
  int64_t position_ = 0, changeCount_ = 0;
  uint8_t key_[4] = {};
  // Holds the three encoded keys while a statement is bound to them; each may take at most 8
  // bytes.
  uint8_t keys_[3][8] = {};
};

// A QREP.DBF of `count` items, site of item i = siteOf(i), filled in one transaction.
std::string makeTable(const std::string& name, int count, int32_t (*siteOf)(int)) {
  const std::string path = directory().file(name);
  if (recman::createTable(path, itemTable()) != 0) throw std::runtime_error("createTable " + path);
  RawTable raw(path);
  // One transaction means one synced commit for the whole fill instead of up to 100000.
  check(sqlite3_exec(raw.db(), "BEGIN", nullptr, nullptr, nullptr), raw.db(), "begin");
  for (int i = 0; i < count; ++i) raw.insert(item(siteOf(i), static_cast<uint32_t>(i)).data());
  check(sqlite3_exec(raw.db(), "COMMIT", nullptr, nullptr, nullptr), raw.db(), "commit");
  return path;
}

// Sites run from 0 to 9999, so a random number modulo kSites always finds an item.
constexpr int kSites = 10000;
constexpr int kDuplicates = 100000;

// The static fills the table once; later runs and the other side's cases reuse it. The call comes
// before the timed loop.
const std::string& distinctSites() {
  static const std::string path = makeTable("DISTINCT.DBF", kSites, [](int i) { return i; });
  return path;
}
// One key, site 7, for all items: the walk over duplicates.
const std::string& oneSiteOf100k() {
  static const std::string path = makeTable("SAMESITE.DBF", kDuplicates, [](int) { return 7; });
  return path;
}
// The same number of items under distinct keys, as the yardstick for the one-site walk.
const std::string& distinct100k() {
  static const std::string path = makeTable("DISTINCT100K.DBF", kDuplicates, [](int i) { return i; });
  return path;
}
// Takes all updates and inserts, which leaves the tables for reading unchanged.
const std::string& writeTable() {
  static const std::string path = makeTable("WRITES.DBF", kSites, [](int i) { return i; });
  return path;
}

// A task's handle on a table through hostOpenTable/hostRecordOp.
struct Handle {
  KeyHandle keys[3] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  explicit Handle(const std::string& path) {
    if (hostOpenTable(keys, path.c_str(), 0, block) != 0) throw std::runtime_error("open " + path);
  }
  ~Handle() {
    // No record moves on close, hence length 0 and null pointers.
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
  // Sets the length again on each call because hostRecordOp receives a pointer to it.
  int32_t op(int32_t operation, void* data, void* key) {
    uint16_t length = kItemLength;
    return hostRecordOp(operation, block, data, &length, key, 0, keys[0]);
  }
};

// The raw case uses the same seed, so both look up the same sites in the same order.
void BM_GetEqual_RecordManager(benchmark::State& state) {
  Handle handle(distinctSites());
  std::mt19937 random(1);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    int32_t site = static_cast<int32_t>(random() % kSites);
    if (handle.op(OP_GET_EQUAL, record, &site) != 0) state.SkipWithError("get equal failed");
  }
}
void BM_GetEqual_RawSqlite(benchmark::State& state) {
  RawTable raw(distinctSites());
  std::mt19937 random(1);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    if (!raw.getEqual(static_cast<int32_t>(random() % kSites), record)) state.SkipWithError("not found");
  }
}

// One get next per iteration, starting over at the end.
void walkRecordManager(benchmark::State& state, const std::string& path) {
  Handle handle(path);
  uint8_t record[kItemLength];
  int32_t key = 0;
  // Sets the starting position outside the timed loop, since get next continues from a current
  // record.
  handle.op(OP_GET_FIRST, record, &key);
  for (auto _ : state) {
    // A nonzero status is taken as the end. With 10000 items this happens once in 10000
    // iterations, which then includes a second call.
    if (handle.op(OP_GET_NEXT, record, &key) != 0) handle.op(OP_GET_FIRST, record, &key);
  }
}
void walkRaw(benchmark::State& state, const std::string& path) {
  RawTable raw(path);
  uint8_t record[kItemLength];
  raw.getFirst(record);
  for (auto _ : state) {
    if (!raw.getNext(record)) raw.getFirst(record);
  }
}
void BM_GetNext_RecordManager(benchmark::State& state) { walkRecordManager(state, distinctSites()); }
void BM_GetNext_RawSqlite(benchmark::State& state) { walkRaw(state, distinctSites()); }
void BM_GetNextOneKey100k_RecordManager(benchmark::State& state) { walkRecordManager(state, oneSiteOf100k()); }
void BM_GetNextDistinct100k_RecordManager(benchmark::State& state) { walkRecordManager(state, distinct100k()); }
void BM_GetNextOneKey100k_RawSqlite(benchmark::State& state) { walkRaw(state, oneSiteOf100k()); }
void BM_GetNextDistinct100k_RawSqlite(benchmark::State& state) { walkRaw(state, distinct100k()); }

// A task changing an item: get equal with lock, then the update (durable).
void BM_LockedReadUpdate_RecordManager(benchmark::State& state) {
  Handle handle(writeTable());
  std::mt19937 random(2);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    int32_t site = static_cast<int32_t>(random() % kSites);
    if (handle.op(OP_GET_EQUAL + OP_LOCK, record, &site) != 0) state.SkipWithError("locked read failed");
    // Flips one bit in the filler, between 0x20 and 0x21, so that every update has a real change
    // to write.
    record[20] ^= 1;
    if (handle.op(OP_UPDATE, record, &site) != 0) state.SkipWithError("update failed");
  }
}
// Reads without a lock and relies on the change count in the update. Each update commits on its
// own.
void BM_LockedReadUpdate_RawSqlite(benchmark::State& state) {
  RawTable raw(writeTable());
  std::mt19937 random(2);
  uint8_t record[kItemLength];
  for (auto _ : state) {
    if (!raw.getEqual(static_cast<int32_t>(random() % kSites), record)) state.SkipWithError("not found");
    record[20] ^= 1;
    if (!raw.update(record)) state.SkipWithError("update failed");
  }
}

// Site 10001 here and 10002 in the raw case lie outside the filled range, so inserts add no
// duplicates to the sites the update cases read.
void BM_Insert_RecordManager(benchmark::State& state) {
  Handle handle(writeTable());
  uint32_t serial = 0;
  for (auto _ : state) {
    std::vector<uint8_t> record = item(kSites + 1, ++serial);
    int32_t key = 0;
    if (handle.op(OP_INSERT, record.data(), &key) != 0) state.SkipWithError("insert failed");
  }
}
void BM_Insert_RawSqlite(benchmark::State& state) {
  RawTable raw(writeTable());
  uint32_t serial = 0;
  for (auto _ : state) {
    std::vector<uint8_t> record = item(kSites + 2, ++serial);
    raw.insert(record.data());
  }
}

BENCHMARK(BM_GetEqual_RecordManager);
BENCHMARK(BM_GetEqual_RawSqlite);
BENCHMARK(BM_GetNext_RecordManager);
BENCHMARK(BM_GetNext_RawSqlite);
BENCHMARK(BM_GetNextOneKey100k_RecordManager);
BENCHMARK(BM_GetNextDistinct100k_RecordManager);
BENCHMARK(BM_GetNextOneKey100k_RawSqlite);
BENCHMARK(BM_GetNextDistinct100k_RawSqlite);
// Durable writes spend much of their time waiting for fsync, which CPU time leaves out, so the
// write cases are measured by elapsed time.
BENCHMARK(BM_LockedReadUpdate_RecordManager)->UseRealTime();
BENCHMARK(BM_LockedReadUpdate_RawSqlite)->UseRealTime();
BENCHMARK(BM_Insert_RecordManager)->UseRealTime();
BENCHMARK(BM_Insert_RawSqlite)->UseRealTime();

}  // namespace

// The stock main is enough: tables are made on first use and the static folder is removed at exit.
BENCHMARK_MAIN();
