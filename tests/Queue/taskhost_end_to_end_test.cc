// The real taskhost program running the built queue module in real time: start-up, a status
// request and a stop through the control socket, a start-up failure, and the module's exports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/control_client.h"
#include "recman/standard_tables.h"

// Runs the built program as a child process and judges it from outside, by its output, its exit
// status and the files it leaves. Each fixture test gets its own temporary data directory, which
// holds the tables, the site file and the child's redirected stdout and stderr. A test starts the
// child, polls the growing output file until an expected line shows up, and sends requests through
// the control socket in between. The fixture's process id ties the steps together: it is positive
// only while a child is still to be reaped. The export test starts no task and reads the module's
// symbol table with nm.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTaskhost = std::string(BUILD_BIN_DIR) + "/taskhost";
const std::string kModule = std::string(BUILD_LIB_DIR) + "/libqueue.so";

std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Tests the condition before the clock, so it is tried at least once, and once more after the last
// sleep even if the limit passed meanwhile.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Lines of the status log that end in the task's name and this code: "<time> QUEUE_S  <code>".
int statusLines(const std::string &log, const std::string &code) {
  std::istringstream lines(log);
  // The name and both spaces belong to the ending, so code "0" does not match a line ending in
  // "QUEUE_S  4000": its last ten characters are "UE_S  4000".
  std::string line, ending = "QUEUE_S  " + code;
  int count = 0;
  while (std::getline(lines, line))
    if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
      ++count;
  return count;
}

class TaskhostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTaskhost)) << "build the taskhost target first";
    ASSERT_TRUE(fs::exists(kModule)) << "build the queue target first";
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/queue-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Table and file names are appended directly, so the slash must stay.
    dataDir = std::string(pattern) + "/";
    std::string error;
    ASSERT_EQ(recman::createStandardTables(dataDir, &error), 0) << error;
    std::ofstream(dataDir + "SITES.toml")
        << "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \"/nonexistent/north.so\"\n";
  }

  void TearDown() override {
    // The check matters: kill with -1 would signal every process the user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaps the child, so it is gone before its directory is removed.
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dataDir, ignored);
  }

  void startTaskhost() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {kTaskhost, "--data", dataDir, "--module", kModule};
    std::vector<char *> argv;
    // The pointers refer to the strings in args, hence the loop by reference; args must stay
    // unchanged until posix_spawn returns.
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, kTaskhost.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit status of taskhost, or -1 when it does not end within the limit.
  int waitForExit(std::chrono::milliseconds limit) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has been reaped, with
    // status filled in.
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    // The pid may be reused after reaping, so TearDown must not signal it.
    pid = -1;
    // Death by a signal stays distinct from a normal exit 0: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string request(const std::string &line) {
    std::string reply, error;
    EXPECT_EQ(host::controlRequest(dataDir, line, &reply, &error), 0) << error;
    return reply;
  }

  std::string outPath() const { return dataDir + "taskhost.out"; }
  std::string errPath() const { return dataDir + "taskhost.err"; }
  std::string out() const { return readAll(outPath()); }

  std::string dataDir;
  pid_t pid = -1;
};

TEST_F(TaskhostEndToEnd, StartsAnswersAStatusRequestAndStops) {
  startTaskhost();
  ASSERT_TRUE(waitFor([&] { return out().find("taskhost: running QUEUE_S") != std::string::npos; }, 5s))
      << out() << readAll(errPath());
  EXPECT_TRUE(waitFor([&] { return statusLines(out(), "4000") == 1; }, 2s)) << out();
  // The first iteration posts the running status by itself; the request asks for another.
  ASSERT_TRUE(waitFor([&] { return statusLines(out(), "0") == 1; }, 3s)) << out();

  EXPECT_EQ(request("status"), "ok");
  EXPECT_TRUE(waitFor([&] { return statusLines(out(), "0") == 2; }, 3s)) << out();

  EXPECT_EQ(request("stop"), "ok");
  EXPECT_EQ(waitForExit(5s), 0) << readAll(errPath());
  std::string log = out();
  EXPECT_EQ(statusLines(log, "9000"), 1) << log;
  EXPECT_NE(log.find("taskhost: QUEUE_S: result 5"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dataDir + "taskhost.sock"));
}

TEST_F(TaskhostEndToEnd, ReportsAMissingSettingsTableAndFails) {
  fs::remove(dataDir + "DEFAULTS.DBF");
  startTaskhost();

  int status = waitForExit(5s);
  EXPECT_NE(status, 0);
  // A timeout's -1 would also pass the check for non-zero, so it is ruled out separately.
  EXPECT_NE(status, -1) << "taskhost did not end";
  EXPECT_NE(readAll(errPath()).find("Can't open DEFAULTS.DBF"), std::string::npos)
      << readAll(errPath());
  EXPECT_EQ(statusLines(out(), "4000"), 0);
}

TEST(QueueModule, ExportsTaskstartAlone) {
  // Error text from nm joins the parsed output, so it can show up in the failed comparison.
  std::string command = "nm -D --defined-only " + kModule + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.push_back(name);
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(symbols, std::vector<std::string>{"Taskstart"});
}

}  // namespace
