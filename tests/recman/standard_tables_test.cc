// The five shared tables: their frozen definitions, and creating all of them or none.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "recman/standard_tables.h"
#include "recman/table_definition.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyType;

// One line per key: "offset:length:type[+offset:length:type] dup|unique", types S, U, C(haracter).
std::string describe(const recman::TableDefinition& definition) {
  // The record length leads the text and each key follows after " |", so 120-byte records with a
  // single unique 40-byte string key at offset 0 read "120 | 0:40:C unique".
  std::string text = std::to_string(definition.recordLength);
  for (const recman::KeyDefinition& key : definition.keys) {
    text += " |";
    // The first segment is set off by a space and later ones by "+", so a key of two segments
    // stays one entry: "20:30:C+50:30:C dup".
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const recman::KeySegment& segment = key.segments[s];
      text += (s ? "+" : " ") + std::to_string(segment.offset) + ":" + std::to_string(segment.length) + ":" +
              (segment.type == KeyType::Signed ? "S" : segment.type == KeyType::Unsigned ? "U" : "C");
    }
    text += key.duplicates ? " dup" : " unique";
  }
  return text;
}

// Written out as literals rather than derived from the library, so a changed offset, length, type
// or duplicates flag there makes a test fail here. The order counts too, because the first test
// compares the two lists index by index.
const std::vector<std::pair<std::string, std::string>> kFrozen = {
    {"QHEAD.DBF", "112 | 0:4:S unique | 4:2:S dup | 6:4:S dup"},
    {"QREP.DBF", "498 | 0:4:S dup | 0:4:S+6:2:S dup | 4:2:U dup"},
    {"SAMPLES.DBF", "48 | 8:20:C dup | 28:4:S dup | 32:4:U dup | 36:12:C dup | 0:4:S unique"},
    {"PATIENT.DBF", "130 | 0:20:C dup | 20:30:C dup | 20:30:C+50:30:C dup | 84:4:U dup | 102:4:S unique"},
    {"DEFAULTS.DBF", "120 | 0:40:C unique"},
};

TEST(StandardTables, DefinitionsAreTheFrozenOnesInOrder) {
  const auto& tables = recman::standardTables();
  // This has to stop the test, since the loop uses the same index on both lists and a longer
  // standard list would run past the end of kFrozen.
  ASSERT_EQ(tables.size(), kFrozen.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].fileName, kFrozen[i].first);
    EXPECT_EQ(describe(tables[i].definition), kFrozen[i].second) << tables[i].fileName;
    // Compares addresses, not contents: the lookup by name must hand out the definition inside the
    // shared list itself, not a copy of it.
    EXPECT_EQ(recman::standardTable(kFrozen[i].first), &tables[i].definition);
  }
  // The lookup wants the whole name in its exact case; a shortened or lower-case name gives a null
  // pointer.
  EXPECT_EQ(recman::standardTable("QHEAD.DB"), nullptr);
  EXPECT_EQ(recman::standardTable("qhead.dbf"), nullptr);
}

TEST(StandardTables, CreatesAllFiveWithTheirDefinitionsStored) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_SUCCESS) << error;
  // Checks what each file on disk holds rather than the list in memory, then opens it through the
  // caller's interface as well.
  for (const auto& [file, expected] : kFrozen) {
    recman::TableDefinition stored;
    ASSERT_EQ(recman::readTableDefinition(dir.file(file), &stored), STATUS_SUCCESS) << file;
    EXPECT_EQ(describe(stored), expected);
    Handle handle;
    EXPECT_EQ(handle.open(dir.file(file)), STATUS_SUCCESS);
    handle.close();
  }
}

// Each round plants one of the five files in a fresh directory, so the refusal can't depend on
// where the existing file stands in the list. With DEFAULTS.DBF, the last one, in the way, the
// four before it must still not appear.
TEST(StandardTables, RefusesWith59WhenAnyExistsAndCreatesNone) {
  for (const auto& [existing, unused] : kFrozen) {
    SCOPED_TRACE(existing);
    TempDir dir;
    { std::ofstream(dir.file(existing)) << "data"; }
    std::string error;
    EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_FILE_EXISTS);
    // The message has to carry the full path of the file that is in the way, not just its name.
    EXPECT_NE(error.find(dir.file(existing)), std::string::npos) << error;
    for (const auto& [file, alsoUnused] : kFrozen) {
      struct stat info;
      // The planted file is skipped because it is there by design; for the others a failing stat
      // shows that nothing was created.
      if (file != existing) {
        EXPECT_NE(stat(dir.file(file).c_str(), &info), 0) << file << " was created";
      }
    }
  }
}

TEST(StandardTables, FailureHalfwayLeavesNoTableBehind) {
  TempDir dir;
  // A directory where PATIENT.DBF's WAL file would go: the first three tables are made, then one fails.
  ASSERT_EQ(mkdir(dir.file("PATIENT.DBF-wal").c_str(), 0700), 0);
  std::string error;
  EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_IO_ERROR);
  EXPECT_NE(error.find("PATIENT.DBF"), std::string::npos) << error;
  // All five names are checked: the tables finished before the failure must be gone, and so must
  // PATIENT.DBF itself, whose own creation broke off.
  for (const auto& [file, unused] : kFrozen) {
    struct stat info;
    EXPECT_NE(stat(dir.file(file).c_str(), &info), 0) << file << " was left behind";
  }
}

// A file under a standard name that another definition made: every open is refused with 30 and
// writes nothing into the caller's key handles, and a tool learns the difference.
struct ForeignDefinition {
  const char* name;
  const char* file;
  // Applied to a copy of the standard definition of `file`, so a case states only what it alters.
  std::function<void(recman::TableDefinition&)> change;
  // The exact text checkTableFile must report, compared as a whole.
  const char* difference;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const ForeignDefinition& c, std::ostream* out) { *out << c.name; }

class ForeignDefinitionTest : public ::testing::TestWithParam<ForeignDefinition> {};

// Creating the altered table succeeds, so it is the open, the definition read and the check that
// refuse it. Renaming the file then shows that the refusal hangs on the name: the same content is
// accepted as OWN.DBF.
TEST_P(ForeignDefinitionTest, IsRefusedUnderTheStandardNameAndOpensUnderAnother) {
  const ForeignDefinition& c = GetParam();
  TempDir dir;
  // The dereference makes a copy, which keeps the change away from the shared list that later
  // cases start from. `file` must be a standard name, as the lookup gives null for others.
  recman::TableDefinition definition = *recman::standardTable(c.file);
  c.change(definition);
  ASSERT_EQ(recman::createTable(dir.file(c.file), definition), STATUS_SUCCESS);

  Handle handle;
  // Handle starts with zeroed keys, so a marker other than 0 is needed to notice an open that
  // writes zeros.
  for (KeyHandle& key : handle.keys) key = -7;
  EXPECT_EQ(handle.open(dir.file(c.file)), STATUS_NOT_A_TABLE);
  for (KeyHandle key : handle.keys) ASSERT_EQ(key, -7) << "a refused open fills no key handle";
  // A refused open leaves nothing open behind the position block, so there is nothing to close.
  EXPECT_EQ(handle.close(), STATUS_FILE_NOT_OPEN);
  recman::TableDefinition read;
  EXPECT_EQ(recman::readTableDefinition(dir.file(c.file), &read), STATUS_NOT_A_TABLE);
  std::string reason;
  EXPECT_EQ(recman::checkTableFile(dir.file(c.file), &reason), STATUS_NOT_A_TABLE);
  EXPECT_EQ(reason, c.difference);

  // The same file under a name of its own is an ordinary table.
  ASSERT_EQ(rename(dir.file(c.file).c_str(), dir.file("OWN.DBF").c_str()), 0);
  EXPECT_EQ(handle.open(dir.file("OWN.DBF")), STATUS_SUCCESS);
  EXPECT_EQ(handle.close(), STATUS_SUCCESS);
  EXPECT_EQ(recman::checkTableFile(dir.file("OWN.DBF"), &reason), STATUS_SUCCESS);
}

// Key and segment numbers in the messages count from 0: key 3 of PATIENT.DBF is its fourth,
// 84:4:U. The lambda at the end turns each name into part of the test's name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tables, ForeignDefinitionTest,
    ::testing::Values(
        ForeignDefinition{"QheadKey0OfEightBytes", "QHEAD.DBF",
                          [](recman::TableDefinition& d) { d.keys[0].segments[0].length = 8; },
                          "key 0 segment 0 is 8 bytes at offset 0, signed; the standard QHEAD.DBF has 4 "
                          "bytes at offset 0, signed"},
        ForeignDefinition{"QheadKey0OfALongString", "QHEAD.DBF",
                          [](recman::TableDefinition& d) {
                            // The record has to grow along with the key, as a segment of 4484
                            // bytes at offset 0 doesn't fit into 112. Two things now differ from
                            // the standard, and the expected message names only the record length.
                            d.recordLength = 4500;
                            d.keys[0].segments[0] = {0, 4484, KeyType::String};
                          },
                          "records are 4500 bytes; the standard QHEAD.DBF has 112"},
        ForeignDefinition{"QrepKey0OfSixBytes", "QREP.DBF",
                          [](recman::TableDefinition& d) { d.keys[0].segments[0] = {0, 6, KeyType::String}; },
                          "key 0 segment 0 is 6 bytes at offset 0, string; the standard QREP.DBF has 4 "
                          "bytes at offset 0, signed"},
        ForeignDefinition{"QheadKey1OnAnotherField", "QHEAD.DBF",
                          [](recman::TableDefinition& d) { d.keys[1].segments[0].offset = 10; },
                          "key 1 segment 0 is 2 bytes at offset 10, signed; the standard QHEAD.DBF has 2 "
                          "bytes at offset 4, signed"},
        ForeignDefinition{"QrepKey1WithoutItsSecondSegment", "QREP.DBF",
                          [](recman::TableDefinition& d) { d.keys[1].segments.pop_back(); },
                          "key 1 has 1 segments; the standard QREP.DBF has 2"},
        ForeignDefinition{"SamplesWithAnExtraKey", "SAMPLES.DBF",
                          [](recman::TableDefinition& d) { d.keys.push_back(d.keys[0]); },
                          "6 keys; the standard SAMPLES.DBF has 5"},
        ForeignDefinition{"DefaultsAllowingDuplicates", "DEFAULTS.DBF",
                          [](recman::TableDefinition& d) { d.keys[0].duplicates = true; },
                          "key 0 allows duplicates; the standard DEFAULTS.DBF refuses them"},
        ForeignDefinition{"PatientKey3Signed", "PATIENT.DBF",
                          [](recman::TableDefinition& d) { d.keys[3].segments[0].type = KeyType::Signed; },
                          "key 3 segment 0 is 4 bytes at offset 84, signed; the standard PATIENT.DBF has "
                          "4 bytes at offset 84, unsigned"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace recman_test
