// The host's own counters for the metrics and the status page: translator stages (a module loaded
// by a task until it is unloaded), the items handed to translators (handed_items.h), the outbound
// first stages the queue task announces (1001 to
// 4000), status records by task and layer, the recent status records, scan requests.
// Process-wide; every method may be called from any thread.
#ifndef HOST_SERVICE_METRICS_H
#define HOST_SERVICE_METRICS_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "host/sent_message.h"

namespace host {

// The failing layer of a code as a metric label: "none" without the error bit, else "record
// manager", "module loader", "entry point lookup", "task", "host" or "unknown".
std::string layerLabel(int32_t code);

class ServiceMetrics {
 public:
  struct Totals {
    uint64_t count = 0;
    double seconds = 0;
  };
  struct Snapshot {
    std::map<std::string, Totals> stages;            // by module real path, finished stages
    std::map<std::string, uint64_t> stagesStarted;   // by module real path
    Totals firstStages;                              // 1001 to 4000 of a task
    std::map<std::pair<std::string, std::string>, uint64_t> statusRecords;  // (task, layer)
    std::deque<SentMessage> recentStatus;            // oldest first
    // Calls of xlate, xlate2, xlate2i and unxlate_file: (module real path, entry) -> count.
    std::map<std::pair<std::string, std::string>, uint64_t> itemsHanded;
    // Translator calls the watchdog found past their limit: (module, entry, site reference or
    // "") -> count.
    std::map<std::tuple<std::string, std::string, std::string>, uint64_t> callsPastLimit;
    uint64_t scanRequests = 0;
    uint32_t lastScanRequest = 0;                    // host clock; 0: never
    uint32_t lastStageStart = 0;                     // host clock; 0: never
    // The passes a task announced (host_extras.h): by name ("outbound", "inbound", "purge"),
    // those finished, and when the last began (host clock; 0: never).
    std::map<std::string, Totals> passes;
    std::map<std::string, uint32_t> lastPassStart;
  };

  void stageBegan(const std::string& module);
  void stageEnded(const std::string& module, double seconds);
  void itemHanded(const std::string& module, const char* entry);
  void callPastLimit(const std::string& module, const std::string& entry, const std::string& site);
  void observe(const SentMessage& message);  // every message a task sent
  void scanRequested(uint32_t now);
  void passBegan(int32_t pass, uint32_t now);
  void passEnded(int32_t pass);
  Snapshot snapshot() const;

  static constexpr size_t kRecentStatus = 20;

 private:
  mutable std::mutex mutex_;
  Snapshot data_;
  std::map<std::string, double> firstStageBegan_;  // by task: steady seconds of its 1001
  std::map<std::string, double> passBegan_;        // by pass: steady seconds of its start
};

ServiceMetrics& serviceMetrics();

}  // namespace host

#endif
