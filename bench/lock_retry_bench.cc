// A task's lock retry against a record that another handle holds: what the retry costs while it
// waits, and how soon after the release it has the record. The retry is the queue task's own
// shape (a locked read; on 84 or 85 hostPause(1) and again), run on a task thread of the real host
// library against a real table file, with the holder on a thread of its own.
//
//   lock_retry_bench [--quick]     (--quick: a 2-second hold and 50 hand-offs)
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/task_harness.h"
#include "queue_translator.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// One handle of QREP.DBF.
class Items {
 public:
  explicit Items(const std::string& path) {
    if (hostOpenTable(keys_, path.c_str(), 0, block_) != 0) throw std::runtime_error("open QREP");
  }
  ~Items() {
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, keys_[0]);
  }
  int32_t lockAt(uint32_t position) {
    QueueItemRecord item{};
    std::memcpy(&item, &position, sizeof position);
    uint16_t length = sizeof item;
    int32_t key = 0;
    return hostRecordOp(OP_LOCK + OP_GET_DIRECT, block_, &item, &length, &key, 0, keys_[0]);
  }
  void unlock() {
    uint16_t length = 0;
    hostRecordOp(OP_UNLOCK, block_, nullptr, &length, nullptr, 0, keys_[0]);
  }
  uint32_t insert() {
    QueueItemRecord item{};
    item.siteNumber = 1;
    item.state = ITEM_QUEUED;
    uint16_t length = sizeof item;
    int32_t key = 0;
    if (hostRecordOp(OP_INSERT, block_, &item, &length, &key, 0, keys_[0]) != 0)
      throw std::runtime_error("insert");
    uint32_t position = 0;
    length = sizeof position;
    hostRecordOp(OP_GET_POSITION, block_, &position, &length, nullptr, 0, keys_[0]);
    return position;
  }

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
};

// The queue task's retry: locked read, and hostPause(1) between refused attempts.
void retryUntilLocked(Items& items, uint32_t position) {
  for (;;) {
    const int32_t status = items.lockAt(position);
    if (status == STATUS_SUCCESS) return;
    if (status != STATUS_RECORD_IN_USE && status != STATUS_FILE_IN_USE)
      throw std::runtime_error("lock: status " + std::to_string(status));
    hostPause(1);
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int holdSeconds = quick ? 2 : 10;
  const int handOffs = quick ? 50 : 500;
  const char* base = getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/var/tmp") + "/qlock-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  try {
    std::string error;
    if (recman::createStandardTables(dir + "/", &error) != 0) throw std::runtime_error(error);
    const std::string path = dir + "/QREP.DBF";
    Items holder(path);
    const uint32_t position = holder.insert();

    // The holder takes the record, the task thread retries; the holder's release time and the
    // task's acquisition time make one hand-off.
    std::atomic<int> round{-1};
    std::atomic<int64_t> releasedAt{0};
    std::vector<double> latencies;
    double retryCpu = 0;

    std::thread task([&] {
      host::TaskHarness harness(dir, nullptr);
      Items items(path);
      for (int r = 0; r <= handOffs; ++r) {
        while (round.load() < r) std::this_thread::yield();
        const double cpuBefore = threadCpuSeconds();
        retryUntilLocked(items, position);
        const int64_t now = Clock::now().time_since_epoch().count();
        if (r == 0) {
          retryCpu = threadCpuSeconds() - cpuBefore;
        } else {
          latencies.push_back((now - releasedAt.load()) / 1e3);  // µs
        }
        items.unlock();
        round.store(-1 - r);  // taken
      }
    });

    for (int r = 0; r <= handOffs; ++r) {
      if (holder.lockAt(position) != STATUS_SUCCESS) throw std::runtime_error("holder lock");
      round.store(r);
      std::this_thread::sleep_for(r == 0 ? std::chrono::milliseconds(holdSeconds * 1000)
                                         : std::chrono::milliseconds(3));
      releasedAt.store(Clock::now().time_since_epoch().count());
      holder.unlock();
      while (round.load() != -1 - r) std::this_thread::yield();
    }
    task.join();

    std::printf("lock retry against a record held %d s: %.1f ms of CPU (%.2f%% of the wait)\n",
                holdSeconds, retryCpu * 1e3, retryCpu * 100.0 / holdSeconds);
    std::printf("hand-off after release, %d rounds: p50 %.0f µs, p99 %.0f µs, max %.0f µs\n",
                handOffs, percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lock_retry_bench: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
