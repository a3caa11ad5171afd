// The purge benchmark: the real queue module in a real host purges one expired site whose items
// each name a file, in both durability modes, with the module's syncs of the removal note and of
// the deleted files' folders, and again with those syncs made no-ops (what the purge cost before
// deletions were made to survive a power cut). The benchmark interposes the C library's fdatasync
// and fsync, counts every call, and in the second run answers 0 at once for the note file and for
// folders; the record manager's own syncs (its table files) always go to the disk.
//
//   purge_bench [ITEMS]      (default 2000)
//
// Files go to a fresh directory under $TMPDIR (default /var/tmp, which is on disk).
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "host/environment.h"
#include "host/host.h"
#include "queue_translator.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace {

std::atomic<uint64_t> tableSyncs{0}, moduleSyncs{0};
std::atomic<bool> skipModuleSyncs{false};

// The module's syncs: the removal note and the folders of deleted files.
bool isModuleSync(int fd) {
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return true;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return std::strstr(path, ".removal") != nullptr;
}

int countedSync(const char *name, int fd) {
  using Sync = int (*)(int);
  static Sync realFdatasync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
  static Sync realFsync = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
  const Sync real = std::strcmp(name, "fdatasync") == 0 ? realFdatasync : realFsync;
  if (isModuleSync(fd)) {
    moduleSyncs.fetch_add(1, std::memory_order_relaxed);
    if (skipModuleSyncs.load(std::memory_order_relaxed)) return 0;
  } else {
    tableSyncs.fetch_add(1, std::memory_order_relaxed);
  }
  return real(fd);
}

}  // namespace

extern "C" int fdatasync(int fd) { return countedSync("fdatasync", fd); }
extern "C" int fsync(int fd) { return countedSync("fsync", fd); }

namespace {

std::string libraryFolder() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "lib").string();
}

std::string freshDirectory() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/qpurge-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern + "/";
}

struct Table {
  explicit Table(const std::string &path) {
    if (hostOpenTable(keys, path.c_str(), 0, block) != 0) throw std::runtime_error("open " + path);
  }
  ~Table() { op(OP_CLOSE, nullptr, 0, nullptr); }
  int32_t op(int32_t code, void *record, uint16_t length, void *key) {
    return hostRecordOp(code, block, record, &length, key, 0, keys[0]);
  }
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
};

// One site idle for thirty days with `items` queued items, each naming a file of its own in the
// site's outbox.
void prepare(const std::string &dir, int items, bool batched, uint32_t now) {
  std::string error;
  if (recman::createStandardTables(dir, &error) != 0) throw std::runtime_error(error);
  if (batched) std::ofstream(dir + "recman.toml") << "durability = \"batched\"\n";
  // The purge loads no module: the site file only has to be valid.
  std::ofstream(dir + "SITES.toml")
      << "[[site]]\nreference = 1\nname = \"Bench\"\nfirst_module = \"none.so\"\n";
  std::filesystem::create_directories(dir + "outbox/1");
  Table heads(dir + "QHEAD.DBF");
  QueueHeadRecord head{};
  head.siteNumber = 1;
  head.state = SITE_DONE_NO_OUTPUT;
  head.siteReference = 1;
  head.lastActivity = now - 30 * 86400;
  if (heads.op(OP_INSERT, &head, sizeof head, &head.siteNumber) != 0)
    throw std::runtime_error("insert head");
  Table table(dir + "QREP.DBF");
  table.op(OP_BEGIN_TRANSACTION, nullptr, 0, nullptr);
  for (int i = 0; i < items; ++i) {
    QueueItemRecord item{};
    item.siteNumber = 1;
    item.type = ITEM_SAMPLE_REPORT;
    item.state = ITEM_READY;
    std::snprintf(item.filePath, sizeof item.filePath, "%soutbox/1/%08d.txt", dir.c_str(), i);
    std::ofstream(item.filePath) << "report " << i << "\n";
    if (table.op(OP_INSERT, &item, sizeof item, &item.siteNumber) != 0)
      throw std::runtime_error("insert item");
  }
  if (table.op(OP_END_TRANSACTION, nullptr, 0, nullptr) != 0) throw std::runtime_error("commit");
}

bool headLeft(const std::string &dir) {
  Table heads(dir + "QHEAD.DBF");
  QueueHeadRecord head{};
  int32_t key = 0;
  return heads.op(OP_GET_FIRST, &head, sizeof head, &key) == 0;
}

struct Run {
  double seconds;
  double tableSyncsPerItem;
  double moduleSyncsPerItem;
};

Run purgeRun(int items, bool batched, bool moduleSyncsOn) {
  const std::string dir = freshDirectory();
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  prepare(dir, items, batched, now);
  host::VirtualClock clock(now);
  host::HostOptions options;
  options.dataDirectory = dir;
  options.environment = &clock;
  options.printStatus = false;
  options.recordSent = false;
  Run run{};
  {
    host::Host host(options);
    skipModuleSyncs = !moduleSyncsOn;
    tableSyncs = 0;
    moduleSyncs = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (host.startTask("QUEUE_S ", libraryFolder() + "/libqueue.so", &error) != 0)
      throw std::runtime_error("the queue task did not start: " + error);
    while (headLeft(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.tableSyncsPerItem = static_cast<double>(tableSyncs) / items;
    run.moduleSyncsPerItem = static_cast<double>(moduleSyncs) / items;
    host.stopAll();
  }
  skipModuleSyncs = false;
  if (std::filesystem::exists(dir + "outbox/1/00000000.txt"))
    throw std::runtime_error("the purge left a file");
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (items < 1) {
    std::fprintf(stderr, "usage: purge_bench [ITEMS]\n");
    return 2;
  }
  try {
    std::printf("purge of one expired site of %d items, each naming a file\n", items);
    std::printf("%-8s %-16s %10s %10s %12s %12s\n", "mode", "module's syncs", "items/s", "ms/item",
                "table syncs", "module syncs");
    for (bool batched : {false, true}) {
      for (bool syncs : {true, false}) {
        const Run run = purgeRun(items, batched, syncs);
        std::printf("%-8s %-16s %10.0f %10.3f %12.2f %12.2f\n", batched ? "batched" : "full",
                    syncs ? "on" : "no-ops", items / run.seconds,
                    run.seconds * 1e3 / items, run.tableSyncsPerItem, run.moduleSyncsPerItem);
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "purge_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
