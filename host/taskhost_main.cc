// taskhost: runs task modules, each on a thread of its own, against one data directory.
//
//   taskhost [--data DIR] [--module PATH]... [--name NAME]... [--http [ADDRESS:]PORT]
//            [--http-host NAME]... [--stuck-after SECONDS] [--call-limit SECONDS]
//            [--stop-grace SECONDS] [--umask MASK]
//            [--retry-first SECONDS] [--retry-max SECONDS] [--retry-give-up SECONDS]
//   taskhost --version
//
// The data directory is --data, else $QUEUE_DATA (as for queuectl), else the working directory.
// The i-th --name names the task of the i-th --module ("QUEUE_S " when not given); the default
// module is the queue task: lib/queue/libqueue.so beside the program's bin/ when installed,
// lib/libqueue.so in the build tree. Runs until SIGTERM, SIGINT
// or the control socket's `stop`, then stops every task and exits 0. Exits 1 when a module is not
// there, lacks Taskstart, or fails its start-up. SIGHUP stops the tasks between two passes and
// starts them again (they read the site file anew). A task that dies on a fatal signal with a
// translator module loaded leaves a crash record that quarantines the module (crash_quarantine.h).
// Under systemd (Type=notify) it reports READY=1 once the tasks run, RELOADING=1 and STOPPING=1.
//
// Translator calls are watched (translator_calls.h, call_watchdog.h): a call past its site's
// call_limit (else --call-limit, 120 s) is reported. A stop is said at once; a task that has not
// returned --stop-grace seconds (30) after it (a translator call that hangs) is left, and taskhost
// ends with exit 3, its work left pending as a kill leaves it.
//
// Nothing that another user could have changed is used (path_trust.h): the data directory, the
// site file, recman.toml and the modules given are checked before anything is loaded, and a
// translator module a site names before it is opened (a site whose module is refused does not run;
// the others do). Files are created under umask 027 (--umask) unless told otherwise.
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <systemd/sd-daemon.h>

#include "host/call_watchdog.h"
#include "host/crash_quarantine.h"
#include "host/handed_items.h"
#include "host/host.h"
#include "host/http_status.h"
#include "host/retry_keeper.h"
#include "host/status_log.h"
#include "host/module_loader.h"
#include "host/path_trust.h"
#include "host/translator_calls.h"
#include "host/version.h"

namespace {

// taskhost's own lines carry the journal's priority when it is their stream (status_log.h).
using host::logPrintf;
using Priority = host::LogPriority;

// A stop signal sets stopSignalled, then stops the host if one is published; main checks the flag
// once it has published the host. Whichever comes second sees the other, so a signal that arrives
// before the host exists still stops it.
std::atomic<bool> stopSignalled{false};
std::atomic<int> stopSignal{0};  // the last stop signal, taken when the stop is announced
std::atomic<host::Host*> runningHost{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler uses it");
static_assert(std::atomic<host::Host*>::is_always_lock_free, "the signal handler uses it");

void onStopSignal(int signal) {
  stopSignal.store(signal);
  stopSignalled.store(true);
  if (host::Host* host = runningHost.load()) host->requestStop();
}

// SIGHUP: a reload of a running host. One that comes before the tasks run changes nothing: they
// read the site file as they start.
void onReloadSignal(int) {
  if (host::Host* host = runningHost.load()) host->requestReload();
}

void publishHost(host::Host* host) {
  runningHost.store(host);
  if (host && stopSignalled.load()) host->requestStop();
}

// Installed, the module lives in lib/queue/ beside bin/; in the build tree, in lib/.
std::string defaultModule() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "libqueue.so";
  std::filesystem::path prefix = self.parent_path().parent_path();
  std::filesystem::path installed = prefix / "lib" / "queue" / "libqueue.so";
  if (std::filesystem::exists(installed, error)) return installed.lexically_normal().string();
  return (prefix / "lib" / "libqueue.so").lexically_normal().string();
}

std::string trimmedName(const std::string& name) {
  size_t last = name.find_last_not_of(' ');
  return last == std::string::npos ? "" : name.substr(0, last + 1);
}

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = onReloadSignal;
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A parent may have left them blocked; a signal already pending is delivered here, before the
  // host is published, and stops it as soon as it is.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

// Starts a task per module; false, with the reason on standard error, when one fails (the tasks
// already running are left to the caller to stop).
bool startTasks(host::Host& host, const std::vector<std::string>& modules,
                const std::vector<std::string>& names) {
  std::string running, error;
  for (size_t i = 0; i < modules.size(); ++i) {
    std::string name = i < names.size() ? names[i] : "QUEUE_S ";
    int32_t result = host.startTask(name, modules[i], &error);
    if (result != 0) {
      if (result == TASK_STATE_STARTUP_FAILED)
        logPrintf(stderr, Priority::kError, "taskhost: %s: start-up failed: %s\n",
                  modules[i].c_str(), error.c_str());
      else
        logPrintf(stderr, Priority::kError, "taskhost: %s: %s\n",
                  modules[i].c_str(), error.c_str());
      return false;
    }
    running += (running.empty() ? "" : ", ") + trimmedName(host.taskNames().back());
  }
  logPrintf(stdout, Priority::kInfo, "taskhost: running %s on %s\n",
            running.c_str(), host.dataDirectory().c_str());
  std::fflush(stdout);
  sd_notifyf(0, "READY=1\nSTATUS=running %s on %s", running.c_str(), host.dataDirectory().c_str());
  return true;
}

// Exit status of a host that ended with a task that did not return from its stop.
constexpr int kExitTaskLeft = 3;

std::string trimmedTask(const std::string& name) { return trimmedName(name); }

// Says at once why the host stops, and which translator calls it is waiting for.
void announceStop(const host::Host& host, int graceSeconds) {
  int signal = stopSignal.exchange(0);
  if (signal != 0)
    logPrintf(stdout, Priority::kInfo, "taskhost: %s: stopping the tasks\n",
              signal == SIGINT ? "SIGINT" : "SIGTERM");
  else if (host.anyTaskRunning())
    logPrintf(stdout, Priority::kInfo, "taskhost: stop asked for: stopping the tasks\n");
  for (const host::TranslatorCall& call : host::translatorCallsInProgress())
    logPrintf(stdout, Priority::kInfo,
              "taskhost: task %s is in %s; taskhost ends in %d s if it has not returned\n",
              trimmedTask(call.task).c_str(), host::describeCall(call).c_str(), graceSeconds);
  std::fflush(stdout);
}

// A task did not return within the grace: it is left, and the process ends with its work where a
// kill would leave it (the site's head still pending, its items queued). No destructor runs: the
// task's thread still uses what they would free.
[[noreturn]] void endLeavingTasks(host::Host& host, int graceSeconds) {
  std::vector<host::TranslatorCall> calls = host::translatorCallsInProgress();
  for (const std::string& name : host.unreturnedTasks()) {
    std::string doing = "not in a translator call";
    for (const host::TranslatorCall& call : calls)
      if (call.task == name) doing = "in " + host::describeCall(call);
    logPrintf(stdout, Priority::kError,
              "taskhost: %s: did not return within %d s of the stop (%s); taskhost ends, its "
              "work left pending\n",
              trimmedName(name).c_str(), graceSeconds, doing.c_str());
  }
  host.closeControl();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(kExitTaskLeft);
}

// The module gate: a translator module is opened only when no one but root and this user can
// change it. The task's error text holds 39 characters; the log gets the whole reason.
std::string moduleProblem(const char* path) {
  if (!std::strchr(path, '/'))
    return std::string(path) + ": a bare module name is searched for on the library path; name the file";
  return host::untrustedModule(path);
}

std::string trustedModuleGate(const char* path) {
  const std::string why = moduleProblem(path);
  if (why.empty()) return "";
  logPrintf(stderr, Priority::kError, "taskhost: refusing module %s: %s\n", path, why.c_str());
  std::fflush(stderr);
  return "refused: its file or folder not trusted";
}

// False, each reason on standard error, when the data directory, its site file, recman.toml or a
// module given is one this program must not use.
bool trustedFiles(const std::string& dataDirectory, const std::vector<std::string>& modules) {
  const char* named = std::getenv("QUEUE_SITES");
  const std::string siteFile = named && *named ? std::string(named) : dataDirectory + "/SITES.toml";
  host::DataDirectoryTrust trust = host::checkDataDirectory(dataDirectory, siteFile);
  for (const std::string& module : modules) {
    const std::string why = moduleProblem(module.c_str());
    if (!why.empty()) trust.refusals.push_back(why);
  }
  for (const std::string& warning : trust.warnings)
    logPrintf(stderr, Priority::kWarning, "taskhost: warning: %s\n", warning.c_str());
  for (const std::string& refusal : trust.refusals)
    logPrintf(stderr, Priority::kError, "taskhost: refusing to start: %s\n", refusal.c_str());
  return trust.refusals.empty();
}

void printResults(const host::Host& host) {
  std::vector<std::string> taskNames = host.taskNames();
  std::vector<int32_t> results = host.results();
  for (size_t i = 0; i < results.size(); ++i)
    logPrintf(stdout, Priority::kInfo, "taskhost: %s: result %d\n",
              trimmedName(taskNames[i]).c_str(), results[i]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs task modules against a data directory."};
  std::string dataDirectory = ".";
  std::vector<std::string> modules;
  std::vector<std::string> names;
  app.set_version_flag("--version", "taskhost " QUEUE_VERSION);
  app.add_option("--data", dataDirectory, "the data directory (default: $QUEUE_DATA, else .)")
      ->envname("QUEUE_DATA");
  app.add_option("--module", modules, "a task module to run (default: the queue task)");
  app.add_option("--name", names, "the 8-character name of the task of the same position");
  std::string httpAddress;
  CLI::Option* httpOption = app.add_option(
      "--http", httpAddress,
      "serve /metrics and a status page on [ADDRESS:]PORT (default address 127.0.0.1); a "
      "request's Host must be the address, localhost (on a loopback or wildcard address), any IP "
      "address (on a wildcard one: 0.0.0.0, [::]) or a --http-host name");
  std::vector<std::string> httpHosts;
  app.add_option("--http-host", httpHosts,
                 "a DNS name by which the status page may also be asked for (Host); may be given "
                 "more than once")
      ->needs(httpOption);
  uint32_t stuckAfter = host::kDefaultStuckAfterSeconds;
  app.add_option("--stuck-after", stuckAfter,
                 "seconds after which a site's oldest undelivered item makes /healthz answer 503 "
                 "(default 3600); a site the retry keeper gave up on does at once")
      ->check(CLI::Range(1u, 31536000u))
      ->needs(httpOption);
  unsigned callLimit = host::kDefaultCallLimitSeconds;
  app.add_option("--call-limit", callLimit,
                 "seconds a translator call may run before it is reported, for sites without "
                 "call_limit (default 120)")
      ->check(CLI::Range(1u, 86400u));
  int stopGrace = 30;
  app.add_option("--stop-grace", stopGrace,
                 "seconds a stopped task has to return before taskhost ends without it (default 30)")
      ->check(CLI::Range(0, 3600));
  // The retry keeper (retry_keeper.h): sites whose work a pass left undelivered, pending again.
  host::RetrySettings retry;
  app.add_option("--retry-first", retry.firstSeconds,
                 "seconds before a failed site is first retried, for sites without retry_first "
                 "(default 30)")
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--retry-max", retry.maxSeconds,
                 "the longest wait between retries, for sites without retry_max (default 1800)")
      ->check(CLI::Range(1u, 86400u));
  app.add_option("--retry-give-up", retry.giveUpSeconds,
                 "seconds of failing after which a site is no longer retried and is left to the "
                 "purge; 0: never (default 259200, three days)")
      ->check(CLI::Range(0u, 31536000u));
  std::string umaskText = "027";
  app.add_option("--umask", umaskText,
                 "the file mode creation mask, octal (default 027: the tables and every file "
                 "taskhost makes are not readable by others)")
      ->check([](const std::string& text) {
        unsigned mask;
        return host::parseUmask(text, &mask) ? "" : "an octal mask from 000 to 777 expected";
      });
  CLI11_PARSE(app, argc, argv);
  unsigned mask = 027;
  host::parseUmask(umaskText, &mask);
  umask(static_cast<mode_t>(mask));

  struct stat status;
  if (stat(dataDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    logPrintf(stderr, Priority::kError, "taskhost: %s: not a directory\n", dataDirectory.c_str());
    return 1;
  }
  if (modules.empty()) modules.push_back(defaultModule());
  if (names.size() > modules.size()) {
    logPrintf(stderr, Priority::kError, "taskhost: %zu names for %zu modules\n",
              names.size(), modules.size());
    return 1;
  }
  if (!trustedFiles(dataDirectory, modules)) return 1;
  host::setModuleGate(trustedModuleGate);

  installStopSignals();
  host::HostOptions options;
  options.dataDirectory = dataDirectory;
  options.recordSent = false;
  host::Host host(options);
  publishHost(&host);

  std::string error;
  if (host.listen(&error) != 0) {
    logPrintf(stderr, Priority::kError, "taskhost: %s\n", error.c_str());
    publishHost(nullptr);
    return 1;
  }
  std::unique_ptr<host::HttpStatus> http;
  if (!httpAddress.empty()) {
    http = std::make_unique<host::HttpStatus>(host, stuckAfter);
    if (http->start(httpAddress, httpHosts, &error) != 0) {
      logPrintf(stderr, Priority::kError, "taskhost: --http %s: %s\n",
                httpAddress.c_str(), error.c_str());
      publishHost(nullptr);
      host.closeControl();
      return 1;
    }
  }
  host::installCrashRecorder();
  host::enableTranslatorStandIns(true);
  host::setDefaultCallLimit(callLimit);
  host::CallWatchdog watchdog(host);
  watchdog.start();
  const std::chrono::milliseconds grace(static_cast<int64_t>(stopGrace) * 1000);
  if (!startTasks(host, modules, names)) {
    publishHost(nullptr);
    host.closeControl();
    host.stopAll();
    return 1;
  }

  const char* namedSites = std::getenv("QUEUE_SITES");
  host::RetryKeeper keeper(
      host.dataDirectory(),
      namedSites && *namedSites ? namedSites : host.dataDirectory() + "SITES.toml",
      host::realEnvironment(), retry, [&host] { host.requestScan(); },
      [&host](int32_t, const std::string& line) {
        logPrintf(stderr, Priority::kError, "taskhost: retry keeper: %s\n", line.c_str());
        // The record holds the sentence; the items are on the line above.
        const int32_t code = static_cast<int32_t>(host::kErrorBit | (host::kHostErrorBase + host::kHostRetryGaveUp));
        host.postHostRecord(host.taskNames().empty() ? "QUEUE_S " : host.taskNames().front(), code,
                            line.substr(0, line.rfind(':')));
      });
  keeper.start();
  for (;;) {
    host.waitForStopRequest();
    if (!host.takeReloadRequest()) break;
    sd_notify(0, "RELOADING=1\nSTATUS=reloading");
    logPrintf(stdout, Priority::kInfo,
              "taskhost: reloading: the tasks stop between passes and start again\n");
    std::fflush(stdout);
    if (!host.stopAllBetweenPasses(grace, [&] { announceStop(host, stopGrace); }))
      endLeavingTasks(host, stopGrace);
    printResults(host);
    host.forgetStoppedTasks();
    if (!trustedFiles(dataDirectory, modules) || !startTasks(host, modules, names)) {
      publishHost(nullptr);
      host.closeControl();
      host.stopAll();
      return 1;
    }
  }
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
  keeper.stop();
  announceStop(host, stopGrace);
  if (!host.stopAllWithin(grace)) endLeavingTasks(host, stopGrace);
  watchdog.stop();
  host.closeControl();
  if (http) http->stop();
  publishHost(nullptr);
  printResults(host);
  return 0;
}
