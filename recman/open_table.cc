#include "recman/open_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "recman/key_codec.h"
#include "recman/table_format.h"
#include "vantor.h"

namespace recman {
namespace {

constexpr int32_t kNoRecord = -1;  // a search that found nothing; each get names its own status
// A locked read retries while other handles keep changing the records it finds; past this many
// rounds the table is busier than a no-wait lock should wait for.
constexpr int kLockAttempts = 16;
// The key number of records read ahead in order of position.
constexpr size_t kPositionOrder = SIZE_MAX;
// The most a get next reads ahead of its caller.
constexpr size_t kReadAheadRecords = 64;
constexpr size_t kReadAheadBytes = 64 * 1024;

KeyQuery nextQuery(bool sameKey) { return sameKey ? KeyQuery::NextSameKey : KeyQuery::NextGreaterKey; }
KeyQuery previousQuery(bool sameKey) {
  return sameKey ? KeyQuery::PreviousSameKey : KeyQuery::PreviousLesserKey;
}

}  // namespace

int32_t OpenTable::open(const std::string& path, std::unique_ptr<OpenTable>* table) {
  std::unique_ptr<OpenTable> opened(new OpenTable);
  opened->path_ = path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  opened->resolvedPath_ = resolved != nullptr ? resolved : path;
  std::free(resolved);
  opened->durability_ = durabilityFor(path);
  int32_t status = openTableFile(path, false, &opened->db_, &opened->definition_);
  if (status == STATUS_SUCCESS) status = opened->prepareStatements();
  if (status == STATUS_SUCCESS) status = opened->locks_.open(path);
  if (status != STATUS_SUCCESS) return status;
  sqlite3_commit_hook(opened->db_.get(), refuseCommit, opened.get());

  const TableDefinition& definition = opened->definition_;
  size_t longestKey = 0;
  for (const KeyDefinition& key : definition.keys) {
    opened->encodedKeys_.emplace_back(keyLength(key));
    longestKey = std::max(longestKey, keyLength(key));
  }
  opened->searchKey_.resize(longestKey);
  opened->storedKey_.resize(longestKey);
  opened->currency_.key.reserve(longestKey);
  opened->currency_.record.resize(definition.recordLength);
  if (definition.keys.size() <= kMaskedUpdateKeys)
    opened->maskedUpdates_.resize(size_t{1} << definition.keys.size());
  opened->row_.data.resize(definition.recordLength);
  opened->keyQueries_.resize(definition.keys.size());
  opened->watch_.open(opened->db_.get());
  opened->equal_.key.resize(longestKey);
  opened->equal_.row.data.resize(definition.recordLength);
  ReadAhead& ahead = opened->ahead_;
  ahead.maxWindow = std::clamp<size_t>(kReadAheadBytes / definition.recordLength, 1, kReadAheadRecords);
  ahead.positions.resize(ahead.maxWindow);
  ahead.changeCounts.resize(ahead.maxWindow);
  ahead.records.resize(ahead.maxWindow * definition.recordLength);
  *table = std::move(opened);
  return STATUS_SUCCESS;
}

// The statements every handle needs (the file's shape has been checked by the open).
int32_t OpenTable::prepareStatements() {
  const size_t keys = definition_.keys.size();
  if (direct_.prepare(db_.get(), directSql()) != SQLITE_OK ||
      directRun_.prepare(db_.get(), directRunSql()) != SQLITE_OK ||
      insert_.prepare(db_.get(), insertSql(keys)) != SQLITE_OK ||
      update_.prepare(db_.get(), updateSql(keys)) != SQLITE_OK ||
      delete_.prepare(db_.get(), deleteSql()) != SQLITE_OK ||
      beginSnapshot_.prepare(db_.get(), "BEGIN DEFERRED") != SQLITE_OK ||
      endSnapshot_.prepare(db_.get(), "COMMIT") != SQLITE_OK) {
    return statusFromSqlite(sqlite3_errcode(db_.get()));
  }
  return STATUS_SUCCESS;
}

sqlite3_stmt* OpenTable::keyQuery(KeyQuery query, size_t keyNumber) {
  Statement& statement = keyQueries_[keyNumber][static_cast<size_t>(query)];
  if (!statement.prepared()) statement.prepare(db_.get(), keyQuerySql(query, keyNumber));
  return statement.get();
}

// Steps a search; on a row, copies it into row_ (the row's memory is SQLite's only until reset).
int32_t OpenTable::fetch(sqlite3_stmt* statement) {
  if (statement == nullptr) return STATUS_IO_ERROR;
  ResetOnExit reset(statement);
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return kNoRecord;
  if (rc != SQLITE_ROW) return statusFromSqlite(rc);
  const int64_t position = sqlite3_column_int64(statement, 0);
  const void* data = sqlite3_column_blob(statement, 2);
  if (position <= 0 || position > UINT32_MAX || data == nullptr ||
      sqlite3_column_bytes(statement, 2) != definition_.recordLength) {
    return STATUS_IO_ERROR;
  }
  row_.position = static_cast<uint32_t>(position);
  row_.changeCount = sqlite3_column_int64(statement, 1);
  std::memcpy(row_.data.data(), data, definition_.recordLength);
  return STATUS_SUCCESS;
}

int32_t OpenTable::find(int32_t op, size_t keyNumber) {
  int32_t found = kNoRecord;
  switch (op) {
    case OP_GET_EQUAL:
      return findEqual(keyNumber);
    case OP_GET_NEXT:
      return findNext(keyNumber);
    case OP_GET_FIRST:
    case OP_GET_LAST:
      readStamp_ = stampForRead();
      found = fetch(keyQuery(op == OP_GET_FIRST ? KeyQuery::First : KeyQuery::Last, keyNumber));
      return found == kNoRecord ? STATUS_END_OF_FILE : found;
    case OP_GET_PREVIOUS: {
      // From the current record's key and position, which stay valid after it is deleted: first
      // the rest of its duplicates (a unique key has none), then the neighbouring key value.
      readStamp_ = stampForRead();
      const int length = static_cast<int>(keyLength(definition_.keys[keyNumber]));
      for (bool sameKey : {true, false}) {
        if (sameKey && !definition_.keys[keyNumber].duplicates) continue;
        sqlite3_stmt* s = keyQuery(previousQuery(sameKey), keyNumber);
        if (s) {
          sqlite3_bind_blob(s, 1, currency_.key.data(), length, SQLITE_STATIC);
          if (sameKey) sqlite3_bind_int64(s, 2, currency_.position);
        }
        found = fetch(s);
        if (found != kNoRecord) return found;
      }
      return STATUS_END_OF_FILE;
    }
    case OP_GET_DIRECT:
      // The record the handle stands on, as it read it, when nothing has changed since.
      if (currency_.valid && !currency_.deleted && currency_.position == directPosition_ &&
          watch_.unchanged(currency_.stamp)) {
        row_.position = currency_.position;
        row_.changeCount = currency_.changeCount;
        std::memcpy(row_.data.data(), currency_.record.data(), definition_.recordLength);
        readStamp_ = currency_.stamp;
        return STATUS_SUCCESS;
      }
      return findDirect();
  }
  return STATUS_INVALID_OPERATION;
}

// The same key asked again (a lookup each record of a walk makes, the search a locked read runs
// again under its lock) has the same answer while the file is unchanged.
int32_t OpenTable::findEqual(size_t keyNumber) {
  const size_t length = keyLength(definition_.keys[keyNumber]);
  EqualAnswer& equal = equal_;
  if (equal.keyNumber == keyNumber && std::memcmp(equal.key.data(), searchKey_.data(), length) == 0 &&
      watch_.unchanged(equal.stamp)) {
    readStamp_ = equal.stamp;
    if (!equal.found) return STATUS_KEY_NOT_FOUND;
    row_.position = equal.row.position;
    row_.changeCount = equal.row.changeCount;
    std::memcpy(row_.data.data(), equal.row.data.data(), definition_.recordLength);
    return STATUS_SUCCESS;
  }
  readStamp_ = stampForRead();
  sqlite3_stmt* s = keyQuery(KeyQuery::Equal, keyNumber);
  if (s) sqlite3_bind_blob(s, 1, searchKey_.data(), static_cast<int>(length), SQLITE_STATIC);
  const int32_t found = fetch(s);
  equal.stamp = CommitWatch::Stamp{};
  if (found != STATUS_SUCCESS && found != kNoRecord) return found;
  equal.stamp = readStamp_;
  equal.keyNumber = keyNumber;
  std::memcpy(equal.key.data(), searchKey_.data(), length);
  equal.found = found == STATUS_SUCCESS;
  if (equal.found) {
    equal.row.position = row_.position;
    equal.row.changeCount = row_.changeCount;
    std::memcpy(equal.row.data.data(), row_.data.data(), definition_.recordLength);
  }
  return found == kNoRecord ? STATUS_KEY_NOT_FOUND : found;
}

// The record after the current one in its key path: from what the last search read ahead, when
// that still holds and reaches that far, else by a new search.
int32_t OpenTable::findNext(size_t keyNumber) {
  ReadAhead& ahead = ahead_;
  const bool good = ahead.count > 0 && ahead.keyNumber == keyNumber && watch_.unchanged(ahead.stamp);
  if (good) {
    size_t next = 0;
    if (currency_.position != ahead.from) {
      const size_t at = aheadIndexOf(currency_.position);
      next = at < ahead.count ? at + 1 : ahead.count + 1;  // past the count: not among them
    }
    if (next < ahead.count) {
      serveAhead(next);
      return STATUS_SUCCESS;
    }
    // The key path ended after the last record read: it still does.
    if (next == ahead.count && ahead.count < ahead.window) {
      readStamp_ = ahead.stamp;
      return STATUS_END_OF_FILE;
    }
    // Walked to the end of what was read, and it all held: read further ahead this time.
    if (next == ahead.count) ahead.window = std::min(ahead.window * 2, ahead.maxWindow);
  } else {
    ahead.window = 1;
  }
  return readAhead(keyNumber);
}

// Reads up to a window of records after the current one: first the rest of its duplicates (a
// unique key has none), then the records of the following key values. Both searches follow the
// stamp, so the records hold together as long as it does.
int32_t OpenTable::readAhead(size_t keyNumber) {
  ReadAhead& ahead = ahead_;
  const KeyDefinition& key = definition_.keys[keyNumber];
  const CommitWatch::Stamp stamp = stampForRead();
  ahead.stamp = CommitWatch::Stamp{};  // nothing holds until both searches are done
  ahead.keyNumber = keyNumber;
  ahead.from = currency_.position;
  ahead.count = 0;
  for (bool sameKey : {true, false}) {
    if (sameKey && !key.duplicates) continue;
    if (ahead.count == ahead.window) break;
    sqlite3_stmt* s = keyQuery(nextQuery(sameKey), keyNumber);
    if (s == nullptr) return STATUS_IO_ERROR;
    sqlite3_bind_blob(s, 1, currency_.key.data(), static_cast<int>(keyLength(key)), SQLITE_STATIC);
    if (sameKey) sqlite3_bind_int64(s, 2, currency_.position);
    sqlite3_bind_int64(s, sameKey ? 3 : 2, static_cast<sqlite3_int64>(ahead.window - ahead.count));
    if (int32_t failed = appendRows(s)) return failed;
  }
  ahead.stamp = stamp;
  readStamp_ = stamp;
  if (ahead.count == 0) return STATUS_END_OF_FILE;
  serveAhead(0);
  return STATUS_SUCCESS;
}

// Steps a bound search of the read ahead to its end, each row after those already read; on a
// failure nothing read ahead is left.
int32_t OpenTable::appendRows(sqlite3_stmt* s) {
  ReadAhead& ahead = ahead_;
  const uint16_t recordLength = definition_.recordLength;
  ResetOnExit reset(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int64_t position = sqlite3_column_int64(s, 0);
    const void* data = sqlite3_column_blob(s, 2);
    if (position <= 0 || position > UINT32_MAX || data == nullptr ||
        sqlite3_column_bytes(s, 2) != recordLength || ahead.count == ahead.window) {
      ahead.count = 0;
      return STATUS_IO_ERROR;
    }
    ahead.positions[ahead.count] = static_cast<uint32_t>(position);
    ahead.changeCounts[ahead.count] = sqlite3_column_int64(s, 1);
    std::memcpy(&ahead.records[ahead.count * recordLength], data, recordLength);
    ++ahead.count;
  }
  if (rc == SQLITE_DONE) return STATUS_SUCCESS;
  ahead.count = 0;
  return statusFromSqlite(rc);
}

// A get direct of a record read ahead, when that still holds. Otherwise a search; and gets direct
// that go on in order of position (a stage that reports its items at its end) read ahead by
// position, as a walk does along its key, unless a walk's records are there to keep.
int32_t OpenTable::findDirect() {
  ReadAhead& ahead = ahead_;
  const bool good = ahead.count > 0 && watch_.unchanged(ahead.stamp);
  if (good) {
    const size_t at = aheadIndexOf(directPosition_);
    if (at < ahead.count) {
      serveAhead(at);
      return STATUS_SUCCESS;
    }
  }
  const bool byPosition = ahead.keyNumber == kPositionOrder;
  if (good && !byPosition) {
    readStamp_ = stampForRead();
    sqlite3_bind_int64(direct_.get(), 1, directPosition_);
    const int32_t found = fetch(direct_.get());
    return found == kNoRecord ? STATUS_NO_RECORD_AT_POSITION : found;
  }
  const bool onwards = good && directPosition_ > ahead.positions[ahead.count - 1];
  ahead.window = onwards ? std::min(ahead.window * 2, ahead.maxWindow) : 1;
  const CommitWatch::Stamp stamp = stampForRead();
  ahead.stamp = CommitWatch::Stamp{};
  ahead.keyNumber = kPositionOrder;
  ahead.from = 0;
  ahead.count = 0;
  sqlite3_stmt* s = directRun_.get();
  sqlite3_bind_int64(s, 1, directPosition_);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(ahead.window));
  if (int32_t failed = appendRows(s)) return failed;
  ahead.stamp = stamp;
  readStamp_ = stamp;
  if (ahead.count == 0 || ahead.positions[0] != directPosition_) return STATUS_NO_RECORD_AT_POSITION;
  serveAhead(0);
  return STATUS_SUCCESS;
}

// The index of the record at `position` among those read ahead; their count when it is not there.
size_t OpenTable::aheadIndexOf(uint32_t position) const {
  for (size_t i = 0; i < ahead_.count; ++i) {
    if (ahead_.positions[i] == position) return i;
  }
  return ahead_.count;
}

void OpenTable::serveAhead(size_t index) {
  ReadAhead& ahead = ahead_;
  row_.position = ahead.positions[index];
  row_.changeCount = ahead.changeCounts[index];
  std::memcpy(row_.data.data(), &ahead.records[index * definition_.recordLength],
              definition_.recordLength);
  readStamp_ = ahead.stamp;
}

// Takes the lock on the record a locked read found. Another handle may change that record between
// the search and the lock, so the search runs again under the lock and must land on the same one.
int32_t OpenTable::lockFound(int32_t op, size_t keyNumber, int32_t status) {
  const uint32_t previous = heldLock_;
  for (int attempt = 1; status == STATUS_SUCCESS && row_.position != previous; ++attempt) {
    const uint32_t candidate = row_.position;
    const RecordLockFile::Result result = locks_.tryLock(candidate);
    if (result == RecordLockFile::Result::Failed) {
      status = STATUS_IO_ERROR;
    } else if (result == RecordLockFile::Result::HeldElsewhere) {
      // Refused, yet the handle stands on that record: a get next continues after it.
      moveCurrency(keyNumber, candidate, row_.changeCount, row_.data.data(), readStamp_);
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

// A locked read by position knows its record before any search: the lock is taken first and the
// record read once under it, so no other handle can change it between the two. Its releases go
// through releaseLock, as a keyed locked read's do: the record may be one the open batch wrote,
// whose lock the handle already had, and that lock stays until the batch commits.
int32_t OpenTable::lockDirect(size_t keyNumber) {
  const uint32_t previous = heldLock_;
  const uint32_t candidate = directPosition_;
  int32_t status = STATUS_IO_ERROR;
  if (candidate == 0 || candidate == previous) {
    status = find(OP_GET_DIRECT, keyNumber);  // no record has position 0; the own lock stays
  } else {
    switch (locks_.tryLock(candidate)) {
      case RecordLockFile::Result::Failed:
        status = STATUS_IO_ERROR;
        break;
      case RecordLockFile::Result::HeldElsewhere:
        // Refused, yet the handle stands on that record: a get next continues after it.
        status = find(OP_GET_DIRECT, keyNumber);
        if (status == STATUS_SUCCESS) {
          moveCurrency(keyNumber, candidate, row_.changeCount, row_.data.data(), readStamp_);
          status = STATUS_RECORD_IN_USE;
        }
        break;
      case RecordLockFile::Result::Taken:
        status = find(OP_GET_DIRECT, keyNumber);
        if (status != STATUS_SUCCESS) releaseLock(candidate);
        break;
    }
  }
  // A locked read releases the lock of the one before, whatever it finds.
  const uint32_t kept = status == STATUS_SUCCESS ? candidate : 0;
  if (previous != 0 && previous != kept) releaseLock(previous);
  heldLock_ = kept;
  return status;
}

int32_t OpenTable::read(int32_t op, bool lock, uint8_t* data, uint16_t* dataLength, uint8_t* key,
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

  int32_t status;
  if (lock && op == OP_GET_DIRECT) {
    status = lockDirect(path);
  } else {
    status = find(op, path);
    if (lock) status = lockFound(op, path, status);
  }
  if (status != STATUS_SUCCESS) return status;

  std::memcpy(data, row_.data.data(), recordLength);
  if (key != nullptr) extractKeyValue(definition_.keys[path], row_.data.data(), key);
  *dataLength = recordLength;
  moveCurrency(path, row_.position, row_.changeCount, row_.data.data(), readStamp_);
  return STATUS_SUCCESS;
}

void OpenTable::bindKeys(sqlite3_stmt* statement, const uint8_t* record, int firstParameter) {
  for (size_t k = 0; k < definition_.keys.size(); ++k) {
    std::vector<uint8_t>& encoded = encodedKeys_[k];
    encodeRecordKey(definition_.keys[k], record, encoded.data());
    sqlite3_bind_blob(statement, firstParameter + static_cast<int>(k), encoded.data(),
                      static_cast<int>(encoded.size()), SQLITE_STATIC);
  }
}

int32_t OpenTable::insert(const uint8_t* data, const uint16_t* dataLength, int32_t keyNumber) {
  if (data == nullptr || dataLength == nullptr || *dataLength != definition_.recordLength) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  const int32_t ready = beforeWrite();
  if (ready != STATUS_SUCCESS) return ready;
  sqlite3_stmt* s = insert_.get();
  int rc;
  {
    ResetOnExit reset(s);
    sqlite3_bind_blob(s, 1, data, definition_.recordLength, SQLITE_STATIC);
    bindKeys(s, data, 2);
    rc = sqlite3_step(s);
  }
  if (rc != SQLITE_DONE) return afterWrite(statusFromSqlite(rc));
  const int64_t position = sqlite3_last_insert_rowid(db_.get());
  moveCurrency(static_cast<size_t>(keyNumber), static_cast<uint32_t>(position), 0, data,
               CommitWatch::Stamp{});
  return afterWrite(STATUS_SUCCESS);
}

// Runs a bound update or delete of the current record under the record's lock: this handle's
// own, or else a short lock of its own, which refuses a record another handle holds (84) and keeps
// out a handle that would lock it meanwhile. 80 when the record is no longer as this handle read
// it (changed or deleted by another handle).
int32_t OpenTable::writeCurrent(sqlite3_stmt* statement) {
  ResetOnExit reset(statement);
  const uint32_t position = currency_.position;
  const bool ownLock = heldLock_ == position;
  if (!ownLock) {
    const RecordLockFile::Result result = locks_.tryLock(position);
    if (result == RecordLockFile::Result::HeldElsewhere) return STATUS_RECORD_IN_USE;
    if (result == RecordLockFile::Result::Failed) return STATUS_IO_ERROR;
  }
  const int rc = sqlite3_step(statement);
  const int32_t status = rc != SQLITE_DONE                 ? statusFromSqlite(rc)
                         : sqlite3_changes(db_.get()) == 0 ? STATUS_RECORD_CHANGED
                                                           : STATUS_SUCCESS;
  // A write that failed leaves this handle's own lock for the next try.
  if (!ownLock || status == STATUS_SUCCESS) releaseLock(position);
  if (ownLock && status == STATUS_SUCCESS) heldLock_ = 0;
  return status;
}

int32_t OpenTable::update(const uint8_t* data, const uint16_t* dataLength) {
  if (data == nullptr || dataLength == nullptr || *dataLength != definition_.recordLength) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  const size_t aheadIndex = aheadIndexKeptBy(data);
  const CommitWatch::OwnWrite own =
      aheadIndex <= ahead_.count ? watch_.beforeOwnWrite(ahead_.stamp) : CommitWatch::OwnWrite{};
  const int32_t ready = beforeWrite();
  if (ready != STATUS_SUCCESS) return ready;
  const uint32_t position = currency_.position;
  const size_t keys = definition_.keys.size();
  sqlite3_stmt* s = updateStatement(data);
  if (s == nullptr) return statusFromSqlite(sqlite3_errcode(db_.get()));
  sqlite3_bind_blob(s, 1, data, definition_.recordLength, SQLITE_STATIC);
  bindKeys(s, data, 2);
  sqlite3_bind_int64(s, static_cast<int>(keys) + 2, position);
  sqlite3_bind_int64(s, static_cast<int>(keys) + 3, currency_.changeCount);
  const int32_t written = writeCurrent(s);
  if (written == STATUS_SUCCESS)
    moveCurrency(currency_.keyNumber, position, currency_.changeCount + 1, data, CommitWatch::Stamp{});
  const int32_t status = afterWrite(written);
  if (status == STATUS_SUCCESS && own.stamp.known) keepAhead(aheadIndex, own, data);
  return status;
}

// A walk that updates the record it stands on and walks on: the records read ahead on its key
// path are still the ones that follow, as long as the update leaves that key's value as it was.
// The index of the updated record among them (their count when it is the one they follow), or
// more than the count when they do not survive the update.
size_t OpenTable::aheadIndexKeptBy(const uint8_t* record) {
  const ReadAhead& ahead = ahead_;
  const size_t none = ahead.count + 1;
  if (ahead.count == 0 || currency_.deleted) return none;
  size_t index = ahead.count;
  if (currency_.position != ahead.from) {
    index = aheadIndexOf(currency_.position);
    if (index == ahead.count) return none;
  }
  if (ahead.keyNumber == kPositionOrder) return index;  // an update never moves a record's position
  return keyDiffersFromCurrent(ahead.keyNumber, record) ? none : index;
}

// After such an update: the records read ahead hold under the stamp the write left, the updated
// one among them as now stored.
void OpenTable::keepAhead(size_t index, const CommitWatch::OwnWrite& own, const uint8_t* record) {
  ReadAhead& ahead = ahead_;
  const CommitWatch::Stamp after = watch_.afterOwnWrite(own);
  if (!after.known) return;
  ahead.stamp = after;
  if (index < ahead.count) {
    ahead.changeCounts[index] = currency_.changeCount;
    std::memcpy(&ahead.records[index * definition_.recordLength], record, definition_.recordLength);
  }
}

// The update that sets just the key columns whose values differ from the current record as
// stored; the change count makes sure it is still stored that way.
sqlite3_stmt* OpenTable::updateStatement(const uint8_t* record) {
  if (maskedUpdates_.empty()) return update_.get();
  uint32_t changed = 0;
  for (size_t k = 0; k < definition_.keys.size(); ++k) {
    if (keyDiffersFromCurrent(k, record)) changed |= 1u << k;
  }
  Statement& statement = maskedUpdates_[changed];
  if (!statement.prepared() &&
      statement.prepare(db_.get(), updateSql(definition_.keys.size(), changed)) != SQLITE_OK) {
    return nullptr;
  }
  return statement.get();
}

// Whether key `keyNumber` of `record` differs from the current record's as stored; leaves the
// record's ordered value in encodedKeys_[keyNumber].
bool OpenTable::keyDiffersFromCurrent(size_t keyNumber, const uint8_t* record) {
  const KeyDefinition& key = definition_.keys[keyNumber];
  std::vector<uint8_t>& encoded = encodedKeys_[keyNumber];
  encodeRecordKey(key, record, encoded.data());
  encodeRecordKey(key, currency_.record.data(), storedKey_.data());
  return std::memcmp(encoded.data(), storedKey_.data(), encoded.size()) != 0;
}

int32_t OpenTable::erase() {
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  const int32_t ready = beforeWrite();
  if (ready != STATUS_SUCCESS) return ready;
  sqlite3_stmt* s = delete_.get();
  sqlite3_bind_int64(s, 1, currency_.position);
  sqlite3_bind_int64(s, 2, currency_.changeCount);
  const int32_t status = writeCurrent(s);
  if (status == STATUS_SUCCESS) currency_.deleted = true;
  return afterWrite(status);
}

int32_t OpenTable::getPosition(uint8_t* data, uint16_t* dataLength) {
  if (!currency_.valid || currency_.deleted) return STATUS_NO_CURRENT_RECORD;
  if (data == nullptr || dataLength == nullptr || *dataLength < sizeof(uint32_t)) {
    return STATUS_BUFFER_TOO_SHORT;
  }
  std::memcpy(data, &currency_.position, sizeof currency_.position);
  *dataLength = sizeof(uint32_t);
  return STATUS_SUCCESS;
}

void OpenTable::unlock() {
  if (heldLock_ != 0) releaseLock(heldLock_);
  heldLock_ = 0;
}

void OpenTable::moveCurrency(size_t keyNumber, uint32_t position, int64_t changeCount, const uint8_t* record,
                             const CommitWatch::Stamp& stamp) {
  currency_.valid = true;
  currency_.stamp = stamp;
  currency_.deleted = false;
  currency_.position = position;
  currency_.keyNumber = keyNumber;
  currency_.changeCount = changeCount;
  currency_.key.resize(keyLength(definition_.keys[keyNumber]));
  encodeRecordKey(definition_.keys[keyNumber], record, currency_.key.data());
  if (record != currency_.record.data())
    std::memcpy(currency_.record.data(), record, definition_.recordLength);
}

}  // namespace recman
