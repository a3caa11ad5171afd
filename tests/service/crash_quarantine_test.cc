// A translator that crashes in xlate: the host records the crash and exits, the next start refuses
// that module (its site in state 4, every other site worked), and after a release and a fixed
// module the site is worked again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "host/crash_quarantine.h"
#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

// Standard error is merged into standard output, and the exit code is appended as "[status N]", so
// a caller can check text and outcome in one string. N is -1 when the shell did not exit normally;
// the result is empty only when popen itself fails.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "";
  char buffer[512];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  int status = pclose(pipe);
  return output + "[status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
}

TEST(CrashQuarantine, ACrashingTranslatorIsQuarantinedAndTheOtherSitesAreWorked) {
  DataDir data;
  queue_run::TempDir modules;
  // A private copy, so that the file can later be overwritten with a working translator while the
  // site's configuration still names the same path.
  const std::string broken = modules.file("site1.so");
  std::filesystem::copy_file(CRASHING_TRANSLATOR, broken);
  // Quarantine entries and queuectl show this resolved path, while the site's own load error shows
  // `broken` as configured; the checks below use each where it is expected.
  const std::string real = host::resolvedModulePath(broken);
  // Site 1 comes first in the outbound pass: before, it ended every start before site 2 was worked.
  data.addSite(1, "Crashing", broken, "", "dir=" + data.file("s1"));
  data.addSite(2, "Sound", TEXT_TRANSLATOR, "", "dir=" + data.file("s2"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  data.putHead(2, SITE_OUTBOUND_PENDING, 2, 1000);
  uint32_t crashingItem = data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  uint32_t soundItem = data.putItem(queue_run::outboundItem(2, ITEM_ACKNOWLEDGEMENT));

  {
    HostProcess first(data.path(), {}, data.file("first.log"));
    // The task scans as it starts.
    EXPECT_EQ(first.end(), "signal 11") << first.log();
    // Two spaces follow QUEUE_S because the task name is padded to eight characters, as the
    // entry's task field below also shows, and then separated by one more.
    EXPECT_NE(first.log().find("taskhost: task QUEUE_S  died on signal 11 in translator module " +
                               real + "; quarantined in " + data.path() + "/taskhost.quarantine"),
              std::string::npos)
        << first.log();
  }
  std::vector<host::QuarantineEntry> entries = host::readQuarantine(data.path());
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, real);
  EXPECT_EQ(entries[0].signal, 11);
  EXPECT_EQ(entries[0].task, "QUEUE_S ");
  EXPECT_NEAR(static_cast<double>(entries[0].seconds), static_cast<double>(time(nullptr)), 60.0);

  {
    HostProcess second(data.path(), {}, data.file("second.log"));
    ASSERT_TRUE(second.waitForLog("taskhost: running")) << second.log();
    EXPECT_EQ(second.request("scan"), "ok");
    // Both states must hold in the same poll: site 1 being refused must not keep the pass from
    // reaching site 2.
    ASSERT_TRUE(queue_run::waitUntil([&] {
      return data.head(1).state == SITE_MODULE_NOT_LOADED && data.head(2).state == SITE_OUTPUT_READY;
    })) << second.log();
    EXPECT_TRUE(second.running());
    // Read only once the states have settled, so the load error is already logged. In the short
    // form "quarantined after a crash on " takes 29 characters, the date 8 and ": " 2, which fills
    // the 39 before the signal is named; the pattern makes that last space optional.
    std::string log = second.log();
    // The site's report, its reason cut to the 39 characters a task's error text holds.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("error 100001260 \\(module loader error 1260\\): can't load <" + broken +
                        ">: <quarantined after a crash on [0-9]{2}/[0-9]{2}/[0-9]{2}: ?>")))
        << log;
    // taskhost's own line says it in full.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(broken + ": quarantined after a crash on [0-9/]{8}: signal 11; `queuectl "
                                 "module release " + real + "` ends it")))
        << log;
    for (const queue_run::StoredItem& item : data.items()) {
      if (item.position == crashingItem) {
        // The item that brought the translator down is neither lost nor marked as failed; it stays
        // queued so that it can be sent after the release.
        EXPECT_EQ(item.record.state, ITEM_QUEUED);
      } else if (item.position == soundItem) {
        EXPECT_EQ(item.record.state, ITEM_READY);
      }
    }

    // queuectl is a separate process working on the same data directory while the second host is
    // still running.
    std::string shown = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " module list");
    EXPECT_NE(shown.find(real), std::string::npos) << shown;
    EXPECT_NE(shown.find("signal 11"), std::string::npos) << shown;
    std::string status = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " status");
    EXPECT_NE(status.find("quarantined: " + real + ": quarantined after a crash on "),
              std::string::npos)
        << status;
    // check too, whose own checks of the module file pass: it is refused all the same.
    std::string checked = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " check");
    EXPECT_NE(checked.find("quarantined: " + real + ": quarantined after a crash on "),
              std::string::npos)
        << checked;

    // The operator mends the module and ends the quarantine; a running host takes it at its next
    // load.
    std::filesystem::copy_file(TEXT_TRANSLATOR, broken,
                               std::filesystem::copy_options::overwrite_existing);
    // The argument is the configured path, yet the answer names the resolved one: release has to
    // resolve its argument before comparing it with the entries.
    std::string released =
        run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " module release " + broken);
    EXPECT_NE(released.find("released " + real), std::string::npos) << released;
    EXPECT_NE(released.find("[status 0]"), std::string::npos) << released;
    EXPECT_TRUE(host::readQuarantine(data.path()).empty());
    // The refused load left this head in SITE_MODULE_NOT_LOADED, and the release changes only the
    // quarantine; the site has to be pending again for the scan to work it.
    data.setHeadState(1, SITE_OUTBOUND_PENDING);
    EXPECT_EQ(second.request("scan"), "ok");
    ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_OUTPUT_READY; }))
        << second.log();
    // No new item was added: the one queued since the crash is what the mended module now handles.
    for (const queue_run::StoredItem& item : data.items()) {
      if (item.position == crashingItem) {
        EXPECT_EQ(item.record.state, ITEM_READY);
      }
    }
    EXPECT_EQ(second.request("stop"), "ok");
    EXPECT_EQ(second.end(), "exit 0") << second.log();
  }
}

// The crash comes inside dlopen, before any item is handed over, so the host must know the
// module's path before the load starts; noting it after dlopen returned would be too late.
TEST(CrashQuarantine, AModuleThatCrashesAsItLoadsIsQuarantinedToo) {
  DataDir data;
  queue_run::TempDir modules;
  const std::string broken = modules.file("site1.so");
  std::filesystem::copy_file(CRASHING_CONSTRUCTOR, broken);
  data.addSite(1, "Crashing", broken, "", "dir=" + data.file("s1"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  {
    HostProcess first(data.path(), {}, data.file("first.log"));
    EXPECT_EQ(first.end(), "signal 11") << first.log();
  }
  std::vector<host::QuarantineEntry> entries = host::readQuarantine(data.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, host::resolvedModulePath(broken));
  HostProcess second(data.path(), {}, data.file("second.log"));
  // No scan is requested here; the scan at start is enough to reach the site and refuse its
  // module.
  ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_MODULE_NOT_LOADED; }))
      << second.log();
  EXPECT_TRUE(second.running());
}

TEST(CrashQuarantine, ReleaseKeepsTheOtherModulesAndRefusesNothingWhenNoneIsQuarantined) {
  DataDir data;
  std::string error;
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/nowhere/a.so", &error), 0) << error;
  // Tab-separated fields: seconds, signal, padded task name, module. The module a.so appears
  // twice, with an unreadable line between its two records.
  queue_run::writeFile(data.file("taskhost.quarantine"),
                       "1797600000\t11\tQUEUE_S \t/mods/a.so\n"
                       "1797600001\t7\tOTHER   \t/mods/b.so\n"
                       "not a record\n"
                       "1797600002\t6\tQUEUE_S \t/mods/a.so\n");
  // The result counts the entries removed, not the modules: the first and the last line both name
  // a.so, so it is 2.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/mods/a.so", &error), 2) << error;
  std::vector<host::QuarantineEntry> left = host::readQuarantine(data.path());
  // The unreadable line is not returned as an entry and does not stop the reading of the others.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].module, "/mods/b.so");
  EXPECT_EQ(left[0].signal, 7);
  EXPECT_EQ(left[0].task, "OTHER   ");
  EXPECT_EQ(left[0].seconds, 1797600001u);
  host::QuarantineEntry found;
  EXPECT_TRUE(host::findQuarantined(data.path(), "/mods/b.so", &found));
  EXPECT_FALSE(host::findQuarantined(data.path(), "/mods/a.so", &found));
}

}  // namespace
