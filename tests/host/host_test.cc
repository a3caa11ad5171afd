// The Host class: tasks on threads of their own, start-up, messages, stop, module problems.
#include "host/host.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "host_test_support.h"
#include "modules.h"

namespace {

using hosttest::statusTexts;
using hosttest::waitFor;

class HostTest : public ::testing::Test {
 protected:
  // The environment goes in as a bare pointer, so a test that supplies one declares it before the
  // host and has it destroyed after the host.
  std::unique_ptr<host::Host> makeHost(host::Environment* environment = nullptr) {
    host::HostOptions options;
    options.dataDirectory = dir.path();
    options.environment = environment;
    options.printStatus = false;
    return std::make_unique<host::Host>(options);
  }
  // Waits until `count` status records of `code` were sent.
  bool waitForStatus(host::Host& h, int32_t code, size_t count = 1) {
    // Counts over the whole sent() list, not from the moment of the call, so earlier records count
    // too: a test waiting for a second record of a code passes 2.
    return waitFor([&] { return statusTexts(h.sent(), code).size() >= count; });
  }

  // A fixture member outlives the locals of the test body, so the directory is removed only after
  // the host in the test has been destroyed.
  hosttest::TempDir dir;
};

TEST_F(HostTest, RunSignalReachesTheTaskAndStopEndsIt) {
  auto h = makeHost();
  std::string error;
  ASSERT_EQ(h->startTask("QUEUE_S", TEST_TASK_MODULE, &error), 0) << error;
  // The record comes from the task's own thread and may arrive after startTask has returned, so
  // the exact checks below need this wait.
  ASSERT_TRUE(waitForStatus(*h, 4000));
  EXPECT_EQ(statusTexts(h->sent(), 4000), std::vector<std::string>{"run signal 3"});
  EXPECT_EQ(h->results(), std::vector<int32_t>{TASK_STATE_RUN});
  // The name was given with seven characters and comes back padded with a blank to eight.
  EXPECT_EQ(h->taskNames(), std::vector<std::string>{"QUEUE_S "});

  h->stopAll();
  // Nothing is waited for here: the checks rely on stopAll returning only once the task has ended
  // and its last records are in sent().
  EXPECT_EQ(h->results(), std::vector<int32_t>{TASK_STATE_STOPPED});
  EXPECT_EQ(statusTexts(h->sent(), 2), std::vector<std::string>{"stop 0, task thread, in pause"});
  EXPECT_EQ(statusTexts(h->sent(), 9000).size(), 1u);
  EXPECT_FALSE(h->anyTaskRunning());
  h->stopAll();  // again: nothing left to stop
}

TEST_F(HostTest, StartUpFailureReturnsTheBlockMessage) {
  auto h = makeHost();
  std::string error;
  EXPECT_EQ(h->startTask("FAILSTRT", TEST_TASK_MODULE, &error), TASK_STATE_STARTUP_FAILED);
  EXPECT_EQ(error, "Can't open QHEAD");
  // A task that ran and failed keeps its entry in results(), whereas a module refused before its
  // entry function could run leaves results() empty.
  EXPECT_EQ(h->results(), std::vector<int32_t>{TASK_STATE_STARTUP_FAILED});
}

TEST_F(HostTest, StatusRequestAndScanReachTheHandlersInsideAPauseOnTheTaskThread) {
  auto h = makeHost();
  std::string error;
  ASSERT_EQ(h->startTask("QUEUE_S ", TEST_TASK_MODULE, &error), 0) << error;
  ASSERT_TRUE(waitForStatus(*h, 4000));
  h->requestStatus();
  ASSERT_TRUE(waitForStatus(*h, 7));
  EXPECT_EQ(statusTexts(h->sent(), 7),
            std::vector<std::string>{"status request, task thread, in pause"});

  // The scan reaches the task, which answers with a topic message that comes back to itself.
  h->requestScan();
  // Two records are needed: the first reports the scan request itself, event 1 site 0, and the
  // second the task's own answer coming back, event 2 site 7.
  ASSERT_TRUE(waitForStatus(*h, 10, 2));
  EXPECT_EQ(statusTexts(h->sent(), 10),
            (std::vector<std::string>{"topic queue    event 1 site 0, task thread, in pause",
                                      "topic queue    event 2 site 7, task thread, in pause"}));
  std::vector<host::SentMessage> topics;
  for (const auto& message : h->sent())
    if (!message.isStatus()) topics.push_back(message);
  ASSERT_EQ(topics.size(), 1u) << "the host's own scan request is not a message a task sent";
  EXPECT_EQ(topics[0].topic, "queue   ");
  EXPECT_EQ(topics[0].sender(), "QUEUE_S ");
  h->stopAll();
}

TEST_F(HostTest, TopicMessageReachesEveryTaskWithACode10Handler) {
  auto h = makeHost();
  std::string error;
  // Two tasks of one module need two files: a file runs one task per host.
  const std::string copy = dir.path() + "copy.so";
  std::filesystem::copy_file(TEST_TASK_MODULE, copy);
  ASSERT_EQ(h->startTask("TASK_A", TEST_TASK_MODULE, &error), 0) << error;
  ASSERT_EQ(h->startTask("TASK_B", copy, &error), 0) << error;
  // Both tasks must have reported before the scan goes out, since the counts below need each of
  // them to receive it.
  ASSERT_TRUE(waitForStatus(*h, 4000, 2));
  h->requestScan();
  // Each task gets the scan (event 1) and both tasks' answers (event 2): six records of code 10.
  ASSERT_TRUE(waitForStatus(*h, 10, 6));
  int eventTwo = 0;
  for (const auto& message : h->sent())
    if (message.isStatus() && message.code() == 10 && message.text().find("event 2") != std::string::npos)
      ++eventTwo;
  // Two answers, each delivered to both tasks including its sender, make 2 x 2 = 4; the other two
  // of the six records are the scan itself.
  EXPECT_EQ(eventTwo, 4);
  h->stopAll();
  EXPECT_EQ(h->results(), (std::vector<int32_t>{TASK_STATE_STOPPED, TASK_STATE_STOPPED}));
}

// The system loads a file once per process: a second task from the same file, under any of its
// names, would share the first one's state and wipe it at its start-up.
TEST_F(HostTest, ModuleFileThatRunsATaskIsRefusedUnderEveryName) {
  auto h = makeHost();
  std::string error;
  ASSERT_EQ(h->startTask("TASK_A", TEST_TASK_MODULE, &error), 0) << error;
  ASSERT_TRUE(waitForStatus(*h, 4000));
  // The link gives the same file a second path, so comparing path strings alone would not catch
  // it.
  const std::string link = dir.path() + "link.so";
  ASSERT_EQ(symlink(TEST_TASK_MODULE, link.c_str()), 0);
  for (const std::string& path : {std::string(TEST_TASK_MODULE), link}) {
    EXPECT_EQ(h->startTask("TASK_B", path, &error), host::START_MODULE_RUNNING) << path;
    EXPECT_EQ(error, "the module file already runs task \"TASK_A  \" in this host; a second task "
                     "needs a copy of the file");
  }
  EXPECT_EQ(h->taskNames(), std::vector<std::string>{"TASK_A  "});
  // The answer shows that the first task still runs after both refusals; its run signal must still
  // be there just once.
  h->requestStatus();
  ASSERT_TRUE(waitForStatus(*h, 7));
  EXPECT_EQ(statusTexts(h->sent(), 4000), std::vector<std::string>{"run signal 3"})
      << "the first task was not started again";

  // Once its task has ended, the file may run another.
  h->stopAll();
  EXPECT_EQ(h->startTask("TASK_C", link, &error), 0) << error;
  h->stopAll();
  // The ended TASK_A keeps its result beside that of TASK_C, so the list has two entries.
  EXPECT_EQ(h->results(), (std::vector<int32_t>{TASK_STATE_STOPPED, TASK_STATE_STOPPED}));
}

TEST_F(HostTest, TasksPauseOnTheVirtualClockWhileStartUpIsAwaitedInRealTime) {
  host::VirtualClock clock(1800000000u);
  auto h = makeHost(&clock);
  std::string error;
  ASSERT_EQ(h->startTask("QUEUE_S ", TEST_TASK_MODULE, &error), 0) << error;
  // waitFor measures its limit on the steady clock, so the virtual clock's jumps neither shorten
  // nor stretch this wait.
  ASSERT_TRUE(waitForStatus(*h, 4000));
  for (const auto& message : h->sent()) EXPECT_GE(message.time, 1800000000u);
  EXPECT_GT(clock.pauses(), 0u);
  h->stopAll();
  EXPECT_EQ(h->results(), std::vector<int32_t>{TASK_STATE_STOPPED});
}

// The parameter values exist before any fixture does, so each case holds a function that builds
// its path from the directory passed in later. It is a plain function pointer, which only lambdas
// without captures convert to.
struct ModuleProblem {
  const char* what;
  std::string (*path)(const std::string& dir);
  int32_t code;
  const char* errorStart;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ModuleProblem& problem, std::ostream* out) { *out << problem.what; }

class HostModuleProblem : public HostTest, public ::testing::WithParamInterface<ModuleProblem> {};

TEST_P(HostModuleProblem, IsRefusedWithAClearError) {
  auto h = makeHost();
  std::string error;
  EXPECT_EQ(h->startTask("QUEUE_S ", GetParam().path(dir.path()), &error), GetParam().code);
  // With position 0, rfind can match only at the very start, so this is a starts-with test;
  // whatever follows the prefix, such as a path, is left open.
  EXPECT_EQ(error.rfind(GetParam().errorStart, 0), 0u) << error;
  EXPECT_TRUE(h->results().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, HostModuleProblem,
    ::testing::Values(
        ModuleProblem{"missing", [](const std::string& d) { return d + "libqueue.so"; },
                      ERROR_MODULE_NOT_FOUND, "no such module file"},
        ModuleProblem{"without_Taskstart", [](const std::string&) { return std::string(NO_ENTRY_MODULE); },
                      ERROR_PROC_NOT_FOUND, "no entry point Taskstart"},
        ModuleProblem{"not_a_module",
                      [](const std::string& d) {
                        // The stream is closed, and so flushed, when the lambda returns, before
                        // startTask opens the file. The 2600 bytes exceed an ELF header; glibc
                        // reports a file shorter than that with another message.
                        std::ofstream text(d + "text.so");
                        for (int i = 0; i < 100; ++i) text << "a text file, not a module\n";
                        return d + "text.so";
                      },
                      ERROR_BAD_EXE_FORMAT, "not a loadable module: invalid ELF header"}),
    [](const auto& info) { return std::string(info.param.what); });

// Entry functions that break the start-up protocol.
std::atomic<int> returnedEarly{0};
// Leaves the block's state untouched, so its return value of 0 must not pass for a successful
// start.
int32_t returnsWithoutReady(TaskControlBlock*) {
  ++returnedEarly;
  return 0;
}

TEST_F(HostTest, EntryThatEndsWithoutSignallingReadyIsReported) {
  auto h = makeHost();
  std::string error;
  // startTask has to notice that the entry function returned, or it would go on waiting for a
  // ready state that never comes.
  EXPECT_EQ(h->startTask("QUEUE_S ", returnsWithoutReady, &error), host::START_NO_READY_SIGNAL);
  EXPECT_NE(error.find("instead of signalling ready"), std::string::npos) << error;
  EXPECT_EQ(returnedEarly.load(), 1);
}

TEST_F(HostTest, NameLongerThanEightCharactersIsRefused) {
  auto h = makeHost();
  std::string error;
  // The name has twelve characters; it is refused rather than cut to eight, and no result is
  // recorded.
  EXPECT_EQ(h->startTask("QUEUE_SERVER", TEST_TASK_MODULE, &error), host::START_BAD_NAME);
  EXPECT_NE(error.find("longer than 8"), std::string::npos);
  EXPECT_TRUE(h->results().empty());
}

// A task written as an entry function: it runs until stop(0) and records that it saw it.
std::atomic<bool> entryStopped{false};
// Handlers run inside hostPause on the task's thread, so the loop in entryTask and the handler
// that sets this flag share one thread.
volatile bool entryStopRequested = false;
// The argument points to the stop value, and only 0 ends the task; with another value the loop
// goes on.
void entryOnStop(const void* argument) {
  if (*static_cast<const int32_t*>(argument) == 0) entryStopRequested = true;
}
// The entry with code 0 and a null handler ends the table. Registering and unregistering both take
// this same array.
const HandlerEntry entryHandlers[] = {{MESSAGE_STOP, entryOnStop}, {0, nullptr}};
// Follows the start-up protocol: publish ready, pause until the host changes the state, and only
// then register handlers and work. The state is shared with the host's thread, hence the atomic
// release stores and acquire loads.
int32_t entryTask(TaskControlBlock* block) {
  __atomic_store_n(&block->state, TASK_STATE_READY, __ATOMIC_RELEASE);
  while (__atomic_load_n(&block->state, __ATOMIC_ACQUIRE) == TASK_STATE_READY) hostPause(1);
  hostRegisterHandlers(entryHandlers);
  while (!entryStopRequested) hostPause(1000);
  hostUnregisterHandlers(entryHandlers);
  hostEndTask();
  // Set before the stopped state is stored with release, so a thread that sees TASK_STATE_STOPPED
  // through an acquire load also sees this flag.
  entryStopped = true;
  __atomic_store_n(&block->state, TASK_STATE_STOPPED, __ATOMIC_RELEASE);
  return TASK_STATE_STOPPED;
}

TEST_F(HostTest, DestructorStopsAndJoinsWhatStillRuns) {
  auto h = makeHost();
  std::string error;
  ASSERT_EQ(h->startTask("ENTRY", entryTask, &error), 0) << error;
  EXPECT_FALSE(entryStopped.load());
  // The flag is read right after this without a wait, so the destructor must both send the stop
  // and wait for the thread.
  h.reset();
  EXPECT_TRUE(entryStopped.load());
}

}  // namespace
