// Which paths taskhost and queuectl trust: owners, write bits, the folders above, links.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host/path_trust.h"
#include "recman/database_setting.h"
#include "tests/support/temp_dir.h"

namespace {

using host::TrustedKind;

// "nobody" and its group: a user and a group that are not the test's (nobody belongs to nogroup).
constexpr uid_t kOther = 65534;
// The expected refusals below spell these ids out as "nobody" and "nogroup (65534)", so a change
// to either constant needs the same change in those texts.
constexpr gid_t kOtherGroup = 65534;

// Sets the mode with chmod because the mode given to open is cut down by the umask: under 022, a
// requested 0646 would arrive as 0644 and the "writable by others" case would test nothing.
void put(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // ASSERT_ returns from this helper only; the fixture that called it carries on, with the failure
  // recorded.
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Makes one level and fails when the path exists, so a fixture builds its folders from the top
// down. As in put, chmod rather than mkdir settles the mode, the sticky bit of 01777 included.
void folder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lchown acts on a symbolic link itself and not on its target, which the case of a link owned by
// another user depends on. Giving a file to another user takes root.
void owned(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// One row of the path table: make builds the files, untrustedPath is asked about the path it
// returns, and the answer must equal refusal word for word.
struct TrustCase {
  const char* name;
  // Rows with this set are skipped, not failed, when the effective user is not root.
  bool needsRoot;  // chown to another user, or a root-owned folder
  // Makes the fixture under `root` (a private folder under /tmp) and returns the path to check.
  std::function<std::string(const std::string& root)> make;
  // What the path is expected to be; a folder checked as File is refused even when its mode is
  // private.
  TrustedKind kind;
  // Empty: trusted. Otherwise the refusal, with {} standing for `root`.
  std::string refusal;
};

// Puts root in place of each {}. The search resumes behind the inserted text, so a root that
// itself contained {} could not make the loop run forever. An empty text stays empty, which is the
// answer for a trusted path.
std::string filled(std::string text, const std::string& root) {
  for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + root.size()))
    text.replace(at, 2, root);
  return text;
}

// Each fixture should have just one reason for refusal, since the whole text is compared. The
// names also become test names with punctuation dropped, so two names must differ in their letters
// or digits.
const TrustCase kCases[] = {
    {"a private file", false, [](const std::string& r) { put(r + "/SITES.toml", 0640); return r + "/SITES.toml"; },
     TrustedKind::File, ""},
    {"a file others may read", false, [](const std::string& r) { put(r + "/m.so", 0755); return r + "/m.so"; },
     TrustedKind::File, ""},
    {"a data directory 0750", false, [](const std::string& r) { folder(r + "/data", 0750); return r + "/data"; },
     TrustedKind::Directory, ""},
    {"a relative path", false,
     [](const std::string& r) {
       put(r + "/SITES.toml", 0600);
       // Changes the working directory of the whole test process; the test body changes it back
       // after the check. ADD_FAILURE is used because ASSERT_ contains a plain return, which a
       // lambda returning a string cannot have.
       if (::chdir(r.c_str()) != 0) ADD_FAILURE() << r;
       return std::string("SITES.toml");
     },
     TrustedKind::File, ""},
    {"the working directory as \".\"", false,
     [](const std::string& r) {
       folder(r + "/data", 0750);
       if (::chdir((r + "/data").c_str()) != 0) ADD_FAILURE() << r;
       return std::string("./");
     },
     TrustedKind::Directory, ""},
    {"a working directory others may write, as \".\"", false,
     [](const std::string& r) {
       // The path handed over is ".", yet the refusal is expected to name the full path of the
       // folder.
       folder(r + "/data", 0777);
       if (::chdir((r + "/data").c_str()) != 0) ADD_FAILURE() << r;
       return std::string(".");
     },
     TrustedKind::Directory, "{}/data: writable by others"},
    {"a file writable by others", false, [](const std::string& r) { put(r + "/SITES.toml", 0646); return r + "/SITES.toml"; },
     TrustedKind::File, "{}/SITES.toml: writable by others"},
    {"a data directory writable by others", false,
     [](const std::string& r) { folder(r + "/data", 0777); return r + "/data"; }, TrustedKind::Directory,
     "{}/data: writable by others"},
    {"a folder above a module writable by others", false,
     [](const std::string& r) {
       folder(r + "/lib", 0777);
       // The module's own mode is fine, so the refusal can come only from the folder that holds
       // it.
       put(r + "/lib/m.so", 0755);
       return r + "/lib/m.so";
     },
     TrustedKind::File, "{}/lib: writable by others (a folder above {}/lib/m.so)"},
    {"a folder two above a module writable by others", false,
     [](const std::string& r) {
       // 0757 gives others the write bit but not the group. The folder in between is 0755, so a
       // check that stopped at the direct parent would miss this.
       folder(r + "/opt", 0757);
       folder(r + "/opt/lib", 0755);
       put(r + "/opt/lib/m.so", 0755);
       return r + "/opt/lib/m.so";
     },
     TrustedKind::File, "{}/opt: writable by others (a folder above {}/opt/lib/m.so)"},
    {"a missing file", false, [](const std::string& r) { return r + "/none.so"; }, TrustedKind::File,
     "{}/none.so: cannot be resolved: No such file or directory"},
    {"a folder where a file belongs", false, [](const std::string& r) { folder(r + "/m.so", 0700); return r + "/m.so"; },
     TrustedKind::File, "{}/m.so: not a regular file"},
    {"a link to a folder writable by others", false,
     [](const std::string& r) {
       folder(r + "/etc", 0777);
       put(r + "/etc/SITES.toml", 0644);
       // The link lies in a private folder and its target file is not writable by others; only the
       // target's folder is open. The refusal has to name the folder, the target and the link that
       // led there.
       folder(r + "/data", 0700);
       if (::symlink((r + "/etc/SITES.toml").c_str(), (r + "/data/SITES.toml").c_str()) != 0) ADD_FAILURE();
       return r + "/data/SITES.toml";
     },
     TrustedKind::File, "{}/etc: writable by others (a folder above {}/etc/SITES.toml, the target of {}/data/SITES.toml)"},
    {"a link to a trusted file, as the package links the site file", false,
     [](const std::string& r) {
       folder(r + "/etc", 0755);
       put(r + "/etc/SITES.toml", 0640);
       folder(r + "/data", 0750);
       // A relative target counts from the folder of the link, not from the working directory:
       // data/../etc/SITES.toml is etc/SITES.toml under the root.
       if (::symlink("../etc/SITES.toml", (r + "/data/SITES.toml").c_str()) != 0) ADD_FAILURE();
       return r + "/data/SITES.toml";
     },
     TrustedKind::File, ""},
    {"a link in a folder writable by others to a trusted file", false,
     [](const std::string& r) {
       put(r + "/m.so", 0755);
       // The reverse of the open target folder above: the target is fine, but whoever can write
       // here could point the link elsewhere. Checking only the resolved path would let this
       // through.
       folder(r + "/drop", 0777);
       if (::symlink((r + "/m.so").c_str(), (r + "/drop/m.so").c_str()) != 0) ADD_FAILURE();
       return r + "/drop/m.so";
     },
     TrustedKind::File, "{}/drop: writable by others (a folder above {}/drop/m.so)"},
    // Needs root: other owners, other groups, root's own folders.
    {"a file owned by another user", true,
     [](const std::string& r) {
       put(r + "/SITES.toml", 0644);
       // Group 0 and mode 0644 leave the owner as the one thing to refuse.
       owned(r + "/SITES.toml", kOther, 0);
       return r + "/SITES.toml";
     },
     TrustedKind::File, "{}/SITES.toml: owned by uid 65534 (nobody), not root or this user"},
    {"a data directory another user made", true,
     [](const std::string& r) {
       folder(r + "/seclab", 0700);
       owned(r + "/seclab", kOther, kOtherGroup);
       return r + "/seclab";
     },
     TrustedKind::Directory, "{}/seclab: owned by uid 65534 (nobody), not root or this user"},
    {"a file writable by a group with another member", true,
     [](const std::string& r) {
       // 0664 has no write bit for others, and the owner stays root, so the group's write bit and
       // its membership decide.
       put(r + "/SITES.toml", 0664);
       owned(r + "/SITES.toml", 0, kOtherGroup);
       return r + "/SITES.toml";
     },
     TrustedKind::File, "{}/SITES.toml: writable by group nogroup (65534)"},
    {"a file writable by a group no one else belongs to", true,
     [](const std::string& r) {
       put(r + "/SITES.toml", 0660);
       owned(r + "/SITES.toml", 0, 0);  // root's group: no members, no other user's primary group
       return r + "/SITES.toml";
     },
     TrustedKind::File, ""},
    {"a folder above a module owned by another user", true,
     [](const std::string& r) {
       folder(r + "/lib", 0755);
       put(r + "/lib/m.so", 0755);
       owned(r + "/lib", kOther, kOtherGroup);
       return r + "/lib/m.so";
     },
     TrustedKind::File, "{}/lib: owned by uid 65534 (nobody), not root or this user (a folder above {}/lib/m.so)"},
    {"a root-owned folder inside another user's", true,
     [](const std::string& r) {
       folder(r + "/home", 0755);
       folder(r + "/home/lib", 0755);
       // The module and its direct folder both belong to root; the refusal must come from the
       // owner two levels up.
       put(r + "/home/lib/m.so", 0755);
       owned(r + "/home", kOther, kOtherGroup);  // whoever owns it can rename lib away
       return r + "/home/lib/m.so";
     },
     TrustedKind::File, "{}/home: owned by uid 65534 (nobody), not root or this user (a folder above {}/home/lib/m.so)"},
    {"a link to a file owned by another user", true,
     [](const std::string& r) {
       folder(r + "/etc", 0755);
       put(r + "/etc/SITES.toml", 0644);
       // Only the target changes hands. The link stays root's, which is why the refusal reads
       // "links to" here and "a link owned by" in the next case.
       owned(r + "/etc/SITES.toml", kOther, kOtherGroup);
       if (::symlink((r + "/etc/SITES.toml").c_str(), (r + "/SITES.toml").c_str()) != 0) ADD_FAILURE();
       return r + "/SITES.toml";
     },
     TrustedKind::File, "{}/SITES.toml links to {}/etc/SITES.toml: owned by uid 65534 (nobody), not root or this user"},
    {"a link owned by another user", true,
     [](const std::string& r) {
       put(r + "/m.so", 0755);
       if (::symlink((r + "/m.so").c_str(), (r + "/link.so").c_str()) != 0) ADD_FAILURE();
       owned(r + "/link.so", kOther, kOtherGroup);
       return r + "/link.so";
     },
     TrustedKind::File, "{}/link.so: a link owned by uid 65534 (nobody), not root or this user"},
    {"a root-owned sticky folder writable by all above a private one", true,
     [](const std::string& r) {
       // With the sticky bit, an entry can be renamed or removed only by its owner, the folder's
       // owner or root, so other users cannot replace lab although they can write here. The
       // exception covers folders above the path: the next case checks such a folder as the data
       // directory itself and expects a refusal.
       folder(r + "/tmp", 01777);
       folder(r + "/tmp/lab", 0700);
       put(r + "/tmp/lab/SITES.toml", 0640);
       return r + "/tmp/lab/SITES.toml";
     },
     TrustedKind::File, ""},
    {"a root-owned sticky folder as the data directory itself", true,
     [](const std::string& r) { folder(r + "/tmp", 01777); return r + "/tmp"; }, TrustedKind::Directory,
     "{}/tmp: writable by others"},
    {"a sticky folder writable by all that another user owns", true,
     [](const std::string& r) {
       folder(r + "/tmp", 01777);
       // The sticky bit does not bind the folder's own owner, who can still rename m.so, so
       // ownership is refused before the mode matters.
       owned(r + "/tmp", kOther, kOtherGroup);
       put(r + "/tmp/m.so", 0755);
       return r + "/tmp/m.so";
     },
     TrustedKind::File, "{}/tmp: owned by uid 65534 (nobody), not root or this user (a folder above {}/tmp/m.so)"},
};

class PathTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(PathTrust, TrustsOnlyWhatRootAndThisUserControl) {
  const TrustCase& c = GetParam();
  // Skips before the working directory is saved or any file is made, so there is nothing to undo.
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root: it gives files to another user";
  // Some fixtures change the working directory, so the present one is kept for the way back.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  test_support::TempDir root("pt");
  const std::string path = c.make(root.path());
  const std::string why = host::untrustedPath(path, c.kind);
  // Has to come after the check, because a relative path such as SITES.toml means the fixture's
  // file only while its folder is current. It also comes before root goes out of scope, so the
  // process does not stay in a removed directory.
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_EQ(why, filled(c.refusal, root.path())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PathTrust, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& info) {
                           // Builds the name from letters and digits, with a capital after each
                           // gap: "a data directory 0750" becomes ADataDirectory0750. GoogleTest
                           // requires parameter names without spaces or punctuation, and no
                           // duplicates.
                           std::string name;
                           bool upper = true;
                           for (const char* c = info.param.name; *c; ++c) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                               upper = false;
                             } else {
                               upper = true;
                             }
                           }
                           return name;
                         });

// recman.toml: the data directory's check refuses one others can read when it holds a password,
// and warns of one that does not.
struct SettingCase {
  const char* name;
  std::string text;
  mode_t mode;
  // The text expected after the root path. It is compared as a beginning, so the real refusal may
  // go on with more detail.
  const char* refusal;  // "" when none
  // The whole text expected after the root path, unlike the refusal.
  const char* warning;  // "" when none
};

// A password counts in three forms: a keyword, even with spaces around the equals sign, the user
// part of a URI, and a URI parameter. A passfile only names a file, so it draws the warning alone.
// The 0666 row is readable too, but expects the refusal without a warning.
const SettingCase kSettingCases[] = {
    {"private, with a password", "database = \"host=db user=q password=secret\"\n", 0600, "", ""},
    {"readable by others, no password", "database = \"host=db user=q\"\n", 0644, "",
     "/recman.toml: readable by others (chmod o-r it)"},
    {"readable by others, a password keyword", "database = \"host=db password = secret\"\n", 0644,
     "/recman.toml: readable by others, and its connection string holds a password", ""},
    {"readable by others, a password in a URI", "database = \"postgresql://q:secret@db/lab\"\n", 0604,
     "/recman.toml: readable by others, and its connection string holds a password", ""},
    {"readable by others, a password parameter", "database = \"postgres://db/lab?user=q&password=s\"\n", 0644,
     "/recman.toml: readable by others, and its connection string holds a password", ""},
    {"readable by others, a password file named", "database = \"host=db passfile=/etc/q/pgpass\"\n", 0644, "",
     "/recman.toml: readable by others (chmod o-r it)"},
    {"writable by others", "database = \"host=db\"\n", 0666, "/recman.toml: writable by others", ""},
};

class SettingFileTrust : public ::testing::TestWithParam<SettingCase> {};

TEST_P(SettingFileTrust, RefusesAPasswordOthersCanReadAndWarnsOfTheRest) {
  const SettingCase& c = GetParam();
  test_support::TempDir root("pt");
  const std::string file = root.file(recman::kSettingFileName);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  // SITES.toml is not created here; a missing site file adds no refusal, so the counts below
  // concern recman.toml alone.
  const host::DataDirectoryTrust trust = host::checkDataDirectory(root.path(), root.file("SITES.toml"));
  if (*c.refusal) {
    // ASSERT, so that the index on the next line is not reached with an empty list.
    ASSERT_EQ(trust.refusals.size(), 1u) << c.name;
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(trust.refusals[0].rfind(root.path() + c.refusal, 0), 0u) << trust.refusals[0];
  } else {
    // The message is evaluated only when the expectation fails, that is when the list has an
    // entry, so refusals[0] exists whenever it is read.
    EXPECT_TRUE(trust.refusals.empty()) << c.name << ": " << trust.refusals[0];
  }
  if (*c.warning) {
    ASSERT_EQ(trust.warnings.size(), 1u) << c.name;
    EXPECT_EQ(trust.warnings[0], root.path() + c.warning);
  } else {
    EXPECT_TRUE(trust.warnings.empty()) << c.name;
  }
}

// No name generator here: the tests are told apart by index, and the row's name appears in most
// failure messages.
INSTANTIATE_TEST_SUITE_P(Cases, SettingFileTrust, ::testing::ValuesIn(kSettingCases));

TEST(DataDirectoryTrust, AnUntrustedDirectoryIsRefusedBeforeItsFilesAreLookedAt) {
  test_support::TempDir root("pt");
  const std::string data = root.file("data");
  folder(data, 0777);
  // The site file would be refused by itself; exactly one refusal shows that the check ended at
  // the directory.
  put(data + "/SITES.toml", 0666);
  const host::DataDirectoryTrust trust = host::checkDataDirectory(data, data + "/SITES.toml");
  ASSERT_EQ(trust.refusals.size(), 1u);
  EXPECT_EQ(trust.refusals[0], data + ": writable by others");
}

TEST(DataDirectoryTrust, AMissingSiteFileOrSettingFileIsNoRefusal) {
  test_support::TempDir root("pt");
  const host::DataDirectoryTrust trust = host::checkDataDirectory(root.path(), root.file("SITES.toml"));
  EXPECT_TRUE(trust.refusals.empty());
  EXPECT_TRUE(trust.warnings.empty());
}

// A module that is not there fails its load as "not found", unless another user could put it there
// between the check and the load.
TEST(ModuleTrust, AMissingModuleIsLeftToTheLoaderOnlyInATrustedFolder) {
  // For private/none.so and nowhere/none.so the answer must be empty, which leaves the error to
  // the load. A missing file in the open folder is refused for its folder, and open.so exists, so
  // its own mode is judged.
  test_support::TempDir root("pt");
  folder(root.file("private"), 0755);
  folder(root.file("open"), 0777);
  put(root.file("open.so"), 0666);
  const struct {
    std::string path;
    std::string refusal;
  } cases[] = {
      {root.file("private/none.so"), ""},
      {root.file("nowhere/none.so"), ""},  // its folder is not there either
      {root.file("open/none.so"), root.file("open") + ": writable by others (a folder above " +
                                      root.file("open/none.so") + ")"},
      {root.file("open.so"), root.file("open.so") + ": writable by others"},  // there: checked
  };
  for (const auto& c : cases) EXPECT_EQ(host::untrustedModule(c.path), c.refusal) << c.path;
}

// Length and value both limit the text: "0022" passes with four digits while "00022" does not, and
// "1777" has four digits but exceeds 0777. Signs, a digit 8, trailing letters and an empty text
// fail as a whole.
TEST(Umask, TakesOctalMasksUpTo0777Only) {
  const struct {
    const char* text;
    bool valid;
    unsigned mask;
  } cases[] = {{"027", true, 027}, {"0022", true, 022}, {"0", true, 0},  {"777", true, 0777},
               {"", false, 0},     {"8", false, 0},     {"1777", false, 0}, {"22a", false, 0},
               {"-22", false, 0},  {"00022", false, 0}};
  for (const auto& c : cases) {
    // A starting value above 0777, which no row expects, so a parse that reports success without
    // storing a mask is noticed. For invalid texts the mask is not looked at.
    unsigned mask = 12345;
    EXPECT_EQ(host::parseUmask(c.text, &mask), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
}

}  // namespace
