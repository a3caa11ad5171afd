// The file layer under the record manager's connections holds back a writer's log frames. Whatever
// it holds, every other connection (here one on SQLite's own layer, as another process has) must
// find the files as SQLite alone would have written them, and what a power cut leaves (each log as
// it was at its last sync) must hold every commit that returned.
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "recman/sqlite_handles.h"
#include "tests/support/temp_dir.h"

namespace {

// Each log as it was when it was last synced, by path: what survives a power cut.
std::mutex syncedMutex;
std::map<std::string, std::string> syncedLogs;

void rememberSynced(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 4) return;
  const std::string name(path, static_cast<size_t>(length));
  if (name.compare(name.size() - 4, 4, "-wal") != 0) return;
  std::string contents;
  char block[65536];
  off_t offset = 0;
  for (ssize_t n; (n = pread(fd, block, sizeof block, offset)) > 0; offset += n)
    contents.append(block, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(syncedMutex);
  syncedLogs[name] = contents;
}

}  // namespace

// SQLite syncs its files through these; this program's own take the calls of the shared libraries.
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  const int rc = real(fd);
  if (rc == 0) rememberSynced(fd);
  return rc;
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  const int rc = real(fd);
  if (rc == 0) rememberSynced(fd);
  return rc;
}

namespace recman_test {
namespace {

// Rows of 400 characters that name their id, so that a page written over by another shows.
std::string rowText(int id) {
  std::string text = std::to_string(id);
  return text + std::string(400 - text.size(), 'x');
}

int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Inserts the ids [first, last] with their row text, in the connection's current transaction.
void insertRows(sqlite3* db, int first, int last) {
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?1, ?2)", -1, &insert, nullptr),
            SQLITE_OK);
  for (int id = first; id <= last; ++id) {
    const std::string text = rowText(id);
    sqlite3_bind_int(insert, 1, id);
    sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

// What a connection of SQLite's own layer finds in the file: "ok" and the ids in order when every
// row holds its own text, else what is wrong.
std::string contentsSeenBySqlite(const std::string& path) {
  sqlite3* db = nullptr;
  std::string seen;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return "no open";
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr);
  if (s && sqlite3_step(s) == SQLITE_ROW)
    seen = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, v FROM t ORDER BY id", -1, &s, nullptr) != SQLITE_OK)
    seen += " no select: " + std::string(sqlite3_errmsg(db));
  int rc;
  while (s && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int id = sqlite3_column_int(s, 0);
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    seen += " " + std::to_string(id);
    if (text == nullptr || rowText(id) != text) seen += "(wrong text)";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return seen;
}

std::string idsText(int first, int last) {
  std::string text;
  for (int id = first; id <= last; ++id) text += " " + std::to_string(id);
  return text;
}

// A database in WAL mode with an empty table, a writer on the record manager's layer and a
// connection of SQLite's own layer, which stays open so that the log is never checkpointed away.
class LogLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(path_.c_str(), &plain_), SQLITE_OK);
    ASSERT_EQ(exec(plain_, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"),
              SQLITE_OK);
    ASSERT_EQ(writer_.open(path_, false), SQLITE_OK);
    // A small page cache: a transaction of a few hundred rows writes frames before its commit.
    ASSERT_EQ(writer_.execute("PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0;"
                              "PRAGMA cache_size=10"),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(plain_); }

  // The files as a power cut now would leave them: the database file (no checkpoint has written
  // it since the table was made) and the log as at its last sync, from which SQLite recovers.
  std::string afterPowerCut() {
    const std::string copy = dir_.file("cut.db");
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    std::filesystem::copy_file(path_, copy);
    std::lock_guard<std::mutex> lock(syncedMutex);
    const std::string log = std::filesystem::canonical(path_).string() + "-wal";
    std::ofstream(copy + "-wal", std::ios::binary) << syncedLogs[log];
    return copy;
  }

  test_support::TempDir dir_{"qlog"};
  std::string path_ = dir_.file("t.db");
  recman::Database writer_;
  sqlite3* plain_ = nullptr;
};

TEST_F(LogLayerTest, EachCommitIsInTheFileForAnotherConnectionAndOnDiskAtItsSync) {
  for (int id = 1; id <= 20; ++id) {
    ASSERT_EQ(exec(writer_.get(), "INSERT INTO t(id, v) VALUES(" + std::to_string(id) + ", '" +
                                      rowText(id) + "')"),
              SQLITE_OK);
    EXPECT_EQ(contentsSeenBySqlite(path_), "ok" + idsText(1, id));
    EXPECT_EQ(contentsSeenBySqlite(afterPowerCut()), "ok" + idsText(1, id));
  }
}

// The layer makes a log grow ahead of its frames; another writer's commits, also those that made
// the log longer meanwhile, stay whole.
TEST_F(LogLayerTest, CommitsOfTwoWritersTakingTurnsAreAllInTheFileAndOnDisk) {
  for (int round = 0; round < 6; ++round) {
    sqlite3* db = round % 2 == 0 ? writer_.get() : plain_;
    const int first = round * 40 + 1;
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    insertRows(db, first, first + 39);
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    EXPECT_EQ(contentsSeenBySqlite(path_), "ok" + idsText(1, first + 39));
    EXPECT_EQ(contentsSeenBySqlite(afterPowerCut()), "ok" + idsText(1, first + 39));
  }
}

// Frames that a transaction wrote early (its pages did not fit the cache) and that it then reads
// back, before and after its commit.
TEST_F(LogLayerTest, ATransactionReadsBackTheFramesItWroteBeforeItsCommit) {
  ASSERT_EQ(writer_.execute("BEGIN"), SQLITE_OK);
  insertRows(writer_.get(), 1, 300);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer_.get(), "SELECT count(*), sum(length(v)) FROM t", -1, &s,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 300);
  EXPECT_EQ(sqlite3_column_int(s, 1), 300 * 400);
  sqlite3_finalize(s);
  ASSERT_EQ(writer_.execute("COMMIT"), SQLITE_OK);
  EXPECT_EQ(contentsSeenBySqlite(path_), "ok" + idsText(1, 300));
}

// A transaction that wrote frames early and then rolled back leaves them in the log, past its
// end; the next writer, on another connection, writes its own frames over them. Whatever the
// layer still held of the rolled-back frames must not land over that writer's commit later.
TEST_F(LogLayerTest, FramesOfARolledBackTransactionNeverLandOverAnotherWritersCommit) {
  ASSERT_EQ(writer_.execute("BEGIN"), SQLITE_OK);
  insertRows(writer_.get(), 1, 300);
  ASSERT_EQ(writer_.execute("ROLLBACK"), SQLITE_OK);

  ASSERT_EQ(exec(plain_, "BEGIN"), SQLITE_OK);
  insertRows(plain_, 1001, 2000);
  ASSERT_EQ(exec(plain_, "COMMIT"), SQLITE_OK);

  ASSERT_EQ(writer_.execute(("INSERT INTO t(id, v) VALUES(3000, '" + rowText(3000) + "')").c_str()),
            SQLITE_OK);
  EXPECT_EQ(contentsSeenBySqlite(path_), "ok" + idsText(1001, 2000) + " 3000");
}

}  // namespace
}  // namespace recman_test
