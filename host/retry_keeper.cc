#include "host/retry_keeper.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "queue_translator.h"
#include "recman/record_manager.h"
#include "vantor.h"

namespace host {
namespace {

// A table opened for one look, through a handle of the keeper's own: its locks are its own.
class KeeperTable {
 public:
  explicit KeeperTable(const std::string& path) {
    open_ = hostOpenTable(keys_, path.c_str(), 0, block_) == STATUS_SUCCESS;
  }
  ~KeeperTable() {
    if (!open_) return;
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
  KeeperTable(const KeeperTable&) = delete;
  KeeperTable& operator=(const KeeperTable&) = delete;

  bool open() const { return open_; }
  int32_t op(int32_t operation, void* record, uint16_t length, void* key) {
    uint16_t inOut = length;
    return hostRecordOp(operation, block_, record, &inOut, key, 0, keys_[0]);
  }
  uint32_t position() {
    uint32_t position = 0;
    uint16_t length = sizeof position;
    return hostRecordOp(OP_GET_POSITION, block_, &position, &length, nullptr, 0, 0) == 0 ? position : 0;
  }
  void unlock() {
    uint16_t length = 0;
    hostRecordOp(OP_UNLOCK, block_, nullptr, &length, nullptr, 0, 0);
  }

 private:
  KeyHandle keys_[8] = {};
  uint8_t block_[POSITION_BLOCK_SIZE] = {};
  bool open_ = false;
};

bool isPending(int16_t state) { return state == SITE_OUTBOUND_PENDING || state == SITE_INBOUND_PENDING; }

// The states a pass leaves a site in.
bool isOutcome(int16_t state) {
  switch (state) {
    case SITE_NOT_SELECTABLE:
    case SITE_MODULE_NOT_LOADED:
    case SITE_NO_SET_CALLBACK:
    case SITE_NO_XLATE:
    case SITE_DONE_NO_OUTPUT:
    case SITE_OUTPUT_READY:
    case SITE_STOPPED:
    case SITE_NO_UNXLATE:
    case SITE_INBOUND_DONE: return true;
    default: return false;
  }
}

// A fault an operator fixes in the configuration: no use trying again soon.
bool isConfigurationFault(int16_t state) {
  return state == SITE_NOT_SELECTABLE || state == SITE_NO_SET_CALLBACK || state == SITE_NO_XLATE ||
         state == SITE_NO_UNXLATE;
}

std::mutex runningMutex;
RetryKeeper* running = nullptr;

constexpr size_t kItemsNamed = 20;  // in the give-up line; the count says how many more

}  // namespace

struct RetryKeeper::Work {
  bool outbound = false, inbound = false;
  uint32_t count = 0;
  std::vector<uint32_t> positions;  // the first kItemsNamed
};

RetryKeeper::RetryKeeper(std::string dataDirectory, std::string siteFile, Environment& environment,
                         RetrySettings settings, std::function<void()> requestScan,
                         std::function<void(int32_t, const std::string&)> report)
    : dataDirectory_(std::move(dataDirectory)),
      siteFile_(std::move(siteFile)),
      environment_(environment),
      settings_(settings),
      requestScan_(std::move(requestScan)),
      report_(std::move(report)) {}

RetryKeeper::~RetryKeeper() { stop(); }

void RetryKeeper::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    running = this;
  }
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    bool looked = false;
    uint32_t lastLook = 0;
    while (!stopping_) {
      // The host's clock decides; the real wait only bounds how late a look comes.
      const uint32_t now = environment_.nowSeconds();
      if (!looked || now - lastLook >= settings_.lookSeconds) {
        lock.unlock();
        look();
        lock.lock();
        looked = true;
        lastLook = now;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
    }
  });
}

void RetryKeeper::stop() {
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (running == this) running = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint32_t RetryKeeper::backoff(uint32_t failedPasses, int16_t outcome, uint32_t first, uint32_t max) {
  max = std::max(max, first);
  if (isConfigurationFault(outcome)) return max;
  uint64_t wait = first;
  for (uint32_t pass = 1; pass < failedPasses && wait < max; ++pass) wait *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(wait, max));
}

void RetryKeeper::refreshSiteFile() {
  struct stat file {};
  std::string stamp;
  if (stat(siteFile_.c_str(), &file) == 0)
    stamp = std::to_string(file.st_ino) + ":" + std::to_string(file.st_size) + ":" +
            std::to_string(file.st_mtim.tv_sec) + "." + std::to_string(file.st_mtim.tv_nsec);
  if (stamp == siteFileStamp_) return;
  std::vector<sites::Site> listed;
  std::string error;
  // A file that does not read keeps what was known: the keeper then retries with the defaults
  // (and sees no second stage) only for sites it never knew.
  if (!sites::readSiteFile(siteFile_, &listed, &error)) return;
  siteFileStamp_ = stamp;
  siteByReference_.clear();
  quiet_.clear();  // a site given a second stage has work in its ready files
  for (const sites::Site& site : listed) siteByReference_[site.reference] = site;
}

bool RetryKeeper::writePending(int32_t siteNumber, int16_t state, uint32_t lastActivity,
                               int16_t pending, uint32_t now, uint32_t* written) {
  KeeperTable heads(dataDirectory_ + "QHEAD.DBF");
  if (!heads.open()) return false;
  QueueHeadRecord head;
  int32_t status = STATUS_RECORD_IN_USE;
  // A head held elsewhere is tried a little, then left for the next look: the keeper holds up
  // no one and nothing waits on it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int32_t key = siteNumber;
    std::memset(&head, 0, sizeof head);
    status = heads.op(OP_GET_EQUAL + OP_LOCK, &head, sizeof head, &key);
    if (status != STATUS_RECORD_IN_USE && status != STATUS_FILE_IN_USE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (status != STATUS_SUCCESS) return false;
  // Another task (a pass, new work, queuectl) changed the head since the look: its change stands.
  if (head.state != state || head.lastActivity != lastActivity) {
    heads.unlock();
    return false;
  }
  head.state = pending;
  // Strictly later, as a task that queues work writes it, so that a pass working the site sees
  // the change; and the purge counts the retention from the retry.
  head.lastActivity = std::max<uint32_t>(now, lastActivity + 1);
  int32_t key = siteNumber;
  status = heads.op(OP_UPDATE, &head, sizeof head, &key);
  if (status != STATUS_SUCCESS) {
    heads.unlock();
    return false;
  }
  // A write a failed batch undid is no retry.
  if (recman::commitPendingWrites() != STATUS_SUCCESS) return false;
  *written = head.lastActivity;
  return true;
}

int RetryKeeper::look() {
  const uint32_t now = environment_.nowSeconds();
  refreshSiteFile();

  struct Head {
    int32_t siteNumber, siteReference;
    int16_t state;
    uint32_t lastActivity;
  };
  std::vector<Head> heads;
  {
    KeeperTable table(dataDirectory_ + "QHEAD.DBF");
    if (!table.open()) return 0;
    QueueHeadRecord head;
    int32_t key = 0;
    for (int32_t status = table.op(OP_GET_FIRST, &head, sizeof head, &key); status == STATUS_SUCCESS;
         status = table.op(OP_GET_NEXT, &head, sizeof head, &key))
      heads.push_back({head.siteNumber, head.siteReference, head.state, head.lastActivity});
  }

  KeeperTable items(dataDirectory_ + "QREP.DBF");
  auto readWork = [&](const Head& head, bool twoStage) {
    Work work;
    QueueItemRecord item;
    int32_t key = head.siteNumber;
    for (int32_t status = items.op(OP_GET_EQUAL, &item, sizeof item, &key);
         status == STATUS_SUCCESS && item.siteNumber == head.siteNumber;
         status = items.op(OP_GET_NEXT, &item, sizeof item, &key)) {
      const bool hasFile = item.filePath[0] != '\0';
      bool outbound = item.state == ITEM_QUEUED || (twoStage && item.state == ITEM_READY && hasFile);
      bool inbound = item.state == ITEM_INBOUND_FILE && item.type == ITEM_TRANSLATED_FILE && hasFile;
      if (!outbound && !inbound) continue;
      work.outbound |= outbound;
      work.inbound |= inbound;
      if (work.count++ < kItemsNamed) work.positions.push_back(items.position());
    }
    return work;
  };

  int written = 0;
  std::set<int32_t> present;
  for (const Head& head : heads) {
    present.insert(head.siteNumber);
    Work work;
    const sites::Site* site = nullptr;
    if (auto found = siteByReference_.find(int32_t{head.siteReference}); found != siteByReference_.end())
      site = &found->second;
    // Whatever gives a site new work writes its head (a pass its state, other tasks lastActivity
    // too), so a head as it was when its items were last found done needs no reading.
    const auto quiet = quiet_.find(int32_t{head.siteNumber});
    const bool unchanged = quiet != quiet_.end() && quiet->second.first == head.state &&
                           quiet->second.second == head.lastActivity;
    if ((isOutcome(head.state) || isPending(head.state)) && !unchanged && items.open()) {
      work = readWork(head, site != nullptr && !site->secondModule.empty());
      if (work.count == 0) quiet_[int32_t{head.siteNumber}] = {head.state, head.lastActivity};
    }
    if (work.count != 0) quiet_.erase(head.siteNumber);
    std::unique_lock<std::mutex> lock(mutex_);
    if (work.count == 0) {
      // Delivered, or a state that is someone else's to change: the backoff starts afresh.
      tracked_.erase(head.siteNumber);
      continue;
    }
    const uint32_t first = site && site->retryFirst ? site->retryFirst : settings_.firstSeconds;
    const uint32_t max = site && site->retryMax ? site->retryMax : settings_.maxSeconds;
    auto [entry, fresh] = tracked_.try_emplace(head.siteNumber);
    Tracked& tracked = entry->second;
    SiteRetry& shown = tracked.shown;
    const bool due = static_cast<int32_t>(now - shown.nextRetryAt) >= 0;
    if (fresh || head.state != tracked.seenState || head.lastActivity != tracked.seenActivity) {
      // A pass never writes lastActivity: a change of it is another task's, new work or an
      // operator's retry, which gives the site its give-up time afresh (as the purge counts its
      // retention afresh); the backoff goes on growing.
      if (fresh || head.lastActivity != tracked.seenActivity) {
        shown.siteNumber = head.siteNumber;
        shown.retries = retries_[int32_t{head.siteNumber}];
        shown.failingSince = now;
        shown.gaveUp = false;
      }
      if (isOutcome(head.state)) {
        // A pass has left the site failing since the last look.
        ++shown.failedPasses;
        shown.lastOutcome = head.state;
        shown.lastOutcomeAt = now;
        shown.nextRetryAt = now + backoff(shown.failedPasses, head.state, first, max);
      } else {
        // Pending by another task's hand: the scan it asked for comes first.
        shown.nextRetryAt =
            now + backoff(std::max<uint32_t>(shown.failedPasses, 1), shown.lastOutcome, first, max);
      }
      tracked.seenState = head.state;
      tracked.seenActivity = head.lastActivity;
    } else if (isPending(head.state) && due && !shown.gaveUp) {
      // Still pending as written or seen, its work still there, once the wait is over: the pass
      // that came put the site back pending itself (a translator left its items queued), or no
      // pass came. Either way that retry did not deliver.
      ++shown.failedPasses;
    }
    shown.siteReference = head.siteReference;
    shown.undelivered = work.count;
    if (shown.gaveUp) continue;
    if (settings_.giveUpSeconds != 0 && now - shown.failingSince >= settings_.giveUpSeconds) {
      shown.gaveUp = true;
      std::string line = "site " + std::to_string(head.siteNumber);
      if (site && !site->name.empty()) line += " (" + site->name + ")";
      const int16_t outcome = isOutcome(head.state) ? head.state : shown.lastOutcome;
      line += ": no more retries after " + std::to_string(now - shown.failingSince) +
              " s failing (" + std::to_string(shown.failedPasses) + " failed passes" +
              (outcome != 0 ? ", last state " + std::to_string(outcome) : std::string()) + "); " +
              std::to_string(work.count) + (work.count == 1 ? " undelivered item" : " undelivered items") +
              " left to the purge:";
      for (uint32_t position : work.positions) line += " " + std::to_string(position);
      if (work.count > work.positions.size())
        line += " and " + std::to_string(work.count - work.positions.size()) + " more";
      lock.unlock();
      if (report_) report_(head.siteNumber, line);
      continue;
    }
    if (static_cast<int32_t>(now - shown.nextRetryAt) < 0) continue;
    lock.unlock();
    // A pending head keeps its state: the keeper only gives it a later lastActivity and a scan.
    const int16_t pending = isPending(head.state) ? head.state
                            : work.outbound       ? SITE_OUTBOUND_PENDING
                                                  : SITE_INBOUND_PENDING;
    uint32_t activity = 0;
    if (!writePending(head.siteNumber, head.state, head.lastActivity, pending, now, &activity))
      continue;  // changed meanwhile, held or failed: the next look sees what it is now
    lock.lock();
    tracked.shown.retries = ++retries_[int32_t{head.siteNumber}];
    tracked.seenState = pending;
    tracked.seenActivity = activity;
    // Still pending and unchanged by then, the retry did not deliver.
    shown.nextRetryAt = now + backoff(shown.failedPasses + 1, shown.lastOutcome, first, max);
    ++written;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(tracked_, [&](const auto& entry) { return !present.count(entry.first); });
    std::erase_if(retries_, [&](const auto& entry) { return !present.count(entry.first); });
    std::erase_if(quiet_, [&](const auto& entry) { return !present.count(entry.first); });
  }
  if (written > 0 && requestScan_) requestScan_();
  return written;
}

std::vector<SiteRetry> RetryKeeper::sites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SiteRetry> shown;
  for (const auto& [number, tracked] : tracked_) shown.push_back(tracked.shown);
  return shown;
}

std::vector<SiteRetry> retryingSites() {
  std::lock_guard<std::mutex> lock(runningMutex);
  return running ? running->sites() : std::vector<SiteRetry>{};
}

std::string retryMetricsText(const std::vector<SiteRetry>& sites, uint32_t now) {
  std::string text =
      "# HELP queue_retries_total Heads the retry keeper wrote pending again, by site.\n"
      "# TYPE queue_retries_total counter\n";
  for (const SiteRetry& site : sites)
    text += "queue_retries_total{site=\"" + std::to_string(site.siteNumber) + "\"} " +
            std::to_string(site.retries) + "\n";
  text +=
      "# HELP queue_site_next_retry_seconds Seconds until the retry keeper next retries the "
      "site.\n"
      "# TYPE queue_site_next_retry_seconds gauge\n";
  for (const SiteRetry& site : sites) {
    if (site.gaveUp) continue;
    const int32_t left = static_cast<int32_t>(site.nextRetryAt - now);
    text += "queue_site_next_retry_seconds{site=\"" + std::to_string(site.siteNumber) + "\"} " +
            std::to_string(left > 0 ? left : 0) + "\n";
  }
  return text;
}

}  // namespace host
