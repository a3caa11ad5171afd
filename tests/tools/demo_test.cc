// scripts/demo on the build under test, in a demo directory of its own: it must end well and its
// report must match the states and files it leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "queue_run.h"

namespace {

namespace fs = std::filesystem;

struct Demo {
  int status = -1;
  std::string output;  // standard output and error, in order
};

// demoDir empty: QUEUE_DEMO_DIR unset, the demo picks its folder under `tmpDir` (TMPDIR).
Demo runDemo(const std::string& demoDir, const std::string& buildDir = BUILD_DIR,
             const std::string& tmpDir = "") {
  Demo demo;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return demo;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeEnds[1], 1);
    dup2(pipeEnds[1], 2);
    close(pipeEnds[0]);
    setenv("QUEUE_BUILD", buildDir.c_str(), 1);
    if (demoDir.empty()) unsetenv("QUEUE_DEMO_DIR");
    else setenv("QUEUE_DEMO_DIR", demoDir.c_str(), 1);
    if (!tmpDir.empty()) setenv("TMPDIR", tmpDir.c_str(), 1);
    unsetenv("QUEUE_DATA");
    execl(DEMO_SCRIPT, DEMO_SCRIPT, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[1]);
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) demo.output.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  demo.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return demo;
}

std::vector<std::string> listed(const std::string& output, const std::string& folder) {
  std::vector<std::string> names;
  std::regex line("  " + folder + "/([^ /]+) \\([0-9]+ bytes\\)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(Demo, RunsTheWholeFlowAndReportsWhatItLeavesBehind) {
  queue_run::TempDir base;
  const std::string demoDir = base.file("demo");
  fs::create_directory(demoDir);
  queue_run::writeFile(demoDir + "/left-over", "from an earlier run");

  Demo demo = runDemo(demoDir);
  ASSERT_EQ(demo.status, 0) << demo.output;
  EXPECT_FALSE(fs::exists(demoDir + "/left-over")) << "the previous demo directory is wiped";
  EXPECT_NE(demo.output.find("demo: done"), std::string::npos) << demo.output;
  EXPECT_EQ(demo.output.find("FAILED"), std::string::npos) << demo.output;

  // The heads before and after each pass, by state name.
  for (const char* text : {"2 outbound-pending", "8 output-ready", "22 inbound-done",
                           "20 inbound-pending", "taskhost: QUEUE_S: result 5"}) {
    EXPECT_NE(demo.output.find(text), std::string::npos) << text << "\n" << demo.output;
  }
  // The files it lists are the ones there, and they are item files.
  for (auto [folder, count] : {std::pair{demoDir + "/north/outbox", 2u},
                               std::pair{demoDir + "/south/transfer", 3u}}) {
    std::vector<std::string> names = listed(demo.output, folder);
    EXPECT_EQ(names, queue_run::filesIn(folder)) << demo.output;
    EXPECT_EQ(names.size(), count);
    for (const std::string& name : names) {
      EXPECT_NE(queue_run::readFile(folder + "/" + name).find("format queue-item 1\n"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(queue_run::filesIn(demoDir + "/south/outbox").empty());
  // The items read back from the received file, and the file itself gone after the inbound pass.
  EXPECT_NE(demo.output.find("type 1 sample-report, state 12 received"), std::string::npos);
  EXPECT_NE(demo.output.find("payload  key 1002, report kind 2 (inquiry)"), std::string::npos);
  EXPECT_NE(demo.output.find("type 5 patient-download, state 12 received"), std::string::npos);
  EXPECT_TRUE(queue_run::filesIn(demoDir + "/data/inbound/1").empty());
  // The status records of the run: each outbound first stage posts 1001 and 4000.
  EXPECT_NE(demo.output.find("QUEUE_S  1001"), std::string::npos) << demo.output;
  EXPECT_FALSE(fs::exists(demoDir + "/data/taskhost.sock")) << "the host is stopped";
}

// However deep the checkout, the demo's data lives in a fresh short folder of the temporary
// directory, and the demo says which.
TEST(Demo, PutsItsDataInAFreshFolderOfTheTemporaryDirectoryAndSaysWhere) {
  queue_run::TempDir base;
  Demo demo = runDemo("", BUILD_DIR, base.path());
  ASSERT_EQ(demo.status, 0) << demo.output;
  std::vector<std::string> made = queue_run::filesIn(base.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].rfind("queue-demo-", 0), 0u) << made[0];
  const std::string folder = base.file(made[0]);
  EXPECT_NE(demo.output.find("the demo lives in " + folder + "\n"), std::string::npos) << demo.output;
  EXPECT_NE(demo.output.find("demo: done; everything is in " + folder), std::string::npos);
  EXPECT_TRUE(fs::exists(folder + "/data/QREP.DBF"));
}

TEST(Demo, RefusesAFolderTooDeepForThePathsTheQueueKeeps) {
  queue_run::TempDir base;
  const std::string deep = base.file(std::string(60, 'd'));
  Demo demo = runDemo(deep);
  EXPECT_EQ(demo.status, 1) << demo.output;
  EXPECT_NE(demo.output.find("demo: FAILED: " + deep + " is too deep: the queue keeps paths of at "
                             "most 79 characters"),
            std::string::npos) << demo.output;
  EXPECT_FALSE(fs::exists(deep));
}

TEST(Demo, FailsClearlyWhenThePiecesAreNotBuilt) {
  queue_run::TempDir base;
  Demo demo = runDemo(base.file("demo"), base.file("no-build"));
  EXPECT_EQ(demo.status, 1) << demo.output;
  EXPECT_EQ(demo.output, "demo: FAILED: " + base.file("no-build") +
                             "/bin/queuectl is not built (run make build, or set QUEUE_BUILD)\n");
}

}  // namespace
