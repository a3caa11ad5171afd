// The taskhost program, run as a process on the test task module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/control_client.h"
#include "host_test_support.h"

namespace {

using hosttest::waitFor;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// One taskhost process, its standard output and error in files of the data directory's parent.
// With pendingSignal, the program starts with that signal blocked and already pending (blocked
// signals and pending ones survive exec): it arrives as soon as taskhost unblocks it.
class Taskhost {
 public:
  Taskhost(const std::string& outputDir, std::vector<std::string> arguments, int pendingSignal = 0)
      : out_(outputDir + "stdout"), err_(outputDir + "stderr") {
    arguments.insert(arguments.begin(), TASKHOST_PROGRAM);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(out_.c_str(), "w", stdout);
      FILE* err = std::freopen(err_.c_str(), "w", stderr);
      if (!out || !err) _exit(99);
      if (pendingSignal) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, pendingSignal);
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 || kill(getpid(), pendingSignal) != 0)
          _exit(97);
      }
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
  }
  ~Taskhost() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool running() { return waitFor([&] { return output().find("taskhost: running") != std::string::npos || done(); }) && !done(); }
  std::string output() const { return readFile(out_); }
  std::string errors() const { return readFile(err_); }
  void signal(int number) { kill(pid_, number); }

  // The exit status, or -1 when the program did not end in time.
  int exitStatus() {
    if (!waitFor([&] { return done(); })) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  bool done() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

class TaskhostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root.path() + "data/";
    std::filesystem::create_directories(data);
  }
  std::vector<std::string> run(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--data", data, "--module", TEST_TASK_MODULE};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
  hosttest::TempDir root;
  std::string data;
};

class StopSignal : public TaskhostProgram, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, StopsEveryTaskAndExitsZero) {
  Taskhost program(root.path(), run());
  ASSERT_TRUE(program.running()) << program.errors();
  EXPECT_NE(program.output().find("taskhost: running QUEUE_S on " + data + "\n"), std::string::npos)
      << program.output();
  ASSERT_TRUE(waitFor([&] { return program.output().find("odd") != std::string::npos; }));
  program.signal(GetParam());
  EXPECT_EQ(program.exitStatus(), 0) << program.errors();
  std::string output = program.output();
  EXPECT_NE(output.find("QUEUE_S  2: stop 0, task thread, in pause\n"), std::string::npos) << output;
  EXPECT_NE(output.find("QUEUE_S  9000\n"), std::string::npos) << output;
  EXPECT_NE(output.find("taskhost: QUEUE_S: result 5\n"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

// The signal arrives while taskhost starts, before it has a host to stop: the host still stops,
// once it runs.
TEST_P(StopSignal, ArrivingBeforeTheHostRunsStillStopsIt) {
  Taskhost program(root.path(), run(), GetParam());
  EXPECT_EQ(program.exitStatus(), 0) << "taskhost kept running\n" << program.errors();
  std::string output = program.output();
  EXPECT_NE(output.find("taskhost: running QUEUE_S on " + data + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("QUEUE_S  2: stop 0, task thread, in pause\n"), std::string::npos) << output;
  EXPECT_NE(output.find("taskhost: QUEUE_S: result 5\n"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST_F(TaskhostProgram, PrintsEveryStatusRecordAsOneLineWithTheDecodedLayer) {
  Taskhost program(root.path(), run());
  ASSERT_TRUE(program.running()) << program.errors();
  ASSERT_TRUE(waitFor([&] { return program.output().find("odd") != std::string::npos; }));
  std::string output = program.output();
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
  for (const std::string expected :
       {"QUEUE_S  4000: run signal 3",
        "QUEUE_S  error 40084 \\(record manager status 84\\): QHEAD\\.DBF",
        "QUEUE_S  error 100000126 \\(module loader error 126\\): can't load <x\\.so>: <No such file>",
        "QUEUE_S  error 200000127 \\(entry point lookup error 127\\): can't run <xlate> in x\\.so",
        "QUEUE_S  error 7 \\(unknown layer, code 0x80000007\\): odd"}) {
    EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n)" + time + expected + "\n")))
        << expected << "\n" << output;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.exitStatus(), 0);
}

TEST_F(TaskhostProgram, ControlSocketCommandsReachTheRunningTask) {
  Taskhost program(root.path(), run());
  ASSERT_TRUE(program.running()) << program.errors();
  // A scan reaches tasks that have their handlers registered, which the task's 4000 follows.
  ASSERT_TRUE(waitFor([&] { return program.output().find(" 4000: ") != std::string::npos; }));
  std::string reply, error;
  ASSERT_EQ(host::controlRequest(data, "status", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  ASSERT_EQ(host::controlRequest(data, "scan", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  EXPECT_TRUE(waitFor([&] {
    std::string output = program.output();
    return output.find("QUEUE_S  7: status request, task thread, in pause\n") != std::string::npos &&
           output.find("QUEUE_S  10: topic queue    event 2 site 7, task thread, in pause\n") !=
               std::string::npos;
  })) << program.output();
  // Topic messages go to watchers, not to the log.
  EXPECT_EQ(program.output().find("topic \"queue   \""), std::string::npos);

  ASSERT_EQ(host::controlRequest(data, "stop", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(program.exitStatus(), 0) << program.errors();
  EXPECT_NE(program.output().find("taskhost: QUEUE_S: result 5\n"), std::string::npos);
}

TEST_F(TaskhostProgram, SecondHostOnTheSameDataDirectoryIsRefused) {
  Taskhost first(root.path(), run());
  ASSERT_TRUE(first.running()) << first.errors();
  std::filesystem::create_directories(root.path() + "second/");
  Taskhost second(root.path() + "second/", run());
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_NE(second.errors().find("another task host already listens on " + data + "taskhost.sock"),
            std::string::npos)
      << second.errors();
  first.signal(SIGTERM);
  EXPECT_EQ(first.exitStatus(), 0);
}

struct Refusal {
  const char* what;
  std::vector<std::string> (*arguments)(const std::string& data);
  const char* message;  // after "taskhost: <module>: "
};
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.what; }

class TaskhostRefusal : public TaskhostProgram, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TaskhostRefusal, ExitsOneWithAClearMessage) {
  std::vector<std::string> arguments = GetParam().arguments(data);
  Taskhost program(root.path(), arguments);
  EXPECT_EQ(program.exitStatus(), 1);
  std::string module = arguments[3];
  EXPECT_NE(program.errors().find("taskhost: " + module + ": " + GetParam().message), std::string::npos)
      << program.errors();
  EXPECT_EQ(program.output().find("taskhost: running"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, TaskhostRefusal,
    ::testing::Values(
        Refusal{"startup_failure",
                [](const std::string& d) {
                  return std::vector<std::string>{"--data", d, "--module", TEST_TASK_MODULE, "--name", "FAILSTRT"};
                },
                "start-up failed: Can't open QHEAD\n"},
        Refusal{"missing_module",
                [](const std::string& d) {
                  return std::vector<std::string>{"--data", d, "--module", d + "libqueue.so"};
                },
                "no such module file"},
        Refusal{"no_Taskstart",
                [](const std::string& d) {
                  return std::vector<std::string>{"--data", d, "--module", NO_ENTRY_MODULE};
                },
                "no entry point Taskstart"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
