// How long the inbound pass's transaction on QREP.DBF holds other writers off: one received file's
// outcome as the record manager sees it, for files that add 1 to 256 items. The file item is read
// with its lock first, outside the transaction; then begin; the items the translator added, kept
// by the task while unxlate_file ran; the file item read back and updated; end. Other handles'
// writes wait for the end; their reads go on. The translator's own time is not part of the hold:
// the task holds nothing of the table while unxlate_file runs.
//
// Files go to a fresh directory under $TMPDIR (default /var/tmp, which is on disk: the commit is a
// real fsync), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "queue_translator.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace {

class DataDirectory {
 public:
  DataDirectory() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/inbound-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
    std::string error;
    if (recman::createStandardTables(path_, &error) != 0) throw std::runtime_error(error);
  }
  ~DataDirectory() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + name; }

 private:
  std::string path_;
};

struct Handle {
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  int32_t op(int32_t operation, void* data, uint16_t length, void* key) {
    return hostRecordOp(operation, block, data, &length, key, 0, keys[0]);
  }
};

void FileTransaction(benchmark::State& state) {
  DataDirectory data;
  Handle items, other;
  const std::string path = data.file("QREP.DBF");
  if (hostOpenTable(items.keys, path.c_str(), 0, items.block) != 0 ||
      hostOpenTable(other.keys, path.c_str(), 0, other.block) != 0) {
    state.SkipWithError("cannot open QREP.DBF");
    return;
  }
  QueueItemRecord record = {};
  record.siteNumber = 1;
  record.type = ITEM_TRANSLATED_FILE;
  record.state = ITEM_INBOUND_FILE;
  std::strcpy(record.filePath, "/tmp/received.dat");
  int32_t key = 1;
  items.op(OP_INSERT, &record, sizeof record, &key);
  uint32_t fileItem = 0;
  items.op(OP_GET_POSITION, &fileItem, sizeof fileItem, nullptr);
  const int added = static_cast<int>(state.range(0));
  double longest = 0;
  for (auto _ : state) {
    QueueItemRecord read = {};
    std::memcpy(&read, &fileItem, sizeof fileItem);
    int32_t scratch = 0;
    items.op(OP_GET_DIRECT + OP_LOCK, &read, sizeof read, &scratch);
    const auto start = std::chrono::steady_clock::now();
    items.op(OP_BEGIN_TRANSACTION, nullptr, 0, nullptr);
    for (int i = 0; i < added; ++i) {
      QueueItemRecord item = {};
      item.siteNumber = 1;
      item.type = ITEM_PATIENT_DOWNLOAD;
      item.state = 12;
      items.op(OP_INSERT, &item, sizeof item, &key);
    }
    std::memcpy(&read, &fileItem, sizeof fileItem);
    items.op(OP_GET_DIRECT, &read, sizeof read, &scratch);
    read.state = 22;
    items.op(OP_UPDATE, &read, sizeof read, &scratch);
    items.op(OP_END_TRANSACTION, nullptr, 0, nullptr);
    const double held =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (held > longest) longest = held;
    // Put back for the next round, outside the measured hold.
    state.PauseTiming();
    std::memcpy(&read, &fileItem, sizeof fileItem);
    items.op(OP_GET_DIRECT + OP_LOCK, &read, sizeof read, &scratch);
    read.state = ITEM_INBOUND_FILE;
    items.op(OP_UPDATE, &read, sizeof read, &scratch);
    state.ResumeTiming();
  }
  state.counters["longest_ms"] = longest;
  uint16_t none = 0;
  hostRecordOp(OP_CLOSE, items.block, nullptr, &none, nullptr, 0, 0);
  hostRecordOp(OP_CLOSE, other.block, nullptr, &none, nullptr, 0, 0);
}
BENCHMARK(FileTransaction)->Arg(1)->Arg(4)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
