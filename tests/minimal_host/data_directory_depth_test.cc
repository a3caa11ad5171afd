// How deep a data directory may lie. The queue task builds each table's path, the directory
// followed by the file name, in a 260-byte buffer: a directory of at most 247 characters with its
// '/' leaves room for DEFAULTS.DBF. Deeper, the task refuses at start-up before it opens anything,
// with the reason, and taskhost and queuectl refuse at once, naming the directory and the limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recman/standard_tables.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Depth {
  size_t served;  // characters of the directory as the host serves it, its trailing '/' counted
  bool fits;
};

class DataDirectoryDepthTest : public ::testing::TestWithParam<Depth> {
 protected:
  void SetUp() override {
    unsetenv("QUEUE_SITES");
    unsetenv("QUEUE_DATA");
    char pattern[] = "/tmp/mhd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Folders of at most 100 characters down to the length wanted.
    std::string directory = root_;
    const size_t target = GetParam().served - 1;
    while (directory.size() < target) {
      size_t need = target - directory.size();
      size_t part = std::min<size_t>(100, need - 1);
      if (need - 1 - part == 1) --part;  // no folder of an empty name at the end
      directory += "/" + std::string(part, 'd');
    }
    ASSERT_EQ(directory.size(), target);
    fs::create_directories(directory);
    dataDir = directory + "/";
    std::string error;
    ASSERT_EQ(recman::createStandardTables(dataDir, &error), 0) << error;
    std::ofstream(dataDir + "SITES.toml") << "# no site\n";
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts a program with its standard output and error in one file under the root.
  pid_t start(const std::vector<std::string> &args) {
    output_ = root_ + "/out.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Exit status (or 128 + signal) and everything it printed.
  std::pair<int, std::string> finish(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return {-1, ""};
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, readFile(output_)};
  }

  std::pair<int, std::string> run(const std::vector<std::string> &args) {
    return finish(start(args));
  }

  std::string printed() const { return readFile(output_); }

  std::string refusal() const {
    return "the data directory " + dataDir + " is " + std::to_string(dataDir.size()) +
           " characters long; the queue task's table paths allow at most 247";
  }

  std::string dataDir;

 private:
  std::string root_;
  std::string output_;
};

const std::string kBin = BUILD_BIN_DIR;
const std::string kModule = std::string(BUILD_LIB_DIR) + "/libqueue.so";

// The task itself, on the minimal host: it runs, or it refuses with the reason before any open.
TEST_P(DataDirectoryDepthTest, TheTaskRunsOrRefusesBeforeItOpensATable) {
  auto [code, output] = run({kBin + "/minimal_host", "--data", dataDir, "--module", kModule,
                             "--until", "3"});
  ASSERT_EQ(code, 0) << output;
  if (GetParam().fits) {
    EXPECT_NE(output.find("result 5 ended 1"), std::string::npos) << output;
    EXPECT_NE(output.find("open " + dataDir + "DEFAULTS.DBF 0"), std::string::npos) << output;
  } else {
    EXPECT_NE(output.find("message Can't open QHEAD: data directory path too long\n"
                          "result 2 ended 1"),
              std::string::npos)
        << output;
    EXPECT_TRUE(output.rfind("open ", 0) != 0 && output.find("\nopen ") == std::string::npos)
        << output;
  }
}

TEST_P(DataDirectoryDepthTest, TaskhostRunsOrRefusesNamingTheLimit) {
  if (!GetParam().fits) {
    auto [code, output] = run({kBin + "/taskhost", "--data", dataDir, "--module", kModule});
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output, "taskhost: " + refusal() + " (with the trailing '/')\n");
    EXPECT_FALSE(fs::exists(dataDir + "taskhost.lock"));
    return;
  }
  pid_t pid = start({kBin + "/taskhost", "--data", dataDir, "--module", kModule});
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = printed().find("taskhost: running QUEUE_S") != std::string::npos;
  }
  kill(pid, SIGTERM);
  auto [code, output] = finish(pid);
  EXPECT_TRUE(running) << output;
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("taskhost: QUEUE_S: result 5"), std::string::npos) << output;
}

TEST_P(DataDirectoryDepthTest, QueuectlWorksOrRefusesNamingTheLimit) {
  auto [code, output] = run({kBin + "/queuectl", "--data", dataDir, "heads"});
  if (GetParam().fits) {
    EXPECT_EQ(code, 0) << output;
    return;
  }
  EXPECT_EQ(code, 1) << output;
  EXPECT_EQ(output, "queuectl heads: " + refusal() + " (with the trailing '/')\n");
  // init refuses before it makes anything.
  const std::string deeper = dataDir + "new";
  std::tie(code, output) = run({kBin + "/queuectl", "init", deeper});
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("at most 247"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(deeper));
}

INSTANTIATE_TEST_SUITE_P(Depths, DataDirectoryDepthTest,
                         ::testing::Values(Depth{150, true}, Depth{247, true},
                                           Depth{248, false}, Depth{300, false}),
                         [](const auto &info) { return std::to_string(info.param.served); });

}  // namespace
