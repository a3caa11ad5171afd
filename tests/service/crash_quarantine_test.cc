// A translator that crashes in xlate: the host records the crash and exits, the next start refuses
// that module (for the site whose item it crashed on, or everywhere: its site in state 4, every
// other site worked), and after a release and a fixed module the site is worked again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "host/crash_quarantine.h"
#include "queue_run.h"
#include "service_run.h"

namespace {

using queue_run::DataDir;
using service_run::HostProcess;

// Both output streams and the exit code come back in one string, ending in "[status 0]" on
// success. The checks search it for parts, so the order in which the two streams mix doesn't
// matter.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "";
  char buffer[512];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  int status = pclose(pipe);
  return output + "[status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
}

// Three stages on one data directory: a host that dies on site 1's item, a host that refuses the
// module and works site 2, and the same second host taking the mended module after the release.
TEST(CrashQuarantine, ACrashingTranslatorIsQuarantinedAndTheOtherSitesAreWorked) {
  DataDir data;
  queue_run::TempDir modules;
  const std::string broken = modules.file("site1.so");
  // A private copy, because the test later overwrites this file with a sound module.
  std::filesystem::copy_file(CRASHING_TRANSLATOR, broken);
  // Two spellings of one file: `broken` is the path the site is configured with, `real` the
  // resolved one that the quarantine records. The loader's message uses the first, the record and
  // the release command the second.
  const std::string real = host::resolvedModulePath(broken);
  // Site 1 comes first in the outbound pass: before, it ended every start before site 2 was worked.
  data.addSite(1, "Crashing", broken, "", "dir=" + data.file("s1"));
  data.addSite(2, "Sound", TEXT_TRANSLATOR, "", "dir=" + data.file("s2"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  data.putHead(2, SITE_OUTBOUND_PENDING, 2, 1000);
  uint32_t crashingItem = data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  uint32_t soundItem = data.putItem(queue_run::outboundItem(2, ITEM_ACKNOWLEDGEMENT));

  {
    // The block ends the first host before the second starts on the same directory; only what is
    // on disk passes between them.
    HostProcess first(data.path(), {}, data.file("first.log"));
    // The task scans as it starts.
    EXPECT_EQ(first.end(), "signal 11") << first.log();
    EXPECT_NE(first.log().find("taskhost: task QUEUE_S  died on signal 11 in translator module " +
                               real + "; quarantined in " + data.path() + "/taskhost.quarantine"),
              std::string::npos)
        << first.log();
  }
  std::vector<host::QuarantineEntry> entries = host::readQuarantine(data.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, real);
  EXPECT_EQ(entries[0].signal, 11);
  EXPECT_EQ(entries[0].task, "QUEUE_S ");
  // The recorded time is compared with the clock as doubles, within a minute, which leaves room
  // for a slow start of the host.
  EXPECT_NEAR(static_cast<double>(entries[0].seconds), static_cast<double>(time(nullptr)), 60.0);

  {
    HostProcess second(data.path(), {}, data.file("second.log"));
    ASSERT_TRUE(second.waitForLog("taskhost: running")) << second.log();
    EXPECT_EQ(second.request("scan"), "ok");
    // Both states are waited for together: the refusal of site 1 must not keep the same pass from
    // reaching site 2.
    ASSERT_TRUE(queue_run::waitUntil([&] {
      return data.head(1).state == SITE_MODULE_NOT_LOADED && data.head(2).state == SITE_OUTPUT_READY;
    })) << second.log();
    EXPECT_TRUE(second.running());
    // The cut reason in the first pattern below, counted out: "quarantined after a crash on " is
    // 29 characters, the date 8, the colon and the blank after it 2, which makes 39. The signal
    // and the site therefore appear only in the host's own line.
    std::string log = second.log();
    // The site's report, its reason cut to the 39 characters a task's error text holds.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("error 100001260 \\(module loader error 1260\\): can't load <" + broken +
                        ">: <quarantined after a crash on [0-9]{2}/[0-9]{2}/[0-9]{2}: ?>")))
        << log;
    // taskhost's own line says it in full: the crash came on site 1's item.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(broken + ": quarantined after a crash on [0-9/]{8}: signal 11 for site "
                                 "reference 1 \\(item " + std::to_string(crashingItem) +
                        "\\); `queuectl module release --site 1 " + real + "` ends it")))
        << log;
    // A refused module costs the item nothing: site 1's stays queued for a later pass, while site
    // 2's has become ready. The list holds the items of both sites, so they are told apart by
    // position.
    for (const queue_run::StoredItem& item : data.items()) {
      if (item.position == crashingItem) {
        EXPECT_EQ(item.record.state, ITEM_QUEUED);
      } else if (item.position == soundItem) {
        EXPECT_EQ(item.record.state, ITEM_READY);
      }
    }

    std::string shown = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " module list");
    EXPECT_NE(shown.find(real), std::string::npos) << shown;
    EXPECT_NE(shown.find("signal 11"), std::string::npos) << shown;
    std::string status = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " status");
    EXPECT_NE(status.find("quarantined for site reference 1: " + real +
                          ": quarantined after a crash on "),
              std::string::npos)
        << status;
    // check too, whose own checks of the module file pass: it is refused all the same.
    std::string checked = run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " check");
    EXPECT_NE(checked.find("quarantined for site reference 1: " + real +
                           ": quarantined after a crash on "),
              std::string::npos)
        << checked;

    // The operator mends the module and ends the quarantine; a running host takes it at its next
    // load.
    std::filesystem::copy_file(TEXT_TRANSLATOR, broken,
                               std::filesystem::copy_options::overwrite_existing);
    // The sound file is in place before the release; the other way round, the running host could
    // load the crashing module in between. The release is given the configured path and answers
    // with the resolved one.
    std::string released =
        run(std::string(QUEUECTL_PATH) + " --data " + data.path() + " module release " + broken);
    EXPECT_NE(released.find("released " + real), std::string::npos) << released;
    EXPECT_NE(released.find("[status 0]"), std::string::npos) << released;
    EXPECT_TRUE(host::readQuarantine(data.path()).empty());
    // The refusal left the head in SITE_MODULE_NOT_LOADED. It is set to pending again so that the
    // scan asked for next has work for this site.
    data.setHeadState(1, SITE_OUTBOUND_PENDING);
    EXPECT_EQ(second.request("scan"), "ok");
    ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_OUTPUT_READY; }))
        << second.log();
    for (const queue_run::StoredItem& item : data.items()) {
      if (item.position == crashingItem) {
        EXPECT_EQ(item.record.state, ITEM_READY);
      }
    }
    EXPECT_EQ(second.request("stop"), "ok");
    EXPECT_EQ(second.end(), "exit 0") << second.log();
  }
}

// Here the process dies while the module is being loaded, before any call for an item. The record
// must name the module all the same, or every later start would die at the same place.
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
  // No scan is requested: the pending head is found as the host starts.
  HostProcess second(data.path(), {}, data.file("second.log"));
  ASSERT_TRUE(queue_run::waitUntil([&] { return data.head(1).state == SITE_MODULE_NOT_LOADED; }))
      << second.log();
  // A refusal is an ordinary outcome for the host, which goes on running with the site marked.
  EXPECT_TRUE(second.running());
}

// A link planted as the record file (by whoever can write the data directory) is not written
// through: the crash is reported as not recorded, the link's target is left as it was.
TEST(CrashQuarantine, ACrashIsNeverRecordedThroughALinkInPlaceOfTheRecordFile) {
  DataDir data;
  queue_run::TempDir modules;
  const std::string broken = modules.file("site1.so");
  std::filesystem::copy_file(CRASHING_CONSTRUCTOR, broken);
  const std::string victim = modules.file("victim.conf");
  // Empty, so that a single byte written through the link would show in the last check.
  queue_run::writeFile(victim, "");
  // Made before the host starts, under the very name the host records crashes in, so it is already
  // there when the crash comes.
  std::filesystem::create_symlink(victim, data.file("taskhost.quarantine"));
  data.addSite(1, "Crashing", broken, "", "dir=" + data.file("s1"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  data.putItem(queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT));
  HostProcess host(data.path(), {}, data.file("host.log"));
  // Failing to record the crash doesn't change how the process ends: still by the signal itself.
  EXPECT_EQ(host.end(), "signal 11") << host.log();
  EXPECT_NE(host.log().find("; could not record it in " + data.path() + "/taskhost.quarantine"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(queue_run::readFile(victim), "");
}

TEST(CrashQuarantine, ReleaseKeepsTheOtherModulesAndRefusesNothingWhenNoneIsQuarantined) {
  DataDir data;
  std::string error;
  // No quarantine file exists yet. Nothing to release counts as 0 released.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/nowhere/a.so", &error), 0) << error;
  // Fields are separated by tabs: seconds, signal, task name padded to eight characters, module
  // path. The two records of a.so are not adjacent, and one line is no record at all.
  queue_run::writeFile(data.file("taskhost.quarantine"),
                       "1797600000\t11\tQUEUE_S \t/mods/a.so\n"
                       "1797600001\t7\tOTHER   \t/mods/b.so\n"
                       "not a record\n"
                       "1797600002\t6\tQUEUE_S \t/mods/a.so\n");
  // The result is the number of records taken out, both of a.so's here, not the number of modules.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/mods/a.so", &error), 2) << error;
  std::vector<host::QuarantineEntry> left = host::readQuarantine(data.path());
  // The malformed line doesn't come back as an entry, and b.so's record keeps all its fields
  // through the release.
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

namespace {

// Who the quarantine file refuses a module for: a crash outside a site's item refuses it
// everywhere, crashes on one site's items refuse it for that site, crashes on two sites' items
// everywhere again; a line of the older form still reads.
TEST(CrashQuarantine, TheFileDecidesForWhichSitesAModuleIsRefused) {
  DataDir data;
  // Site and item are optional fields at the end of a line. The last path contains a tab followed
  // by "site.so", which has the look of a site field but no number after a blank, so it must be
  // read as part of the path.
  queue_run::writeFile(data.file("taskhost.quarantine"),
                       "1797600000\t11\tQUEUE_S \t/mods/whole.so\n"
                       "1797600001\t11\tQUEUE_S \t/mods/one.so\tsite 1\titem 7\n"
                       "1797600002\t6\tQUEUE_S \t/mods/one.so\tsite 1\titem 9\n"
                       "1797600003\t11\tQUEUE_S \t/mods/two.so\tsite 1\titem 3\n"
                       "1797600004\t11\tQUEUE_S \t/mods/two.so\tsite -2\titem 0\n"
                       "1797600005\t11\tQUEUE_S \t/mods/tab\tsite.so\n");
  // Named constants because the cases hold pointers: null stands for a load with no site selected,
  // which a number could not express, as negative references occur too.
  const int32_t site1 = 1, site2 = 2, siteMinus2 = -2;
  // `siteOnly` and `reasonEnd` count only where `refused` is true; the loop goes on to the next
  // case before looking at them otherwise.
  struct Case {
    const char* module;
    const int32_t* selected;
    bool refused;
    bool siteOnly;
    const char* reasonEnd;
  };
  // What counts is the number of different sites, not of crashes. one.so crashed twice, both times
  // on site 1, so site 2 may load it; its reason names the latest crash, signal 6 on item 9.
  // two.so crashed on sites 1 and -2, so even site 2, which never crashed it, is refused.
  const Case kCases[] = {
      {"/mods/whole.so", nullptr, true, false, ": signal 11"},
      {"/mods/whole.so", &site2, true, false, ": signal 11"},
      {"/mods/one.so", &site1, true, true, ": signal 6 for site reference 1 (item 9)"},
      {"/mods/one.so", &site2, false, false, ""},
      {"/mods/one.so", nullptr, false, false, ""},
      {"/mods/two.so", &site2, true, false,
       ": signal 11 for site reference -2 (a received file), crashes on 2 sites (references 1, -2)"},
      {"/mods/two.so", &siteMinus2, true, false, "crashes on 2 sites (references 1, -2)"},
      {"/mods/two.so", nullptr, true, false, "crashes on 2 sites (references 1, -2)"},
      {"/mods/tab\tsite.so", &site1, true, false, ": signal 11"},
      {"/mods/other.so", &site1, false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.module) + " site " + (c.selected ? std::to_string(*c.selected) : "none"));
    host::QuarantineRefusal refusal;
    ASSERT_EQ(host::findQuarantined(data.path(), c.module, c.selected, &refusal), c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(refusal.siteOnly, c.siteOnly);
    EXPECT_EQ(refusal.entry.module, c.module);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
    // date that follows it is not compared.
    EXPECT_EQ(refusal.reason.rfind("quarantined after a crash on ", 0), 0u) << refusal.reason;
    const std::string end = c.reasonEnd;
    // Must be fatal: for a reason shorter than the expected end, the unsigned subtraction in the
    // next line would wrap round and substr would throw.
    ASSERT_GE(refusal.reason.size(), end.size());
    EXPECT_EQ(refusal.reason.substr(refusal.reason.size() - end.size()), end) << refusal.reason;
  }

  // A release for one site leaves the module's other crashes; one without --site takes them all.
  std::string error;
  // Takes out one of two.so's two records. That leaves crashes on a single site, -2, so the
  // refusal shrinks from everywhere to that site, as the next checks show.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/mods/two.so", &site1, &error), 1) << error;
  host::QuarantineRefusal refusal;
  EXPECT_FALSE(host::findQuarantined(data.path(), "/mods/two.so", &site1, &refusal));
  EXPECT_TRUE(host::findQuarantined(data.path(), "/mods/two.so", &siteMinus2, &refusal));
  EXPECT_TRUE(refusal.siteOnly);
  // whole.so's record names no site, so a release for site 1 matches nothing and the module stays
  // refused everywhere.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/mods/whole.so", &site1, &error), 0) << error;
  // With no site given, both of one.so's records go, although they belong to site 1.
  EXPECT_EQ(host::releaseQuarantine(data.path(), "/mods/one.so", nullptr, &error), 2) << error;
  std::vector<host::QuarantineEntry> left = host::readQuarantine(data.path());
  // Six records less 1, 0 and 2 leave three, in the order they had in the file. The third is the
  // path with the tab.
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].module, "/mods/whole.so");
  EXPECT_FALSE(left[0].forSite);
  EXPECT_EQ(left[1].module, "/mods/two.so");
  EXPECT_TRUE(left[1].forSite);
  EXPECT_EQ(left[1].site, -2);
  EXPECT_EQ(left[1].item, 0u);
}

// One module shared by three sites crashes on a poisoned item of site 1: only site 1 is refused
// it; sites 2 and 3 get their output. A second crash, on site 2's item, refuses it everywhere.
TEST(CrashQuarantine, APoisonedItemQuarantinesTheModuleForItsSiteOnly) {
  // Follows the quarantine as it widens, over three hosts on one directory: the first dies on site
  // 1's item, the second serves sites 2 and 3 until site 2 gets a poisoned item as well, the third
  // refuses the module to all.
  DataDir data;
  queue_run::TempDir modules;
  const std::string shared = modules.file("shared.so");
  std::filesystem::copy_file(POISON_TRANSLATOR, shared);
  const std::string real = host::resolvedModulePath(shared);
  for (int32_t site = 1; site <= 3; ++site) {
    const std::string outbox = data.file("out" + std::to_string(site));
    std::filesystem::create_directories(outbox);
    data.addSite(site, "Site " + std::to_string(site), shared, "", outbox);
    data.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  }
  // An ordinary outbound item whose payload begins with the six bytes POISON, copied without a
  // terminating zero.
  auto poisoned = [](int32_t site) {
    QueueItemRecord item = queue_run::outboundItem(site, ITEM_ACKNOWLEDGEMENT);
    std::memcpy(item.payload, "POISON", 6);
    return item;
  };
  const uint32_t poison1 = data.putItem(poisoned(1));
  const uint32_t sound2 = data.putItem(queue_run::outboundItem(2, ITEM_ACKNOWLEDGEMENT));
  const uint32_t sound3 = data.putItem(queue_run::outboundItem(3, ITEM_ACKNOWLEDGEMENT));
  // Gives -1 for a position that isn't there, so a vanished item fails the comparison. The cast
  // makes both returns an int, which the lambda's deduced return type requires.
  auto itemState = [&](uint32_t position) {
    for (const queue_run::StoredItem& item : data.items())
      if (item.position == position) return static_cast<int>(item.record.state);
    return -1;
  };
  const std::string queuectl = std::string(QUEUECTL_PATH) + " --data " + data.path();

  {
    HostProcess first(data.path(), {}, data.file("first.log"));
    EXPECT_EQ(first.end(), "signal 11") << first.log();
  }
  std::vector<host::QuarantineEntry> entries = host::readQuarantine(data.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].module, real);
  // The crash came during the work on an item, so the record carries the site and the item's
  // position; this is what keeps the refusal to one site.
  EXPECT_TRUE(entries[0].forSite);
  EXPECT_EQ(entries[0].site, 1);
  EXPECT_EQ(entries[0].item, poison1);

  {
    HostProcess second(data.path(), {}, data.file("second.log"));
    // All three heads start out pending, so the second host has to pass over site 1 and still load
    // the same file for the other two.
    ASSERT_TRUE(queue_run::waitUntil([&] {
      return data.head(1).state == SITE_MODULE_NOT_LOADED &&
             data.head(2).state == SITE_OUTPUT_READY && data.head(3).state == SITE_OUTPUT_READY;
    })) << second.log();
    EXPECT_EQ(itemState(poison1), ITEM_QUEUED);
    EXPECT_EQ(itemState(sound2), ITEM_READY);
    EXPECT_EQ(itemState(sound3), ITEM_READY);
    EXPECT_NE(second.log().find(shared + ": quarantined after a crash on "), std::string::npos)
        << second.log();
    EXPECT_NE(second.log().find(": signal 11 for site reference 1 (item " +
                                std::to_string(poison1) + "); `queuectl module release --site 1 " +
                                real + "` ends it"),
              std::string::npos)
        << second.log();
    std::string shown = run(queuectl + " module list");
    EXPECT_NE(shown.find("quarantined for site reference 1: " + real +
                         ": quarantined after a crash on "),
              std::string::npos)
        << shown;
    // The list ends its line with the command that lifts the refusal, with --site because only one
    // site is affected.
    EXPECT_NE(shown.find("; queuectl module release --site 1 " + real + "\n"), std::string::npos)
        << shown;
    std::string status = run(queuectl + " status");
    EXPECT_NE(status.find("quarantined for site reference 1: " + real), std::string::npos) << status;

    // Site 2 meets a poisoned item too.
    data.putItem(poisoned(2));
    // Set after the item is in the queue, so that a scan finding the head pending also finds
    // something to do.
    data.setHeadState(2, SITE_OUTBOUND_PENDING);
    EXPECT_EQ(second.request("scan"), "ok");
    // The host that refused the module to site 1 still loads it for site 2, and dies of it.
    EXPECT_EQ(second.end(), "signal 11") << second.log();
  }
  entries = host::readQuarantine(data.path());
  // The new record goes after the old one, so site 2 is at index 1.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].site, 2);

  // Two sites: refused everywhere, site 3's new item included.
  const uint32_t later3 = data.putItem(queue_run::outboundItem(3, ITEM_ACKNOWLEDGEMENT));
  // Site 3 never crashed the module and got its output from the second host; pending again, it
  // shows whether the refusal now covers it.
  data.setHeadState(3, SITE_OUTBOUND_PENDING);
  HostProcess third(data.path(), {}, data.file("third.log"));
  ASSERT_TRUE(queue_run::waitUntil([&] {
    return data.head(2).state == SITE_MODULE_NOT_LOADED &&
           data.head(3).state == SITE_MODULE_NOT_LOADED;
  })) << third.log();
  EXPECT_EQ(itemState(later3), ITEM_QUEUED);
  // With two sites recorded, the line loses its "for site reference" part, and the command it
  // offers has no --site, since lifting the refusal for one site would leave the other's record
  // standing.
  std::string shown = run(queuectl + " module list");
  EXPECT_NE(shown.find("quarantined: " + real + ": quarantined after a crash on "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("crashes on 2 sites (references 1, 2) (task QUEUE_S); queuectl module "
                       "release " + real + "\n"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(third.running());
}

}  // namespace
