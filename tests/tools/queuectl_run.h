// Runs the built queuectl as an operator would, and what the tests of its commands share.
#ifndef TESTS_TOOLS_QUEUECTL_RUN_H
#define TESTS_TOOLS_QUEUECTL_RUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue_run.h"

namespace queuectl_test {

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// queuectl with `arguments`, QUEUE_DATA set to `queueData` (unset when empty), standard input
// empty.
Outcome queuectl(const std::vector<std::string>& arguments, const std::string& queueData = "");

// How else the program is started.
struct RunOptions {
  std::string queueData;   // QUEUE_DATA; unset when empty
  std::string directory;   // the working directory; the test's own when empty
  int uid = -1;            // run as this user and its group (the test must be root); -1: as is
  std::string program = QUEUECTL_PATH;
};
Outcome run(const std::vector<std::string>& arguments, const RunOptions& options);

// A user id that is not the test's, for checks of permissions: "nobody" when the test runs as
// root, -1 otherwise (the test then skips).
int otherUser();

std::ostream& operator<<(std::ostream& out, const Outcome& run);

// queuectl with `arguments`, its output discarded, killed (SIGKILL) `delayMicroseconds` after it
// started unless it ended before. True when the kill cut it short.
bool queuectlKilledAfter(const std::vector<std::string>& arguments, long delayMicroseconds);

// A data directory with tables, and queuectl run on it with --data.
class QueuectlTest : public ::testing::Test {
 protected:
  Outcome q(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--data", data_.path()});
    return queuectl(arguments);
  }
  // Expects a usage error: exit status 2, nothing on standard output, `text` on standard error.
  static void expectUsageError(const Outcome& run, const std::string& text);
  // Expects a refusal: exit status 1, nothing on standard output, exactly one line on standard
  // error that contains `text`.
  static void expectRefused(const Outcome& run, const std::string& text);

  queue_run::DataDir data_;
};

extern const std::string kTextModule;
extern const std::string kDeliveryModule;

// Sites whose work is done, and sites a pass left with work undelivered, for what heads, status
// and purge --dry-run say about them.
struct WorkItem {
  uint16_t type;
  int16_t state;
  const char* file;  // "" for none
  uint32_t age;      // seconds before the test's now that the item was created
  bool undelivered;  // counted as work the site has yet to deliver
};
struct WorkSite {
  const char* what;
  int32_t site;        // also its reference in the site file
  const char* name;
  int16_t state;
  bool twoStage;       // the site file gives it a second module
  std::vector<WorkItem> items;
  const char* oldest;  // the oldest undelivered item's age as shown; nullptr when none
  bool stuck;          // undelivered for longer than status lets pass
  bool failed;         // one item shows as failed (a received file refused)
};
const std::vector<WorkSite>& workSites();
// Puts every site of workSites() into `data` (heads with `lastActivity`, the site file, the
// items), and gives each site's item positions in the order of its items.
std::vector<std::vector<uint32_t>> putWorkSites(queue_run::DataDir& data, uint32_t lastActivity);
// The positions of a site's undelivered items.
std::vector<uint32_t> undeliveredOf(const WorkSite& site, const std::vector<uint32_t>& positions);

}  // namespace queuectl_test

#endif
