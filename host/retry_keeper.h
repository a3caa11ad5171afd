// The retry keeper: a thread of the host that takes up sites whose work a pass left undelivered
// and, after a backoff, puts them back in their pending state, as another task of the laboratory
// would: through the record manager, with its own handles, the head locked, read again and
// written only if nobody changed it meanwhile. The passes stay as they are; the keeper only looks
// at what they leave.
//
// A site is taken up when its head is in an outcome state (3, 4, 5, 6, 7, 8, 17, 21 or 22) or a
// pending one (2, 20) and its queue still holds undelivered work: an item in state 1; on a site
// with a second stage, an item in state 6 with a file; a received file (type 8, state 11, with a
// file). From an outcome state the keeper writes 2 when outbound work waits, else 20; a pending
// head keeps its state (the pass puts a site whose translator left its items queued back in 2
// itself, and only the next scan takes it up again). Either way the retry writes lastActivity
// forward and asks for a scan.
//
// Each outcome seen after a pass (a change of the head's state or lastActivity since the last
// look), and each time a head is found pending as the keeper left it with its work still there
// once its wait is over, counts as one failed pass in a row. The wait after the first is `first`
// seconds, doubling with each further one up to `max`. States 3, 5, 6 and 21 (a site the directory
// cannot select, a module that lacks an entry point) are faults of the configuration that an
// operator fixes, so they wait `max` from the start. A head another task made pending (new work,
// `queuectl retry`) is left to the scan that task asked for, for a wait. A look that finds the
// site's work delivered forgets it, so its next failure starts again at `first`. Any other state
// (0, 18, a disabled site) is left to whoever set it.
//
// A retry writes lastActivity forward, as every task that gives a site work does, so the purge
// keeps a site whose retries go on. After `giveUp` seconds of failing (counted from the keeper's
// first look at the failure in this run of the host, or from the last time another task wrote the
// head's lastActivity: new work, an operator's retry) it stops: it reports the site and its
// undelivered items once and writes nothing more, and the purge takes the site once its retention
// has run out from the last retry. New work or `queuectl retry` give the site its retries back.
//
// Time is the host's clock (environment.h): the thread looks every `lookSeconds` of it, and tests
// call look() on a virtual clock. One look reads every head once without locks; a site's items are
// read only when its head is in an outcome or pending state and has changed since its items were
// last found delivered (every task that gives a site work writes its head), so a thousand sites
// at rest cost a thousand head reads a look.
#ifndef HOST_RETRY_KEEPER_H
#define HOST_RETRY_KEEPER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/environment.h"
#include "sites/site_file.h"

namespace host {

// The code of the host's record about a site it gave up on (with kHostErrorBase, status_log.h).
constexpr uint32_t kHostRetryGaveUp = 2;

struct RetrySettings {
  uint32_t firstSeconds = 30;      // the wait after a site's first failed pass
  uint32_t maxSeconds = 1800;      // the longest wait
  uint32_t giveUpSeconds = 259200; // failing this long, the keeper stops; 0: never
  uint32_t lookSeconds = 10;       // between two looks of the thread
};

// What the keeper knows of one site it is retrying, for status and metrics.
struct SiteRetry {
  int32_t siteNumber = 0;
  int32_t siteReference = 0;
  uint32_t failedPasses = 0;   // in a row, the first outcome seen included
  int16_t lastOutcome = 0;     // the outcome state the last failed pass left; 0 none seen (a
                               // pass that put the site back pending itself shows none)
  uint32_t lastOutcomeAt = 0;  // host clock: when the keeper saw it
  uint32_t failingSince = 0;   // host clock: the keeper's first look at this run of failures
  uint32_t nextRetryAt = 0;    // host clock; meaningless once gaveUp
  uint64_t retries = 0;        // heads written pending by the keeper since the host started,
                               // delivered or not (a counter: kept while the head is there)
  uint32_t undelivered = 0;    // undelivered items at the last look
  bool gaveUp = false;
};

class RetryKeeper {
 public:
  // `siteFile` names the site directory's file (per-site retry_first/retry_max, second modules).
  // `requestScan` is called after a look that wrote a head; `report` with one line when the keeper
  // gives up on a site. `dataDirectory` ends in '/'.
  RetryKeeper(std::string dataDirectory, std::string siteFile, Environment& environment,
              RetrySettings settings, std::function<void()> requestScan,
              std::function<void(int32_t siteNumber, const std::string& line)> report);
  ~RetryKeeper();  // stops the thread
  RetryKeeper(const RetryKeeper&) = delete;
  RetryKeeper& operator=(const RetryKeeper&) = delete;

  void start();
  void stop();
  // One look over the heads at the host clock's time; the number of heads written pending.
  int look();
  // The sites being retried, by site number (read-only copies; any thread).
  std::vector<SiteRetry> sites() const;

  // The wait before the next retry after `failedPasses` failed passes in a row, for a site with
  // these settings and outcome state.
  static uint32_t backoff(uint32_t failedPasses, int16_t outcome, uint32_t first, uint32_t max);

 private:
  struct Tracked {
    SiteRetry shown;
    int16_t seenState = 0;      // the head as the last look saw it, or as the keeper wrote it
    uint32_t seenActivity = 0;
  };
  struct Work;  // a site's undelivered items as read by one look
  void refreshSiteFile();
  // Puts the head pending when it is still (state, lastActivity); true when written.
  bool writePending(int32_t siteNumber, int16_t state, uint32_t lastActivity, int16_t pending,
                    uint32_t now, uint32_t* written);

  const std::string dataDirectory_, siteFile_;
  Environment& environment_;
  const RetrySettings settings_;
  std::function<void()> requestScan_;
  std::function<void(int32_t, const std::string&)> report_;

  // Heads whose items a look found without undelivered work, as (state, lastActivity) then.
  std::map<int32_t, std::pair<int16_t, uint32_t>> quiet_;
  // The site file as last read, by reference; re-read when it changes on disk.
  std::map<int32_t, sites::Site> siteByReference_;
  std::string siteFileStamp_;

  mutable std::mutex mutex_;  // guards tracked_ and retries_
  std::map<int32_t, Tracked> tracked_;
  std::map<int32_t, uint64_t> retries_;  // by site, while its head is there: a counter

  std::thread thread_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// The sites the keeper of this process retries (empty when none runs): for the status page and
// the metrics.
std::vector<SiteRetry> retryingSites();

// The keeper's metrics in the Prometheus text format, for /metrics to append:
//   queue_retries_total{site}            counter: heads the keeper wrote pending again
//   queue_site_next_retry_seconds{site}  gauge: seconds from `now` to the next retry (0 when
//                                        due), for a site not given up on
std::string retryMetricsText(const std::vector<SiteRetry>& sites, uint32_t now);

}  // namespace host

#endif
