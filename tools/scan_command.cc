// queuectl scan [--wait]: ask the running taskhost for a scan now (outbound, then inbound pass);
// with --wait, return once no site is left in a pending state, that is once the passes have
// worked every site that was waiting.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "command.h"
#include "data_dir.h"
#include "host_control.h"
#include "names.h"
#include "queue_read.h"
#include "table.h"
#include "work_states.h"

namespace queuectl {
namespace {

// Asks the running host for a scan and, with --wait, polls QHEAD.DBF until no head is pending or
// the timeout in seconds has passed. runScan notes the pending heads before it sends the request,
// then sleeps, asks the host for a summary and rereads the heads in each round. At the end it sets
// the state each waiting site had at the start against its latest one.
struct ScanArguments {
  bool wait = false;
  double timeout = 300;
};

// The heads in a pending state now; false with *error when the table cannot be read.
bool pendingHeads(const std::string& directory, std::map<int32_t, int16_t>* pending,
                  std::map<int32_t, int16_t>* all, std::string* error) {
  Table heads(directory, "QHEAD.DBF");
  if (heads.openStatus() != STATUS_SUCCESS) {
    *error = heads.describe(heads.openStatus());
    return false;
  }
  std::vector<QueueHeadRecord> list;
  if (!readHeads(heads, &list, error)) return false;
  pending->clear();
  for (const QueueHeadRecord& head : list) {
    (*all)[int32_t{head.siteNumber}] = head.state;
    if (isPendingSite(head.state)) (*pending)[int32_t{head.siteNumber}] = head.state;
  }
  return true;
}

int runScan(const ScanArguments& arguments) {
  const char* command = "scan";
  std::string directory;
  // Without --wait the timeout plays no part, and sendControl's result is the exit code.
  if (!arguments.wait) return sendControl(command, "scan", "scan requested");
  if (!findDataDirectory(command, &directory)) return 1;
  std::map<int32_t, int16_t> pending, before, after;
  std::string error, reply;
  // Read before the request goes out; afterwards, a quick pass could already have worked a site,
  // and it would be missing from the report.
  if (!pendingHeads(directory, &pending, &before, &error)) return fail(command, error);
  if (askHost(command, directory, "scan", &reply) != 0) return 1;
  if (reply != "ok") return fail(command, "taskhost answered: " + reply);
  const size_t waiting = pending.size();
  const bool progress = isatty(STDERR_FILENO);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(arguments.timeout);
  std::map<int32_t, int16_t> started = pending;
  while (!pending.empty()) {
    if (progress) {
      // Sites may become pending during the wait, so pending can outgrow waiting. The min keeps
      // the unsigned subtraction from wrapping: 3 waiting and 5 pending shows 0 of 3.
      std::cerr << "\rscan: " << (waiting - std::min(waiting, pending.size())) << " of " << waiting
                << " waiting sites worked" << std::flush;
    }
    // Tested before the sleep, so --timeout 0 fails in the first round if a site is pending,
    // though the scan has been requested.
    if (std::chrono::steady_clock::now() >= end) {
      if (progress) std::cerr << "\n";
      std::string list;
      for (auto [site, state] : pending) {
        list += (list.empty() ? "" : ", ") + std::to_string(site) + " (" + siteStateText(state) + ")";
      }
      return fail(command, "still pending after " + std::to_string(static_cast<int>(arguments.timeout)) +
                               " s: site " + list + "; the task may be held up (queuectl status)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The summary's text is not used. The call ends the wait early when the host can no longer be
    // asked.
    if (askHost(command, directory, "summary", &reply) != 0) {
      if (progress) std::cerr << "\n";
      return 1;
    }
    if (!pendingHeads(directory, &pending, &after, &error)) return fail(command, error);
  }
  // The loop ends without drawing its last count, so the full one is drawn here.
  if (progress && waiting > 0) std::cerr << "\rscan: " << waiting << " of " << waiting << " waiting sites worked\n";
  // Needed when the loop never ran, as after would otherwise be empty.
  if (!pendingHeads(directory, &pending, &after, &error)) return fail(command, error);
  if (started.empty()) {
    std::cout << "scan done; no site was waiting\n";
    return 0;
  }
  for (auto [site, state] : started) {
    auto now = after.find(site);
    std::cout << "site " << site << ": " << siteStateText(state) << " -> "
              << (now == after.end() ? "gone (purged or removed)" : siteStateText(now->second))
              << "\n";
  }
  std::cout << "scan done; " << started.size() << (started.size() == 1 ? " site" : " sites")
            << " worked\n";
  return 0;
}

std::function<int()> configure(CommandLine& line) {
  auto arguments = std::make_shared<ScanArguments>();
  line.flag("--wait", arguments->wait,
            "return when the passes have worked every waiting site (the global --wait goes "
            "before the command's name)");
  line.option("--timeout", arguments->timeout, "with --wait: give up after SECONDS (default 300)")
      .range(0.0, 86400.0);
  return [arguments] { return runScan(*arguments); };
}

const CommandRegistration registration{
    {"scan", "ask the running taskhost for a scan now: outbound, then inbound pass (--wait: until done)",
     configure}};

}  // namespace
}  // namespace queuectl
