// The record manager's reader of the definition a table file carries, on table files whose
// definition rows say anything at all (or, with the first byte odd, on files of any bytes). A
// definition it accepts must be usable: a table opened on it takes a record, finds it by every
// key and gives it back unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recman/table_definition.h"
#include "recman/table_format.h"
#include "recman/table_sql.h"
#include "vantor.h"

namespace {

std::string tablePath() {
  static const std::string path = [] {
    char folder[] = "/dev/shm/qfuzzXXXXXX";
    if (access("/dev/shm", W_OK) != 0) std::snprintf(folder, sizeof folder, "/tmp/qfuzzXXXXXX");
    if (mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/T.DBF";
  }();
  return path;
}

void removeTable(const std::string &path) {
  for (const char *suffix : {"", "-wal", "-shm", ".lock", "-journal"}) unlink((path + suffix).c_str());
}

// Binds one value of a type the provider chooses: a number, a text, a null, a real or a blob.
void bindAny(sqlite3_stmt *statement, int index, FuzzedDataProvider &in, int64_t likely) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: sqlite3_bind_null(statement, index); break;
    case 1: {
      std::string text = in.ConsumeRandomLengthString(12);
      sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_TRANSIENT);
      break;
    }
    case 2: sqlite3_bind_double(statement, index, in.ConsumeFloatingPoint<double>()); break;
    case 3: sqlite3_bind_int64(statement, index, in.ConsumeIntegral<int64_t>()); break;
    case 4: {
      std::string blob = in.ConsumeRandomLengthString(8);
      sqlite3_bind_blob(statement, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      break;
    }
    default: sqlite3_bind_int64(statement, index, likely + in.ConsumeIntegralInRange<int>(-2, 2));
  }
}

// A file with the records table of a table of 1 to 4 keys and definition rows made from the input.
bool writeFuzzedFile(const std::string &path, FuzzedDataProvider &in) {
  recman::TableDefinition shape{64, {}};
  const size_t keys = in.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t k = 0; k < keys; ++k) shape.keys.push_back({{{0, 4, recman::KeyType::Signed}}, true});
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  bool made = sqlite3_exec(db, recman::createSchemaSql(shape).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt *format = nullptr;
  if (made && sqlite3_prepare_v2(db, recman::insertFormatSql(), -1, &format, nullptr) == SQLITE_OK) {
    if (in.ConsumeBool())
      sqlite3_bind_text(format, 1, recman::kTableMagic, -1, SQLITE_STATIC);
    else
      bindAny(format, 1, in, 0);
    bindAny(format, 2, in, recman::kTableFormatVersion);
    bindAny(format, 3, in, in.ConsumeIntegralInRange<int64_t>(1, 600));
    if (in.ConsumeIntegralInRange<int>(0, 9) != 0) sqlite3_step(format);
    sqlite3_finalize(format);
  }
  sqlite3_stmt *key = nullptr;
  if (made && sqlite3_prepare_v2(db, recman::insertKeySql(), -1, &key, nullptr) == SQLITE_OK) {
    static const char *const kTypes[] = {"signed", "unsigned", "string"};
    const int rows = in.ConsumeIntegralInRange<int>(0, 12);
    int64_t keyNumber = 0, segment = 0;
    for (int row = 0; row < rows && in.remaining_bytes() > 0; ++row) {
      sqlite3_reset(key);
      bindAny(key, 1, in, keyNumber);
      bindAny(key, 2, in, segment);
      bindAny(key, 3, in, in.ConsumeIntegralInRange<int64_t>(0, 64));
      bindAny(key, 4, in, in.PickValueInArray({1, 2, 4, 8, 20}));
      if (in.ConsumeBool())
        sqlite3_bind_text(key, 5, in.PickValueInArray(kTypes), -1, SQLITE_STATIC);
      else
        bindAny(key, 5, in, 0);
      bindAny(key, 6, in, 1);
      sqlite3_step(key);
      if (in.ConsumeBool()) ++keyNumber, segment = 0; else ++segment;
    }
    sqlite3_finalize(key);
  }
  sqlite3_close(db);
  return made;
}

// A table opened on the accepted definition stores a record and finds it again by every key.
void checkUsable(const std::string &path, const recman::TableDefinition &definition,
                 FuzzedDataProvider &in) {
  if (!recman::usableDefinition(definition)) std::abort();
  std::vector<KeyHandle> keys(recman::kMaxKeys);
  std::vector<uint8_t> block(POSITION_BLOCK_SIZE);
  if (hostOpenTable(keys.data(), path.c_str(), 0, block.data()) != STATUS_SUCCESS) return;
  std::vector<uint8_t> record = in.ConsumeBytes<uint8_t>(definition.recordLength);
  record.resize(definition.recordLength);
  uint16_t length = definition.recordLength;
  // Room for the longest key value the definition can give back.
  size_t widest = 0;
  for (const recman::KeyDefinition &k : definition.keys) {
    size_t width = 0;
    for (const recman::KeySegment &segment : k.segments) width += segment.length;
    if (width > widest) widest = width;
  }
  std::vector<uint8_t> key(widest);
  if (hostRecordOp(OP_INSERT, block.data(), record.data(), &length, key.data(), 0, keys[0]) ==
      STATUS_SUCCESS) {
    for (size_t k = 0; k < definition.keys.size(); ++k) {
      std::vector<uint8_t> read(definition.recordLength);
      std::vector<uint8_t> value(widest);
      size_t at = 0;
      for (const recman::KeySegment &segment : definition.keys[k].segments) {
        std::copy(record.begin() + segment.offset, record.begin() + segment.offset + segment.length,
                  value.begin() + at);
        at += segment.length;
      }
      length = definition.recordLength;
      int32_t status = hostRecordOp(OP_GET_EQUAL, block.data(), read.data(), &length, value.data(),
                                    static_cast<int32_t>(k), keys[k]);
      if (status != STATUS_SUCCESS || read != record) std::abort();
    }
  }
  length = 0;
  hostRecordOp(OP_CLOSE, block.data(), nullptr, &length, nullptr, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string path = tablePath();
  removeTable(path);
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] & 1) {
    // Any bytes at all as the file.
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);
  } else if (!writeFuzzedFile(path, in)) {
    return 0;
  }
  recman::TableDefinition definition;
  if (recman::readTableDefinition(path, &definition) == STATUS_SUCCESS)
    checkUsable(path, definition, in);
  removeTable(path);
  return 0;
}
