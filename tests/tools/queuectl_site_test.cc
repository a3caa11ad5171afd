// `queuectl site add` and `site list`, and what every command does with a directory that is not a
// data directory.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>

#include "queuectl_run.h"
#include "sites/site_file.h"

namespace queuectl_test {
namespace {

using queue_run::readFile;

// The 365 days of 1970 plus 165 days of 1971. January to May take 151 of those, which leaves 14
// and gives 15 June 1971, 00:00 UTC. Being mid-month, it prints as June in any time zone.
constexpr uint32_t kMidJune1971 = (365 + 165) * 86400;

// How many entries of `folder` start with `prefix`.
size_t filesNamed(const std::string& folder, const std::string& prefix) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.path().filename().string().rfind(prefix, 0) == 0;
  }
  return count;
}

class QueuectlSite : public QueuectlTest {
 protected:
  // Reads SITES.toml again on each call, through the program's own reader, so a test sees what
  // queuectl wrote and also that the file still parses. A read error is reported but does not stop
  // the test; callers must check the size or use at().
  std::vector<sites::Site> siteFile() {
    std::vector<sites::Site> sites;
    std::string error;
    EXPECT_TRUE(sites::readSiteFile(data_.file("SITES.toml"), &sites, &error)) << error;
    return sites;
  }
};

TEST_F(QueuectlSite, AddWritesTheSiteFileEntryAndTheHead) {
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  Outcome run = q({"site", "add", "3", "North clinic", kTextModule, "--second", kDeliveryModule,
               "--info", "dir=/srv/north"});
  ASSERT_EQ(run.status, 0) << run;
  // Without --site the head takes the reference as its number, so both are 3 here. The next test
  // sets them apart.
  EXPECT_NE(run.out.find("added site 3 (reference 3, \"North clinic\")"), std::string::npos) << run;

  std::vector<sites::Site> sites = siteFile();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].reference, 3);
  EXPECT_EQ(sites[0].name, "North clinic");
  EXPECT_EQ(sites[0].firstModule, kTextModule);
  EXPECT_EQ(sites[0].secondModule, kDeliveryModule);
  EXPECT_EQ(sites[0].info, "dir=/srv/north");

  QueueHeadRecord head = data_.head(3);
  EXPECT_EQ(head.state, 0);
  EXPECT_EQ(+head.siteReference, 3);
  // The name fills all eight bytes, so the string is built with an explicit length and does not
  // look for a terminator.
  EXPECT_EQ(std::string(head.taskName, 8), "QUEUECTL");
  EXPECT_GE(+head.lastActivity, before);
  // The upper bound leaves five seconds for a slow start of the process, while still ruling out a
  // time that is not the present.
  EXPECT_LE(+head.lastActivity, before + 5);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&head);
  for (size_t offset : {10u, 26u, 50u, 90u}) EXPECT_EQ(bytes[offset], 0) << offset;
}

// The site file is on disk before `site add` says so: the new file is flushed before it replaces
// the old one, and its folder after; a flush that fails is the command's failure and leaves the
// old file as it was. (Without the flushes a power cut after the command left an empty file.)
TEST_F(QueuectlSite, AddPutsTheSiteFileOnDiskBeforeItSaysSo) {
  const std::string shim = std::string(BUILD_LIB_DIR) + "/testmodules/libtranslators_sync_shim.so";
  if (!std::filesystem::exists(shim)) GTEST_SKIP() << "no " << shim;
  const std::string dir = std::filesystem::canonical(data_.path()).string();
  const std::string log = dir + "/syncs.log";
  struct Shim {
    Shim(const std::string &library, const std::string &under, const std::string &log) {
      const char *asan = getenv("ASAN_OPTIONS");
      if (asan != nullptr) asanBefore = asan;
      hadAsan = asan != nullptr;
      // A sanitized queuectl would refuse a library loaded before its runtime.
      setenv("ASAN_OPTIONS", (asanBefore + (hadAsan ? ":" : "") + "verify_asan_link_order=0").c_str(),
             1);
      setenv("LD_PRELOAD", library.c_str(), 1);
      setenv("SYNC_SHIM_UNDER", under.c_str(), 1);
      setenv("SYNC_SHIM_LOG", log.c_str(), 1);
    }
    ~Shim() {
      for (const char *name : {"LD_PRELOAD", "SYNC_SHIM_UNDER", "SYNC_SHIM_LOG", "SYNC_SHIM_FAIL"})
        unsetenv(name);
      if (hadAsan) setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
      else unsetenv("ASAN_OPTIONS");
    }
    std::string asanBefore;
    bool hadAsan = false;
  } shimmed(shim, dir, log);

  Outcome added = q({"site", "add", "3", "North clinic", kTextModule, "--no-check"});
  ASSERT_EQ(added.status, 0) << added;
  const std::string syncs = readFile(log);
  EXPECT_NE(syncs.find("fsync " + dir + "/SITES.toml.new-"), std::string::npos) << syncs;
  EXPECT_NE(syncs.find("fsync " + dir + "\n"), std::string::npos) << syncs;

  const std::string before = readFile(data_.file("SITES.toml"));
  setenv("SYNC_SHIM_FAIL", "*/SITES.toml.new-*", 1);
  Outcome refused = q({"site", "add", "4", "South lab", kTextModule, "--no-check"});
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_EQ(refused.out.find("added site 4"), std::string::npos) << refused;
  EXPECT_EQ(readFile(data_.file("SITES.toml")), before);
  EXPECT_EQ(filesNamed(dir, "SITES.toml.new"), 0u) << "the failed new file is left behind";
}

// What another user may have put beside the site file (in a folder they can write) is never
// written through and does not block the change: a link at the name the new file used to be
// written under, to a file queuectl's user may write (root's, when root runs it), or a folder
// there. The change succeeds, the victim and the planted entry stay as they were.
TEST_F(QueuectlSite, AddNeverWritesThroughWhatIsPlantedBesideTheSiteFile) {
  const std::string victim = data_.file("victim.conf");
  const std::string content = "kept as it was\n";
  const std::string planted = data_.file("SITES.toml.new");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::filesystem::file_type kind;
  } cases[] = {
      {"a link to another file", [&] { std::filesystem::create_symlink(victim, planted); },
       std::filesystem::file_type::symlink},
      {"a folder", [&] { std::filesystem::create_directory(planted); },
       std::filesystem::file_type::directory},
  };
  int32_t reference = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_run::writeFile(victim, content);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::filesystem::remove(planted);
    c.plant();
    const std::string number = std::to_string(++reference);
    Outcome added = q({"site", "add", number, "Site " + number, kTextModule, "--no-check"});
    EXPECT_EQ(added.status, 0) << added;
    EXPECT_EQ(readFile(victim), content);
    struct stat info;
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(std::filesystem::symlink_status(planted).type(), c.kind);
    std::vector<sites::Site> sites = siteFile();
    ASSERT_FALSE(sites.empty());
    EXPECT_EQ(sites.back().reference, reference);
  }
}

// The replaced site file keeps the mode the operator gave it: a private file stays private.
TEST_F(QueuectlSite, AddKeepsTheSiteFilesMode) {
  ASSERT_EQ(q({"site", "add", "1", "First", kTextModule, "--no-check"}).status, 0);
  ASSERT_EQ(chmod(data_.file("SITES.toml").c_str(), 0600), 0);
  ASSERT_EQ(q({"site", "add", "2", "Second", kTextModule, "--no-check"}).status, 0);
  struct stat info;
  ASSERT_EQ(lstat(data_.file("SITES.toml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(siteFile().size(), 2u);
}

TEST_F(QueuectlSite, AddTakesTheHeadNumberFromSiteAndRelativeModulesFromTheDataDirectory) {
  // An empty file exists but cannot be loaded as a module, hence --no-check below. The relative
  // name must be stored as a full path in the data directory, whatever directory queuectl was
  // started from.
  queue_run::writeFile(data_.file("mine.so"), "");
  ASSERT_EQ(q({"site", "add", "7", "Annex", "mine.so", "--site", "70", "--no-check"}).status, 0);
  EXPECT_EQ(+data_.head(70).siteReference, 7);
  EXPECT_EQ(siteFile().at(0).firstModule, data_.file("mine.so"));
}

TEST_F(QueuectlSite, AddRefusesBadInputWithOneLineAndChangesNothing) {
  // This site supplies both conflicts tried below: its reference 1 is reused with a free head
  // number, and its head 1 with a free reference.
  ASSERT_EQ(q({"site", "add", "1", "First", kTextModule, "--no-check"}).status, 0);
  const std::string siteFileBefore = readFile(data_.file("SITES.toml"));
  // The info text is one byte over the limit, 100 against 99, so an off-by-one in the check would
  // show. The number 99999999999 does not fit in 32 bits and must be refused rather than cut down
  // to some other site.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"1", "Again", kTextModule, "--site", "2"},
       "reference 1 is already site 1's (duplicate reference 1 in"},
      {{"2", "Same head", kTextModule, "--site", "1"}, "site 1 already has a head"},
      {{"2", "No module", data_.file("missing.so")}, "FIRST_MODULE " + data_.file("missing.so") + ": no such file"},
      {{"2", "No second", kTextModule, "--second", "nowhere.so"}, "--second nowhere.so: no such file"},
      {{"2", "Long info", kTextModule, "--info", std::string(100, 'i')}, "--info is 100 bytes; at most 99 fit"},
      {{"two", "Bad number", kTextModule}, "reference \"two\" is not a whole number"},
      {{"2", "Bad site", kTextModule, "--site", "99999999999"}, "--site \"99999999999\" is not a whole number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"site", "add"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    expectRefused(q(arguments), c.message);
  }
  // The file is compared as text, so even a rewrite with the same meaning would fail. The single
  // head shows that no refused add got as far as creating one.
  EXPECT_EQ(readFile(data_.file("SITES.toml")), siteFileBefore);
  EXPECT_EQ(data_.heads().size(), 1u);
}

TEST_F(QueuectlSite, ListShowsEachHeadsStateActivityAndItemsByState) {
  ASSERT_EQ(q({"site", "add", "1", "North clinic", kTextModule, "--no-check"}).status, 0);
  data_.putHead(2, SITE_OUTPUT_READY, 9, kMidJune1971);  // reference 9: not in the site file
  // Two queued items and one ready give unequal counts, so a listing that mixed up the states
  // could not pass.
  for (int16_t state : {ITEM_QUEUED, ITEM_QUEUED, ITEM_READY}) {
    QueueItemRecord item = queue_run::outboundItem(2, ITEM_TEST_FILE);
    item.state = state;
    data_.putItem(item);
  }

  // A name longer than the column's usual width keeps off the state.
  ASSERT_EQ(q({"site", "add", "3", "City hospital, inbound unit", kTextModule, "--no-check"}).status, 0);

  Outcome text = q({"site", "list"});
  ASSERT_EQ(text.status, 0) << text;
  {
    std::istringstream lines(text.out);
    std::string header, row;
    std::getline(lines, header);
    // The header fixes where the state column starts. In each row that position must hold a digit
    // with a space before it, which fails if the long name pushes the state to the right or runs
    // into it.
    const size_t stateColumn = header.find("STATE");
    ASSERT_NE(stateColumn, std::string::npos) << text;
    while (std::getline(lines, row)) {
      // Guards the two index reads that follow against a short row.
      ASSERT_GT(row.size(), stateColumn) << row;
      EXPECT_EQ(row[stateColumn - 1], ' ') << row;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(row[stateColumn]))) << row;
    }
  }
  EXPECT_NE(text.out.find("North clinic"), std::string::npos) << text;
  EXPECT_NE(text.out.find("0 new"), std::string::npos) << text;
  EXPECT_NE(text.out.find("(not in site file)"), std::string::npos) << text;
  EXPECT_NE(text.out.find("8 output-ready"), std::string::npos) << text;
  EXPECT_NE(text.out.find("1971-06-"), std::string::npos) << text;
  EXPECT_NE(text.out.find("3 items: 2 queued, 1 ready"), std::string::npos) << text;
  // Site 2 fell silent in 1971: the next purge removes it; site 1 goes the default four days
  // after its last activity.
  EXPECT_NE(text.out.find("next purge"), std::string::npos) << text;
  // The purge time is the first second after four full days, 345600 + 1 seconds past the last
  // activity. It is worked out from the stored head, not from the clock, so a slow run cannot
  // shift it.
  const uint32_t expires = data_.head(1).lastActivity + 4 * 86400 + 1;

  Outcome json = q({"site", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json;
  nlohmann::json list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["site"], 1);
  EXPECT_EQ(list[0]["name"], "North clinic");
  EXPECT_EQ(list[0]["items"], 0);
  EXPECT_EQ(list[1]["site"], 2);
  EXPECT_EQ(list[1]["stateName"], "output-ready");
  EXPECT_EQ(list[1]["lastActivity"], kMidJune1971);
  // JSON object keys are strings, so the states appear as "1" for queued and "6" for ready.
  EXPECT_EQ(list[1]["itemsByState"], nlohmann::json({{"1", 2}, {"6", 1}}));
  EXPECT_EQ(list[0]["purgeAt"], expires);
  EXPECT_EQ(list[0]["purgeNext"], false);
  EXPECT_EQ(list[1]["purgeNext"], true);
  // With a retention of 7 days the date moves with it.
  data_.putSetting("queue:parms1", "7");
  list = nlohmann::json::parse(q({"site", "list", "--json"}).out);
  // Going from the default four days to seven adds three. Listing must leave lastActivity alone,
  // or the sum from the earlier head would no longer match.
  EXPECT_EQ(list[0]["purgeAt"], expires + 3 * 86400);
}

TEST(QueuectlDataDirectory, EveryCommandRefusesADirectoryWithoutTables) {
  // A directory made without tables. This test uses no fixture, since QueuectlTest would bring a
  // complete data directory with it.
  queue_run::DataDir empty(false);
  // The arguments are complete for each command, so the missing tables are what gets reported and
  // not a usage error, which would exit with 2.
  const struct {
    std::string name;  // as the message names the command
    std::vector<std::string> arguments;
  } commands[] = {
      {"site add", {"site", "add", "1", "North", kTextModule}},
      {"site list", {"site", "list"}},
      {"enqueue", {"enqueue", "--site", "1", "--type", "test-file"}},
      {"receive", {"receive", "/etc/hostname", "--site", "1"}},
      {"heads", {"heads"}},
      {"items", {"items"}},
      {"sample add", {"sample", "add", "1", "S-1"}},
      {"patient add", {"patient", "add", "1", "P-1", "Smith", "Anna"}},
      {"setting set", {"setting", "set", "queue:parms1", "4"}},
      {"setting get", {"setting", "get", "queue:parms1"}},
      {"setting list", {"setting", "list"}},
      {"retry", {"retry", "--site", "1"}},
      {"site disable", {"site", "disable", "1"}},
      {"site enable", {"site", "enable", "1"}},
      {"site remove", {"site", "remove", "1", "--yes"}},
      {"item delete", {"item", "delete", "1"}},
      {"prune", {"prune", "--older-than", "7"}},
      {"purge", {"purge", "--dry-run"}},
      {"check", {"check"}},
  };
  for (const auto& command : commands) {
    std::vector<std::string> arguments = {"--data", empty.path()};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    Outcome run = queuectl(arguments);
    EXPECT_EQ(run.status, 1) << run;
    // The full text is compared, so the command name, the path and the advice must be the same for
    // all commands.
    EXPECT_EQ(run.err, "queuectl " + command.name + ": " + empty.path() +
                           " is not a data directory: it has no QHEAD.DBF (create the tables "
                           "with queuectl init)\n")
        << run;
    // Without any directory it says how to give one.
    Outcome none = queuectl(command.arguments);
    // queuectl() is called here without a data directory and so unsets QUEUE_DATA. A value in the
    // tester's own environment therefore cannot supply one.
    EXPECT_EQ(none.status, 1) << none;
    EXPECT_EQ(none.err,
              "queuectl " + command.name + ": no data directory: give --data DIR or set QUEUE_DATA\n")
        << none;
  }
  // Checked after all commands have run: even those that write, such as site add or enqueue, must
  // not leave a file behind when they refuse.
  EXPECT_TRUE(queue_run::filesIn(empty.path()).empty());
}

}  // namespace
}  // namespace queuectl_test
