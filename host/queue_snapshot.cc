#include "host/queue_snapshot.h"

#include <cstdlib>
#include <cstring>

#include "queue_translator.h"
#include "sites/site_file.h"
#include "vantor.h"

namespace host {
namespace {

// One table open for one walk in key 0 order; reads take no lock, so no task is held up.
class Walk {
 public:
  explicit Walk(const std::string& path) {
    status_ = hostOpenTable(keys_, path.c_str(), 0, block_);
    open_ = status_ == STATUS_SUCCESS;
  }
  ~Walk() {
    if (open_) {
      uint16_t length = 0;
      hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
    }
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Calls `each` for every record; the status that ended the walk (0 for its end).
  template <typename Record, typename Each>
  int32_t forEach(Each each) {
    if (!open_) return status_;
    Record record;
    uint8_t key[64];
    int32_t operation = OP_GET_FIRST;
    for (;;) {
      std::memset(&record, 0, sizeof record);
      uint16_t length = sizeof record;
      status_ = hostRecordOp(operation, block_, &record, &length, key, 0, keys_[0]);
      if (status_ == STATUS_END_OF_FILE || status_ == STATUS_KEY_NOT_FOUND) return 0;
      if (status_ != STATUS_SUCCESS) return status_;
      each(record);
      operation = OP_GET_NEXT;
    }
  }

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  int32_t status_ = STATUS_FILE_NOT_OPEN;
  bool open_ = false;
};

}  // namespace

QueueSnapshot readQueueSnapshot(const std::string& dataDirectory) {
  QueueSnapshot snapshot;
  std::vector<sites::Site> siteFile;
  std::string ignored;
  // The site file the task reads: QUEUE_SITES when set, else the data directory's.
  const char* named = std::getenv("QUEUE_SITES");
  sites::readSiteFile(named && *named ? std::string(named) : dataDirectory + "SITES.toml", &siteFile,
                      &ignored);
  // By site number: the site's place in snapshot.sites and whether it has a second stage.
  std::map<int32_t, std::pair<size_t, bool>> bySite;
  {
    Walk heads(dataDirectory + "QHEAD.DBF");
    snapshot.headsStatus = heads.forEach<QueueHeadRecord>([&](const QueueHeadRecord& head) {
      SiteSnapshot site;
      site.siteNumber = head.siteNumber;
      site.state = head.state;
      site.siteReference = head.siteReference;
      site.lastActivity = head.lastActivity;
      bool twoStage = false;
      for (const sites::Site& entry : siteFile) {
        if (entry.reference != head.siteReference) continue;
        site.name = entry.name;
        twoStage = !entry.secondModule.empty();
      }
      bySite[int32_t{head.siteNumber}] = {snapshot.sites.size(), twoStage};
      snapshot.sites.push_back(std::move(site));
    });
    snapshot.headsRead = snapshot.headsStatus == 0;
  }
  {
    Walk items(dataDirectory + "QREP.DBF");
    snapshot.itemsStatus = items.forEach<QueueItemRecord>([&](const QueueItemRecord& item) {
      ++snapshot.items[{item.siteNumber, item.state}];
      const auto found = bySite.find(int32_t{item.siteNumber});
      if (found == bySite.end()) return;  // an item whose head is gone is no site's work
      const bool hasFile = item.filePath[0] != '\0';
      const bool undelivered =
          item.state == ITEM_QUEUED || (found->second.second && item.state == ITEM_READY && hasFile) ||
          (item.state == ITEM_INBOUND_FILE && item.type == ITEM_TRANSLATED_FILE && hasFile);
      if (!undelivered) return;
      SiteSnapshot& site = snapshot.sites[found->second.first];
      ++site.undelivered;
      if (item.created != 0 && (site.oldestUndelivered == 0 || item.created < site.oldestUndelivered))
        site.oldestUndelivered = item.created;
    });
    snapshot.itemsRead = snapshot.itemsStatus == 0;
  }
  return snapshot;
}

}  // namespace host
