#include "host/http_status.h"

#include <httplib.h>

#include <cstdio>
#include <sstream>

#include "host/host.h"
#include "host/status_log.h"
#include "queue_translator.h"
#include "tools/names.h"

namespace host {
namespace {

constexpr int kRefreshSeconds = 5;

// Every site state with a name, so that a state no site is in shows 0 rather than vanishing.
constexpr int16_t kSiteStates[] = {0,  SITE_OUTBOUND_PENDING, SITE_NOT_SELECTABLE,
                                   SITE_MODULE_NOT_LOADED, SITE_NO_SET_CALLBACK, SITE_NO_XLATE,
                                   SITE_DONE_NO_OUTPUT, SITE_OUTPUT_READY, SITE_STOPPED,
                                   SITE_PURGE_REQUESTED, SITE_INBOUND_PENDING, SITE_NO_UNXLATE,
                                   SITE_INBOUND_DONE};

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

std::string trimmedTask(const std::string& name) {
  size_t last = name.find_last_not_of(' ');
  return last == std::string::npos ? "" : name.substr(0, last + 1);
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

class Metrics {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
  }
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

}  // namespace

StatusView collectStatusView(const Host& host) {
  StatusView view;
  view.dataDirectory = host.dataDirectory();
  view.taskNames = host.taskNames();
  view.taskStates = host.results();
  view.queue = readQueueSnapshot(view.dataDirectory);
  view.quarantined = readQuarantine(view.dataDirectory);
  view.counters = serviceMetrics().snapshot();
  view.calls = translatorCallsInProgress();
  return view;
}

std::string metricsText(const StatusView& view) {
  Metrics m;
  m.family("queue_table_readable", "gauge", "1 when the table could be read for this answer.");
  m.sample("queue_table_readable", {{"table", "QHEAD.DBF"}}, view.queue.headsRead ? "1" : "0");
  m.sample("queue_table_readable", {{"table", "QREP.DBF"}}, view.queue.itemsRead ? "1" : "0");

  m.family("queue_sites", "gauge", "Sites by the state of their queue head.");
  std::map<int16_t, uint64_t> byState;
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

  m.family("queue_translator_stages_started_total", "counter",
           "Stages begun: a translator module loaded by a task for one stage of one site.");
  for (const auto& [module, count] : view.counters.stagesStarted)
    m.sample("queue_translator_stages_started_total", {{"module", module}}, std::to_string(count));
  m.family("queue_translator_stage_seconds", "summary",
           "Time from a translator module's load to its unload, by module.");
  for (const auto& [module, totals] : view.counters.stages) {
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
  for (const ModuleQuarantine& module : modules) everywhere += module.everywhere ? 1 : 0;
  m.family("queue_quarantined_modules", "gauge",
           "Translator modules quarantined after a crash, refused for every site.");
  m.sample("queue_quarantined_modules", {}, std::to_string(everywhere));
  m.family("queue_module_quarantined_timestamp_seconds", "gauge",
           "When a module refused for every site last ended its task, by module, task and signal.");
  for (const ModuleQuarantine& module : modules) {
    if (!module.everywhere) continue;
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
  for (size_t i = 0; i < view.taskNames.size() && i < view.taskStates.size(); ++i)
    m.sample("queue_task_state", {{"task", trimmedTask(view.taskNames[i])}},
             std::to_string(view.taskStates[i]));
  return m.text();
}

std::string statusPage(const StatusView& view) {
  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      << "<meta http-equiv=\"refresh\" content=\"" << kRefreshSeconds << "\">"
      << "<title>taskhost on " << html(view.dataDirectory) << "</title>"
      << "<style>body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
         "td,th{border:1px solid #bbb;padding:.2em .6em;text-align:left}"
         ".error{color:#a00}</style></head><body>\n"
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
         "<th>items</th></tr>\n";
  for (const SiteSnapshot& site : view.queue.sites)
    out << "<tr data-site=\"" << site.siteNumber << "\"><td>" << site.siteNumber << "</td><td>"
        << html(site.name) << "</td><td>" << site.siteReference << "</td><td class=\"state\">"
        << html(queuectl::siteStateText(site.state)) << "</td><td class=\"items\">"
        << html(itemSummary(view, site.siteNumber)) << "</td></tr>\n";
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
  for (auto record = view.counters.recentStatus.rbegin(); record != view.counters.recentStatus.rend();
       ++record) {
    int32_t code = record->code();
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

bool parseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error) {
  std::string portText = text;
  *address = "127.0.0.1";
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
  if (address->empty() || portText.empty() ||
      portText.find_first_not_of("0123456789") != std::string::npos || portText.size() > 5 ||
      std::stoi(portText) > 65535) {
    *error = "expected PORT or ADDRESS:PORT, a port from 0 to 65535";
    return false;
  }
  *port = std::stoi(portText);
  return true;
}

HttpStatus::HttpStatus(const Host& host) : host_(host) {}

HttpStatus::~HttpStatus() { stop(); }

int32_t HttpStatus::start(const std::string& listenAddress, std::string* error) {
  std::string address;
  int port = 0;
  if (!parseListenAddress(listenAddress, &address, &port, error)) return 1;
  server_ = std::make_unique<httplib::Server>();
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(metricsText(collectStatusView(host_)), "text/plain; version=0.0.4; charset=utf-8");
  });
  server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(statusPage(collectStatusView(host_)), "text/html; charset=utf-8");
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port(address);
  } else {
    port_ = server_->bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) {
    *error = "cannot listen on " + address + " port " + std::to_string(port);
    server_.reset();
    return 1;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  std::printf("taskhost: status page on http://%s%s%s:%d/\n",
              address.find(':') != std::string::npos ? "[" : "", address.c_str(),
              address.find(':') != std::string::npos ? "]" : "", port_);
  std::fflush(stdout);
  return 0;
}

void HttpStatus::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace host
