// What queuectl refuses where it enters: arguments with control characters, a shared table whose
// stored definition is not the standard one, a site file that is not a regular file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "queuectl_run.h"
#include "recman/standard_tables.h"
#include "recman/table_definition.h"

namespace queuectl_test {
namespace {

struct ControlText {
  const char* what;
  std::vector<std::string> arguments;
  int argument;  // the refused one's number, counting from 1 after "--data DIR"
  const char* shown;
};
void PrintTo(const ControlText& c, std::ostream* out) { *out << c.what; }

class QueuectlControlText : public QueuectlTest, public ::testing::WithParamInterface<ControlText> {};

// Refused before the command runs: no record, no site file, no head is written.
TEST_P(QueuectlControlText, IsRefusedAndNothingIsWritten) {
  const ControlText& c = GetParam();
  Outcome run = q(c.arguments);
  expectRefused(run, "queuectl: argument " + std::to_string(c.argument + 2) + " \"" + c.shown +
                         "\" holds a control character");
  EXPECT_FALSE(std::filesystem::exists(data_.file("SITES.toml")));
  EXPECT_TRUE(data_.heads().empty());
  EXPECT_TRUE(data_.items().empty());
  Outcome list = q({"sample", "add", "5", "plain"});
  EXPECT_EQ(list.status, 0) << list << "the same command without the character runs";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QueuectlControlText,
    ::testing::Values(
        ControlText{"newline_in_a_site_name", {"site", "add", "1", "North\nclinic", kTextModule}, 4,
                    "North\\x0aclinic"},
        ControlText{"tab_in_site_information",
                    {"site", "add", "1", "North", kTextModule, "--info", "dir=/srv\t/north"}, 7,
                    "dir=/srv\\x09/north"},
        ControlText{"escape_in_an_item_text",
                    {"enqueue", "--site", "1", "--type", "translated-file", "--text", "\x1b[2Jreport"}, 7,
                    "\\x1b[2Jreport"},
        ControlText{"delete_in_a_setting", {"setting", "set", "queue:parms1", "4\x7f"}, 4, "4\\x7f"},
        ControlText{"carriage_return_in_a_patient_name", {"patient", "add", "7", "P7", "Smith\r", "Ann"}, 5,
                    "Smith\\x0d"}),
    [](const auto& info) { return std::string(info.param.what); });

// Lines of a batch file enter records as arguments do: a JSON text with an encoded newline or NUL
// is refused with its line, and nothing is queued.
TEST_F(QueuectlTest, BatchLineWithAControlCharacterIsRefused) {
  data_.putHead(1, 0, 1, 0);
  for (const auto& [text, shown] : {std::pair<std::string, std::string>{"a\\nb", "a\\x0ab"},
                                    {"out\\u0000put", "out\\x00put"}}) {
    queue_run::writeFile(data_.file("batch.txt"),
                         "--site 1 --type translated-file --text fine\n"
                         "{\"site\": 1, \"type\": \"translated-file\", \"text\": \"" + text + "\"}\n");
    Outcome run = q({"enqueue", "--from", data_.file("batch.txt")});
    expectRefused(run, "line 2: \"" + shown + "\" holds a control character");
    EXPECT_TRUE(data_.items().empty());
  }
}

// A table made with another definition under a standard name: refused, with the file and the
// difference named, where queuectl used to read past its buffers.
TEST_F(QueuectlTest, TableWithAForeignDefinitionIsNamedWithTheDifference) {
  const std::string path = data_.file("QHEAD.DBF");
  recman::TableDefinition foreign = *recman::standardTable("QHEAD.DBF");
  foreign.keys[0].segments[0].length = 8;
  ASSERT_EQ(std::remove(path.c_str()), 0);
  for (const char* sidecar : {"-wal", "-shm"}) std::remove((path + sidecar).c_str());
  ASSERT_EQ(recman::createTable(path, foreign), STATUS_SUCCESS);
  queue_run::writeFile(data_.file("SITES.toml"), "");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"site", "list"}, std::vector<std::string>{"heads"}}) {
    Outcome run = q(command);
    expectRefused(run, "QHEAD.DBF: not a usable table file (" + path +
                           "): key 0 segment 0 is 8 bytes at offset 0, signed; the standard QHEAD.DBF "
                           "has 4 bytes at offset 0, signed");
  }
}

// The site file read as a file without sites, so every site looked unknown without a word.
TEST_F(QueuectlTest, SiteFileThatIsADirectoryIsNamedAsSuch) {
  data_.putHead(1, SITE_OUTPUT_READY, 1, 0);
  ASSERT_EQ(mkdir(data_.file("SITES.toml").c_str(), 0700), 0);
  Outcome run = q({"site", "list"});
  EXPECT_EQ(run.err, "queuectl site list: warning: " + data_.file("SITES.toml") +
                         ": not a regular file (a directory)\n")
      << run;
  Outcome add = q({"site", "add", "2", "South", kTextModule});
  expectRefused(add, data_.file("SITES.toml") + ": not a regular file (a directory)");
}

}  // namespace
}  // namespace queuectl_test
