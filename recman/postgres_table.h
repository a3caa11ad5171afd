// One open handle of a table kept in PostgreSQL: its own connection (so its record locks are its
// session's and go with it), prepared statements, currency and record lock.
//
// Record locks are session advisory locks keyed by (oid of the records table, position), taken
// without waiting. A handle that closes, a task that crashes or a connection that breaks releases
// them in the server. When the server went away, the next operation opens a new session; the
// handle keeps its currency but no longer holds its lock, and an update then takes the record's
// lock afresh and finds out, by the change count, whether another task changed the record meanwhile.
#ifndef RECMAN_POSTGRES_TABLE_H
#define RECMAN_POSTGRES_TABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recman/database_setting.h"
#include "recman/postgres_connection.h"
#include "recman/table_handle.h"
#include "recman/table_sql.h"

namespace recman {

class PgTable final : public TableHandle {
 public:
  // 0, or the open's status (12, 30, 46, 85, 2); a connection failure puts one line naming the
  // server (never the password) into *error.
  static int32_t open(const DatabaseSetting& setting, std::unique_ptr<PgTable>* table, std::string* error);

  const TableDefinition& definition() const override { return definition_; }
  int32_t read(int32_t op, bool lock, uint8_t* data, uint16_t* dataLength, uint8_t* key,
               int32_t keyNumber) override;
  int32_t insert(const uint8_t* data, const uint16_t* dataLength, int32_t keyNumber) override;
  int32_t update(const uint8_t* data, const uint16_t* dataLength) override;
  int32_t erase() override;
  int32_t getPosition(uint8_t* data, uint16_t* dataLength) override;
  void unlock() override;
  // postgres_transaction.cc
  int32_t beginTransaction() override;
  int32_t endTransaction() override;
  int32_t abortTransaction() override;

 private:
  enum class LockResult { Taken, HeldElsewhere, Failed };
  PgTable() = default;
  int32_t ensureSession();
  PgResult execute(size_t id, const PgParameters& parameters);
  std::string statementSql(size_t id, std::vector<Oid>* types) const;
  int32_t fetch(size_t id, const PgParameters& parameters);
  int32_t find(int32_t op, size_t keyNumber);
  int32_t lockFound(int32_t op, size_t keyNumber, int32_t status);
  LockResult tryLock(uint32_t position);
  void releaseLock(uint32_t position);
  void bindKeys(PgParameters* parameters, const uint8_t* record);
  int32_t writeCurrent(size_t id, const PgParameters& parameters, const uint8_t* record);
  enum class Write { Insert, Update, Delete };
  int32_t settleInDoubt(Write write, uint32_t position, int64_t changeCount, const uint8_t* record);
  void moveCurrency(size_t keyNumber, uint32_t position, int64_t changeCount, const uint8_t* record);

  PgConnection connection_;
  std::string setting_;               // the schema, for messages
  TableDefinition definition_;
  int64_t tableNumber_ = 0;
  int32_t lockSpace_ = 0;             // the records table's oid: first half of every lock key
  std::vector<std::string> names_;    // prepared statement names, by id
  std::vector<uint64_t> preparedIn_;  // the session each statement was prepared in (0: none yet)
  uint64_t lockSession_ = 0;          // the session heldLock_ was taken in
  std::vector<std::vector<uint8_t>> encodedKeys_;
  std::vector<uint8_t> searchKey_;
  uint32_t directPosition_ = 0;

  struct Row {
    uint32_t position = 0;
    int64_t changeCount = 0;
    std::vector<uint8_t> data;
  } row_;

  struct Currency {
    bool valid = false;
    bool deleted = false;
    uint32_t position = 0;
    size_t keyNumber = 0;
    int64_t changeCount = 0;
    std::vector<uint8_t> key;
  } currency_;

  uint32_t heldLock_ = 0;
  bool inTransaction_ = false;
  // The session ended with a transaction open: it was rolled back by the server. Writes are
  // refused (2) until the caller ends or aborts it, so none lands outside the transaction.
  bool transactionLost_ = false;
};

}  // namespace recman

#endif
