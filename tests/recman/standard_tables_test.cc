// The five shared tables: their frozen definitions, and creating all of them or none.
#include <sys/stat.h>

#include <fstream>

#include "recman/standard_tables.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyType;

// One line per key: "offset:length:type[+offset:length:type] dup|unique", types S, U, C(haracter).
std::string describe(const recman::TableDefinition& definition) {
  std::string text = std::to_string(definition.recordLength);
  for (const recman::KeyDefinition& key : definition.keys) {
    text += " |";
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const recman::KeySegment& segment = key.segments[s];
      text += (s ? "+" : " ") + std::to_string(segment.offset) + ":" + std::to_string(segment.length) + ":" +
              (segment.type == KeyType::Signed ? "S" : segment.type == KeyType::Unsigned ? "U" : "C");
    }
    text += key.duplicates ? " dup" : " unique";
  }
  return text;
}

const std::vector<std::pair<std::string, std::string>> kFrozen = {
    {"QHEAD.DBF", "112 | 0:4:S unique | 4:2:S dup | 6:4:S dup"},
    {"QREP.DBF", "498 | 0:4:S dup | 0:4:S+6:2:S dup | 4:2:U dup"},
    {"SAMPLES.DBF", "48 | 8:20:C dup | 28:4:S dup | 32:4:U dup | 36:12:C dup | 0:4:S unique"},
    {"PATIENT.DBF", "130 | 0:20:C dup | 20:30:C dup | 20:30:C+50:30:C dup | 84:4:U dup | 102:4:S unique"},
    {"DEFAULTS.DBF", "120 | 0:40:C unique"},
};

TEST(StandardTables, DefinitionsAreTheFrozenOnesInOrder) {
  const auto& tables = recman::standardTables();
  ASSERT_EQ(tables.size(), kFrozen.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(tables[i].fileName, kFrozen[i].first);
    EXPECT_EQ(describe(tables[i].definition), kFrozen[i].second) << tables[i].fileName;
    EXPECT_EQ(recman::standardTable(kFrozen[i].first), &tables[i].definition);
  }
  EXPECT_EQ(recman::standardTable("QHEAD.DB"), nullptr);
  EXPECT_EQ(recman::standardTable("qhead.dbf"), nullptr);
}

TEST(StandardTables, CreatesAllFiveWithTheirDefinitionsStored) {
  TempDir dir;
  std::string error;
  ASSERT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_SUCCESS) << error;
  for (const auto& [file, expected] : kFrozen) {
    recman::TableDefinition stored;
    ASSERT_EQ(recman::readTableDefinition(dir.file(file), &stored), STATUS_SUCCESS) << file;
    EXPECT_EQ(describe(stored), expected);
    Handle handle;
    EXPECT_EQ(handle.open(dir.file(file)), STATUS_SUCCESS);
    handle.close();
  }
}

TEST(StandardTables, RefusesWith59WhenAnyExistsAndCreatesNone) {
  for (const auto& [existing, unused] : kFrozen) {
    SCOPED_TRACE(existing);
    TempDir dir;
    { std::ofstream(dir.file(existing)) << "data"; }
    std::string error;
    EXPECT_EQ(recman::createStandardTables(dir.path() + "/", &error), STATUS_FILE_EXISTS);
    EXPECT_NE(error.find(dir.file(existing)), std::string::npos) << error;
    for (const auto& [file, alsoUnused] : kFrozen) {
      struct stat info;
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
  for (const auto& [file, unused] : kFrozen) {
    struct stat info;
    EXPECT_NE(stat(dir.file(file).c_str(), &info), 0) << file << " was left behind";
  }
}

}  // namespace
}  // namespace recman_test
