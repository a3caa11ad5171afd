// The site directory: the site file's format, its refusals, appending, and the C interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/task_harness.h"
#include "sites.h"
// Replaces operator new in this test program (this file only).
#include "tests/host/allocation_failure.h"
#include "host/selected_site.h"
#include "sites/site_file.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a new folder under /tmp and the path of a SITES.toml in it, which does not exist
// until the test writes or appends. QUEUE_SITES is cleared before and after, so neither the
// caller's environment nor an earlier test decides which file sitesInit reads.
class SiteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sites-test-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array and is read
    // again on the next line. The slash added there lets tests write dir + "lib/north.so"; some
    // path calculations below depend on it too.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = std::string(pattern) + "/";
    file = dir + "SITES.toml";
    unsetenv("QUEUE_SITES");
  }
  void TearDown() override {
    unsetenv("QUEUE_SITES");
    // With an error_code, remove_all reports a failure there instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test goes on to read it. Any earlier content is replaced.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::string content() const {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir, file;
};

// The two sites cover the optional keys from both sides: site 1 has info and no second module,
// site 20 a second module and no info. Their module paths are one plain relative path, one
// absolute path and one with ".." and "." to be resolved.
const char kTwoSites[] =
    "# the laboratory's remote sites\n"
    "[[site]]\n"
    "reference = 1\n"
    "name = \"North clinic\"\n"
    "first_module = \"lib/libtext_translator.so\"\n"
    "info = \"outbox=/srv/queue/north/out\"\n"
    "\n"
    "[[site]]\n"
    "reference = 20\n"
    "name = \"South hospital, main laboratory building\"\n"
    "first_module = \"/opt/translators/south.so\"\n"
    "second_module = \"../shared/./upload.so\"\n";

TEST_F(SiteFileTest, ReadsSitesWithModulePathsResolvedAgainstTheFilesFolder) {
  write(kTwoSites);
  std::vector<sites::Site> found;
  std::string error;
  ASSERT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].reference, 1);
  EXPECT_EQ(found[0].name, "North clinic");
  EXPECT_EQ(found[0].firstModule, dir + "lib/libtext_translator.so");
  EXPECT_EQ(found[0].secondModule, "");
  EXPECT_EQ(found[0].info, "outbox=/srv/queue/north/out");
  EXPECT_EQ(found[1].reference, 20);
  EXPECT_EQ(found[1].firstModule, "/opt/translators/south.so");
  // dir ends in a slash, so the first parent_path() only drops that slash and the second one
  // climbs a folder: "/tmp/sites-test-abc123/" gives "/tmp/sites-test-abc123", then "/tmp". The
  // expected path is then "/tmp/shared/upload.so", with both the ".." and the "." gone.
  EXPECT_EQ(found[1].secondModule, fs::path(dir).parent_path().parent_path().string() + "/shared/upload.so");
  EXPECT_EQ(found[1].info, "");
}

TEST_F(SiteFileTest, EmptyFileHasNoSites) {
  // A file without any [[site]] is valid and differs from a missing one: the read succeeds with an
  // empty list, while the next test expects a refusal.
  write("# no sites yet\n");
  std::vector<sites::Site> found;
  std::string error;
  EXPECT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  EXPECT_TRUE(found.empty());
}

TEST_F(SiteFileTest, MissingFileIsRefused) {
  std::vector<sites::Site> found;
  std::string error;
  EXPECT_FALSE(sites::readSiteFile(file, &found, &error));
  EXPECT_EQ(error, file + ": cannot open: No such file or directory");
}

struct Malformed {
  const char* what;
  std::string text;
  // Counted from 1, as in the message.
  int line;
  const char* reason;  // the start of the reason after "<file>:<line>: "
};

// GoogleTest finds this by the argument's type and prints the case's short name instead of the
// bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* out) { *out << m.what; }

const std::string kSite = "[[site]]\nreference = 1\nname = \"North\"\nfirst_module = \"a.so\"\n";

class MalformedSiteFile : public SiteFileTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedSiteFile, IsRefusedWithFileLineAndReason) {
  write(GetParam().text);
  std::vector<sites::Site> found;
  std::string error;
  EXPECT_FALSE(sites::readSiteFile(file, &found, &error));
  // A refusal must leave no sites behind, not even valid ones that stood before the fault: in
  // "duplicate_reference" the first site is correct.
  EXPECT_TRUE(found.empty());
  std::string prefix = file + ":" + std::to_string(GetParam().line) + ": " + GetParam().reason;
  // Only the start of the message is compared, so a reason may go on after the expected words.
  // With an empty reason, as in "syntax", just the file and the line are checked.
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedSiteFile,
    ::testing::Values(
        Malformed{"syntax", kSite + "info = \"unterminated\n", 5, ""},
        Malformed{"no_reference", "\n[[site]]\nname = \"N\"\nfirst_module = \"a.so\"\n", 2,
                  "[[site]] without \"reference\""},
        Malformed{"no_name", "[[site]]\nreference = 1\nfirst_module = \"a.so\"\n", 1,
                  "[[site]] without \"name\""},
        Malformed{"no_first_module", "[[site]]\nreference = 1\nname = \"N\"\n", 1,
                  "[[site]] without \"first_module\""},
        Malformed{"reference_text", "[[site]]\nreference = \"1\"\nname = \"N\"\nfirst_module = \"a.so\"\n", 2,
                  "\"reference\" must be a whole number"},
        Malformed{"reference_too_big", "[[site]]\nreference = 4294967296\nname = \"N\"\nfirst_module = \"a.so\"\n", 2,
                  "reference 4294967296 does not fit 32 bits"},
        Malformed{"name_number", "[[site]]\nreference = 1\nname = 5\nfirst_module = \"a.so\"\n", 3,
                  "\"name\" must be a string"},
        Malformed{"second_module_bool", kSite + "second_module = false\n", 5,
                  "\"second_module\" must be a string"},
        Malformed{"info_number", kSite + "info = 12\n", 5, "\"info\" must be a string"},
        Malformed{"empty_first_module", "[[site]]\nreference = 1\nname = \"N\"\nfirst_module = \"\"\n", 4,
                  "first_module is empty"},
        Malformed{"duplicate_reference", kSite + "\n" + kSite, 7, "duplicate reference 1 (first at line 2)"},
        Malformed{"info_100_bytes", kSite + "info = \"" + std::string(100, 'i') + "\"\n", 5,
                  "info is 100 bytes; at most 99 fit"},
        Malformed{"module_path_too_long", kSite + "second_module = \"/" + std::string(259, 'm') + "\"\n", 5,
                  "second_module resolves to 260 characters; at most 259 fit"},
        Malformed{"unknown_site_key", kSite + "adress = \"x\"\n", 5, "unknown key \"adress\" in [[site]]"},
        Malformed{"unknown_top_key", "version = 2\n" + kSite, 1, "unknown key \"version\""},
        Malformed{"site_not_tables", "site = 1\n", 1, "\"site\" must be [[site]] tables"},
        Malformed{"call_limit_text", kSite + "call_limit = \"60\"\n", 5,
                  "\"call_limit\" must be a whole number of seconds"},
        Malformed{"call_limit_zero", kSite + "call_limit = 0\n", 5,
                  "call_limit 0 is not from 1 to 86400 seconds"},
        Malformed{"call_limit_over_a_day", kSite + "call_limit = 86401\n", 5,
                  "call_limit 86401 is not from 1 to 86400 seconds"},
        Malformed{"retry_first_text", kSite + "retry_first = \"30\"\n", 5,
                  "\"retry_first\" must be a whole number of seconds"},
        Malformed{"retry_first_zero", kSite + "retry_first = 0\n", 5,
                  "retry_first 0 is not from 1 to 86400 seconds"},
        Malformed{"retry_max_fraction", kSite + "retry_max = 1.5\n", 5,
                  "\"retry_max\" must be a whole number of seconds"},
        Malformed{"retry_max_over_a_day", kSite + "retry_max = 86401\n", 5,
                  "retry_max 86401 is not from 1 to 86400 seconds"},
        Malformed{"retry_max_below_first", kSite + "retry_first = 600\nretry_max = 60\n", 6,
                  "retry_max 60 is below retry_first 600"},
        Malformed{"site_single_table", "[site]\nreference = 1\n", 1, "\"site\" must be [[site]] tables"},
        // C code reads these texts up to their first NUL: an encoded one would cut them short.
        Malformed{"info_with_nul", kSite + "info = \"outbox=/srv/a\\u0000/north\"\n", 5,
                  "\"info\" contains a NUL character (\\u0000)"},
        Malformed{"module_with_nul", "[[site]]\nreference = 1\nname = \"N\"\nfirst_module = \"a.so\\u0000b\"\n", 4,
                  "\"first_module\" contains a NUL character (\\u0000)"},
        Malformed{"second_module_with_nul", kSite + "second_module = \"\\u0000\"\n", 5,
                  "\"second_module\" contains a NUL character (\\u0000)"},
        Malformed{"name_with_nul", "[[site]]\nreference = 1\nname = \"No\\u0000rth\"\nfirst_module = \"a.so\"\n", 3,
                  "\"name\" contains a NUL character (\\u0000)"},
        // The first fault in the file is the one reported.
        Malformed{"first_fault_wins", kSite + "info = 1\n\n[[site]]\nreference = \"x\"\n", 5,
                  "\"info\" must be a string"}),
    [](const auto& info) { return std::string(info.param.what); });

// Something other than a regular file in the site file's place is refused at once, with what it
// is: a directory used to read as a file without sites, a FIFO used to block its reader for good.
struct NotAFile {
  const char* what;
  // Creates the object at the path and returns 0 on success, as mkdir and mkfifo do. A plain
  // function pointer is enough because the lambdas passed below capture nothing.
  int (*make)(const char* path);
  const char* kind;
};
void PrintTo(const NotAFile& n, std::ostream* out) { *out << n.what; }

class NotARegularSiteFile : public SiteFileTest, public ::testing::WithParamInterface<NotAFile> {
 protected:
  // Runs `read` on a thread of its own; a read that blocks fails the test, and is then released
  // by a writer on the FIFO so the test can end.
  template <typename Read>
  auto withoutBlocking(Read read) {
    // The async policy forces a real thread. With the default policy the call might be deferred
    // until get(), and a blocking read would then hang the test itself.
    auto result = std::async(std::launch::async, read);
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "reading the site file blocked";
      // A reader opening a FIFO waits for a writer: this open releases it, and the close gives it
      // end of file. With O_NONBLOCK the open fails at once when no reader is there, so the test
      // thread cannot hang here in its turn.
      int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
    // get() waits for the thread to finish, so the locals that the callers' lambdas capture by
    // reference outlive their use.
    return result.get();
  }
};

TEST_P(NotARegularSiteFile, IsRefusedWithoutBlockingByEveryReader) {
  ASSERT_EQ(GetParam().make(file.c_str()), 0) << std::strerror(errno);
  // As with a missing file, the reason carries no line number. The three readers below,
  // readSiteFile, appendSite and sitesInit, must all give this same text.
  const std::string reason = file + ": not a regular file (" + GetParam().kind + ")";

  std::string error;
  std::vector<sites::Site> found;
  EXPECT_FALSE(withoutBlocking([&] { return sites::readSiteFile(file, &found, &error); }));
  EXPECT_EQ(error, reason);
  EXPECT_FALSE(withoutBlocking([&] { return sites::appendSite(file, {1, "North", "a.so", "", ""}, &error); }));
  EXPECT_EQ(error, reason);

  setenv("QUEUE_SITES", file.c_str(), 1);  // the read runs on a thread that is no task
  // A pointer that is not null, never followed: the last check can then tell that sitesInit itself
  // stored null on failure.
  SiteContext context = reinterpret_cast<SiteContext>(0x1);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(withoutBlocking([&] { return sitesInit(&context); }), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), reason + "\n");
  EXPECT_EQ(context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularSiteFile,
    ::testing::Values(NotAFile{"directory", [](const char* p) { return mkdir(p, 0700); }, "a directory"},
                      NotAFile{"fifo", [](const char* p) { return mkfifo(p, 0600); }, "a FIFO"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SiteFileTest, InfoOf99BytesAndAModulePathOf259CharactersFit) {
  // The accepted side of two limits whose refused side is in the malformed cases: 99 bytes of info
  // here against 100 there, and a slash with 258 letters, 259 characters, against 260. The second
  // module path is absolute, so the length of the test folder adds nothing to it.
  write(kSite + "info = \"" + std::string(99, 'i') + "\"\nsecond_module = \"/" + std::string(258, 'm') + "\"\n");
  std::vector<sites::Site> found;
  std::string error;
  ASSERT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  EXPECT_EQ(found[0].info.size(), 99u);
  EXPECT_EQ(found[0].secondModule.size(), 259u);
}

TEST_F(SiteFileTest, AppendCreatesTheFileAndEscapesTexts) {
  // The fields are reference, name, first module, second module and info. The name holds quotes
  // and a backslash, the info a backslash, a line break and a tab: written unescaped, these would
  // end the string early or change its meaning when read back.
  sites::Site north{7, "North \"main\" clinic\\lab", "lib/north.so", "", "path=C:\\out\nline two\ttab"};
  std::string error;
  ASSERT_TRUE(sites::appendSite(file, north, &error)) << error;
  // The two escaped bytes are one character in UTF-8, so text outside ASCII must survive as well.
  // This second append also shows that the file created by the first can be extended.
  sites::Site south{8, "Z\xc3\xbcrich", "/opt/south.so", "up.so", ""};
  ASSERT_TRUE(sites::appendSite(file, south, &error)) << error;

  std::vector<sites::Site> found;
  ASSERT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].reference, 7);
  EXPECT_EQ(found[0].name, north.name);
  EXPECT_EQ(found[0].info, north.info);
  EXPECT_EQ(found[0].firstModule, dir + "lib/north.so");
  EXPECT_EQ(found[1].name, south.name);
  EXPECT_EQ(found[1].secondModule, dir + "up.so");
  // Resolving belongs to reading: the reader returned dir + "lib/north.so" above, yet the file
  // keeps the relative path, so the folder can be moved together with its modules.
  EXPECT_NE(content().find("first_module = \"lib/north.so\""), std::string::npos)
      << "paths are written as given";
}

// A site's call_limit reads back, and the selection tells the host the site and its limit.
TEST_F(SiteFileTest, TheCallLimitReadsBackAndTheSelectionTellsTheHost) {
  sites::Site limited{1, "North", "a.so", "", ""};
  limited.callLimit = 600;
  std::string error;
  ASSERT_TRUE(sites::appendSite(file, limited, &error)) << error;
  ASSERT_TRUE(sites::appendSite(file, {2, "South", "b.so", "", ""}, &error)) << error;
  std::vector<sites::Site> found;
  ASSERT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].callLimit, 600u);
  // Zero stands for a site that sets no limit of its own. It cannot be confused with a written
  // value, since call_limit = 0 in the file is refused.
  EXPECT_EQ(found[1].callLimit, 0u);

  setenv("QUEUE_SITES", file.c_str(), 1);
  SiteContext context = nullptr;
  // No task harness is needed, because QUEUE_SITES names the file. The order matters from here:
  // sitesInit makes the context, sitesSelect acts on it and also updates what host::selectedSite()
  // returns, and sitesRelease comes last.
  ASSERT_EQ(sitesInit(&context), 0);
  ASSERT_EQ(sitesSelect(context, 1), 0);
  EXPECT_TRUE(host::selectedSite().known);
  EXPECT_EQ(host::selectedSite().reference, 1);
  EXPECT_STREQ(host::selectedSite().name, "North");
  EXPECT_EQ(host::selectedSite().callLimitSeconds, 600u);
  ASSERT_EQ(sitesSelect(context, 2), 0);
  EXPECT_EQ(host::selectedSite().reference, 2);
  // The 600 seconds of site 1 must not linger once site 2, which has no limit, is selected.
  EXPECT_EQ(host::selectedSite().callLimitSeconds, 0u);
  // A failed selection also withdraws the previous one: without that, the host would go on seeing
  // site 2 as the selected site.
  EXPECT_NE(sitesSelect(context, 3), 0);
  EXPECT_FALSE(host::selectedSite().known);
  sitesRelease(context);
}

// A site's retry waits read back as written; a site without them has none (the host's apply).
TEST_F(SiteFileTest, TheRetryWaitsReadBack) {
  sites::Site patient{1, "North", "a.so", "", ""};
  patient.retryFirst = 5;
  // The largest wait accepted, one day in seconds; 86401 is among the malformed cases.
  patient.retryMax = 86400;
  sites::Site onlyFirst{2, "South", "b.so", "", ""};
  // With only the first wait set, retryMax stays 0. The rule that the maximum may not be below the
  // first wait must not be applied to that 0, or this site would be refused for 0 being below 120.
  onlyFirst.retryFirst = 120;
  std::string error;
  ASSERT_TRUE(sites::appendSite(file, patient, &error)) << error;
  ASSERT_TRUE(sites::appendSite(file, onlyFirst, &error)) << error;
  ASSERT_TRUE(sites::appendSite(file, {3, "East", "c.so", "", ""}, &error)) << error;
  std::vector<sites::Site> found;
  ASSERT_TRUE(sites::readSiteFile(file, &found, &error)) << error;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].retryFirst, 5u);
  EXPECT_EQ(found[0].retryMax, 86400u);
  EXPECT_EQ(found[1].retryFirst, 120u);
  EXPECT_EQ(found[1].retryMax, 0u);
  EXPECT_EQ(found[2].retryFirst, 0u);
  EXPECT_EQ(found[2].retryMax, 0u);
  // A written zero would be outside the 1 to 86400 seconds that the reader accepts, so leaving the
  // key out is what keeps the file readable after an append.
  EXPECT_EQ(content().find("retry_max = 0"), std::string::npos) << "an unset wait is not written";
  // A site whose waits break the rule is refused, and the file stays as it was.
  sites::Site backwards{4, "West", "d.so", "", ""};
  backwards.retryFirst = 600;
  backwards.retryMax = 60;
  // Taken just before the refused append, so the comparison at the end shows that not a byte of
  // the three stored sites changed.
  const std::string before = content();
  EXPECT_FALSE(sites::appendSite(file, backwards, &error));
  EXPECT_NE(error.find("retry_max 60 is below retry_first 600"), std::string::npos) << error;
  EXPECT_EQ(content(), before);
}

TEST_F(SiteFileTest, AppendRefusesWhatTheFileCouldNotHold) {
  std::string error;
  ASSERT_TRUE(sites::appendSite(file, {1, "North", "a.so", "", ""}, &error)) << error;
  // One copy serves all the refusals that follow: the file is compared after the last of them, so
  // a change made by any one would show.
  const std::string before = content();

  EXPECT_FALSE(sites::appendSite(file, {1, "Again", "b.so", "", ""}, &error));
  EXPECT_NE(error.find("duplicate reference 1"), std::string::npos) << error;
  EXPECT_FALSE(sites::appendSite(file, {2, "Long", "b.so", "", std::string(100, 'x')}, &error));
  EXPECT_NE(error.find("at most 99 fit"), std::string::npos) << error;
  // The byte 0xff occurs nowhere in valid UTF-8, which TOML requires of its text, so no escaping
  // could store this name.
  EXPECT_FALSE(sites::appendSite(file, {3, "Bad \xff text", "b.so", "", ""}, &error));
  EXPECT_FALSE(sites::appendSite(file, {4, "No module", "", "", ""}, &error));
  EXPECT_EQ(content(), before);

  // The site appended next is itself valid; it is refused because the existing file cannot be read
  // as a site file. The broken text has to stay as it was, so that whoever wrote it can still
  // correct it.
  write("reference = oops\n");
  EXPECT_FALSE(sites::appendSite(file, {5, "South", "c.so", "", ""}, &error));
  EXPECT_EQ(content(), "reference = oops\n");
}

// ---- The C interface.

TEST_F(SiteFileTest, DirectoryReadsSITESInTheDataDirectory) {
  write(kTwoSites);
  // The harness supplies the data directory. SetUp cleared QUEUE_SITES, so sitesInit has to find
  // SITES.toml through that directory.
  host::TaskHarness harness(dir, nullptr);
  SiteContext context = nullptr;
  ASSERT_EQ(sitesInit(&context), 0);

  ASSERT_EQ(sitesSelect(context, 20), 0);
  char name[64];
  // The length counts characters without the closing NUL, so 30 needs a buffer of at least 31
  // bytes.
  sitesName(context, name, 30);
  EXPECT_STREQ(name, "South hospital, main laborator");  // cut to 30 characters
  char path[MODULE_PATH_SIZE];
  SiteInfo info;
  sitesFirstModule(context, path, &info);
  EXPECT_STREQ(path, "/opt/translators/south.so");
  sitesSecondModule(context, path, &info);
  EXPECT_STREQ(path, (fs::path(dir).parent_path().parent_path().string() + "/shared/upload.so").c_str());

  ASSERT_EQ(sitesSelect(context, 1), 0);
  // Filling the struct with a value other than zero first makes the padding check below mean
  // something: zeros found there were written by the call and were not in memory by chance.
  std::memset(&info, 0x5A, sizeof info);
  sitesFirstModule(context, path, &info);
  EXPECT_STREQ(path, (dir + "lib/libtext_translator.so").c_str());
  const std::string expected = "outbox=/srv/queue/north/out";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.bytes), expected.size()), expected);
  // The text is 27 bytes long, so every byte from index 27 to the end of the field must be zero.
  for (size_t i = expected.size(); i < SITE_INFO_SIZE; ++i) ASSERT_EQ(info.bytes[i], 0) << i;
  sitesSecondModule(context, path, &info);
  EXPECT_STREQ(path, "") << "no second stage";
  // With a length of 0 the closing NUL is still written: name held the cut text from the first
  // call and must now read as empty. The buffer therefore needs one byte even then.
  sitesName(context, name, 0);
  EXPECT_STREQ(name, "");
  sitesRelease(context);
}

TEST_F(SiteFileTest, UnknownReferenceLeavesNoSiteSelected) {
  write(kTwoSites);
  setenv("QUEUE_SITES", file.c_str(), 1);
  SiteContext context = nullptr;
  ASSERT_EQ(sitesInit(&context), 0);
  // Site 1 is selected first so that the failing selection has something to clear; otherwise the
  // empty results below could simply mean that no site had ever been chosen.
  ASSERT_EQ(sitesSelect(context, 1), 0);
  EXPECT_NE(sitesSelect(context, 2), 0);
  // The old text, here and in path below, shows that the getters write an empty string when no
  // site is selected, rather than leave the caller's buffer untouched.
  char name[32] = "stale";
  sitesName(context, name, 30);
  EXPECT_STREQ(name, "");
  char path[MODULE_PATH_SIZE] = "stale";
  SiteInfo info;
  std::memset(&info, 0x5A, sizeof info);
  sitesFirstModule(context, path, &info);
  EXPECT_STREQ(path, "");
  // The info is cleared in full as well, not only in its first byte.
  for (unsigned char byte : info.bytes) ASSERT_EQ(byte, 0);
  sitesRelease(context);
}

TEST_F(SiteFileTest, QueueSitesNamesTheFile) {
  std::string other = dir + "elsewhere.toml";
  std::ofstream(other) << kSite;
  // The harness folder holds no SITES.toml, so selecting site 1 can succeed only if the variable
  // takes precedence over the data directory.
  setenv("QUEUE_SITES", other.c_str(), 1);
  host::TaskHarness harness(dir, nullptr);  // its SITES.toml does not exist
  SiteContext context = nullptr;
  ASSERT_EQ(sitesInit(&context), 0);
  EXPECT_EQ(sitesSelect(context, 1), 0);
  sitesRelease(context);
}

// Only the first allocation, the file's path, is made to fail: toml++ ends the program when one
// fails inside its parser (noexcept code of its own), before sitesInit could see it.
TEST_F(SiteFileTest, InitOutOfMemoryFailsWithoutAnException) {
  write(kTwoSites);
  host::TaskHarness harness(dir, nullptr);  // a data directory too long for a string's own room
  SiteContext context = reinterpret_cast<SiteContext>(0x1);
  int32_t result = 0;
  ::testing::internal::CaptureStderr();
  // The result is stored through the captured reference because failAllocation has its own return
  // value: whether an allocation was in fact made to fail.
  bool failed = allocationfailure::failAllocation(1, [&] { result = sitesInit(&context); });
  // Collecting the output also ends the capture, so it comes before the ASSERT below, which may
  // leave the test early.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot read the site directory: out of memory\n");
  // If no allocation had failed, the checks around this one would say nothing about running out of
  // memory.
  ASSERT_TRUE(failed);
  EXPECT_NE(result, 0);
  EXPECT_EQ(context, nullptr);

  // The same pointer and folder work at the second try, so the failed call left nothing behind
  // that stands in the way of a later one.
  ASSERT_EQ(sitesInit(&context), 0) << "with all it asks for";
  EXPECT_EQ(sitesSelect(context, 20), 0);
  sitesRelease(context);
}

TEST_F(SiteFileTest, RefusedFileFailsInitWithOneLineOnStandardError) {
  write(kSite + "bogus = 1\n");
  host::TaskHarness harness(dir, nullptr);
  SiteContext context = reinterpret_cast<SiteContext>(0x1);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(sitesInit(&context), 0);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, file + ":5: unknown key \"bogus\" in [[site]]\n");
  EXPECT_EQ(context, nullptr);

  // The second way to fail, with the file gone: again a single line on standard error, this time
  // without a line number.
  fs::remove(file);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(sitesInit(&context), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), file + ": cannot open: No such file or directory\n");
}

}  // namespace
