// The taskhost program, run as a process on the test task module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/control_client.h"
#include "host_test_support.h"

namespace {

using hosttest::waitFor;

// Gives an empty string when the file cannot be opened, so a test can poll for output before the
// child has created it.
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
  // Forks, sends the child's output to the two files and runs the program there. The exit statuses
  // 97, 98 and 99 tell a failed signal set-up, a failed exec and a failed redirection apart. The
  // outputDir must exist and end in '/', and two processes that run together need different ones,
  // as the files are truncated on opening.
  Taskhost(const std::string& outputDir, std::vector<std::string> arguments, int pendingSignal = 0)
      : out_(outputDir + "stdout"), err_(outputDir + "stderr") {
    arguments.insert(arguments.begin(), TASKHOST_PROGRAM);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(out_.c_str(), "w", stdout);
      FILE* err = std::freopen(err_.c_str(), "w", stderr);
      // _exit, not exit: the child is a copy of the test process and must not run its exit
      // handlers or write out its buffered output a second time.
      if (!out || !err) _exit(99);
      if (pendingSignal) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, pendingSignal);
        // The signal is blocked before it is sent. The other way round its default action would
        // end the child before the exec.
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 || kill(getpid(), pendingSignal) != 0)
          _exit(97);
      }
      // The pointers refer to the strings in arguments, which stay in place until the exec; execv
      // needs the null pointer as the end mark.
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(98);
    }
  }
  ~Taskhost() {
    // Only a child that has not been reaped is killed: after reaping, its number may belong to
    // another process. With pid_ at -1 after a failed fork, kill would address every process it
    // may signal.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the start line or for the end of the process, whichever comes first, so a program
  // that refuses to start gives false at once and not after the whole waiting time. It is also
  // false when the line was printed but the process has ended since.
  bool running() { return waitFor([&] { return output().find("taskhost: running") != std::string::npos || done(); }) && !done(); }
  std::string output() const { return readFile(out_); }
  std::string errors() const { return readFile(err_); }
  void signal(int number) { kill(pid_, number); }
  pid_t pid() const { return pid_; }
  bool alive() { return !done(); }

  // The exit status, or -1 when the program did not end in time.
  int exitStatus() {
    if (!waitFor([&] { return done(); })) return -1;
    // Death by a signal is reported as the shell does it, 128 plus the signal number: SIGKILL, 9,
    // gives 137. It cannot be taken for the 0 or 1 the tests expect.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  // Polls without blocking. waitpid hands out the status of a child once, so exited_ remembers
  // that it was collected; status_ means something only from then on.
  bool done() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Gives each test its own directory tree. The captured output lies in root, next to the data
// directory and not in it, so it does not mix with the files taskhost keeps there.
class TaskhostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    data = root.path() + "data/";
    std::filesystem::create_directories(data);
  }
  // Reads data at the time of the call, so a test that changes the directory has to do so before
  // it calls run(). Further options go after the module.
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
  // This text belongs to the task's error 7 record. Waiting for it lets the start-up records out
  // first, so the signal meets a task that is already in its pause.
  ASSERT_TRUE(waitFor([&] { return program.output().find("odd") != std::string::npos; }));
  program.signal(GetParam());
  EXPECT_EQ(program.exitStatus(), 0) << program.errors();
  // Read after the exit status has been collected, so the output is complete and the last records
  // need no waiting.
  std::string output = program.output();
  EXPECT_NE(output.find("QUEUE_S  2: stop 0, task thread, in pause\n"), std::string::npos) << output;
  EXPECT_NE(output.find("QUEUE_S  9000\n"), std::string::npos) << output;
  EXPECT_NE(output.find("taskhost: QUEUE_S: result 5\n"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

// The signal arrives while taskhost starts, before it has a host to stop: the host still stops,
// once it runs.
TEST_P(StopSignal, ArrivingBeforeTheHostRunsStillStopsIt) {
  // There is no wait for running() here: with the signal already pending, the program may have
  // stopped before a poll sees it alive.
  Taskhost program(root.path(), run(), GetParam());
  EXPECT_EQ(program.exitStatus(), 0) << "taskhost kept running\n" << program.errors();
  std::string output = program.output();
  // The start line is still expected: the early signal neither ends the program before it runs nor
  // gets lost, and the task goes through the same orderly stop.
  EXPECT_NE(output.find("taskhost: running QUEUE_S on " + data + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("QUEUE_S  2: stop 0, task thread, in pause\n"), std::string::npos) << output;
  EXPECT_NE(output.find("taskhost: QUEUE_S: result 5\n"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// The records come from the test module, with different codes for the different layers. The time
// is the real one here, so it is matched by a pattern and not by value.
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
    // The start or newline in front and the newline behind make the pattern cover a whole line, so
    // a record broken in two or with extra text would not match.
    EXPECT_TRUE(std::regex_search(output, std::regex("(^|\n)" + time + expected + "\n")))
        << expected << "\n" << output;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.exitStatus(), 0);
}

// Follows each command through the socket to the task and back out as a log record: status shows
// up as record 7, scan as record 10 with the topic's event 2 and site 7.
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
  // The replies are checked at once but the records are waited for, as the task writes them in its
  // own thread.
  EXPECT_TRUE(waitFor([&] {
    std::string output = program.output();
    return output.find("QUEUE_S  7: status request, task thread, in pause\n") != std::string::npos &&
           output.find("QUEUE_S  10: topic queue    event 2 site 7, task thread, in pause\n") !=
               std::string::npos;
  })) << program.output();
  // Topic messages go to watchers, not to the log.
  EXPECT_EQ(program.output().find("topic \"queue   \""), std::string::npos);

  // A stop over the socket has to end as a stop signal does: exit status 0, with the task's result
  // printed.
  ASSERT_EQ(host::controlRequest(data, "stop", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  EXPECT_EQ(program.exitStatus(), 0) << program.errors();
  EXPECT_NE(program.output().find("taskhost: QUEUE_S: result 5\n"), std::string::npos);
}

TEST_F(TaskhostProgram, SecondHostOnTheSameDataDirectoryIsRefused) {
  Taskhost first(root.path(), run());
  ASSERT_TRUE(first.running()) << first.errors();
  std::filesystem::create_directories(root.path() + "second/");
  // The second process gets its own output folder; in the shared one it would truncate the first
  // host's files.
  Taskhost second(root.path() + "second/", run());
  EXPECT_EQ(second.exitStatus(), 1);
  const std::string refusal = "taskhost: the data directory " + data +
                              " is in use by another task host (process " + std::to_string(first.pid()) +
                              ", holding " + data + "taskhost.lock)\n";
  // The whole error output is compared, so the refusal has to name the running holder's process
  // number and the lock file, with no other message around it.
  EXPECT_EQ(second.errors(), refusal);

  // A clean-up job removes the socket file: the directory still has its host.
  ASSERT_EQ(unlink((data + "taskhost.sock").c_str()), 0);
  std::filesystem::create_directories(root.path() + "third/");
  // With the socket file gone, only the lock still shows that the directory is taken. The third
  // host has to be refused by that, with the same words.
  Taskhost third(root.path() + "third/", run());
  EXPECT_EQ(third.exitStatus(), 1);
  EXPECT_EQ(third.errors(), refusal);
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock")) << "no second host bound a socket";
  EXPECT_EQ(third.output().find("taskhost: running"), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.exitStatus(), 0);
}

// A data directory at any depth: taskhost binds its socket there, and its clients (queuectl
// among them) reach it.
TEST_F(TaskhostProgram, DataDirectoryOfAnyDepthIsServed) {
  data = root.path();
  // Adds eight folders of 20 letters and a '/', 168 characters in all. Linux limits the path in a
  // Unix socket address to 108 bytes, so the socket's full path cannot be used directly as its
  // address.
  for (int i = 0; i < 8; ++i) data += std::string(20, static_cast<char>('a' + i)) + "/";
  ASSERT_GT(data.size(), 150u);
  std::filesystem::create_directories(data);
  Taskhost program(root.path(), run());
  ASSERT_TRUE(program.running()) << program.errors();
  // Record 4000 shows that the task has registered its handlers; a scan sent earlier might find no
  // one to receive it.
  ASSERT_TRUE(waitFor([&] { return program.output().find(" 4000: ") != std::string::npos; }));
  std::string reply, error;
  ASSERT_EQ(host::controlRequest(data, "status", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  const std::string queuectl = QUEUECTL_PROGRAM;
  // Runs the real client as a process, since it has to cope with the long path as well. system()
  // gives 0 only when the shell ran and the command succeeded. A scan without a site arrives as
  // event 1.
  EXPECT_EQ(std::system((queuectl + " --data " + data + " scan >/dev/null").c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return program.output().find("QUEUE_S  10: topic queue    event 1") != std::string::npos; }))
      << program.output();
  EXPECT_EQ(std::system((queuectl + " --data " + data + " stop >/dev/null").c_str()), 0);
  EXPECT_EQ(program.exitStatus(), 0) << program.errors();
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

// `queuectl watch` that falls behind is cut off by the host: it says so and fails, where it used
// to end as quietly as when the host stops.
TEST_F(TaskhostProgram, QueuectlWatchThatFallsBehindSaysSoAndFails) {
  Taskhost program(root.path(), run());
  ASSERT_TRUE(program.running()) << program.errors();
  const std::string watchOut = root.path() + "watch.out", watchErr = root.path() + "watch.err";
  // Forked by hand and not through Taskhost, because the test stops and resumes this process and
  // needs its own output files for it.
  pid_t watcher = fork();
  if (watcher == 0) {
    if (!std::freopen(watchOut.c_str(), "w", stdout) || !std::freopen(watchErr.c_str(), "w", stderr)) _exit(99);
    execl(QUEUECTL_PROGRAM, QUEUECTL_PROGRAM, "--data", data.c_str(), "watch", static_cast<char*>(nullptr));
    _exit(98);
  }
  std::string reply, error;
  // Sends status requests until one shows up in the watcher's output. Only then is the watch known
  // to be connected; a watcher stopped earlier could miss the flood altogether.
  ASSERT_TRUE(waitFor([&] {
    host::controlRequest(data, "status", &reply, &error);
    return readFile(watchOut).find("status request") != std::string::npos;
  }));
  kill(watcher, SIGSTOP);  // a terminal that stopped scrolling
  host::ControlConnection flood;
  ASSERT_EQ(flood.connect(data, &error), 0) << error;
  // A log line such as "7: status request, task thread, in pause" with time and task name has
  // about 70 bytes, so 20000 of them make some 1.4 million, far beyond the 262144 bytes a watch
  // may fall behind.
  constexpr int kRequests = 20000;
  std::string lines;
  for (int i = 0; i < kRequests; ++i) lines += "status\n";
  // Leaves the batch ending in a request and not in an empty line, so that the number of replies
  // read below equals the number of requests.
  lines.pop_back();
  ASSERT_EQ(flood.sendLine(lines, &error), 0) << error;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(flood.readLine(&reply, 10000, &error), 0) << error;
  // Every status record has gone to the log, and so past the watcher.
  ASSERT_TRUE(waitFor([&] {
    const std::string output = program.output();
    size_t count = 0;
    for (size_t at = output.find("7: status request"); at != std::string::npos;
         at = output.find("7: status request", at + 1))
      ++count;
    // More than, not equal: the polling above already put at least one such record in the log, so
    // the total goes past 20000.
    return count > kRequests;
  }));
  // Resumed only after the flood has passed. A watcher running meanwhile could keep up and would
  // not be cut off.
  kill(watcher, SIGCONT);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return waitpid(watcher, &status, WNOHANG) == watcher; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(watchErr),
            "queuectl watch: the task host ended the watch: the watch fell more than 262144 bytes "
            "behind and was cut off\n");
  // Cutting off one slow watcher must not harm the host, which still runs and stops normally.
  EXPECT_TRUE(program.alive());
  program.signal(SIGTERM);
  EXPECT_EQ(program.exitStatus(), 0);
}

// One command line that must be refused. It is built by a function because the data directory does
// not exist yet when the parameters are listed; a lambda without captures converts to the pointer.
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
  // Each case starts with --data, the directory, --module, the module, so index 3 is the path that
  // the message has to name. A new case must keep this order.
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
                  // The test module is the usual one; under this task name its start fails, and
                  // the text it gives has to reach the user.
                  return std::vector<std::string>{"--data", d, "--module", TEST_TASK_MODULE, "--name", "FAILSTRT"};
                },
                "start-up failed: Can't open QHEAD\n"},
        Refusal{"same_module_twice",
                [](const std::string& d) {
                  // Both tasks name the same file. The message shows the first name padded to
                  // eight characters, as task names are kept.
                  return std::vector<std::string>{"--data", d, "--module", TEST_TASK_MODULE, "--module",
                                                  TEST_TASK_MODULE, "--name", "FIRST", "--name", "SECOND"};
                },
                "the module file already runs task \"FIRST   \" in this host; a second task needs a copy "
                "of the file\n"},
        Refusal{"missing_module",
                [](const std::string& d) {
                  return std::vector<std::string>{"--data", d, "--module", d + "libqueue.so"};
                },
                "no such module file"},
        Refusal{"no_Taskstart",
                [](const std::string& d) {
                  // This module exists and can be loaded but lacks the entry point, which has to
                  // be told apart from a missing file.
                  return std::vector<std::string>{"--data", d, "--module", NO_ENTRY_MODULE};
                },
                "no entry point Taskstart"}),
    [](const auto& info) { return std::string(info.param.what); });

// What another user could have planted or changed: taskhost refuses to start, says which path and
// why, and gets as far as neither its lock nor its socket, let alone the module.
struct Planted {
  // One prepared situation and the exact refusal it must cause. The name also becomes the test's
  // name, so it may hold only letters, digits and underscores.
  const char* what;
  bool needsRoot;  // gives a file to another user ("nobody")
  // Prepares the data directory `data` (under the private `root`); returns the module to run.
  std::string (*plant)(const std::string& root, const std::string& data);
  const char* refusal;  // after "taskhost: refusing to start: "; {} stands for `root`
};
void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.what; }

// Works on a copy, because the cases change the owner or mode of the module or its folder and the
// built module is shared by the other tests.
std::string copiedModule(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(TEST_TASK_MODULE, folder + "/task.so");
  return folder + "/task.so";
}

// Changes the owner of the path itself and does not follow a symbolic link. 65534 is the user the
// messages call nobody. A failure is recorded but the test goes on.
void giveAway(const std::string& path) {
  if (lchown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << path;
}

class TaskhostPlanted : public TaskhostProgram, public ::testing::WithParamInterface<Planted> {};

TEST_P(TaskhostPlanted, RefusesToStartAndNamesThePath) {
  const Planted& planted = GetParam();
  // Only root may give files away, so these cases are skipped for other users; the cases that just
  // change permissions run for everyone.
  if (planted.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root: it gives files to another user";
  // The data path goes to plant() and to the program without its final '/', while root keeps its
  // own. So the cases write data + "/SITES.toml" but root + "etc".
  const std::string folder = data.substr(0, data.size() - 1);  // without the trailing '/'
  const std::string module = planted.plant(root.path(), folder);
  Taskhost program(root.path(), {"--data", folder, "--module", module});
  EXPECT_EQ(program.exitStatus(), 1);
  std::string expected = std::string("taskhost: refusing to start: ") + planted.refusal + "\n";
  const std::string base = root.path().substr(0, root.path().size() - 1);
  // Puts the real path in for each {}. The search goes on behind the inserted text, so that text
  // is not searched again. With a root of /tmp/x/, "{}/data" becomes "/tmp/x/data".
  for (size_t at = expected.find("{}"); at != std::string::npos; at = expected.find("{}", at + base.size()))
    expected.replace(at, 2, base);
  EXPECT_EQ(program.errors(), expected);
  EXPECT_EQ(program.output(), "");
  // The missing lock file shows that the check comes before the host claims the directory, so a
  // refused start leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.lock"));
  EXPECT_FALSE(std::filesystem::exists(data + "taskhost.sock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskhostPlanted,
    ::testing::Values(
        Planted{"DataDirectoryOfAnotherUser", true,
                [](const std::string&, const std::string& data) {
                  giveAway(data);
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/data: owned by uid 65534 (nobody), not root or this user"},
        Planted{"DataDirectoryWritableByOthers", false,
                [](const std::string&, const std::string& data) {
                  // Mode 0777 is set explicitly, so the case does not depend on the umask the
                  // tests run with.
                  std::filesystem::permissions(data, std::filesystem::perms::all);
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/data: writable by others"},
        Planted{"SiteFileOfAnotherUser", true,
                [](const std::string&, const std::string& data) {
                  std::ofstream(data + "/SITES.toml") << "# no sites\n";
                  giveAway(data + "/SITES.toml");
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/data/SITES.toml: owned by uid 65534 (nobody), not root or this user"},
        Planted{"SiteFileLinkedIntoAFolderOthersWrite", false,
                [](const std::string& root, const std::string& data) {
                  // The link stands in an orderly data directory; the trouble is the folder of its
                  // target, where others could replace the file. The message therefore names three
                  // paths: the folder, the target and the link.
                  std::filesystem::create_directory(root + "etc");
                  std::filesystem::permissions(root + "etc", std::filesystem::perms::all);
                  std::ofstream(root + "etc/SITES.toml") << "# no sites\n";
                  std::filesystem::create_symlink(root + "etc/SITES.toml", data + "/SITES.toml");
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/etc: writable by others (a folder above {}/etc/SITES.toml, the target of "
                "{}/data/SITES.toml)"},
        Planted{"SettingFileOthersWrite", false,
                [](const std::string&, const std::string& data) {
                  // This file holds no password, so it is the write permission for others alone
                  // that has to stop the start.
                  std::ofstream(data + "/recman.toml") << "# tables in files\n";
                  std::filesystem::permissions(data + "/recman.toml", std::filesystem::perms::all);
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/data/recman.toml: writable by others"},
        Planted{"SettingFileWithAPasswordOthersRead", false,
                [](const std::string&, const std::string& data) {
                  std::ofstream(data + "/recman.toml") << "database = \"host=db password=secret\"\n";
                  // 0644 lets others read but not write, so the refusal can only come from the
                  // password in the connection string.
                  std::filesystem::permissions(data + "/recman.toml", std::filesystem::perms(0644));
                  return std::string(TEST_TASK_MODULE);
                },
                "{}/data/recman.toml: readable by others, and its connection string holds a password "
                "(chmod o-r it, and change the password)"},
        Planted{"ModuleOfAnotherUser", true,
                [](const std::string& root, const std::string&) {
                  const std::string module = copiedModule(root + "lib");
                  giveAway(module);
                  return module;
                },
                "{}/lib/task.so: owned by uid 65534 (nobody), not root or this user"},
        Planted{"ModuleInAFolderOfAnotherUser", true,
                [](const std::string& root, const std::string&) {
                  const std::string module = copiedModule(root + "lib");
                  // Only the folder changes hands and the module in it keeps its owner, so the
                  // check has to look above the file as well.
                  giveAway(root + "lib");
                  return module;
                },
                "{}/lib: owned by uid 65534 (nobody), not root or this user (a folder above "
                "{}/lib/task.so)"},
        Planted{"ModuleInAFolderOthersWrite", false,
                [](const std::string& root, const std::string&) {
                  const std::string module = copiedModule(root + "lib");
                  // Whoever may write in the folder can exchange the module, whatever the mode of
                  // the file itself.
                  std::filesystem::permissions(root + "lib", std::filesystem::perms::all);
                  return module;
                },
                "{}/lib: writable by others (a folder above {}/lib/task.so)"}),
    [](const auto& info) { return std::string(info.param.what); });

// The umask taskhost runs with, whatever its parent's: 027 unless --umask says otherwise; and its
// lock file is its own user's only.
TEST_F(TaskhostProgram, RunsUnderUmask027UnlessToldAndKeepsItsLockPrivate) {
  const struct {
    std::vector<std::string> more;
    const char* umask;
  } cases[] = {{{}, "0027"}, {{"--umask", "022"}, "0022"}, {{"--umask", "0077"}, "0077"}};
  for (const auto& c : cases) {
    // A child inherits its parent's umask. Set to 022 around the fork, it differs from the
    // expected default, so 0027 in the first case can only be taskhost's own doing. The test's own
    // umask is restored right after.
    const mode_t parent = umask(022);
    Taskhost program(root.path(), run(c.more));
    umask(parent);
    ASSERT_TRUE(program.running()) << program.errors();
    // Linux shows the umask of a running process in this file as four octal digits. It is read
    // after the start line, when taskhost has set it.
    const std::string status = readFile("/proc/" + std::to_string(program.pid()) + "/status");
    EXPECT_NE(status.find(std::string("\nUmask:\t") + c.umask + "\n"), std::string::npos) << c.umask;
    struct stat lock;
    ASSERT_EQ(stat((data + "taskhost.lock").c_str(), &lock), 0) << c.umask;
    // The mask strips the file type from st_mode. The mode has to be 0600 under each umask: a file
    // created with 0666 would come out as 0644 under 022.
    EXPECT_EQ(lock.st_mode & 07777, 0600u) << c.umask;
    program.signal(SIGTERM);
    EXPECT_EQ(program.exitStatus(), 0);
    // The next run's start is seen in fresh files.
    std::filesystem::remove(root.path() + "stdout");
    // The lock file is removed so that each run creates it anew and its mode comes from that run;
    // a file left over would keep the mode of the first.
    std::filesystem::remove(data + "taskhost.lock");
  }
}

TEST_F(TaskhostProgram, RefusesAUmaskThatIsNotOctal) {
  // The four ways to be wrong: a digit beyond 7, a hexadecimal prefix, octal digits whose value
  // exceeds 0777, and no digits at all.
  for (const char* mask : {"8", "0x22", "1777", ""}) {
    Taskhost program(root.path(), run({"--umask", mask}));
    EXPECT_NE(program.exitStatus(), 0) << mask;
    EXPECT_NE(program.errors().find("--umask"), std::string::npos) << mask << program.errors();
    // The option is judged before the data directory is touched, so no lock file appears.
    EXPECT_FALSE(std::filesystem::exists(data + "taskhost.lock")) << mask;
  }
}

}  // namespace
