// What queuectl and the queue task under taskhost trust of a data directory another user could
// have prepared or changed, and what their files' modes come out as.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::Taskhost;
using queue_run::TempDir;
using queue_run::readFile;
using queue_run::writeFile;

// Reads the path itself, not what a link points to, and keeps the setuid, setgid and sticky bits
// beside the permissions. When nothing is there it returns all ones, which no real result can
// equal because those are masked to 07777; the init test uses that to recognise a directory that
// did not exist yet.
mode_t modeOf(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

// Runs queuectl as if from a shell whose umask is 022, the usual one.
Outcome fromUsualShell(const std::vector<std::string>& arguments, const std::string& queueData = "") {
  // The mask belongs to the whole process, so the previous one is put back before returning;
  // otherwise files made by later tests would get different modes.
  const mode_t before = umask(022);
  Outcome outcome = queuectl(arguments, queueData);
  umask(before);
  return outcome;
}

struct InitCase {
  const char* name;
  // Set for cases that chown to uid 65534, which an ordinary user may not do. The test skips them
  // when otherUser() is negative.
  bool needsRoot;
  // Prepares what is at `dir` (inside the private `base`) before `queuectl init dir`.
  std::function<void(const std::string& base, const std::string& dir)> prepare;
  const char* refusal;  // after "queuectl init: refused: <dir>"; "" when init goes ahead
};

const InitCase kInitCases[] = {
    {"a new directory", false, [](const std::string&, const std::string&) {}, ""},
    {"an empty private one", false, [](const std::string&, const std::string& dir) { mkdir(dir.c_str(), 0700); }, ""},
    {"one others may enter", false,
     [](const std::string&, const std::string& dir) {
       // mkdir's mode is cut by the current umask, but chmod's is not. The second call therefore
       // gives exactly 0755, the mode the refusal text quotes.
       mkdir(dir.c_str(), 0700);
       chmod(dir.c_str(), 0755);
     },
     ": others have access (mode 0755), and would to the tables: chmod o-rwx it"},
    {"one others may write", false,
     [](const std::string&, const std::string& dir) {
       mkdir(dir.c_str(), 0700);
       chmod(dir.c_str(), 0777);
     },
     ": writable by others"},
    {"one another user made", true,
     [](const std::string&, const std::string& dir) {
       mkdir(dir.c_str(), 0700);
       // ADD_FAILURE records the failed chown and lets the test go on, so the report shows both
       // the setup problem and what init then did.
       if (chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << dir;
     },
     ": owned by uid 65534 (nobody), not root or this user"},
};

class QueuectlInitTrust : public ::testing::TestWithParam<InitCase> {
 protected:
  // Each case gets its own folder, and init is pointed at a path inside it, so a case controls
  // whether the target exists and with what mode.
  TempDir base_;
};

// Runs the case's preparation, then init under umask 022, and branches on the refusal text. A
// refusal must leave no table, no site file and an unchanged mode; a success must give the exact
// modes.
TEST_P(QueuectlInitTrust, MakesThePrivateDirectoryOrSaysWhyNot) {
  const InitCase& c = GetParam();
  if (c.needsRoot && otherUser() < 0) GTEST_SKIP() << "needs root: it gives a directory to another user";
  const std::string dir = base_.file("seclab");
  c.prepare(base_.path(), dir);
  // Taken after the preparation and before init. For the new directory it is the all-ones value,
  // so 0750 is expected later; for the empty private one it is 0700, and that must survive.
  const mode_t before = modeOf(dir);
  const Outcome run = fromUsualShell({"init", dir});
  // Tests the first character: an empty string means init is expected to go ahead.
  if (*c.refusal) {
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.out, "");
    // The whole error output is compared, so an extra warning or a second line fails the case too.
    EXPECT_EQ(run.err, "queuectl init: refused: " + dir + c.refusal + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/QHEAD.DBF"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/SITES.toml"));
    EXPECT_EQ(modeOf(dir), before);
    return;
  }
  ASSERT_EQ(run.status, 0) << run;
  // Made 0750 (or kept 0700); the tables and the site file 0640, whatever the shell's umask.
  EXPECT_EQ(modeOf(dir), before == static_cast<mode_t>(-1) ? 0750u : before);
  for (const char* file : {"QHEAD.DBF", "QREP.DBF", "SAMPLES.DBF", "PATIENT.DBF", "DEFAULTS.DBF", "SITES.toml"})
    EXPECT_EQ(modeOf(dir + "/" + file), 0640u) << file;
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuectlInitTrust, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the rest is dropped: "a new directory" becomes
                           // "anewdirectory". Names must still differ after that, so keep this in
                           // mind when adding a case.
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(QueuectlInitTrustAbove, ANewDirectoryInAnotherUsersFolderIsRefusedAndNotLeft) {
  if (otherUser() < 0) GTEST_SKIP() << "needs root: it gives a folder to another user";
  TempDir base;
  // The parent changes hands, while the directory to be made does not exist yet. The refusal
  // therefore names the parent first and the requested directory in brackets.
  ASSERT_EQ(chown(base.path().c_str(), 65534, 65534), 0);
  const std::string dir = base.file("lab");
  const Outcome run = queuectl({"init", dir});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.err, "queuectl init: refused: " + base.path() +
                         ": owned by uid 65534 (nobody), not root or this user (a folder above " + dir + ")\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A link left at SITES.toml, even one pointing nowhere yet, is never written through: init kept
// the file a link named and created it where the link pointed.
TEST(QueuectlInitSiteFile, ALinkLeftAtTheSiteFileIsNotWrittenThrough) {
  TempDir base;
  const std::string dir = base.file("lab"), elsewhere = base.file("elsewhere");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The link's target does not exist, so a write through the link would create it, which the check
  // on `elsewhere` would show.
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/SITES.toml").c_str()), 0);
  const Outcome run = queuectl({"init", dir});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("kept " + dir + "/SITES.toml as it was"), std::string::npos) << run;
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  // is_symlink looks at the link itself. exists() would follow it and report false here, because
  // the target is still missing.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/SITES.toml"));
}

TEST(QueuectlUmask, OptionSetsTheModesAndIsChecked) {
  TempDir base;
  const std::string dir = base.file("open");
  const Outcome run = queuectl({"--umask", "022", "init", dir});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(modeOf(dir), 0750u);  // the data directory stays private whatever the mask
  // An ordinary 0666 file under mask 022 comes out as 0644, where init without the option gives
  // 0640.
  EXPECT_EQ(modeOf(dir + "/QHEAD.DBF"), 0644u);
  EXPECT_EQ(modeOf(dir + "/SITES.toml"), 0644u);
  // 8 is not an octal digit, 0x22 has a hexadecimal prefix, 1777 goes past the nine permission
  // bits and abc is no number. These end with status 2, unlike the trust refusals, which end with
  // 1.
  for (const char* mask : {"8", "0x22", "1777", "abc"}) {
    const Outcome bad = queuectl({"--umask", mask, "init", base.file(std::string("m") + mask)});
    EXPECT_EQ(bad.status, 2) << mask << bad;
    EXPECT_NE(bad.err.find("--umask"), std::string::npos) << bad;
    // The directory name contains the mask, as in "m8", so each bad value is checked against a
    // path of its own.
    EXPECT_FALSE(std::filesystem::exists(base.file(std::string("m") + mask))) << mask;
  }
  const Outcome help = queuectl({"init", "--help"});
  EXPECT_NE(help.out.find("--umask MASK"), std::string::npos) << help;
}

// A data directory whose files another user could have changed: every command that reads it
// refuses, naming the file and why.
struct PlantedCase {
  const char* name;
  bool needsRoot;
  std::function<void(const std::string& data)> plant;
  // A "{}" in the text stands for the data directory's path, which is known only once the test
  // runs.
  const char* refusal;  // after "queuectl site list: refused: <data>"
};

const PlantedCase kPlantedCases[] = {
    {"a site file others may write", false,
     [](const std::string& data) { chmod((data + "/SITES.toml").c_str(), 0666); }, "/SITES.toml: writable by others"},
    {"a data directory others may write", false, [](const std::string& data) { chmod(data.c_str(), 0777); },
     ": writable by others"},
    {"a site file of another user", true,
     [](const std::string& data) {
       if (chown((data + "/SITES.toml").c_str(), 65534, 65534) != 0) ADD_FAILURE();
     },
     "/SITES.toml: owned by uid 65534 (nobody), not root or this user"},
    {"a site file linked to one of another user", true,
     [](const std::string& data) {
       writeFile(data + "/theirs.toml", "# no sites\n");
       if (chown((data + "/theirs.toml").c_str(), 65534, 65534) != 0) ADD_FAILURE();
       // The plain file the test wrote has to go first, since create_symlink fails on a name that
       // is taken.
       std::filesystem::remove(data + "/SITES.toml");
       std::filesystem::create_symlink(data + "/theirs.toml", data + "/SITES.toml");
     },
     "/SITES.toml links to {}/theirs.toml: owned by uid 65534 (nobody), not root or this user"},
    {"a setting file with a password others may read", false,
     [](const std::string& data) {
       writeFile(data + "/recman.toml", "database = \"postgresql://queue:secret@db/lab\"\n");
       chmod((data + "/recman.toml").c_str(), 0644);
     },
     "/recman.toml: readable by others, and its connection string holds a password (chmod o-r it, and "
     "change the password)"},
};

// QueuectlTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class QueuectlPlanted : public QueuectlTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(QueuectlPlanted, RefusesTheDataDirectory) {
  const PlantedCase& c = GetParam();
  if (c.needsRoot && otherUser() < 0) GTEST_SKIP() << "needs root: it gives a file to another user";
  // Written before the case's change, because several cases alter or replace this file and need it
  // to exist.
  writeFile(data_.file("SITES.toml"), "# no sites\n");
  c.plant(data_.path());
  std::string refusal = "queuectl site list: refused: " + data_.path() + c.refusal;
  // With data directory /tmp/d, the linked case expects "/tmp/d/SITES.toml links to
  // /tmp/d/theirs.toml: ...". Only the first "{}" is replaced, so a text may hold just one.
  const size_t at = refusal.find("{}");
  if (at != std::string::npos) refusal.replace(at, 2, data_.path());
  const Outcome run = q({"site", "list"});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, refusal + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuectlPlanted, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST_F(QueuectlTest, WarnsOfASettingFileOthersMayReadThatHoldsNoPassword) {
  writeFile(data_.file("SITES.toml"), "# no sites\n");
  writeFile(data_.file("recman.toml"), "# the tables stay in files\n");
  // The same mode as in the refused password case; only the content differs. Here the command
  // succeeds and the remark goes to the error output.
  chmod(data_.file("recman.toml").c_str(), 0644);
  const Outcome run = q({"site", "list"});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.err, "queuectl site list: warning: " + data_.file("recman.toml") +
                         ": readable by others (chmod o-r it)\n");
}

TEST_F(QueuectlTest, LockFilesAreTheOwnersOnly) {
  // Under this mask a file created with 0666 would be 0644, so finding 0600 shows that the lock
  // files do not simply take the default mode.
  const mode_t before = umask(022);
  const Outcome run = q({"site", "add", "1", "North", kTextModule, "--info", "dir=" + data_.file("s1")});
  const Outcome enqueue = q({"enqueue", "--site", "1", "--type", "test-file"});
  // Restored before the assertions, since a failing ASSERT leaves the test at once and would skip
  // it.
  umask(before);
  ASSERT_EQ(run.status, 0) << run;
  ASSERT_EQ(enqueue.status, 0) << enqueue;
  int locks = 0;
  for (const std::string& name : queue_run::filesIn(data_.path())) {
    // The length test comes first because size() - 5 is unsigned: for a shorter name it would wrap
    // and compare() would throw.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
    ++locks;
    EXPECT_EQ(modeOf(data_.file(name)), 0600u) << name;
  }
  // Keeps the loop from passing without having checked a single lock file.
  EXPECT_GE(locks, 2);  // QHEAD.DBF's and QREP.DBF's at least
}

TEST_F(QueuectlTest, SiteAddDoesNotLoadAModuleAnotherUserCouldChange) {
  const std::string folder = data_.file("drop");
  std::filesystem::create_directory(folder);
  // A real, loadable module is copied, so the folder's mode is the reason left for refusing it.
  std::filesystem::copy_file(kTextModule, folder + "/libtext_translator.so");
  chmod(folder.c_str(), 0777);
  const std::string module = folder + "/libtext_translator.so";
  expectRefused(q({"site", "add", "1", "North", module, "--info", "dir=" + data_.file("s1")}),
                "first module " + module + " is not trusted and was not loaded: " + folder +
                    ": writable by others (a folder above " + module + ")");
}

// A site whose translator module another user could change does not run; the others do, and
// taskhost's log says why.
TEST_F(QueuectlTest, TaskhostRefusesOnlyTheSiteWhoseModuleIsNotTrusted) {
  const std::string folder = data_.file("drop");
  std::filesystem::create_directory(folder);
  const std::string planted = folder + "/libtext_translator.so";
  std::filesystem::copy_file(kTextModule, planted);
  chmod(folder.c_str(), 0777);
  // The entries are set up through the fixture because `site add` refuses a module in such a
  // folder, as the test before this one shows.
  data_.addSite(1, "Planted", planted, "", "dir=" + data_.file("s1"));
  data_.addSite(2, "Good", kTextModule, "", "dir=" + data_.file("s2"));
  ASSERT_EQ(q({"enqueue", "--site", "1", "--type", "test-file"}).status, 0);
  ASSERT_EQ(q({"enqueue", "--site", "2", "--type", "test-file"}).status, 0);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // Both heads must reach their end state in the same check: site 1 refused, site 2 with output
  // ready. That shows one refused module does not hold up the other site.
  ASSERT_TRUE(queue_run::waitUntil([&] {
    return data_.head(1).state == SITE_MODULE_NOT_LOADED && data_.head(2).state == SITE_OUTPUT_READY;
  })) << host.log();
  EXPECT_NE(host.log().find("taskhost: refusing module " + planted + ": " + folder +
                            ": writable by others (a folder above " + planted + ")\n"),
            std::string::npos)
      << host.log();
  EXPECT_FALSE(queue_run::filesIn(data_.file("s2")).empty()) << host.log();
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
}  // namespace queuectl_test
