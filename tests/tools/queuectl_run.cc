/*
 * Starts queuectl as a child process, captures its exit status and output, and checks them for the
 * command tests. queuectl() goes through run(), which forks, prepares the child's environment,
 * directory and user, and drains both pipes before it waits; queuectlKilledAfter() forks on its
 * own because it discards the output and cuts the child short. The rest provides sample sites:
 * putWorkSites() writes the table of workSites() into a data directory and returns the item
 * positions, which undeliveredOf() pairs with the same items by index, so both must keep one
 * order.
 */
#include "queuectl_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>

namespace queuectl_test {

const std::string kTextModule = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
const std::string kDeliveryModule = std::string(BUILD_LIB_DIR) + "/libfile_delivery.so";

// The ages shown follow from the oldest undelivered item. South clinic has undelivered items of
// 3600 and 7500 s, and 7500 s is 125 minutes, "2 h 5 min"; its delivered item of 8000 s does not
// count. East clinic's ready item of 4000 s has no file and is left out, so 300 s gives "5 min".
const std::vector<WorkSite>& workSites() {
  static const std::vector<WorkSite> sites = {
      {"all delivered, one stage: ready with a file is done", 1, "North clinic", SITE_OUTPUT_READY,
       false,
       {{ITEM_SAMPLE_REPORT, ITEM_READY, "/srv/q/n/a.txt", 7500, false},
        {ITEM_SAMPLE_REPORT, ITEM_DELIVERED, "", 9000, false}},
       nullptr, false, false},
      {"queued items left in 7 for two hours", 2, "South clinic", SITE_DONE_NO_OUTPUT, false,
       {{ITEM_SAMPLE_REPORT, ITEM_QUEUED, "", 3600, true},
        {ITEM_SAMPLE_REPORT, ITEM_DELIVERED, "", 8000, false},
        {ITEM_SAMPLE_REPORT, ITEM_QUEUED, "", 7500, true}},
       "2 h 5 min", true, false},
      {"ready files of a two-stage site, five minutes old", 3, "East clinic", SITE_OUTPUT_READY, true,
       {{ITEM_SAMPLE_REPORT, ITEM_READY, "/srv/q/e/a.txt", 200, true},
        {ITEM_TYPE_14, ITEM_READY, "", 4000, false},
        {ITEM_SAMPLE_REPORT, ITEM_READY, "/srv/q/e/b.txt", 300, true},
        {ITEM_SAMPLE_REPORT, ITEM_DELIVERED, "", 5000, false}},
       "5 min", false, false},
      {"a received file waiting", 4, "West clinic", SITE_INBOUND_DONE, false,
       {{ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, "/srv/q/in/4/m1", 600, true},
        {ITEM_TRANSLATED_FILE, UNXLATE_FILE_READ, "", 9000, false}},
       "10 min", false, false},
      {"a received file refused and quarantined", 5, "Lake clinic", SITE_INBOUND_DONE, false,
       {{ITEM_TRANSLATED_FILE, 47, "", 9000, false}},
       nullptr, false, true},
  };
  return sites;
}

std::vector<std::vector<uint32_t>> putWorkSites(queue_run::DataDir& data, uint32_t lastActivity) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  std::vector<std::vector<uint32_t>> positions;
  for (const WorkSite& site : workSites()) {
    data.addSite(site.site, site.name, kTextModule, site.twoStage ? kDeliveryModule : "", "");
    data.putHead(site.site, site.state, site.site, lastActivity);
    positions.emplace_back();
    for (const WorkItem& spec : site.items) {
      QueueItemRecord item = queue_run::outboundItem(site.site, spec.type);
      if (spec.type == ITEM_TRANSLATED_FILE) item = queue_run::receivedFileItem(site.site, spec.file);
      item.state = spec.state;
      item.created = now - spec.age;
      std::snprintf(item.filePath, sizeof item.filePath, "%s", spec.file);
      positions.back().push_back(data.putItem(item));
    }
  }
  return positions;
}

std::vector<uint32_t> undeliveredOf(const WorkSite& site, const std::vector<uint32_t>& positions) {
  std::vector<uint32_t> chosen;
  for (size_t i = 0; i < site.items.size(); ++i) {
    if (site.items[i].undelivered) chosen.push_back(positions[i]);
  }
  return chosen;
}

Outcome queuectl(const std::vector<std::string>& arguments, const std::string& queueData) {
  RunOptions options;
  options.queueData = queueData;
  return run(arguments, options);
}

// Switching users takes root, so other callers get -1, which RunOptions reads as "stay as is"; a
// test must check for it first.
int otherUser() { return geteuid() == 0 ? 65534 : -1; }

Outcome run(const std::vector<std::string>& arguments, const RunOptions& options) {
  Outcome run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (options.queueData.empty()) unsetenv("QUEUE_DATA");
    else setenv("QUEUE_DATA", options.queueData.c_str(), 1);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    // Groups and group id are changed first, while the child is still root; after setuid it would
    // no longer be allowed to.
    if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 ||
                             setuid(options.uid) != 0)) {
      _exit(125);
    }
    std::vector<char*> argv;
    std::string program = options.program;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must close its write ends, or read would never report the end of the output and the
  // loop below would not finish.
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  // Both pipes are drained together: reading one to its end first could block forever if the child
  // filled the other.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll ignores. POLLHUP is accepted too, as it can come
      // without POLLIN when the child closes its end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool queuectlKilledAfter(const std::vector<std::string>& arguments, long delayMicroseconds) {
  pid_t pid = fork();
  if (pid == 0) {
    int none = open("/dev/null", O_RDWR);
    dup2(none, 0);
    dup2(none, 1);
    dup2(none, 2);
    std::vector<char*> argv;
    std::string program = QUEUECTL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  usleep(static_cast<useconds_t>(delayMicroseconds));
  // A child that has already ended stays unreaped until waitpid, so the pid is still its own; the
  // signal then changes nothing and the normal exit yields false.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

std::ostream& operator<<(std::ostream& out, const Outcome& run) {
  return out << "exit " << run.status << "\n--- stdout\n" << run.out << "--- stderr\n" << run.err;
}

void QueuectlTest::expectUsageError(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 2) << run;
  EXPECT_EQ(run.out, "") << run;
  EXPECT_NE(run.err.find(text), std::string::npos) << "expected \"" << text << "\" in\n" << run;
}

void QueuectlTest::expectRefused(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out, "") << run;
  // Must stop here on empty output: find would return npos and size() - 1 would wrap to the same
  // value, so the one-line check would pass.
  ASSERT_FALSE(run.err.empty()) << run;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run;
  EXPECT_NE(run.err.find(text), std::string::npos) << "expected \"" << text << "\" in\n" << run;
}

}  // namespace queuectl_test
