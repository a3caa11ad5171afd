// queuectl status: what the running taskhost and the queue are doing: the host's process and
// tasks with the translator call each is in, when the task scanned and purged and will next,
// sites and items by state, the sites with undelivered work and the items that failed, and the
// last errors the task posted.
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "data_dir.h"
#include "host_control.h"
#include "names.h"
#include "queue_read.h"
#include "record_view.h"
#include "table.h"
#include "quarantine_view.h"
#include "work_states.h"

namespace queuectl {
namespace {

// The queue task's fixed timers: a scan when it starts and 300 s after each scan began (or at
// once on `queuectl scan`); the purge 60 s after it starts and 300 s after each purge ended.
constexpr uint32_t kScanEvery = 300, kFirstPurge = 60, kPurgeEvery = 300;

// Times in whole seconds on the host's clock, as points in time and not as durations.
struct Timers {
  uint32_t lastScan, nextScan, lastPurge, nextPurge;  // lastPurge 0: none yet
};

// What those timers give from the host's start and the last scan it was asked for. The task
// reports no purge, and a pass's length shifts the next times a little: estimates.
Timers expectedTimers(uint32_t since, uint32_t lastRequest, uint32_t now) {
  Timers timers{};
  // A scan request restarts the 300-second rhythm, so the later of the two times is the base. A
  // request of 0, meaning none, loses to the start time.
  uint32_t scan = std::max(since, lastRequest);
  // The comparison protects the unsigned subtraction, which would wrap if the base were later than
  // `now`.
  if (now > scan) scan += (now - scan) / kScanEvery * kScanEvery;
  timers.lastScan = scan;
  timers.nextScan = scan + kScanEvery;
  uint32_t firstPurge = since + kFirstPurge;
  // Before the first purge is due, lastPurge stays 0, which the output shows as "not yet".
  if (now < firstPurge) {
    timers.nextPurge = firstPurge;
  } else {
    timers.lastPurge = firstPurge + (now - firstPurge) / kPurgeEvery * kPurgeEvery;
    timers.nextPurge = timers.lastPurge + kPurgeEvery;
  }
  return timers;
}

// A state without a name here is shown by its number, so that a new one still appears in the
// output.
std::string taskStateText(int32_t state) {
  switch (state) {
    case 0: return "starting";
    case TASK_STATE_READY: return "ready";
    case TASK_STATE_STARTUP_FAILED: return "start-up failed";
    case TASK_STATE_RUN: return "running";
    case TASK_STATE_STOPPED: return "stopped";
    default: return "state " + std::to_string(state);
  }
}

// Makes one line from a record the task posted. Absent fields fall back to empty text or 0 instead
// of throwing. An error record with code 21, layer "site" and text "no file" ends in "error 21
// (site): no file"; other records show the bare code.
std::string watchText(const nlohmann::json& record) {
  std::string text = record.value("time", "") + " " + record.value("task", "") + " ";
  if (record.value("error", false)) {
    text += "error " + std::to_string(record.value("code", 0)) + " (" + record.value("layer", "") + ")";
  } else {
    text += std::to_string(record.value("code", 0));
  }
  std::string said = record.value("text", "");
  return said.empty() ? text : text + ": " + said;
}

// "in xlate of <module> for site reference 1 (North clinic), item 7, for 12 s[, PAST ITS LIMIT
// of 10 s]": a translator call in progress as the host's summary gives it.
std::string callText(const nlohmann::json& call) {
  std::string text = "in " + call.value("entry", "") + " of " + call.value("module", "");
  // Read as raw JSON and tested, because a call need not belong to a site or an item. A null or
  // absent value just drops that part of the sentence; a default number would look like a real
  // reference.
  const nlohmann::json site = call.value("site", nlohmann::json());
  if (site.is_number()) {
    text += " for site reference " + std::to_string(site.get<int64_t>());
    if (!call.value("siteName", "").empty()) text += " (" + call.value("siteName", "") + ")";
  }
  const nlohmann::json item = call.value("item", nlohmann::json());
  if (item.is_number()) text += ", item " + std::to_string(item.get<uint64_t>());
  // The host gives fractions of a second; the cast drops them, so 12.9 is shown as 12 s.
  text += ", for " + durationText(static_cast<uint32_t>(call.value("seconds", 0.0)));
  if (call.value("pastLimit", false))
    text += ", PAST ITS LIMIT of " + std::to_string(call.value("limit", 0u)) + " s";
  return text;
}

// Puts together two sources: the host's summary over the control channel, and the queue tables
// read directly. The host is asked first, and without its answer the tables are not read at all.
// Both output forms are built from the same collected values, so a change to the collection shows
// in both.
int runStatus(bool json) {
  const char* command = "status";
  std::string directory;
  if (!controlDirectory(command, &directory)) return 1;
  std::string reply;
  if (askHost(command, directory, "summary", &reply) != 0) {
    // Modules quarantined after a crash are worth knowing most when the host is down.
    printQuarantine(directory, std::cout);
    return 1;
  }
  // The false turns off exceptions: an answer that is not JSON becomes a discarded value, fails
  // the is_object test and is printed as it came.
  nlohmann::json host = nlohmann::json::parse(reply, nullptr, false);
  if (!host.is_object()) return fail(command, "taskhost answered: " + reply);
  // The task posts its status record too, for whoever watches.
  std::string ignored;
  // Its result and reply are deliberately unused; the report does not depend on this request.
  askHost(command, directory, "status", &ignored);

  std::string error;
  if (!findDataDirectory(command, &directory)) return 1;
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) return fail(command, heads.describe(heads.openStatus()));
  Table items(directory, "QREP.DBF");
  if (items.openStatus() != STATUS_SUCCESS) return fail(command, items.describe(items.openStatus()));
  std::vector<QueueHeadRecord> allHeads;
  std::vector<StoredItem> allItems;
  if (!readHeads(heads, &allHeads, &error) || !readItems(items, 0, true, &allItems, &error)) {
    return fail(command, error);
  }
  // Ordered maps, so that states and sites come out in ascending order in both forms of output.
  std::map<int16_t, int> sitesByState, itemsByState;
  for (const QueueHeadRecord& head : allHeads) ++sitesByState[head.state];
  std::map<int32_t, std::vector<StoredItem>> itemsOfSite;
  std::map<int32_t, std::vector<uint32_t>> failedOfSite;
  size_t failedCount = 0;
  for (const StoredItem& stored : allItems) {
    ++itemsByState[stored.record.state];
    // Grouped in one pass over the items, so that the loop over the heads below need not search
    // the whole list for each site.
    itemsOfSite[int32_t{stored.record.siteNumber}].push_back(stored);
    if (isShownFailed(stored.record)) {
      failedOfSite[int32_t{stored.record.siteNumber}].push_back(stored.position);
      ++failedCount;
    }
  }

  // Ages and uptime are measured against the host's `now`, not this process's clock, so that they
  // agree with the times the host reports.
  const uint32_t since = host.value("since", 0u), now = host.value("now", 0u);
  Timers timers = expectedTimers(since, host.value("lastScanRequest", 0u), now);
  // The passes the task announced beat the timers' estimate where there is one.
  const nlohmann::json passes = host.value("lastPassStart", nlohmann::json::object());
  // 0 means that no such pass has been announced. The two are replaced independently: after an
  // announced scan but no purge, the purge times remain estimates.
  const uint32_t outbound = passes.value("outbound", 0u), purge = passes.value("purge", 0u);
  if (outbound != 0) {
    timers.lastScan = outbound;
    timers.nextScan = outbound + kScanEvery;
  }
  if (purge != 0) {
    timers.lastPurge = purge;
    timers.nextPurge = purge + kPurgeEvery;
  }
  // Work a pass left undelivered: a site in 7 or 8 with it is not done, whatever its state says.
  const std::map<int32_t, SiteFacts> facts = readSiteFacts(directory);
  // One site with undelivered items. `head` points into allHeads, which must therefore not grow or
  // be reordered while this list is in use.
  struct Waiting {
    const QueueHeadRecord* head;
    UndeliveredWork work;
    bool stuck;
  };
  std::vector<Waiting> waiting;
  bool anyStuck = false;
  for (const QueueHeadRecord& head : allHeads) {
    // The index operator makes an empty list for a site without items; its count is then 0 and the
    // site is left out.
    UndeliveredWork work = undeliveredWork(itemsOfSite[int32_t{head.siteNumber}], isTwoStage(head, facts));
    if (work.count() == 0) continue;
    // An oldestCreated of 0 means that no time is known. Without that test the age would be
    // counted from 0, and the site would be reported as stuck. An age of exactly kStuckSeconds
    // does not count yet.
    const bool stuck = work.oldestCreated != 0 && ageAt(work.oldestCreated, now) > kStuckSeconds;
    anyStuck |= stuck;
    // `work` is moved from here, so `stuck` has to be worked out before this line.
    waiting.push_back({&head, std::move(work), stuck});
  }
  if (json) {
    nlohmann::json undelivered = nlohmann::json::array(), failed = nlohmann::json::array();
    for (const Waiting& site : waiting) {
      nlohmann::json entry = {{"site", site.head->siteNumber},
                              {"state", site.head->state},
                              {"items", site.work.count()},
                              {"positions", site.work.positions},
                              {"stuck", site.stuck}};
      // The names are keyed by the site's reference, not by its number. A head whose reference has
      // no entry gets no "name" field.
      auto named = facts.find(int32_t{site.head->siteReference});
      if (named != facts.end()) entry["name"] = named->second.name;
      if (site.work.oldestCreated != 0) {
        entry["oldestCreated"] = site.work.oldestCreated;
        entry["oldestAgeSeconds"] = ageAt(site.work.oldestCreated, now);
      } else {
        // Null instead of 0, so that a reader of the JSON cannot take an unknown time for a real
        // one.
        entry["oldestCreated"] = nullptr;
        entry["oldestAgeSeconds"] = nullptr;
      }
      undelivered.push_back(entry);
    }
    for (const auto& [site, positions] : failedOfSite) {
      failed.push_back({{"site", site}, {"items", positions.size()}, {"positions", positions}});
    }
    nlohmann::json sites = nlohmann::json::object(), itemStates = nlohmann::json::object();
    // JSON object keys have to be strings, hence the conversion of the state numbers.
    for (auto [state, count] : sitesByState) sites[std::to_string(state)] = count;
    for (auto [state, count] : itemsByState) itemStates[std::to_string(state)] = count;
    // The host's answer goes in whole, so its tasks, calls and errors reach the reader
    // unshortened. The times under "expected" already include the announced passes.
    nlohmann::json out = {{"host", host},
                          {"expected", {{"lastScan", timers.lastScan},
                                        {"nextScan", timers.nextScan},
                                        {"lastPurge", timers.lastPurge},
                                        {"nextPurge", timers.nextPurge}}},
                          {"retentionDays", retentionDays(directory)},
                          {"sites", allHeads.size()},
                          {"sitesByState", sites},
                          {"items", allItems.size()},
                          {"itemsByState", itemStates},
                          {"undelivered", undelivered},
                          {"stuckAfterSeconds", kStuckSeconds},
                          {"stuck", anyStuck},
                          {"failedItems", failed}};
    std::cout << jsonLine(out) << "\n";
    return 0;
  }
  std::cout << "taskhost " << host.value("version", "") << ": running, process "
            << host.value("pid", 0) << ", up " << durationText(now - since) << " (since "
            << timeText(since) << "), on " << directory << "\n";
  const nlohmann::json calls = host.value("calls", nlohmann::json::array());
  // If the host sent no "tasks", the index operator adds a null, which the loop passes over as
  // empty. The same holds for "errors" and "recent" below.
  for (const nlohmann::json& task : host["tasks"]) {
    std::cout << "  task " << task.value("name", "") << " " << taskStateText(task.value("state", 0));
    // Calls are matched to tasks by name, and a task with several calls in progress shows them one
    // after the other.
    for (const nlohmann::json& call : calls)
      if (call.value("task", "") == task.value("name", "")) std::cout << ", " << callText(call);
    std::cout << "\n";
  }
  std::cout << "scan:  last " << timeText(timers.lastScan) << ", next " << timeText(timers.nextScan)
            << " (every 300 s, or at queuectl scan)\n";
  std::cout << "purge: last " << (timers.lastPurge ? timeText(timers.lastPurge) : "not yet")
            << ", next " << timeText(timers.nextPurge) << " (every 300 s; retention "
            << retentionDays(directory) << " days)\n";
  std::cout << "sites: " << allHeads.size();
  // Starts as ": " and becomes ", " after the first entry. With no entries the line simply ends
  // after the count.
  const char* separator = ": ";
  for (auto [state, count] : sitesByState) {
    std::cout << separator << count << " " << siteStateLabel(state);
    separator = ", ";
  }
  std::cout << "\nitems: " << allItems.size();
  separator = ": ";
  for (auto [state, count] : itemsByState) {
    std::cout << separator << count << " " << itemStateLabel(state);
    separator = ", ";
  }
  std::cout << "\n";
  if (!waiting.empty()) {
    std::cout << "undelivered:";
    separator = " ";
    for (const Waiting& site : waiting) {
      const size_t count = site.work.count();
      std::cout << separator << "site " << site.head->siteNumber << " (" << count
                << (count == 1 ? " item" : " items");
      if (site.work.oldestCreated != 0) {
        std::cout << ", oldest " << durationText(ageAt(site.work.oldestCreated, now));
      }
      std::cout << ")";
      separator = ", ";
    }
    std::cout << "\n";
  }
  if (failedCount != 0) {
    std::cout << "failed items: " << failedCount;
    // The first separator opens the bracket that is closed after the loop. This relies on
    // failedCount being nonzero only when failedOfSite has an entry, as both are filled together
    // above.
    separator = " (";
    for (const auto& [site, positions] : failedOfSite) {
      std::cout << separator << "site " << site << ": " << positionsText(positions, 5);
      separator = "; ";
    }
    std::cout << "; queuectl items --failed)\n";
  }
  const nlohmann::json& errors = host["errors"];
  // Three cases: nothing wrong anywhere, nothing posted by the host but trouble visible in the
  // queue, and errors posted. The second keeps the report from saying "none" while work is stuck
  // or has failed.
  if (errors.empty() && !anyStuck && failedCount == 0) {
    std::cout << "errors: none posted since the host started\n";
  } else if (errors.empty()) {
    // The host saw nothing wrong, but the queue shows work that is not getting through.
    std::string stuckSites;
    int stuckCount = 0;
    for (const Waiting& site : waiting) {
      if (!site.stuck) continue;
      stuckSites += (stuckCount++ == 0 ? "" : ", ") + std::to_string(site.head->siteNumber);
    }
    // With sites 3 and 5 stuck and failed items as well, the line names "at sites 3, 5", then ";
    // failed items (above)", and ends by saying that the host posted none. Either part can be
    // absent, and the middle "; " appears only between two parts.
    std::cout << "errors: "
              << (anyStuck ? "undelivered for more than " + durationText(kStuckSeconds) +
                                 (stuckCount == 1 ? " at site " : " at sites ") + stuckSites
                           : "")
              << (anyStuck && failedCount != 0 ? "; " : "")
              << (failedCount != 0 ? "failed items (above)" : "")
              << "; the host posted none since it started\n";
  } else {
    std::cout << "last errors:\n";
    for (const nlohmann::json& record : errors) std::cout << "  " << watchText(record) << "\n";
  }
  printQuarantine(directory, std::cout);
  const nlohmann::json& recent = host["recent"];
  if (!recent.empty()) {
    std::cout << "last status records:\n";
    // Shows the last five records: with 12 the loop starts at index 7. The test keeps the unsigned
    // subtraction from wrapping when there are fewer than five.
    size_t first = recent.size() > 5 ? recent.size() - 5 : 0;
    for (size_t i = first; i < recent.size(); ++i) std::cout << "  " << watchText(recent[i]) << "\n";
  }
  // Stuck or failed work does not change the exit code; 1 or a failure is returned only when the
  // host or the tables could not be read.
  return 0;
}

std::function<int()> configure(CommandLine& line) {
  // Shared with the returned function, because the flag is filled in after this function has
  // returned and read when the command runs.
  auto json = std::make_shared<bool>(false);
  line.flag("--json", *json, "one JSON object");
  return [json] { return runStatus(*json); };
}

const CommandRegistration registration{
    {"status",
     "the running taskhost and its tasks, the last and next scan and purge, sites and items by "
     "state, the last errors",
     configure}};

}  // namespace
}  // namespace queuectl
