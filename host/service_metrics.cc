#include "host/service_metrics.h"

#include "host_extras.h"

#include <chrono>
#include <ctime>

namespace host {
namespace {

// The queue task's records that open and close an outbound first stage of a site.
constexpr int32_t kFirstStageBegins = 1001;
constexpr int32_t kFirstStageEnded = 4000;

// The steady clock keeps durations right when the system time is changed; a reading means
// something only as a difference from another one.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string layerLabel(int32_t code) {
  uint32_t bits = static_cast<uint32_t>(code);
  if (!(bits & kErrorBit)) return "none";
  uint32_t base = bits & ~kErrorBit;
  if (base >= 400000000 && base < 500000000) return "host";
  if (base >= 300000000 && base < 400000000) return "task";
  if (base >= 200000000 && base < 300000000) return "entry point lookup";
  if (base >= 100000000 && base < 200000000) return "module loader";
  if (base >= 40000 && base < 100000000) return "record manager";
  return "unknown";
}

void ServiceMetrics::stageBegan(const std::string& module) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.stagesStarted[module];
  data_.lastStageStart = static_cast<uint32_t>(std::time(nullptr));
}

void ServiceMetrics::stageEnded(const std::string& module, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Totals& totals = data_.stages[module];
  ++totals.count;
  totals.seconds += seconds;
}

void ServiceMetrics::itemHanded(const std::string& module, const char* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.itemsHanded[{module, entry}];
}

void ServiceMetrics::callPastLimit(const std::string& module, const std::string& entry,
                                   const std::string& site) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.callsPastLimit[{module, entry, site}];
}

void ServiceMetrics::observe(const SentMessage& message) {
  if (!message.isStatus()) return;
  int32_t code = message.code();
  std::string task = message.taskName();
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.statusRecords[{task, layerLabel(code)}];
  data_.recentStatus.push_back(message);
  while (data_.recentStatus.size() > kRecentStatus) data_.recentStatus.pop_front();
  if (code == kFirstStageBegins) {
    // A second 1001 from the same task before its 4000 restarts the measurement.
    firstStageBegan_[task] = steadySeconds();
  } else if (code == kFirstStageEnded) {
    // 4000 also announces the task's start; only one that follows a 1001 ends a stage.
    auto began = firstStageBegan_.find(task);
    if (began != firstStageBegan_.end()) {
      ++data_.firstStages.count;
      data_.firstStages.seconds += steadySeconds() - began->second;
      // Without the erase, a later 4000 with no new 1001 would count this stage again.
      firstStageBegan_.erase(began);
    }
  }
}

void ServiceMetrics::scanRequested(uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++data_.scanRequests;
  data_.lastScanRequest = now;
}

namespace {
std::string passName(int32_t pass) {
  switch (pass) {
    case PASS_OUTBOUND: return "outbound";
    case PASS_INBOUND: return "inbound";
    case PASS_PURGE: return "purge";
    default: return "pass " + std::to_string(pass);
  }
}
}  // namespace

void ServiceMetrics::passBegan(int32_t pass, uint32_t now) {
  // The name is built before the lock is taken, which keeps the string work out of the shared
  // section.
  const std::string name = passName(pass);
  std::lock_guard<std::mutex> lock(mutex_);
  // Starts are keyed by pass and not by task, so a repeated beginning of the same pass replaces
  // the earlier one.
  passBegan_[name] = steadySeconds();
  data_.lastPassStart[name] = now;
}

void ServiceMetrics::passEnded(int32_t pass) {
  const std::string name = passName(pass);
  std::lock_guard<std::mutex> lock(mutex_);
  auto began = passBegan_.find(name);
  if (began == passBegan_.end()) return;
  Totals& totals = data_.passes[name];
  ++totals.count;
  totals.seconds += steadySeconds() - began->second;
  passBegan_.erase(began);
}

// The copy is made under the lock, so the caller can read it at leisure while tasks go on
// counting.
ServiceMetrics::Snapshot ServiceMetrics::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

// A function-local static is constructed once, at the first call, even when several threads arrive
// together.
ServiceMetrics& serviceMetrics() {
  static ServiceMetrics metrics;
  return metrics;
}

}  // namespace host
