// The command line as scripts rely on it: exit status 2 for usage errors and 1 for refusals, a
// suggestion for a mistyped command, --version, the global options in every --help; and taskhost
// taking its data directory from QUEUE_DATA as queuectl does.
#include <future>

#include "host/control_client.h"
#include "queuectl_run.h"

namespace queuectl_test {
namespace {

// Starts queuectl and taskhost as a script would and checks status and output, mostly without
// needing any table. The last test also keeps a taskhost running on a second thread, waits until
// it answers on its control channel, and ends it with queuectl stop. Usage errors are found from
// the arguments alone, whereas the closing refusal is a well-formed command that names a site
// without a head.
TEST_F(QueuectlTest, UsageErrorsExit2WithASuggestionForAMistypedCommand) {
  const struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"heds"}, "queuectl: unknown command \"heds\" (did you mean heads?); see queuectl --help"},
      {{"stauts"}, "(did you mean status?)"},
      {{"site", "lst"}, "queuectl site: unknown command \"lst\" (did you mean list?)"},
      {{"site", "disabel", "1"}, "(did you mean disable?)"},
      {{"--wait", "1", "retyr", "--site", "1"}, "(did you mean retry?)"},
      {{"frobnicate"}, "queuectl: unknown command \"frobnicate\"; see queuectl --help"},
      {{"heads", "--bogus"}, "--bogus"},
      {{"enqueue", "--type", "1"}, "--site is required"},
      {{"--wait", "abc", "heads"}, "--wait"},
      {{}, "A subcommand is required"},
  };
  for (const Case& c : cases) expectUsageError(q(c.arguments), c.message);
  // A refusal is 1, not 2.
  expectRefused(q({"site", "enable", "3"}), "no site 3 in QHEAD.DBF");
}

TEST(QueuectlCommandLine, VersionAndTheGlobalOptionsInEverySubcommandsHelp) {
  Outcome version = queuectl({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(version.out.rfind("queuectl ", 0), 0u) << version;
  RunOptions taskhost;
  taskhost.program = TASKHOST_PATH;
  Outcome hostVersion = run({"--version"}, taskhost);
  EXPECT_EQ(hostVersion.status, 0);
  // Compares from the first space on: the program names differ, the rest must be equal.
  EXPECT_EQ(hostVersion.out.substr(hostVersion.out.find(' ')), version.out.substr(version.out.find(' ')))
      << hostVersion;

  // Kept by hand: a new subcommand is covered only once it is added here.
  const std::vector<std::vector<std::string>> commands = {
      {"init"}, {"site", "add"}, {"site", "list"}, {"site", "disable"}, {"site", "enable"},
      {"site", "remove"}, {"item", "delete"}, {"enqueue"}, {"receive"}, {"heads"}, {"items"},
      {"retry"}, {"prune"}, {"purge"}, {"check"}, {"sample", "add"}, {"patient", "add"},
      {"setting", "set"}, {"setting", "get"}, {"setting", "list"}, {"scan"}, {"status"},
      {"stop"}, {"watch"}};
  // Each command is copied, because --help is appended to it.
  for (std::vector<std::string> command : commands) {
    command.push_back("--help");
    Outcome help = queuectl(command);
    SCOPED_TRACE(command[0]);
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_NE(help.out.find("--data DIR"), std::string::npos) << help;
    EXPECT_NE(help.out.find("--wait SECONDS"), std::string::npos) << help;
  }
}

TEST(TaskhostCommandLine, TakesTheDataDirectoryFromQueueData) {
  queue_run::DataDir data;
  queue_run::writeFile(data.file("SITES.toml"), "");
  queue_run::TempDir elsewhere;
  RunOptions options;
  options.program = TASKHOST_PATH;
  options.queueData = data.path();
  options.directory = elsewhere.path();  // not the data directory
  // The run returns only when taskhost ends, hence the second thread. The lambda refers to
  // options, which must outlive it. With a deferred launch the polling below would never see the
  // future ready.
  std::future<Outcome> host = std::async(std::launch::async, [&] { return run({}, options); });
  // Also ends the wait when taskhost has exited early, rather than polling a dead host until the
  // time runs out.
  bool answered = queue_run::waitUntil([&] {
    std::string reply, error;
    return host::controlRequest(data.path(), "status", &reply, &error) == 0 ||
           host.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // An early exit also counts as answered, so the future is checked again. get() works only once;
  // a failed assertion leaves the test before the call below.
  ASSERT_TRUE(answered && host.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      << "no taskhost on " << data.path() << "\n" << host.get();
  Outcome stop = queuectl({"stop", "--wait"}, data.path());
  EXPECT_EQ(stop.status, 0) << stop;
  Outcome ran = host.get();
  EXPECT_EQ(ran.status, 0) << ran;
  // No argument named the directory and the host was started elsewhere, so this path can only have
  // come from the environment.
  EXPECT_NE(ran.out.find("taskhost: running QUEUE_S on " + data.path() + "/"), std::string::npos) << ran;
}

}  // namespace
}  // namespace queuectl_test
