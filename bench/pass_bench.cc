// The pass benchmark: the real queue module in a real host on real table files, with a
// first-stage translator that reports each item ready without writing anything, so that what is
// measured is the task and the record manager. Beside it, on the same disk in the same run, the
// floor: raw SQLite doing one durable UPDATE per transaction, which is what each report must cost
// at least, measured right before and right after each case. Each case runs in both durability
// modes of the record manager: full (every write on disk before it returns, the default) and
// batched (recman.toml: durability = "batched", 20 ms window, 64 writes), whose floor is raw
// SQLite committing 64 such UPDATEs per transaction.
// Then the example text translator, flushing each file before its report (flush=item) or the
// stage's files together at its end (flush=site: each file and the outbox once, at the stage's
// end), in both modes.
//
//   pass_bench [--quick]     (--quick: the small sizes only, for a smoke run)
//   pass_bench --history     (the first stage over 100,000 delivered items and 1 new, alone)
//   pass_bench --outbound SITES ITEMS [batched]   (one outbound case alone, for a profiler)
//   pass_bench --text item|site [batched]         (the text translator's case alone, 10,000 items)
//
// Per case and mode: items/s, the process's CPU µs per item, fdatasync/fsync calls per item
// (counted and timed by interposing the C library's calls), the µs per item spent outside them
// (what the task and the record manager add to the disk's own time, which moves much less with
// the disk's load than the rate does), peak RSS, the ratio to the mode's floor, and for batched
// the ratio to full. Files go to a fresh
// directory under $TMPDIR (default /var/tmp, which is on disk), removed at the end.
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/handed_items.h"
#include "host/host.h"
#include "queue_translator.h"
#include "recman/key_codec.h"
#include "recman/standard_tables.h"
#include "recman/table_sql.h"
#include "vantor.h"

// ---- Sync calls, counted for the whole process (the task's thread makes all of them during a
// pass; the bench thread only reads).
namespace {
std::atomic<uint64_t> fdatasyncCalls{0}, fsyncCalls{0};
std::atomic<uint64_t> syncNanoseconds{0};  // time spent inside both, all threads together

template <typename F>
F realFunction(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

namespace {
// Calls a sync and adds the time it took.
int timedSync(int (*real)(int), int fd) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = real(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  syncNanoseconds.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
      std::memory_order_relaxed);
  return rc;
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static auto real = realFunction<int (*)(int)>("fdatasync");
  fdatasyncCalls.fetch_add(1, std::memory_order_relaxed);
  return timedSync(real, fd);
}

extern "C" int fsync(int fd) {
  static auto real = realFunction<int (*)(int)>("fsync");
  fsyncCalls.fetch_add(1, std::memory_order_relaxed);
  return timedSync(real, fd);
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string libraryFolder() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "lib").string();
}

class Directory {
 public:
  Directory() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/qpass-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// Fills a table file in one transaction, the way the record manager stores records (blob plus
// one ordered column per key), so that setting up 100,000 items takes seconds, not minutes.
class BulkWriter {
 public:
  explicit BulkWriter(const std::string& path, const char* fileName)
      : definition_(*recman::standardTable(fileName)) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    check(sqlite3_prepare_v2(db_, recman::insertSql(definition_.keys.size()).c_str(), -1, &insert_,
                             nullptr),
          db_, "prepare");
  }
  ~BulkWriter() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void add(const void* record) {
    std::vector<std::vector<uint8_t>> keys;
    sqlite3_bind_blob(insert_, 1, record, definition_.recordLength, SQLITE_STATIC);
    for (size_t k = 0; k < definition_.keys.size(); ++k) {
      keys.emplace_back(recman::keyLength(definition_.keys[k]));
      recman::encodeRecordKey(definition_.keys[k], static_cast<const uint8_t*>(record),
                              keys.back().data());
      sqlite3_bind_blob(insert_, static_cast<int>(k) + 2, keys.back().data(),
                        static_cast<int>(keys.back().size()), SQLITE_STATIC);
    }
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    check(rc, db_, "insert");
  }
  void commit() { check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit"); }

 private:
  recman::TableDefinition definition_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// A data directory with `sites` sites in `headState` (last active at `lastActivity`; 0: now),
// each with `itemsPerSite` queued sample reports, all on the trivial translator; before them, on
// each site, `history` items delivered at earlier scans (state 6), which the first stage visits
// and passes by.
bool batchedMode = false;  // the durability the next prepare() sets for its directory
// The first-stage module of the next prepare()'s sites (empty: the trivial translator) and the
// site information it gets, where "<dir>" stands for the data directory.
std::string firstModule;
std::string siteInfo;

void prepare(const Directory& dir, int sites, int itemsPerSite, int history = 0,
             int16_t headState = SITE_OUTBOUND_PENDING, uint32_t lastActivity = 0) {
  std::string error;
  if (recman::createStandardTables(dir.path() + "/", &error) != 0) throw std::runtime_error(error);
  if (batchedMode) std::ofstream(dir.file("recman.toml")) << "durability = \"batched\"\n";
  std::ofstream siteFile(dir.file("SITES.toml"));
  const std::string module =
      firstModule.empty() ? libraryFolder() + "/libtrivial_translator.so" : firstModule;
  std::string info = siteInfo;
  if (size_t at = info.find("<dir>"); at != std::string::npos) info.replace(at, 5, dir.path());
  for (int s = 1; s <= sites; ++s) {
    siteFile << "[[site]]\nreference = " << s << "\nname = \"Bench " << s << "\"\nfirst_module = \""
             << module << "\"\n";
    if (!info.empty()) siteFile << "info = \"" << info << "\"\n";
  }
  siteFile.close();

  BulkWriter heads(dir.file("QHEAD.DBF"), "QHEAD.DBF");
  BulkWriter items(dir.file("QREP.DBF"), "QREP.DBF");
  for (int s = 1; s <= sites; ++s) {
    QueueHeadRecord head{};
    head.siteNumber = s;
    head.state = headState;
    head.siteReference = s;
    head.lastActivity = lastActivity != 0 ? lastActivity : static_cast<uint32_t>(time(nullptr));
    heads.add(&head);
    for (int i = 0; i < history + itemsPerSite; ++i) {
      QueueItemRecord item{};
      item.siteNumber = s;
      item.type = ITEM_SAMPLE_REPORT;
      item.state = i < history ? ITEM_READY : ITEM_QUEUED;
      item.created = head.lastActivity;
      ReportPayload payload{1000 + i, REPORT_FINAL};
      std::memcpy(item.payload, &payload, sizeof payload);
      items.add(&item);
    }
  }
  heads.commit();
  items.commit();
}

// Whether some head is still in a state, or any head is left, read through a handle of the
// bench's own.
class PendingHeads {
 public:
  explicit PendingHeads(const std::string& path, int16_t state = SITE_OUTBOUND_PENDING)
      : state_(state) {
    if (hostOpenTable(keys_, path.c_str(), 0, block_) != 0) throw std::runtime_error("open QHEAD");
  }
  ~PendingHeads() {
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, keys_[0]);
  }
  bool any() {
    QueueHeadRecord head{};
    uint16_t length = sizeof head;
    int16_t state = state_;
    return hostRecordOp(OP_GET_EQUAL, block_, &head, &length, &state, 1, keys_[1]) == 0;
  }
  bool anyHead() {
    QueueHeadRecord head{};
    uint16_t length = sizeof head;
    int32_t key = 0;
    return hostRecordOp(OP_GET_FIRST, block_, &head, &length, &key, 0, keys_[0]) == 0;
  }

 private:
  int16_t state_;
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
};

struct Result {
  double itemsPerSecond = 0;
  double cpuMicrosPerItem = 0;
  double syncsPerItem = 0;
  double outsideSyncMicrosPerItem = 0;
  long peakRssKiB = 0;
  double seconds = 0;
};

// One outbound pass over the prepared directory, timed from the scan request until no head is
// left in state 2.
Result outboundRun(int sites, int itemsPerSite, int history = 0) {
  Directory dir;
  prepare(dir, sites, itemsPerSite, history);
  host::HostOptions options;
  options.dataDirectory = dir.path();
  options.printStatus = false;
  options.recordSent = false;
  host::Host host(options);
  std::string error;
  if (host.startTask("QUEUE_S ", libraryFolder() + "/libqueue.so", &error) != 0) {
    throw std::runtime_error("the queue task did not start: " + error);
  }
  PendingHeads pending(dir.file("QHEAD.DBF"));
  // The task takes a scan request at its next whole second: the pass is timed from its first
  // "first stage begins" (1001) to the last head leaving state 2.
  std::atomic<bool> begun{false};
  std::atomic<int64_t> begunAt{0};
  std::atomic<uint64_t> syncTimeBefore{0};
  std::atomic<double> cpuBefore{0};
  std::atomic<uint64_t> syncsBefore{0};
  // Time, CPU and syncs are all counted from there: the wait for the scan's second is not the pass.
  host.setWatcher([&](const host::SentMessage& message) {
    if (message.isStatus() && message.code() == 1001 && !begun.exchange(true)) {
      syncTimeBefore = syncNanoseconds.load();
      syncsBefore = fdatasyncCalls + fsyncCalls;
      cpuBefore = cpuSeconds();
      begunAt = Clock::now().time_since_epoch().count();
    }
  });
  host.requestScan();
  while (pending.any()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Clock::time_point start{Clock::duration(begunAt.load())};
  const double elapsed = secondsSince(start);
  const double cpu = cpuSeconds() - cpuBefore;
  const uint64_t syncs = fdatasyncCalls + fsyncCalls - syncsBefore;
  const double syncSeconds = (syncNanoseconds - syncTimeBefore) / 1e9;
  host.stopAll();
  host.setWatcher(nullptr);

  const double n = static_cast<double>(sites) * itemsPerSite;
  return {n / elapsed, cpu * 1e6 / n, syncs / n, (elapsed - syncSeconds) * 1e6 / n, peakRssKiB(),
          elapsed};
}

// A run of the task on a virtual clock, which reaches its first scan and its first purge at once,
// until `done` holds; the wall time from the start.
template <typename Done>
double virtualClockRun(const Directory& dir, uint32_t clockStart, Done done) {
  host::VirtualClock clock(clockStart);
  host::HostOptions options;
  options.dataDirectory = dir.path();
  options.environment = &clock;
  options.printStatus = false;
  options.recordSent = false;
  host::Host host(options);
  std::string error;
  const Clock::time_point start = Clock::now();
  if (host.startTask("QUEUE_S ", libraryFolder() + "/libqueue.so", &error) != 0) {
    throw std::runtime_error("the queue task did not start: " + error);
  }
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double elapsed = secondsSince(start);
  host.stopAll();
  return elapsed;
}

// One received file of `items` items through unxlate_file, until the site leaves state 20.
double inboundRun(int items) {
  Directory dir;
  prepare(dir, 1, 0, 0, SITE_INBOUND_PENDING);
  {
    std::ofstream(dir.file("in.txt")) << items << "\n";
    BulkWriter files(dir.file("QREP.DBF"), "QREP.DBF");
    QueueItemRecord file{};
    file.siteNumber = 1;
    file.type = ITEM_TRANSLATED_FILE;
    file.state = ITEM_INBOUND_FILE;
    std::snprintf(file.filePath, sizeof file.filePath, "%s", dir.file("in.txt").c_str());
    files.add(&file);
    files.commit();
  }
  PendingHeads pending(dir.file("QHEAD.DBF"), SITE_INBOUND_PENDING);
  return virtualClockRun(dir, static_cast<uint32_t>(time(nullptr)), [&] { return !pending.any(); });
}

// `sites` sites idle for thirty days, one item each, until the purge has removed every head.
double purgeRun(int sites) {
  Directory dir;
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  prepare(dir, sites, 1, 0, SITE_OUTPUT_READY, now - 30 * 86400);
  PendingHeads heads(dir.file("QHEAD.DBF"));
  return virtualClockRun(dir, now, [&] { return !heads.anyHead(); });
}

// `queuectl enqueue`, one process per item, on one site.
double singleEnqueueRun(int items) {
  Directory dir;
  prepare(dir, 1, 0, 0, SITE_OUTPUT_READY);
  const std::string command = (std::filesystem::path(libraryFolder()).parent_path() / "bin" /
                               "queuectl").string() +
                              " --data " + dir.path() +
                              " enqueue --site 1 --type sample-report --key 1 --report-kind final >/dev/null";
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < items; ++i) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("queuectl enqueue failed");
  }
  return items / secondsSince(start);
}

// `queuectl enqueue --from`, one process for all the items, on one site.
double batchEnqueueRun(int items) {
  Directory dir;
  prepare(dir, 1, 0, 0, SITE_OUTPUT_READY);
  {
    std::ofstream input(dir.file("items.txt"));
    for (int i = 0; i < items; ++i)
      input << "{\"site\": 1, \"type\": \"sample-report\", \"key\": " << 1000 + i
            << ", \"report-kind\": \"final\"}\n";
  }
  const std::string command = (std::filesystem::path(libraryFolder()).parent_path() / "bin" /
                               "queuectl").string() +
                              " --data " + dir.path() + " enqueue --from " +
                              dir.file("items.txt") + " >/dev/null";
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("queuectl enqueue --from failed");
  return items / secondsSince(start);
}

// The floor: durable UPDATEs of a 498-byte item record, `perCommit` to a transaction, on the
// record manager's own file settings (WAL, synchronous=FULL). With `moveState`, each update also
// changes the record's state key, as every report does: its index entry moves from one state's
// entries to another's, so a commit writes three pages (the record's and two of the index) where
// the plain floor writes one.
struct Floor {
  double updatesPerSecond = 0;
  double cpuMicrosPerUpdate = 0;
  double outsideSyncMicrosPerUpdate = 0;
};

Floor durableUpdateFloor(int updates, int perCommit, bool moveState = false) {
  Directory dir;
  prepare(dir, 1, updates);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(dir.file("QREP.DBF").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db,
        "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                     nullptr),
        db, "pragmas");
  sqlite3_stmt* update = nullptr;
  check(sqlite3_prepare_v2(db,
                           moveState ? "UPDATE records SET data = ?1, key1 = ?3 WHERE position = ?2"
                                     : "UPDATE records SET data = ?1 WHERE position = ?2",
                           -1, &update, nullptr),
        db, "prepare");
  std::vector<uint8_t> record(sizeof(QueueItemRecord), 0x20);
  const recman::KeyDefinition& stateKey = recman::standardTable("QREP.DBF")->keys[1];
  std::vector<uint8_t> stateKeyValue(recman::keyLength(stateKey));
  // The first updates after the bulk load also checkpoint it; they are not part of the floor.
  const int warmUp = updates / 5;
  Clock::time_point start = Clock::now();
  double cpuBefore = cpuSeconds();
  uint64_t syncTimeBefore = syncNanoseconds;
  for (int i = 1; i <= updates + warmUp; ++i) {
    if (i == warmUp + 1) {
      start = Clock::now();
      cpuBefore = cpuSeconds();
      syncTimeBefore = syncNanoseconds;
    }
    if (perCommit > 1 && i % perCommit == 1) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    if (moveState) {
      // Each round over the records moves them all on to a higher state, as a pass does: the
      // entry leaves the front of the old state's entries for the end of the new one's.
      const int32_t site = 1;
      const int16_t state = static_cast<int16_t>(ITEM_READY + (i - 1) / updates);
      std::memcpy(&record[offsetof(QueueItemRecord, siteNumber)], &site, sizeof site);
      std::memcpy(&record[offsetof(QueueItemRecord, state)], &state, sizeof state);
      recman::encodeRecordKey(stateKey, record.data(), stateKeyValue.data());
      sqlite3_bind_blob(update, 3, stateKeyValue.data(), static_cast<int>(stateKeyValue.size()),
                        SQLITE_STATIC);
    }
    sqlite3_bind_blob(update, 1, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, (i - 1) % updates + 1);
    const int rc = sqlite3_step(update);
    sqlite3_reset(update);
    check(rc, db, "update");
    if (perCommit > 1 && (i % perCommit == 0 || i == updates + warmUp))
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  const double elapsed = secondsSince(start);
  const double cpu = cpuSeconds() - cpuBefore;
  const double syncSeconds = (syncNanoseconds - syncTimeBefore) / 1e9;
  sqlite3_finalize(update);
  sqlite3_close(db);
  return {updates / elapsed, cpu * 1e6 / updates, (elapsed - syncSeconds) * 1e6 / updates};
}

// Per item: cpu µs, syncs, and "off µs", the time outside the syncs; the floor's rate, and per
// update its cpu µs and off µs.
// Then the floor of updates that move the state key as a report does, and the ratio to it.
void printHeader() {
  std::printf("%-28s %-8s %8s %8s %8s %9s %8s %10s %8s %8s %8s %8s %8s %9s %9s\n", "case", "mode",
              "items", "items/s", "cpu µs", "syncs", "off µs", "peak RSS", "floor/s", "cpu µs",
              "off µs", "/floor", "/full", "report/s", "/report");
}

// Both floors of a durability mode, measured one after the other: one update a transaction in
// full durability, `updates` of them; 64 a transaction in batched durability, eight times as many.
struct Floors {
  Floor plain, report;
};

Floors modeFloors(int updates, bool batched) {
  const int count = batched ? updates * 8 : updates, perCommit = batched ? 64 : 1;
  const Floor plain = durableUpdateFloor(count, perCommit);
  return {plain, durableUpdateFloor(count, perCommit, true)};
}

// The floor over both measurements: the mean time of an update, and the mean of its parts.
Floor meanOf(const Floor& a, const Floor& b) {
  return {2 / (1 / a.updatesPerSecond + 1 / b.updatesPerSecond),
          (a.cpuMicrosPerUpdate + b.cpuMicrosPerUpdate) / 2,
          (a.outsideSyncMicrosPerUpdate + b.outsideSyncMicrosPerUpdate) / 2};
}

// This disk's commit rate drifts with what else the machine does, and a ratio means something only
// against the rate of the same moments: so each case runs between two measurements of its mode's
// floors, and is set against their mean (a case of 100,000 items runs for half a minute, long
// enough for the rate to move by half).
struct Measured {
  Result result;
  Floors floors;
};

template <typename Run>
Measured betweenFloors(int floorUpdates, Run run) {
  const Floors before = modeFloors(floorUpdates, batchedMode);
  const Result result = run();
  const Floors after = modeFloors(floorUpdates, batchedMode);
  return {result, {meanOf(before.plain, after.plain), meanOf(before.report, after.report)}};
}

void printRow(const char* name, const char* mode, long items, const Result& r, const Floors& floors,
              double full) {
  const Floor& floor = floors.plain;
  std::printf("%-28s %-8s %8ld %8.0f %8.1f %9.3f %8.1f %7ld KiB %8.0f %8.1f %8.1f %8.2f", name,
              mode, items, r.itemsPerSecond, r.cpuMicrosPerItem, r.syncsPerItem,
              r.outsideSyncMicrosPerItem, r.peakRssKiB, floor.updatesPerSecond,
              floor.cpuMicrosPerUpdate, floor.outsideSyncMicrosPerUpdate,
              r.itemsPerSecond / floor.updatesPerSecond);
  if (full > 0)
    std::printf(" %8.2f", r.itemsPerSecond / full);
  else
    std::printf(" %8s", "-");
  std::printf(" %9.0f %9.2f\n", floors.report.updatesPerSecond,
              r.itemsPerSecond / floors.report.updatesPerSecond);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As taskhost runs its tasks: every translator entry through the host's stand-ins, which count
  // the items and watch the calls. PASS_BENCH_STAND_INS=0 measures without them.
  const char* standIns = std::getenv("PASS_BENCH_STAND_INS");
  host::enableTranslatorStandIns(standIns == nullptr || std::strcmp(standIns, "0") != 0);
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool historyOnly = argc > 1 && std::strcmp(argv[1], "--history") == 0;
  const bool outboundOnly = argc > 3 && std::strcmp(argv[1], "--outbound") == 0;
  const bool textOnly = argc > 2 && std::strcmp(argv[1], "--text") == 0;
  try {
    if (textOnly) {
      batchedMode = argc > 3 && std::strcmp(argv[3], "batched") == 0;
      firstModule = libraryFolder() + "/libtext_translator.so";
      siteInfo = std::string("dir=<dir>/s;flush=") + argv[2];
      const Measured m = betweenFloors(2000, [] { return outboundRun(1, 10000); });
      printHeader();
      const std::string name = std::string("text translator, flush=") + argv[2];
      printRow(name.c_str(), batchedMode ? "batched" : "full", 10000, m.result, m.floors, 0);
      return 0;
    }
    if (outboundOnly) {
      const int sites = std::atoi(argv[2]), itemsPerSite = std::atoi(argv[3]);
      batchedMode = argc > 4 && std::strcmp(argv[4], "batched") == 0;
      const Measured m = betweenFloors(2000, [&] { return outboundRun(sites, itemsPerSite); });
      printHeader();
      printRow("outbound", batchedMode ? "batched" : "full", static_cast<long>(sites) * itemsPerSite,
               m.result, m.floors, 0);
      return 0;
    }
    if (historyOnly) {
      const Result scan = outboundRun(1, 1, 100000);
      std::printf("first stage over 100000 delivered items and 1 new: %.3f s, cpu %.2f µs a visit\n",
                  scan.seconds, scan.cpuMicrosPerItem / 100000);
      return 0;
    }
    const int floorUpdates = quick ? 500 : 2000;
    const Floors fullAtStart = modeFloors(floorUpdates, false);
    const Floors batchedAtStart = modeFloors(floorUpdates, true);
    std::printf("floor: raw SQLite, one durable UPDATE per transaction: %.0f updates/s\n",
                fullAtStart.plain.updatesPerSecond);
    std::printf("floor, batched: raw SQLite, 64 durable UPDATEs per transaction: %8.0f updates/s\n",
                batchedAtStart.plain.updatesPerSecond);
    std::printf("report floor: the same, each UPDATE also moving the record's state key: %.0f / %.0f "
                "updates/s\n\n",
                fullAtStart.report.updatesPerSecond, batchedAtStart.report.updatesPerSecond);
    printHeader();
    struct Case {
      const char* name;
      int sites, itemsPerSite;
    };
    std::vector<Case> cases = {{"outbound, one site", 1, 1000}};
    if (!quick) {
      cases.push_back({"outbound, one site", 1, 10000});
      cases.push_back({"outbound, one site", 1, 100000});
      cases.push_back({"outbound, 1,000 sites x 10", 1000, 10});
    } else {
      cases.push_back({"outbound, 100 sites x 10", 100, 10});
    }
    for (const Case& c : cases) {
      const long n = static_cast<long>(c.sites) * c.itemsPerSite;
      const auto run = [&c] { return outboundRun(c.sites, c.itemsPerSite); };
      batchedMode = false;
      const Measured full = betweenFloors(floorUpdates, run);
      printRow(c.name, "full", n, full.result, full.floors, 0);
      batchedMode = true;
      const Measured batched = betweenFloors(floorUpdates, run);
      printRow(c.name, "batched", n, batched.result, batched.floors, full.result.itemsPerSecond);
    }
    // The example text translator: one file per item, on disk before its report (flush=item), or
    // the stage's files flushed together at its end (flush=site).
    const int textItems = quick ? 1000 : 10000;
    firstModule = libraryFolder() + "/libtext_translator.so";
    for (bool batched : {false, true}) {
      batchedMode = batched;
      Result perItem;
      for (const char* flush : {"item", "site"}) {
        siteInfo = std::string("dir=<dir>/s;flush=") + flush;
        const Measured m =
            betweenFloors(floorUpdates, [textItems] { return outboundRun(1, textItems); });
        const std::string name = std::string("text translator, flush=") + flush;
        printRow(name.c_str(), batched ? "batched" : "full", textItems, m.result, m.floors, 0);
        if (std::strcmp(flush, "item") == 0) perItem = m.result;
        else
          std::printf("%-28s %-8s flush=site / flush=item: %.2f\n", "", batched ? "batched" : "full",
                      m.result.itemsPerSecond / perItem.itemsPerSecond);
      }
    }
    firstModule.clear();
    siteInfo.clear();
    std::printf("\n");
    for (bool batched : {false, true}) {
      batchedMode = batched;
      const char* mode = batched ? "batched" : "full";
      // A long history: the scan of a site with many delivered items and one new one.
      const int history = quick ? 10000 : 100000;
      const Result scan = outboundRun(1, 1, history);
      std::printf("%-8s first stage over %d delivered items and 1 new: %.3f s (%.2f µs per visit, "
                  "cpu %.2f µs)\n",
                  mode, history, scan.seconds, scan.seconds * 1e6 / history,
                  scan.cpuMicrosPerItem / history);
      const int received = quick ? 1000 : 10000;
      const double inbound = inboundRun(received);
      std::printf("%-8s inbound, one received file of %d items: %.2f s (%.0f items/s)\n", mode,
                  received, inbound, received / inbound);
      const int expired = quick ? 1000 : 10000;
      const double purge = purgeRun(expired);
      std::printf("%-8s purge of %d expired sites with one item each: %.2f s (%.0f sites/s)\n",
                  mode, expired, purge, expired / purge);
    }
    batchedMode = false;
    const int enqueued = quick ? 50 : 500;
    std::printf("queuectl enqueue, one process per item, %d items: %.0f items/s\n", enqueued,
                singleEnqueueRun(enqueued));
    const int fromFile = quick ? 10000 : 100000;
    std::printf("queuectl enqueue --from, %d items in one run: %.0f items/s\n", fromFile,
                batchEnqueueRun(fromFile));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pass_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
