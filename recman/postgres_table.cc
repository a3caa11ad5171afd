#include "recman/postgres_table.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>

#include "recman/key_codec.h"
#include "recman/postgres_schema.h"
#include "recman/postgres_sql.h"
#include "recman/standard_tables.h"
#include "vantor.h"

namespace recman {
namespace {

constexpr int32_t kNoRecord = -1;  // a search that found nothing; each get names its own status
// As in the file store: a locked read retries while other handles keep changing what it finds.
constexpr int kLockAttempts = 16;
// How long a write in doubt waits for the server to be reachable again before it answers 2.
constexpr int kSettleSeconds = 15;

// Statements after the key queries (kKeyQueryCount per key), by offset.
enum Fixed : size_t { kDirect, kInsert, kUpdate, kDelete, kTryLock, kUnlock, kNextPosition, kEndSession, kFixedCount };

int32_t asInt32(uint32_t bits) {
  int32_t value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

int32_t PgTable::open(const DatabaseSetting& setting, std::unique_ptr<PgTable>* table, std::string* error) {
  std::unique_ptr<PgTable> opened(new PgTable);
  int32_t status = opened->connection_.connect(setting, error);
  if (status != STATUS_SUCCESS) return status;
  StoredTable stored;
  status = readStoredTable(opened->connection_, setting.fileName, &stored);
  if (status != STATUS_SUCCESS) return status;
  // Under a shared table's name the table must carry that table's definition: the tasks size their
  // key handles, key buffers and records by it (checkTableFile says how it differs).
  if (!differenceFromStandard(setting.fileName, stored.definition).empty()) return STATUS_NOT_A_TABLE;
  opened->setting_ = setting.schema;
  opened->definition_ = std::move(stored.definition);
  opened->tableNumber_ = stored.number;
  opened->lockSpace_ = asInt32(stored.oid);

  const TableDefinition& definition = opened->definition_;
  size_t longestKey = 0;
  for (const KeyDefinition& key : definition.keys) {
    opened->encodedKeys_.emplace_back(keyLength(key));
    longestKey = std::max(longestKey, keyLength(key));
  }
  opened->searchKey_.resize(longestKey);
  opened->currency_.key.reserve(longestKey);
  opened->row_.data.resize(definition.recordLength);
  const size_t statements = definition.keys.size() * kKeyQueryCount + kFixedCount;
  for (size_t id = 0; id < statements; ++id) opened->names_.push_back("recman_" + std::to_string(id));
  opened->preparedIn_.assign(statements, 0);
  opened->lockSession_ = opened->connection_.session();
  *table = std::move(opened);
  return STATUS_SUCCESS;
}

// A broken connection is opened again before the operation; the locks of the old session are
// gone with it. 85 while the server cannot be reached: nothing was done, the caller may retry.
int32_t PgTable::ensureSession() {
  if (connection_.broken()) {
    std::string error;
    const int32_t status = connection_.reconnect(&error);
    if (status != STATUS_SUCCESS) return status;
  }
  if (lockSession_ != connection_.session()) {
    heldLock_ = 0;
    lockSession_ = connection_.session();
    if (inTransaction_) transactionLost_ = true;
    inTransaction_ = false;
  }
  return STATUS_SUCCESS;
}

std::string PgTable::statementSql(size_t id, std::vector<Oid>* types) const {
  const size_t keys = definition_.keys.size();
  if (id < keys * kKeyQueryCount) {
    const size_t k = id / kKeyQueryCount;
    const KeyQuery query = static_cast<KeyQuery>(id % kKeyQueryCount);
    const bool duplicates = definition_.keys[k].duplicates;
    const int parameters = pgKeyQueryParameters(query, duplicates);
    if (parameters >= 1) types->push_back(kByteaOid);
    if (parameters >= 2) types->push_back(kInt8Oid);
    return pgKeyQuerySql(query, tableNumber_, k, duplicates);
  }
  switch (id - keys * kKeyQueryCount) {
    case kDirect:
      types->push_back(kInt8Oid);
      return pgDirectSql(tableNumber_);
    case kInsert:
      types->assign(keys + 2, kByteaOid);
      (*types)[0] = kInt8Oid;
      return pgInsertAtSql(tableNumber_, keys);
    case kNextPosition:
      return pgNextPositionSql(tableNumber_);
    case kEndSession:
      types->assign(1, kInt4Oid);
      return pgEndSessionSql();
    case kUpdate:
      types->assign(keys + 1, kByteaOid);
      types->push_back(kInt8Oid);
      types->push_back(kInt8Oid);
      return pgUpdateSql(tableNumber_, keys);
    case kDelete:
      types->assign(2, kInt8Oid);
      return pgDeleteSql(tableNumber_);
    case kTryLock:
      types->assign(2, kInt4Oid);
      return pgTryLockSql();
    case kUnlock:
      types->assign(2, kInt4Oid);
      return pgUnlockSql();
  }
  return {};
}

// Runs a statement, preparing it in this session on first use. Preparing a write locks its table
// as the write would, so it is done only when the write is: an open is never held up by a writer.
//
// In a transaction a failed statement would fail every later one: it runs under a savepoint, so
// that it fails alone (a duplicate key, a lock wait) and the transaction goes on, as on a file.
PgResult PgTable::execute(size_t id, const PgParameters& parameters) {
  if (inTransaction_) {
    PgResult saved = connection_.command("SAVEPOINT recman_statement");
    if (!saved.ok()) return saved;
  }
  PgResult result;
  if (preparedIn_[id] != connection_.session()) {
    std::vector<Oid> types;
    const std::string sql = statementSql(id, &types);
    result = connection_.prepare(names_[id], sql, types);
    if (result.ok()) preparedIn_[id] = connection_.session();
  }
  if (preparedIn_[id] == connection_.session()) result = connection_.runPrepared(names_[id], parameters);
  if (inTransaction_ && !connection_.broken()) {
    connection_.command(result.ok() ? "RELEASE SAVEPOINT recman_statement" : "ROLLBACK TO SAVEPOINT recman_statement");
  }
  return result;
}

// Runs a search; on a row, copies it into row_. A read that the server could not answer is 85:
// nothing changed, and the next operation connects again.
int32_t PgTable::fetch(size_t id, const PgParameters& parameters) {
  PgResult result = execute(id, parameters);
  if (!result.ok()) return connection_.lostWith(result) ? STATUS_FILE_IN_USE : statusFromResult(result);
  if (result.rows() == 0) return kNoRecord;
  int length = 0;
  const uint8_t* data = result.bytes(0, 2, &length);
  const int64_t position = result.int64(0, 0);
  if (position <= 0 || position > UINT32_MAX || data == nullptr || length != definition_.recordLength) {
    return STATUS_IO_ERROR;
  }
  row_.position = static_cast<uint32_t>(position);
  row_.changeCount = result.int64(0, 1);
  std::memcpy(row_.data.data(), data, definition_.recordLength);
  return STATUS_SUCCESS;
}

int32_t PgTable::find(int32_t op, size_t keyNumber) {
  const KeyDefinition& key = definition_.keys[keyNumber];
  const size_t length = keyLength(key);
  const size_t base = keyNumber * kKeyQueryCount;
  PgParameters parameters;
  int32_t found = kNoRecord;
  switch (op) {
    case OP_GET_EQUAL:
      parameters.bytes(searchKey_.data(), length);
      found = fetch(base + static_cast<size_t>(KeyQuery::Equal), parameters);
      if (found == STATUS_SUCCESS && key.duplicates) {
        encodeRecordKey(key, row_.data.data(), encodedKeys_[keyNumber].data());
        if (std::memcmp(encodedKeys_[keyNumber].data(), searchKey_.data(), length) != 0) found = kNoRecord;
      }
      return found == kNoRecord ? STATUS_KEY_NOT_FOUND : found;
    case OP_GET_FIRST:
    case OP_GET_LAST:
      found = fetch(base + static_cast<size_t>(op == OP_GET_FIRST ? KeyQuery::First : KeyQuery::Last), parameters);
      return found == kNoRecord ? STATUS_END_OF_FILE : found;
    case OP_GET_NEXT:
    case OP_GET_PREVIOUS:
      // From the current record's key and position, which stay valid after it is deleted: one
      // seek on (key, position), duplicates in position order.
      parameters.bytes(currency_.key.data(), length);
      if (key.duplicates) parameters.int64(currency_.position);
      found = fetch(base + static_cast<size_t>(op == OP_GET_NEXT ? KeyQuery::NextGreaterKey : KeyQuery::PreviousLesserKey),
                    parameters);
      return found == kNoRecord ? STATUS_END_OF_FILE : found;
    case OP_GET_DIRECT:
      parameters.int64(directPosition_);
      found = fetch(definition_.keys.size() * kKeyQueryCount + kDirect, parameters);
      return found == kNoRecord ? STATUS_NO_RECORD_AT_POSITION : found;
  }
  return STATUS_INVALID_OPERATION;
}

PgTable::LockResult PgTable::tryLock(uint32_t position) {
  PgParameters parameters;
  parameters.int32(lockSpace_);
  parameters.int32(asInt32(position));
  PgResult result = execute(definition_.keys.size() * kKeyQueryCount + kTryLock, parameters);
  if (!result.ok()) connection_.lostWith(result);
  if (!result.ok() || result.rows() != 1) return LockResult::Failed;
  return result.boolean(0, 0) ? LockResult::Taken : LockResult::HeldElsewhere;
}

void PgTable::releaseLock(uint32_t position) {
  if (connection_.broken() || lockSession_ != connection_.session()) return;  // gone with its session
  PgParameters parameters;
  parameters.int32(lockSpace_);
  parameters.int32(asInt32(position));
  execute(definition_.keys.size() * kKeyQueryCount + kUnlock, parameters);
}

// Takes the lock on the record a locked read found. Another handle may change that record between
// the search and the lock, so the search runs again under the lock and must land on the same one.
int32_t PgTable::lockFound(int32_t op, size_t keyNumber, int32_t status) {
  const uint32_t previous = heldLock_;
  for (int attempt = 1; status == STATUS_SUCCESS && row_.position != previous; ++attempt) {
    const uint32_t candidate = row_.position;
    const LockResult result = tryLock(candidate);
    if (result == LockResult::Failed) {
      status = connection_.broken() ? STATUS_FILE_IN_USE : STATUS_IO_ERROR;
    } else if (result == LockResult::HeldElsewhere) {
      // Refused, yet the handle stands on that record: a get next continues after it.
      moveCurrency(keyNumber, candidate, row_.changeCount, row_.data.data());
      status = STATUS_RECORD_IN_USE;
    } else {
      status = find(op, keyNumber);
      if (status == STATUS_SUCCESS && row_.position == candidate) break;
      releaseLock(candidate);
      if (status == STATUS_SUCCESS && attempt == kLockAttempts) status = STATUS_FILE_IN_USE;
    }
  }
  // A locked read releases the lock of the one before, whatever it finds.
  const uint32_t kept = status == STATUS_SUCCESS ? row_.position : 0;
  if (previous != 0 && previous != kept) releaseLock(previous);
  heldLock_ = kept;
  return status;
}

int32_t PgTable::read(int32_t op, bool lock, uint8_t* data, uint16_t* dataLength, uint8_t* key,
                      int32_t keyNumber) {
  // A locked read refused for its arguments still releases the lock of the read before, as every
  // locked read does: the caller has moved on, and no other task should wait on that record.
  auto refuse = [this, lock](int32_t status) {
    if (lock) unlock();
    return status;
  };
  const uint16_t recordLength = definition_.recordLength;
  if (data == nullptr || dataLength == nullptr || *dataLength < recordLength ||
      (op == OP_GET_DIRECT && *dataLength < sizeof(uint32_t))) {
    return refuse(STATUS_BUFFER_TOO_SHORT);
  }
  size_t path = static_cast<size_t>(keyNumber);
  if (op == OP_GET_NEXT || op == OP_GET_PREVIOUS) {
    if (!currency_.valid) return refuse(STATUS_NO_CURRENT_RECORD);
    path = currency_.keyNumber;
  }
  // Inputs are taken before anything is written: the key buffer may lie inside the data buffer.
  if (op == OP_GET_EQUAL) {
    if (key == nullptr) return refuse(STATUS_BUFFER_TOO_SHORT);
    encodeKeyValue(definition_.keys[path], key, searchKey_.data());
  } else if (op == OP_GET_DIRECT) {
    std::memcpy(&directPosition_, data, sizeof directPosition_);
  }
  int32_t status = STATUS_SUCCESS;
  // A session that the server ended while this handle was idle (a restart) shows only when used:
  // a read changes nothing, so it runs once more on a new session.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = ensureSession();
    if (status != STATUS_SUCCESS) return status;
    status = find(op, path);
    if (lock) status = lockFound(op, path, status);
    if (status != STATUS_FILE_IN_USE || !connection_.broken()) break;
  }
  if (status != STATUS_SUCCESS) return status;

  std::memcpy(data, row_.data.data(), recordLength);
  if (key != nullptr) extractKeyValue(definition_.keys[path], row_.data.data(), key);
  *dataLength = recordLength;
  moveCurrency(path, row_.position, row_.changeCount, row_.data.data());
  return STATUS_SUCCESS;
}

void PgTable::bindKeys(PgParameters* parameters, const uint8_t* record) {
  for (size_t k = 0; k < definition_.keys.size(); ++k) {
    std::vector<uint8_t>& encoded = encodedKeys_[k];
    encodeRecordKey(definition_.keys[k], record, encoded.data());
    parameters->bytes(encoded.data(), encoded.size());
  }
}

int32_t PgTable::insert(const uint8_t* data, const uint16_t* dataLength, int32_t keyNumber) {
  if (data == nullptr || dataLength == nullptr || *dataLength != definition_.recordLength) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  int32_t status = ensureSession();
  if (status == STATUS_SUCCESS && transactionLost_) status = STATUS_IO_ERROR;
  if (status != STATUS_SUCCESS) return status;
  const size_t fixed = definition_.keys.size() * kKeyQueryCount;
  PgResult next = execute(fixed + kNextPosition, PgParameters());
  if (!next.ok() || next.rows() != 1) {
    // Nothing was written; but a transaction that was open went with the session.
    return !next.ok() && connection_.lostWith(next) && !inTransaction_ ? STATUS_FILE_IN_USE : STATUS_IO_ERROR;
  }
  const int64_t position = next.int64(0, 0);
  PgParameters parameters;
  parameters.int64(position);
  parameters.bytes(data, definition_.recordLength);
  bindKeys(&parameters, data);
  PgResult result = execute(fixed + kInsert, parameters);
  if (!result.ok()) {
    status = connection_.lostWith(result) ? settleInDoubt(Write::Insert, static_cast<uint32_t>(position), 0, data)
                                          : statusFromResult(result);
    if (status != STATUS_SUCCESS) return status;
  }
  moveCurrency(static_cast<size_t>(keyNumber), static_cast<uint32_t>(position), 0, data);
  return STATUS_SUCCESS;
}

// A write whose connection broke after it was sent may or may not have been committed. Once the
// old session is gone its outcome is final, so a new session looks at the record: the write is
// reported as done (0) when the record is as it would have made it, as failed (2, nothing
// changed) when the record is as before; and as failed when that cannot be told (a server still
// away after kSettleSeconds, another handle's change since). Inside a transaction the session
// took the transaction with it.
int32_t PgTable::settleInDoubt(Write write, uint32_t position, int64_t changeCount, const uint8_t* record) {
  const bool inTransaction = inTransaction_;
  // The answer decides what the caller does next (an item whose update "failed" has its file
  // removed), so a server that is restarting is waited for, a while.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
  while (ensureSession() != STATUS_SUCCESS) {
    if (std::chrono::steady_clock::now() >= giveUp) return STATUS_IO_ERROR;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (inTransaction) return STATUS_IO_ERROR;
  const size_t fixed = definition_.keys.size() * kKeyQueryCount;
  if (const int previous = connection_.previousBackend(); previous != 0) {
    PgParameters old;
    old.int32(previous);
    PgResult ended = execute(fixed + kEndSession, old);
    if (!ended.ok() || ended.rows() != 1 || !ended.boolean(0, 0)) return STATUS_IO_ERROR;
  }
  PgParameters at;
  at.int64(position);
  const int32_t found = fetch(fixed + kDirect, at);
  if (found != STATUS_SUCCESS && found != kNoRecord) return STATUS_IO_ERROR;
  const bool present = found == STATUS_SUCCESS;
  const bool asWritten =
      present && record != nullptr && std::memcmp(row_.data.data(), record, definition_.recordLength) == 0;
  switch (write) {
    case Write::Insert:
      return present && asWritten && row_.changeCount == 0 ? STATUS_SUCCESS : STATUS_IO_ERROR;
    case Write::Update:
      return present && asWritten && row_.changeCount == changeCount + 1 ? STATUS_SUCCESS : STATUS_IO_ERROR;
    case Write::Delete:
      return present ? STATUS_IO_ERROR : STATUS_SUCCESS;
  }
  return STATUS_IO_ERROR;
}

// Runs a bound update or delete of the current record under the record's lock: this handle's
// own, or else a short lock of its own, which refuses a record another handle holds (84) and keeps
// out a handle that would lock it meanwhile. 80 when the record is no longer as this handle read
// it (changed or deleted by another handle).
int32_t PgTable::writeCurrent(size_t id, const PgParameters& parameters, const uint8_t* record) {
  const uint32_t position = currency_.position;
  const int64_t changeCount = currency_.changeCount;
  const bool ownLock = heldLock_ == position;
  if (!ownLock) {
    const LockResult result = tryLock(position);
    if (result == LockResult::HeldElsewhere) return STATUS_RECORD_IN_USE;
    if (result == LockResult::Failed) return connection_.broken() ? STATUS_FILE_IN_USE : STATUS_IO_ERROR;
  }
  PgResult result = execute(id, parameters);
  int32_t status = STATUS_SUCCESS;
  if (!result.ok()) {
    if (connection_.lostWith(result)) {
      // The new session holds no lock of the old one: nothing is left to release.
      return settleInDoubt(record ? Write::Update : Write::Delete, position, changeCount, record);
    }
    status = statusFromResult(result);
  } else if (std::strcmp(PQcmdTuples(result.get()), "0") == 0) {
    status = STATUS_RECORD_CHANGED;
  }
  // A write that failed leaves this handle's own lock for the next try.
  if (!ownLock || status == STATUS_SUCCESS) releaseLock(position);
  if (ownLock && status == STATUS_SUCCESS) heldLock_ = 0;
  return status;
}

int32_t PgTable::update(const uint8_t* data, const uint16_t* dataLength) {
  if (data == nullptr || dataLength == nullptr || *dataLength != definition_.recordLength) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  int32_t status = ensureSession();
  if (status == STATUS_SUCCESS && transactionLost_) status = STATUS_IO_ERROR;
  if (status != STATUS_SUCCESS) return status;
  const uint32_t position = currency_.position;
  PgParameters parameters;
  parameters.bytes(data, definition_.recordLength);
  bindKeys(&parameters, data);
  parameters.int64(position);
  parameters.int64(currency_.changeCount);
  status = writeCurrent(definition_.keys.size() * kKeyQueryCount + kUpdate, parameters, data);
  if (status == STATUS_SUCCESS) moveCurrency(currency_.keyNumber, position, currency_.changeCount + 1, data);
  return status;
}

int32_t PgTable::erase() {
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  int32_t status = ensureSession();
  if (status == STATUS_SUCCESS && transactionLost_) status = STATUS_IO_ERROR;
  if (status != STATUS_SUCCESS) return status;
  PgParameters parameters;
  parameters.int64(currency_.position);
  parameters.int64(currency_.changeCount);
  status = writeCurrent(definition_.keys.size() * kKeyQueryCount + kDelete, parameters, nullptr);
  if (status == STATUS_SUCCESS) currency_.deleted = true;
  return status;
}

int32_t PgTable::getPosition(uint8_t* data, uint16_t* dataLength) {
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  if (data == nullptr || dataLength == nullptr || *dataLength < sizeof(uint32_t)) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  std::memcpy(data, &currency_.position, sizeof currency_.position);
  *dataLength = sizeof(uint32_t);
  return STATUS_SUCCESS;
}

void PgTable::unlock() {
  if (heldLock_ != 0) releaseLock(heldLock_);
  heldLock_ = 0;
}

void PgTable::moveCurrency(size_t keyNumber, uint32_t position, int64_t changeCount, const uint8_t* record) {
  currency_.valid = true;
  currency_.deleted = false;
  currency_.position = position;
  currency_.keyNumber = keyNumber;
  currency_.changeCount = changeCount;
  currency_.key.resize(keyLength(definition_.keys[keyNumber]));
  encodeRecordKey(definition_.keys[keyNumber], record, currency_.key.data());
}

}  // namespace recman
