/*
 * Turns the state of a running host into three read-only HTTP answers: a metrics text, a health
 * verdict and an HTML page. A request handler gathers a fresh StatusView on its worker thread and
 * passes it to a plain function that renders it, so the renderers share no state and need no lock.
 * The server part below has one acceptor thread and a fixed set of workers that meet at a
 * mutex-guarded list and queue of connections. cpp-httplib parses and routes over a stream that
 * enforces the limits, and a check of the Host header, method and body comes before any route.
 * Routes are registered before the threads start, and stopping joins them all before the sockets
 * they poll are closed.
 */
#include "host/http_status.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/environment.h"
#include "host/host.h"
#include "host/status_log.h"
#include "host/version.h"
#include "queue_translator.h"
#include "tools/disabled_site.h"
#include "tools/names.h"

namespace host {
namespace {

// Used both for the refresh tag in the page head and for the sentence in its footer, so the two
// agree.
constexpr int kRefreshSeconds = 5;

// Every site state with a name, so that a state no site is in shows 0 rather than vanishing.
constexpr int16_t kSiteStates[] = {0,  SITE_OUTBOUND_PENDING, SITE_NOT_SELECTABLE,
                                   SITE_MODULE_NOT_LOADED, SITE_NO_SET_CALLBACK, SITE_NO_XLATE,
                                   SITE_DONE_NO_OUTPUT, SITE_OUTPUT_READY, SITE_STOPPED,
                                   SITE_PURGE_REQUESTED, SITE_INBOUND_PENDING, SITE_NO_UNXLATE,
                                   SITE_INBOUND_DONE};

// Escapes the three characters that the Prometheus text format gives a meaning inside a quoted
// label value. A raw quote would end the value early and a raw newline would split the sample over
// two lines.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Undoes the space filling of task names: "AB      " becomes "AB". A name of spaces only gives
// npos, which is caught before the + 1 could wrap to 0, and the result is empty either way.
std::string trimmedTask(const std::string& name) {
  size_t last = name.find_last_not_of(' ');
  return last == std::string::npos ? "" : name.substr(0, last + 1);
}

// Keeps six significant digits and switches to an exponent for large values: 0.1234567 gives
// 0.123457 and 1234567 gives 1.23457e+06. Counts and timestamps therefore go through
// std::to_string instead, which loses no digit.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Builds the text exposition line by line in call order. The samples of a family have to follow
// its family() call directly, because nothing here regroups them and the format wants a family's
// lines together.
class Metrics {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
  // Label values are escaped here, so callers pass raw text. The metric name, the label names and
  // `value` are written as given. With no labels the braces are left out altogether.
  void sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
              const std::string& value) {
    out_ << name;
    if (!labels.empty()) {
      out_ << "{";
      for (size_t i = 0; i < labels.size(); ++i)
        out_ << (i ? "," : "") << labels[i].first << "=\"" << labelValue(labels[i].second) << "\"";
      out_ << "}";
    }
    out_ << " " << value << "\n";
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Covers element text and attributes in double quotes, the only kind of quoting the page uses. A
// single quote is passed through, so an attribute in single quotes must not take its value from
// here.
std::string html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Adds up the entries of one site while it lists them: counts of 2 and 1 give "3 items: " followed
// by both parts in the order of the table. A state without a name is shown by its number, since a
// null name cannot go into a string.
std::string itemSummary(const StatusView& view, int32_t siteNumber) {
  uint64_t total = 0;
  std::string parts;
  for (const auto& [key, count] : view.queue.items) {
    if (key.first != siteNumber) continue;
    total += count;
    const char* name = queuectl::itemStateName(key.second);
    parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " +
             (name ? std::string(name) : "in state " + std::to_string(key.second));
  }
  if (total == 0) return "no items";
  return std::to_string(total) + (total == 1 ? " item: " : " items: ") + parts;
}

// Seconds from `then` to `now` on the host clock, 0 for a time to come.
uint32_t secondsSince(uint32_t then, uint32_t now) {
  // The subtraction wraps as unsigned and is then read as signed, so a later `then` shows up as
  // negative. With then 100 and now 160 the age is 60; with the two swapped it is -60, which gives
  // 0. This holds while the times lie less than 2^31 seconds apart.
  const int32_t age = static_cast<int32_t>(now - then);
  return age > 0 ? static_cast<uint32_t>(age) : 0;
}

// "45 s", "12 min 5 s", "3 h 4 min", "2 d 3 h".
std::string durationText(uint32_t seconds) {
  // A second unit of zero is left out, so 3600 reads "1 h". Anything finer than the second unit is
  // cut off, not rounded: 7384 s is 2 h, then 7384 % 3600 / 60 = 3, so "2 h 3 min" without the 4
  // s.
  auto two = [](uint32_t big, const char* bigUnit, uint32_t small, const char* smallUnit) {
    return std::to_string(big) + " " + bigUnit + (small ? " " + std::to_string(small) + " " + smallUnit : "");
  };
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return two(seconds / 60, "min", seconds % 60, "s");
  if (seconds < 86400) return two(seconds / 3600, "h", seconds % 3600 / 60, "min");
  return two(seconds / 86400, "d", seconds % 86400 / 3600, "h");
}

// The result points into view.retrying and lives as long as that vector is unchanged. Null means
// the keeper has no entry for the site, which callers treat as zero failed passes and not given
// up.
const SiteRetry* retryOf(const StatusView& view, int32_t siteNumber) {
  for (const SiteRetry& retry : view.retrying)
    if (retry.siteNumber == siteNumber) return &retry;
  return nullptr;
}

// A site with work not yet delivered, or one the keeper gave up on. A disabled site's work waits
// because an operator chose so: it is not failing.
bool failing(const StatusView& view, const SiteSnapshot& site) {
  // Has to come first: a disabled site may still have undelivered work or an entry marked as given
  // up, and either would make the last line return true.
  if (queuectl::isDisabled(site.state)) return false;
  const SiteRetry* retry = retryOf(view, site.siteNumber);
  return site.undelivered != 0 || (retry && retry->gaveUp);
}

std::string siteLabel(const SiteSnapshot& site) {
  return "site " + std::to_string(site.siteNumber) + (site.name.empty() ? "" : " (" + site.name + ")");
}

// What the page says of a failing site's delivery; plain text, escaped by the caller.
std::string deliveryText(const StatusView& view, const SiteSnapshot& site) {
  const SiteRetry* retry = retryOf(view, site.siteNumber);
  std::string text = std::to_string(site.undelivered) +
                     (site.undelivered == 1 ? " undelivered item" : " undelivered items");
  if (site.oldestUndelivered != 0)
    text += ", the oldest " + durationText(secondsSince(site.oldestUndelivered, view.now)) + " old";
  // Without an entry there are no passes, outcome or retry time to tell of. The note about a retry
  // is left out for a disabled site, which statusPage shows as held and not as failing.
  if (!retry) return queuectl::isDisabled(site.state) ? text : text + "; not yet taken up for a retry";
  text += "; " + std::to_string(retry->failedPasses) +
          (retry->failedPasses == 1 ? " failed pass" : " failed passes") + " in a row";
  // An outcome of 0 leaves the clause out, so the text goes straight from the number of failed
  // passes to what comes next.
  if (retry->lastOutcome != 0)
    text += ", the last left " + queuectl::siteStateText(retry->lastOutcome) + " " +
            durationText(secondsSince(retry->lastOutcomeAt, view.now)) + " ago";
  if (retry->gaveUp) return text + "; given up: no more retries";
  // Signed for the same reason as in secondsSince: a retry time of 1000 at clock 940 leaves 60,
  // shown as "in 1 min", while at clock 1005 it leaves -5, shown as "due now" and not as a huge
  // unsigned wait.
  const int32_t left = static_cast<int32_t>(retry->nextRetryAt - view.now);
  return text + "; next retry " + (left > 0 ? "in " + durationText(static_cast<uint32_t>(left)) : "due now");
}

}  // namespace

// Each source is read by a call of its own, one after the other, so the view is no snapshot of a
// single instant. Task names and states may differ in length when a task starts in between, and
// the renderers stop at the shorter of the two. It runs once per request, and several workers may
// be in it at the same time.
StatusView collectStatusView(const Host& host) {
  StatusView view;
  view.dataDirectory = host.dataDirectory();
  view.taskNames = host.taskNames();
  view.taskStates = host.results();
  view.queue = readQueueSnapshot(view.dataDirectory);
  view.quarantined = readQuarantine(view.dataDirectory);
  view.counters = serviceMetrics().snapshot();
  view.calls = translatorCallsInProgress();
  view.retrying = retryingSites();
  // The clock the keeper and the task run on.
  view.now = realEnvironment().nowSeconds();
  return view;
}

// Judges the sites that failing() picks by two tests: given up, which counts at any age, or an
// oldest undelivered item of at least `stuckAfterSeconds`. With a limit of 600, an age of 599 is
// still healthy and 600 is stuck. A failing site that meets neither test does not change the
// verdict.
Health healthOf(const StatusView& view, uint32_t stuckAfterSeconds) {
  Health health;
  size_t stuck = 0;
  for (const SiteSnapshot& site : view.queue.sites) {
    if (!failing(view, site)) continue;
    const SiteRetry* retry = retryOf(view, site.siteNumber);
    std::string why;
    if (retry && retry->gaveUp) {
      why = siteLabel(site) + ": given up after " + std::to_string(retry->failedPasses) +
            " failed passes, " + std::to_string(site.undelivered) +
            (site.undelivered == 1 ? " item undelivered" : " items undelivered");
    } else if (site.oldestUndelivered != 0 &&
               secondsSince(site.oldestUndelivered, view.now) >= stuckAfterSeconds) {
      why = siteLabel(site) + ": oldest undelivered item " +
            std::to_string(secondsSince(site.oldestUndelivered, view.now)) + " s old (stuck after " +
            std::to_string(stuckAfterSeconds) + " s)";
    }
    if (why.empty()) continue;
    // The first stuck site in table order supplies the reason and later ones are just counted.
    // Three stuck sites give the first one's text and then "; and 2 more sites".
    if (stuck++ == 0) health.reason = "stuck: " + why;
  }
  if (stuck > 1)
    health.reason += "; and " + std::to_string(stuck - 1) + (stuck == 2 ? " more site" : " more sites");
  // The reason is never empty: it is "ok" here or the text begun in the loop, so the health answer
  // has a body in both cases.
  health.healthy = stuck == 0;
  if (health.healthy) health.reason = "ok";
  return health;
}

// Writes the families in a fixed order from the view alone, without reading a table or the host
// again. A family with no samples still gets its two header lines, so its name and meaning stay
// visible while nothing is going on.
std::string metricsText(const StatusView& view) {
  Metrics m;
  m.family("queue_table_readable", "gauge", "1 when the table could be read for this answer.");
  m.sample("queue_table_readable", {{"table", "QHEAD.DBF"}}, view.queue.headsRead ? "1" : "0");
  m.sample("queue_table_readable", {{"table", "QREP.DBF"}}, view.queue.itemsRead ? "1" : "0");

  m.family("queue_sites", "gauge", "Sites by the state of their queue head.");
  std::map<int16_t, uint64_t> byState;
  // The named states are seeded with 0 and the next loop counts on top. A state outside the list
  // gets its entry from ++ on first sight and is reported with an empty name label, so the samples
  // add up to the number of sites.
  for (int16_t state : kSiteStates) byState[state] = 0;
  for (const SiteSnapshot& site : view.queue.sites) ++byState[site.state];
  for (const auto& [state, count] : byState) {
    const char* name = queuectl::siteStateName(state);
    m.sample("queue_sites", {{"state", std::to_string(state)}, {"name", name ? name : ""}},
             std::to_string(count));
  }

  m.family("queue_site_state", "gauge", "The state of each site's queue head.");
  for (const SiteSnapshot& site : view.queue.sites)
    m.sample("queue_site_state", {{"site", std::to_string(site.siteNumber)}}, std::to_string(site.state));

  m.family("queue_items", "gauge", "Queue items by site and item state.");
  for (const auto& [key, count] : view.queue.items) {
    const char* name = queuectl::itemStateName(key.second);
    m.sample("queue_items",
             {{"site", std::to_string(key.first)}, {"state", std::to_string(key.second)},
              {"name", name ? name : ""}},
             std::to_string(count));
  }

  // What the retry keeper knows of each site; a site it does not retry has failed no pass.
  m.family("queue_site_failed_passes", "gauge",
           "Passes in a row that left the site's work undelivered, as the retry keeper counts them.");
  // Goes by the sites of the table, not by the keeper's entries, so a site without an entry
  // reports 0. An entry whose site is not in the table gives no sample here.
  for (const SiteSnapshot& site : view.queue.sites) {
    const SiteRetry* retry = retryOf(view, site.siteNumber);
    m.sample("queue_site_failed_passes", {{"site", std::to_string(site.siteNumber)}},
             std::to_string(retry ? retry->failedPasses : 0));
  }
  m.family("queue_site_given_up", "gauge",
           "1 when the retry keeper gave up on the site: its undelivered work is left to the purge.");
  for (const SiteSnapshot& site : view.queue.sites) {
    const SiteRetry* retry = retryOf(view, site.siteNumber);
    m.sample("queue_site_given_up", {{"site", std::to_string(site.siteNumber)}},
             retry && retry->gaveUp ? "1" : "0");
  }
  m.family("queue_site_oldest_undelivered_age_seconds", "gauge",
           "Age of the site's oldest undelivered item, by its creation time; only sites with one.");
  for (const SiteSnapshot& site : view.queue.sites)
    if (site.oldestUndelivered != 0)
      m.sample("queue_site_oldest_undelivered_age_seconds", {{"site", std::to_string(site.siteNumber)}},
               std::to_string(secondsSince(site.oldestUndelivered, view.now)));

  m.family("queue_translator_stages_started_total", "counter",
           "Stages begun: a translator module loaded by a task for one stage of one site.");
  for (const auto& [module, count] : view.counters.stagesStarted)
    m.sample("queue_translator_stages_started_total", {{"module", module}}, std::to_string(count));
  m.family("queue_translator_stage_seconds", "summary",
           "Time from a translator module's load to its unload, by module.");
  for (const auto& [module, totals] : view.counters.stages) {
    // A summary without quantiles, just the sum and the count. Dividing the growth of one by the
    // growth of the other gives the mean stage time over a period.
    m.sample("queue_translator_stage_seconds_sum", {{"module", module}}, number(totals.seconds));
    m.sample("queue_translator_stage_seconds_count", {{"module", module}}, std::to_string(totals.count));
  }
  m.family("queue_items_handed_total", "counter",
           "Items handed to translators: calls of xlate, xlate2, xlate2i and unxlate_file.");
  for (const auto& [key, count] : view.counters.itemsHanded)
    m.sample("queue_items_handed_total", {{"module", key.first}, {"entry", key.second}},
             std::to_string(count));
  m.family("queue_outbound_first_stage_seconds", "summary",
           "Outbound first stages of a site, from the task's 1001 record to its 4000.");
  m.sample("queue_outbound_first_stage_seconds_sum", {}, number(view.counters.firstStages.seconds));
  m.sample("queue_outbound_first_stage_seconds_count", {}, std::to_string(view.counters.firstStages.count));

  m.family("queue_status_records_total", "counter", "Status records sent, by task and failing layer.");
  for (const auto& [key, count] : view.counters.statusRecords)
    m.sample("queue_status_records_total", {{"task", trimmedTask(key.first)}, {"layer", key.second}},
             std::to_string(count));

  m.family("queue_translator_call_seconds", "gauge",
           "How long each translator call in progress has run, by task, module, entry and site "
           "reference (\"\": none known).");
  // Both gauges for calls in progress take their labels from here, because identical label sets
  // are what lets a query put a call's running time beside its limit.
  auto callLabels = [](const TranslatorCall& call) {
    return std::vector<std::pair<std::string, std::string>>{
        {"task", trimmedTask(call.task)},
        {"module", call.module},
        {"entry", call.entry},
        {"site", call.siteKnown ? std::to_string(call.siteReference) : ""}};
  };
  for (const TranslatorCall& call : view.calls)
    m.sample("queue_translator_call_seconds", callLabels(call), number(call.seconds));
  m.family("queue_translator_call_limit_seconds", "gauge",
           "The time limit of each translator call in progress: its site's call_limit, else the "
           "host's default.");
  for (const TranslatorCall& call : view.calls)
    m.sample("queue_translator_call_limit_seconds", callLabels(call),
             std::to_string(call.limitSeconds));
  m.family("queue_translator_calls_past_limit_total", "counter",
           "Translator calls that ran past their limit, by module, entry and site reference.");
  for (const auto& [key, count] : view.counters.callsPastLimit)
    m.sample("queue_translator_calls_past_limit_total",
             {{"module", std::get<0>(key)}, {"entry", std::get<1>(key)}, {"site", std::get<2>(key)}},
             std::to_string(count));

  // A module refused everywhere shows its deciding crash; one refused for some sites, each site's
  // last crash.
  std::vector<ModuleQuarantine> modules = quarantinedModules(view.quarantined);
  size_t everywhere = 0;
  // Counts modules, not crashes: a module refused everywhere adds 1 however many crash entries it
  // holds.
  for (const ModuleQuarantine& module : modules) everywhere += module.everywhere ? 1 : 0;
  m.family("queue_quarantined_modules", "gauge",
           "Translator modules quarantined after a crash, refused for every site.");
  m.sample("queue_quarantined_modules", {}, std::to_string(everywhere));
  m.family("queue_module_quarantined_timestamp_seconds", "gauge",
           "When a module refused for every site last ended its task, by module, task and signal.");
  for (const ModuleQuarantine& module : modules) {
    if (!module.everywhere) continue;
    // Relies on the crash list holding at least one entry and on its last entry being the latest,
    // as back() on an empty vector is undefined.
    const QuarantineEntry& last = module.crashes.back();
    m.sample("queue_module_quarantined_timestamp_seconds",
             {{"module", module.module}, {"task", trimmedTask(last.task)},
              {"signal", std::to_string(last.signal)}},
             std::to_string(last.seconds));
  }
  m.family("queue_module_site_quarantined_timestamp_seconds", "gauge",
           "When a module refused for one site only crashed on that site's item, by module, site "
           "reference, task and signal.");
  for (const ModuleQuarantine& module : modules) {
    if (module.everywhere) continue;
    std::map<int32_t, const QuarantineEntry*> bySite;
    // Assignment lets a later crash replace an earlier one at the same site. Crashes at sites 4, 9
    // and 4 leave two entries, and the one for site 4 is the third crash. The pointers refer into
    // `module`, which outlives the map.
    for (const QuarantineEntry& entry : module.crashes) bySite[entry.site] = &entry;
    for (const auto& [site, entry] : bySite)
      m.sample("queue_module_site_quarantined_timestamp_seconds",
               {{"module", module.module}, {"site", std::to_string(site)},
                {"task", trimmedTask(entry->task)}, {"signal", std::to_string(entry->signal)}},
               std::to_string(entry->seconds));
  }

  m.family("queue_scan_requests_total", "counter", "Scans asked for through the control socket.");
  m.sample("queue_scan_requests_total", {}, std::to_string(view.counters.scanRequests));
  m.family("queue_last_scan_request_timestamp_seconds", "gauge",
           "When the last scan was asked for; 0: never.");
  m.sample("queue_last_scan_request_timestamp_seconds", {}, std::to_string(view.counters.lastScanRequest));
  m.family("queue_last_stage_timestamp_seconds", "gauge",
           "When a task last loaded a translator module for a stage; 0: never.");
  m.sample("queue_last_stage_timestamp_seconds", {}, std::to_string(view.counters.lastStageStart));

  m.family("queue_pass_seconds", "summary",
           "Passes a task finished, and the time they took: outbound, inbound, purge.");
  for (const auto& [pass, totals] : view.counters.passes) {
    m.sample("queue_pass_seconds_sum", {{"pass", pass}}, number(totals.seconds));
    m.sample("queue_pass_seconds_count", {{"pass", pass}}, std::to_string(totals.count));
  }
  m.family("queue_last_pass_timestamp_seconds", "gauge",
           "When a pass last began, by pass: the last scan (outbound) and the last purge.");
  for (const auto& [pass, when] : view.counters.lastPassStart)
    m.sample("queue_last_pass_timestamp_seconds", {{"pass", pass}}, std::to_string(when));

  m.family("queue_task_state", "gauge", "Each task's control block state (3: running).");
  // Names and states are paired by index, as both are in start order. The double bound covers
  // vectors of different length.
  for (size_t i = 0; i < view.taskNames.size() && i < view.taskStates.size(); ++i)
    m.sample("queue_task_state", {{"task", trimmedTask(view.taskNames[i])}},
             std::to_string(view.taskStates[i]));
  m.family("queue_build_info", "gauge", "The release of taskhost answering, as its label; always 1.");
  m.sample("queue_build_info", {{"version", QUEUE_VERSION}}, "1");
  // The keeper's own families are appended as finished text, so they need names that are not used
  // above; a family must not appear twice in one answer.
  return m.text() + retryMetricsText(view.retrying, view.now);
}

// Renders the whole page into one string. Text that comes from tables, tasks or modules passes
// through html() on its way out, while plain numbers are written directly; a new text column needs
// the same call.
std::string statusPage(const StatusView& view) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta http-equiv=\"refresh\" content=\"" << kRefreshSeconds << "\">"
      << "<title>taskhost on " << html(view.dataDirectory) << "</title>"
      << "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
         "td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left}"
         ".error,.failing{color:#a00}tr.failing td{background:#fee}</style></head><body>\n"
      << "<h1>taskhost on " << html(view.dataDirectory) << "</h1>\n<p id=\"tasks\">Tasks:";
  for (size_t i = 0; i < view.taskNames.size() && i < view.taskStates.size(); ++i)
    out << (i ? ", " : " ") << html(trimmedTask(view.taskNames[i])) << " (state "
        << view.taskStates[i] << (view.taskStates[i] == TASK_STATE_RUN ? ", running" : "") << ")";
  if (view.taskNames.empty()) out << " none";
  out << "</p>\n<h2>Sites</h2>\n";
  if (!view.queue.headsRead)
    out << "<p class=\"error\" id=\"sites-unreadable\">QHEAD.DBF could not be read (record manager status "
        << view.queue.headsStatus << ")</p>\n";
  out << "<table id=\"sites\"><tr><th>site</th><th>name</th><th>reference</th><th>state</th>"
         "<th>items</th><th>delivery</th></tr>\n";
  // Failing sites first, each group by site number.
  std::vector<const SiteSnapshot*> sites;
  // Sorting pointers leaves the view untouched and copies no names. They stay valid because the
  // view is const here and outlives the vector.
  for (const SiteSnapshot& site : view.queue.sites) sites.push_back(&site);
  std::stable_partition(sites.begin(), sites.end(),
                        [&](const SiteSnapshot* site) { return failing(view, *site); });
  for (const SiteSnapshot* site : sites) {
    // Decided once per row for both the row's class and its delivery cell. If a site is not
    // failing yet has undelivered work, it must be disabled, since failing() would have returned
    // true otherwise; that is why the middle case may say "held while disabled".
    const bool bad = failing(view, *site);
    out << "<tr data-site=\"" << site->siteNumber << "\"" << (bad ? " class=\"failing\"" : "")
        << "><td>" << site->siteNumber << "</td><td>" << html(site->name) << "</td><td>"
        << site->siteReference << "</td><td class=\"state\">"
        << html(queuectl::siteStateText(site->state)) << "</td><td class=\"items\">"
        << html(itemSummary(view, site->siteNumber)) << "</td><td class=\"delivery\">"
        << (bad                      ? "<strong>failing</strong>: " + html(deliveryText(view, *site))
            : site->undelivered != 0 ? "held while disabled: " + html(deliveryText(view, *site))
                                     : std::string("delivered"))
        << "</td></tr>\n";
  }
  out << "</table>\n<h2>Translator calls in progress</h2>\n";
  if (view.calls.empty()) {
    out << "<p id=\"calls\">none</p>\n";
  } else {
    out << "<table id=\"calls\"><tr><th>task</th><th>call</th><th>limit</th></tr>\n";
    for (const TranslatorCall& call : view.calls)
      out << "<tr" << (call.pastLimit ? " class=\"error\"" : "") << "><td>"
          << html(trimmedTask(call.task)) << "</td><td>" << html(describeCall(call)) << "</td><td>"
          << call.limitSeconds << " s" << (call.pastLimit ? ", past it" : "") << "</td></tr>\n";
    out << "</table>\n";
  }
  out << "<h2>Quarantined modules</h2>\n";
  if (view.quarantined.empty()) {
    out << "<p id=\"quarantine\">none</p>\n";
  } else {
    out << "<table id=\"quarantine\"><tr><th>module</th><th>task</th><th>why</th>"
           "<th>refused for</th></tr>\n";
    // One row per crash, not per module, so a module that crashed three times takes three rows.
    // The last column depends on the module's verdict: the rows of a module refused everywhere all
    // say so, whatever site the crash was on.
    for (const ModuleQuarantine& module : quarantinedModules(view.quarantined))
      for (const QuarantineEntry& entry : module.crashes)
        out << "<tr><td>" << html(entry.module) << "</td><td>" << html(trimmedTask(entry.task))
            << "</td><td>" << html(quarantineReason(entry)) << "</td><td>"
            << (module.everywhere ? std::string("every site")
                                  : "site reference " + std::to_string(entry.site))
            << "</td></tr>\n";
    out << "</table>\n";
  }
  out << "<h2>Recent status records</h2>\n<table id=\"status\"><tr><th>time</th><th>task</th>"
         "<th>code</th><th>layer</th><th>text</th></tr>\n";
  // Walks from the back, so the record added last stands in the first row.
  for (auto record = view.counters.recentStatus.rbegin(); record != view.counters.recentStatus.rend();
       ++record) {
    int32_t code = record->code();
    // The error flag is a bit within the code. Working on the unsigned copy allows testing and
    // clearing it without sign effects, and the number shown is the code without that bit.
    // errorLayer gets the code with the bit still set.
    uint32_t bits = static_cast<uint32_t>(code);
    bool error = (bits & kErrorBit) != 0;
    out << "<tr" << (error ? " class=\"error\"" : "") << "><td>" << html(localTimeText(record->time))
        << "</td><td>" << html(trimmedTask(record->taskName())) << "</td><td>"
        << (error ? "error " : "") << (bits & ~kErrorBit) << "</td><td>"
        << html(error ? errorLayer(code) : "") << "</td><td>" << html(record->text())
        << "</td></tr>\n";
  }
  out << "</table>\n<p>Read-only; refreshes every " << kRefreshSeconds
      << " seconds. <a href=\"/metrics\">metrics</a></p>\n</body></html>\n";
  return out.str();
}

// Takes "8080", "ADDRESS:8080" or "[::1]:8080". A bare port keeps the loopback default, so
// listening on other interfaces has to be asked for. On failure *address may already be changed,
// but *port is not.
bool parseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error) {
  std::string portText = text;
  *address = "127.0.0.1";
  // The brackets mark where an IPv6 address ends and are removed, since getaddrinfo wants the bare
  // address. Without brackets the last colon separates the port, so a name or an IPv4 address
  // works as it stands.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) {
      *error = "expected [ADDRESS]:PORT";
      return false;
    }
    *address = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    *address = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // The order of the tests matters: std::stoi is reached only with one to five digits, so it can
  // neither throw nor overflow. ":8080" and "[]:8080" are refused for their empty address, and
  // 65536 by the last test.
  if (address->empty() || portText.empty() ||
      portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5 ||
      std::stoi(portText) > 65535) {
    *error = "expected PORT or ADDRESS:PORT, a port from 0 to 65535";
    return false;
  }
  *port = std::stoi(portText);
  return true;
}

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The canonical text of an IPv4 (or IPv6) literal; "" when `text` is none.
std::string canonicalLiteral(const std::string& text, bool v6) {
  // Sixteen bytes hold an IPv6 address and more than enough for IPv4. Going to bytes and back
  // gives one spelling per address, so "0:0:0:0:0:0:0:1" and "::1" compare equal as strings
  // afterwards.
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, text.c_str(), bytes) != 1) return "";
  return inet_ntop(family, bytes, out, sizeof out) ? out : "";
}

// A name as a Host header gives it, without the port: IPv6 literals in brackets.
std::string canonicalName(const std::string& text) {
  // IPv4 is tried first, then IPv6, and what is neither is taken for a name. Names are lowered
  // because DNS names ignore case, so comparing two results with == is enough.
  if (std::string v4 = canonicalLiteral(text, false); !v4.empty()) return v4;
  if (std::string v6 = canonicalLiteral(text, true); !v6.empty()) return "[" + v6 + "]";
  return lower(text);
}

bool isLiteral(const std::string& name) {
  return (!name.empty() && name[0] == '[') || !canonicalLiteral(name, false).empty();
}

}  // namespace

// Also used on Host headers, where it turns away empty names and leftovers such as an IPv6 address
// without brackets. Underscores are refused too.
bool validHostName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

HostCheck::HostCheck(const std::string& configured, const std::string& bound, int port,
                     const std::vector<std::string>& names)
    : port_(port) {
  std::string boundName = canonicalName(bound);
  names_ = {canonicalName(configured), boundName};
  bool wildcard = boundName == "0.0.0.0" || boundName == "[::]";
  // Includes IPv4 loopback written as an IPv6-mapped address, which is how a dual-stack socket
  // spells it.
  bool loopback = boundName.rfind("127.", 0) == 0 || boundName == "[::1]" ||
                  boundName.rfind("[::ffff:127.", 0) == 0;
  if (wildcard || loopback) names_.push_back("localhost");
  // A socket bound to all interfaces can be reached by any address of the machine, and these are
  // not known here, so any address literal is accepted. Names still have to be listed.
  anyLiteral_ = wildcard;
  for (const std::string& name : names) names_.push_back(lower(name));
}

// Splits the header into name and port, brings the name into the form the constructor stored, then
// checks the port and looks the name up. For "[::1]:8080" the literal is "::1", the name becomes
// "[::1]" and the port "8080". A header without a port passes on its name alone.
bool HostCheck::allows(const std::string& hostHeader) const {
  std::string name = hostHeader, port;
  bool portGiven = false;
  if (!hostHeader.empty() && hostHeader[0] == '[') {
    size_t close = hostHeader.find(']');
    if (close == std::string::npos) return false;
    std::string literal = canonicalLiteral(hostHeader.substr(1, close - 1), true);
    if (literal.empty()) return false;
    name = "[" + literal + "]";
    std::string rest = hostHeader.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portGiven = true;
      port = rest.substr(1);
    }
  } else {
    // The first colon splits here, so an IPv6 address without brackets leaves an empty or partial
    // name and a port that is no number, and it is refused below.
    if (size_t colon = hostHeader.find(':'); colon != std::string::npos) {
      name = hostHeader.substr(0, colon);
      portGiven = true;
      port = hostHeader.substr(colon + 1);
    }
    if (std::string v4 = canonicalLiteral(name, false); !v4.empty()) name = v4;
    else if (validHostName(name)) name = lower(name);
    else return false;
  }
  // The length and digit tests come before std::stoi for the same reason as in parseListenAddress.
  // A colon with nothing after it counts as a bad port, not as none given.
  if (portGiven && (port.empty() || port.size() > 5 ||
                    port.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(port) != port_))
    return false;
  if (anyLiteral_ && isLiteral(name)) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// ---- The server: our listening socket and connections, cpp-httplib's request parsing and routing.
//
// One thread accepts; HttpLimits::connections workers serve one connection each at a time. Every
// admitted connection is in `connections_` until its worker closes it; stop() and a new
// connection that needs room shut a connection's socket down under `mutex_`, which wakes its
// worker wherever it waits, and only its worker closes it (so a number is never shut down after
// it was reused).
namespace {

using Clock = std::chrono::steady_clock;

// Decides who may be cut when room is needed: idle connections first, then those still sending a
// head, never one being answered. A connection begins in kHead when admitted, even while it waits
// in the queue, and moves to kAnswer when judge() sees its parsed head.
enum class Phase { kHead, kAnswer, kIdle };

// Shared by the server's list, the queue and the worker serving it, so the object outlives
// whichever drops it first. It does not close `fd` itself; the worker does that.
struct Connection {
  explicit Connection(int socket) : fd(socket), since(Clock::now()) {}
  const int fd;
  // Guarded by the server's mutex.
  Phase phase = Phase::kHead;
  Clock::time_point since;  // when the phase began
  // Never cleared once set. admit() no longer counts such a connection as live, and serve() starts
  // no further request on it.
  bool cut = false;  // shut down by stop() or to make room
};

// The cap at one minute keeps the value within an int; it does not end the wait, because waitFor
// loops until the real deadline. A wait of 150 s is made of polls of about 60, 60 and 30 s.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
}

// Waits for `events` on `fd` until `deadline`; false on time-out, hang-up or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd one = {fd, events, 0};
    int ready = poll(&one, 1, ms);
    // When a hang-up arrives together with readable bytes, the wait succeeds and the bytes can
    // still be read. A hang-up or error alone gives false.
    if (ready > 0) return (one.revents & events) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::string endpointText(const sockaddr_storage& address, int* port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    *port = ntohs(in6.sin6_port);
  }
  return text;
}

// The requests of one connection as cpp-httplib reads and answers them, within the limits: a
// request's head may take `headBytes` and until its deadline, an answer until its own.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, const HttpLimits& limits) : fd_(fd), limits_(limits) {}

  // Resets the limits and flags for one request but leaves pos_ and end_ alone, because bytes of a
  // following request may have arrived along with the previous one.
  void beginRequest(Clock::time_point headDeadline) {
    headDeadline_ = headDeadline;
    budget_ = limits_.headBytes;
    overflow_ = lineEnded_ = writing_ = routed_ = refused_ = false;
  }
  // Waits for the first byte of another request.
  bool waitForRequest() {
    // Bytes left in the buffer are a request already under way. Polling the socket for them could
    // wait out the idle time for data that has been received.
    return pos_ < end_ ||
           waitFor(fd_, POLLIN, Clock::now() + std::chrono::seconds(limits_.idleSeconds));
  }
  // A request that reached the routing handlers; one cpp-httplib answered on its own (a malformed
  // or late head) ends the connection, as does a refused one.
  void routed(bool refused) {
    routed_ = true;
    refused_ = refused;
  }
  // Stays false when cpp-httplib answered before any handler ran, since beginRequest cleared
  // routed_. After a head that could not be parsed, where the next request starts is unknown.
  bool keepsConnection() const { return routed_ && !refused_; }
  // The head ran past headBytes: cpp-httplib's own answer was dropped; ours goes.
  bool answerOverflow() {
    if (!overflow_) return false;
    // The flag has to be cleared before write() is called, because write() discards everything
    // while it is set.
    overflow_ = false;
    // A newline seen means the request line was complete and the header fields were too long; none
    // means that the request line itself used up the budget.
    const char* answer = lineEnded_ ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                    : "HTTP/1.1 414 URI Too Long\r\n";
    write(std::string(answer) + "Connection: close\r\nContent-Length: 0\r\n\r\n");
    return true;
  }

  bool is_readable() const override {
    return pos_ < end_ || waitFor(fd_, POLLIN, headDeadline_);
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    // A head of exactly headBytes passes, as the overflow is noted only when the parser asks for
    // more after the last allowed byte. The flag then makes write() drop cpp-httplib's answer
    // until answerOverflow sends its own.
    if (budget_ == 0) {
      overflow_ = true;
      return -1;
    }
    if (pos_ == end_) {
      if (!waitFor(fd_, POLLIN, headDeadline_)) return -1;
      // Takes no more from the socket than the request may still use. With 100 bytes of budget
      // left, at most 100 are received although the buffer holds 4096.
      ssize_t got = recv(fd_, buffer_, std::min(sizeof buffer_, budget_), 0);
      if (got <= 0) return -1;
      pos_ = 0;
      end_ = static_cast<size_t>(got);
    }
    // The budget is applied again because the buffer may hold bytes received under the previous
    // request's budget.
    size_t n = std::min({size, end_ - pos_, budget_});
    std::memcpy(ptr, buffer_ + pos_, n);
    if (std::memchr(buffer_ + pos_, '\n', n)) lineEnded_ = true;
    pos_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Claims success, so that cpp-httplib carries on and finishes its answer as if it had been
    // sent.
    if (overflow_) return static_cast<ssize_t>(size);
    Clock::time_point deadline = writeDeadline();
    size_t sent = 0;
    while (sent < size) {
      if (!waitFor(fd_, POLLOUT, deadline)) return -1;
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
      // which by default ends the whole process, tasks included.
      ssize_t n = send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  using httplib::Stream::write;

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = endpointText(address, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      ip = endpointText(address, &port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // The clock starts with the first attempt to write, so the time spent collecting the view is not
  // charged to the client. The fields are mutable because is_writable() is const and may be the
  // one to start it.
  Clock::time_point writeDeadline() const {
    if (!writing_) {
      writing_ = true;
      writeStart_ = Clock::now();
    }
    return writeStart_ + std::chrono::seconds(limits_.writeSeconds);
  }

  const int fd_;
  const HttpLimits& limits_;
  char buffer_[4096];
  size_t pos_ = 0, end_ = 0;  // unread bytes in buffer_
  size_t budget_ = 0;  // head bytes the request may still take
  Clock::time_point headDeadline_;
  mutable bool writing_ = false;
  mutable Clock::time_point writeStart_;
  bool overflow_ = false, lineEnded_ = false, routed_ = false, refused_ = false;
};

// The connection the calling worker serves, for the routing handlers.
thread_local ConnectionStream* tStream = nullptr;
// Handlers receive just the request and the response, so the connection reaches them by way of the
// thread. Both pointers are set by serve() for as long as it runs and are null otherwise.
thread_local Connection* tConnection = nullptr;

// process_request is the parser and router without cpp-httplib's own sockets and threads.
class RequestServer : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

}  // namespace

// Owns the listening socket, the threads and the admitted connections. The order of use is:
// register routes through requests(), start(), stop(), destroy. Stopping must come before
// destruction, since a std::thread that is still joinable ends the program in its destructor.
class HttpStatus::Server {
 public:
  Server(const HttpLimits& limits, HostCheck hostCheck, int listenFd)
      : limits_(limits), hostCheck_(std::move(hostCheck)), listenFd_(listenFd) {}
  ~Server() {
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  RequestServer& requests() { return requests_; }
  int32_t start(std::string* error);
  void stop();

 private:
  httplib::Server::HandlerResponse judge(const httplib::Request& request,
                                         httplib::Response& response);
  void acceptConnections();
  void admit(int fd);
  void work();
  void serve(const std::shared_ptr<Connection>& connection);
  void setPhase(Connection& connection, Phase phase);

  const HttpLimits limits_;
  const HostCheck hostCheck_;
  RequestServer requests_;
  const int listenFd_;
  int wakeFd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  // Guarded by mutex_.
  std::list<std::shared_ptr<Connection>> connections_;  // admitted, until closed
  // Each entry is also in connections_, so stop() and admit() can cut a connection that no worker
  // has taken yet.
  std::deque<std::shared_ptr<Connection>> queue_;  // admitted, not yet taken by a worker
  bool stopping_ = false;
};

// Everything but a GET or HEAD of this server by one of its names, without a body, is answered
// here and the connection closed: a body is never read.
httplib::Server::HandlerResponse HttpStatus::Server::judge(const httplib::Request& request,
                                                           httplib::Response& response) {
  if (tConnection) setPhase(*tConnection, Phase::kAnswer);  // the head is in: not to be cut for room
  int status = 0;
  std::string why;
  // The first test that fails sets the status, and the Host header is tested first. A request
  // without one is refused as well, even from an HTTP/1.0 client, and so is one with two.
  if (request.get_header_value_count("Host") != 1) {
    status = 400;
    why = "one Host header field expected";
  } else if (!hostCheck_.allows(request.get_header_value("Host"))) {
    status = 421;
    why = "this server does not answer to that name";
  } else if (request.method != "GET" && request.method != "HEAD") {
    status = 405;
    why = "read-only: GET and HEAD only";
    response.set_header("Allow", "GET, HEAD");
  } else if (request.has_header("Transfer-Encoding") ||
             request.get_header_value("Content-Length").find_first_not_of('0') !=
                 std::string::npos) {
    // A Content-Length that is absent, empty or all zeros passes; "5" or anything with another
    // character does not. Since the body stays unread, its bytes would otherwise be taken for the
    // next request.
    status = 413;
    why = "a request carries no body here";
  }
  // Must run for accepted requests too: without this mark serve() would close the connection after
  // every answer.
  if (tStream) tStream->routed(status != 0);
  if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
  response.status = status;
  response.set_header("Connection", "close");
  response.set_content(why + "\n", "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

int32_t HttpStatus::Server::start(std::string* error) {
  // process_request handles a single request, so the loop in serve() is what applies these two
  // limits. cpp-httplib is told them as well, so that the Keep-Alive header it writes matches.
  requests_.set_keep_alive_max_count(limits_.requestsPerConnection);
  requests_.set_keep_alive_timeout(limits_.idleSeconds);
  requests_.set_payload_max_length(0);
  requests_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return judge(request, response);
      });
  // "Expect: 100-continue" would have the client send its body: it is refused first.
  requests_.set_expect_100_continue_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return judge(request, response) == httplib::Server::HandlerResponse::Handled
                   ? response.status
                   : 100;
      });
  // An eventfd gives the acceptor something to poll beside the listening socket, so stop() can end
  // a wait that has no time-out. It is made before any thread, so a failure here leaves nothing to
  // join.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return 1;
  }
  for (size_t i = 0; i < limits_.connections; ++i) workers_.emplace_back([this] { work(); });
  acceptor_ = std::thread([this] { acceptConnections(); });
  return 0;
}

// The order matters: setting the flag and cutting the connections under one lock means that
// admit() either sees the flag or has its connection in the list. Then the idle workers and the
// acceptor are woken, and last all are joined. A second call returns at once, without waiting for
// the first.
void HttpStatus::Server::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (const auto& connection : connections_) {
      // Shutting down wakes a worker blocked in poll or recv but keeps the number taken until that
      // worker closes it.
      shutdown(connection->fd, SHUT_RDWR);
      connection->cut = true;
    }
  }
  queued_.notify_all();
  uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
    // the counter cannot overflow with one write; the acceptor wakes either way
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

void HttpStatus::Server::acceptConnections() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // The event is never read, so it stays signalled and a stop that came before this poll is seen
    // as well.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // The listening socket is non-blocking, so a client that left between poll and accept gives an
    // error here and does not hold the acceptor where a stop could not reach it.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection waits in the backlog; accepting again at once would only spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void HttpStatus::Server::admit(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The acceptor may have accepted just as stop() ran. stop() has then already gone through the
    // list, so a connection added now would never be cut.
    if (stopping_) {
      close(fd);
      return;
    }
    // Connections already cut are not counted: their workers are about to close them. With a limit
    // of 2, one answering and one idle connection give live = 2 and `room` = the idle one, which
    // is cut for the newcomer. If both are answering, `room` stays null and the newcomer gets the
    // 503 below.
    size_t live = 0;
    Connection* room = nullptr;  // the idle connection that waited longest, else the oldest head
    for (const auto& connection : connections_) {
      if (connection->cut) continue;
      ++live;
      if (connection->phase == Phase::kAnswer) continue;
      if (!room || (connection->phase == Phase::kIdle && room->phase != Phase::kIdle) ||
          (connection->phase == room->phase && connection->since < room->since))
        room = connection.get();
    }
    // Below the limit nothing is cut, even though `room` may be set. At the limit the newcomer is
    // queued, and the worker of the connection just cut becomes free for it.
    if (live < limits_.connections || room) {
      if (live >= limits_.connections) {
        shutdown(room->fd, SHUT_RDWR);
        room->cut = true;
      }
      auto connection = std::make_shared<Connection>(fd);
      connections_.push_back(connection);
      queue_.push_back(connection);
      queued_.notify_one();
      return;
    }
  }
  // Every connection is being answered: this one is told so rather than kept waiting.
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\nbusy\n";
  // Sent from the acceptor thread, so it must not wait: a slow client would keep all others from
  // being accepted.
  if (send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    // a client that cannot take even this is dropped all the same
  }
  close(fd);
}

void HttpStatus::Server::work() {
  for (;;) {
    std::shared_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping. Connections still queued at that point are
      // taken all the same: stop() has cut them, so serve() returns without reading and they are
      // closed here.
      if (queue_.empty()) return;
      connection = queue_.front();
      queue_.pop_front();
    }
    serve(connection);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Removal comes before close(). The other way round, the system could give the number to a
      // new connection while the old entry is still listed, and a shutdown meant for the old one
      // would hit the new.
      connections_.remove(connection);
    }
    close(connection->fd);
  }
}

// Takes mutex_ itself, so it must not be called with the lock held. Restarting the time along with
// the phase lets admit() compare how long connections have been in the same phase.
void HttpStatus::Server::setPhase(Connection& connection, Phase phase) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection.phase = phase;
  connection.since = Clock::now();
}

void HttpStatus::Server::serve(const std::shared_ptr<Connection>& connection) {
  ConnectionStream stream(connection->fd, limits_);
  tStream = &stream;
  tConnection = connection.get();
  Clock::time_point accepted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first head's deadline runs from admission, so time spent in the queue counts against it.
    // Later requests are timed from when their first bytes are there.
    accepted = connection->since;
  }
  for (size_t served = 0; served < limits_.requestsPerConnection; ++served) {
    if (served > 0) {
      setPhase(*connection, Phase::kIdle);
      if (!stream.waitForRequest()) break;
      setPhase(*connection, Phase::kHead);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Catches a connection that was cut while it was queued or between two requests, before any
      // parsing is begun for it.
      if (connection->cut) break;
    }
    stream.beginRequest((served == 0 ? accepted : Clock::now()) +
                        std::chrono::seconds(limits_.headSeconds));
    bool closed = false;
    // The second argument is true for the last request allowed, so that answer tells the client
    // that the connection closes. With a limit of 3 this is the round where served is 2.
    bool answered = requests_.process_request(
        stream, served + 1 == limits_.requestsPerConnection, closed,
        [](httplib::Request&) {});
    // answerOverflow() stands first because it has to send its answer whatever the other
    // conditions say; the || would skip it if one of them came before.
    if (stream.answerOverflow() || !answered || closed || !stream.keepsConnection()) break;
  }
  // The stream is a local object, so the pointer must not outlive this call on a thread that goes
  // on to serve others.
  tStream = nullptr;
  tConnection = nullptr;
}

HttpStatus::HttpStatus(const Host& host, uint32_t stuckAfterSeconds)
    : host_(host), stuckAfterSeconds_(stuckAfterSeconds) {}

HttpStatus::~HttpStatus() { stop(); }

namespace {

// A listening socket on `address` (a name or literal) and `port` (0: any); -1 with *error.
int listenOn(const std::string& address, int port, std::string* error) {
  addrinfo hints{};
  // A name may resolve to both IPv4 and IPv6 addresses. They are tried in the resolver's order,
  // and the first that can be bound and listened on is used; the others are not opened.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int status = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) {
    *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
             gai_strerror(status);
    return -1;
  }
  int fd = -1, lastError = 0;
  for (addrinfo* candidate = found; candidate && fd < 0; candidate = candidate->ai_next) {
    fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int on = 1, off = 0;
    // Allows binding again right after a restart, while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (candidate->ai_family == AF_INET6)
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || listen(fd, 64) != 0) {
      lastError = errno;
      // Closing and resetting to -1 is what lets the loop go on to the next address. errno is
      // saved first, since close() may change it.
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0)
    *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
             std::strerror(lastError);
  return fd;
}

}  // namespace

// Checks everything that can be checked before a socket is opened, then binds, then builds the
// server around the port really in use. On failure it returns 1 with *error set.
int32_t HttpStatus::start(const std::string& listenAddress,
                          const std::vector<std::string>& hostNames, std::string* error,
                          const HttpLimits& limits) {
  std::string address;
  int port = 0;
  if (!parseListenAddress(listenAddress, &address, &port, error)) return 1;
  for (const std::string& name : hostNames) {
    if (!validHostName(name)) {
      *error = "--http-host " + name + ": expected a DNS name (letters, digits, '-', '.')";
      return 1;
    }
  }
  // Each zero would leave a server that runs but serves nobody: no workers, every head over its
  // budget, or connections closed before the first request.
  if (limits.connections == 0 || limits.headBytes == 0 || limits.requestsPerConnection == 0) {
    *error = "no connection, head byte or request allowed";
    return 1;
  }
  int fd = listenOn(address, port, error);
  if (fd < 0) return 1;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  // Asks the socket and not the argument, because port 0 lets the system choose. Both the Host
  // check and the printed address need the real number.
  std::string boundAddress = endpointText(bound, &port_);
  server_ = std::make_unique<Server>(limits, HostCheck(address, boundAddress, port_, hostNames), fd);
  // The handlers capture `this` and run on the workers, so this object and host_ have to exist
  // until stop() has joined them; the destructor sees to that for its own part by calling stop().
  server_->requests().Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(metricsText(collectStatusView(host_)), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->requests().Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const Health health = healthOf(collectStatusView(host_), stuckAfterSeconds_);
    // The status code carries the verdict, so a probe need not read the body; the reason is for
    // people.
    response.status = health.healthy ? 200 : 503;
    response.set_content(health.reason + "\n", "text/plain; charset=utf-8");
  });
  server_->requests().Get("/", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(statusPage(collectStatusView(host_)), "text/html; charset=utf-8");
  });
  if (server_->start(error) != 0) {
    // Joins whatever was started, and the server's destructor then closes the listening socket it
    // took over.
    server_->stop();
    server_.reset();
    return 1;
  }
  std::printf("taskhost: status page on http://%s%s%s:%d/\n",
              address.find(':') != std::string::npos ? "[" : "", address.c_str(),
              address.find(':') != std::string::npos ? "]" : "", port_);
  std::fflush(stdout);
  return 0;
}

// May be called before start() and more than once, as an absent server makes it return. The server
// is released only after its threads are joined, because its destructor closes descriptors that
// the acceptor polls.
void HttpStatus::stop() {
  if (!server_) return;
  server_->stop();
  server_.reset();
}

}  // namespace host
