// Files that replace their earlier version whole, and what a killed writer leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "queue_run.h"

extern "C" {
#include "durable_file.h"
}

namespace {

using queue_run::filesIn;
using queue_run::readFile;
using queue_run::writeFile;

// A second write under the same name must swap the content whole and leave only the final file. A
// number that is exported again therefore cannot show a mix of two versions.
TEST(DurableFile, ARepeatReplacesTheFileAndLeavesNoPart) {
  queue_run::TempDir dir;
  char out[256] = "";
  ASSERT_EQ(writeReplacing(dir.path().c_str(), "site1-item5.hl7", "first", 5, out, 255), 0);
  EXPECT_EQ(std::string(out), dir.path() + "/site1-item5.hl7");
  // A leftover of a killed attempt under the temporary name is overwritten, not appended to.
  writeFile(dir.path() + "/.site1-item5.hl7.part", "stale and much longer");
  // The stale part holds 21 characters and the new content 6, so a part reopened without being
  // truncated would show its old tail in the check below.
  ASSERT_EQ(writeReplacing(dir.path().c_str(), "site1-item5.hl7", "second", 6, out, 255), 0);
  EXPECT_EQ(readFile(out), "second");
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"site1-item5.hl7"});
}

TEST(DurableFile, APathThatWouldNotFitWritesNothing) {
  queue_run::TempDir dir;
  char out[256] = "unchanged";
  // The last argument counts path characters without the terminator: 15 is the length of the file
  // name and 1 the slash. With one less the call must fail before it touches the folder or out.
  const size_t fits = dir.path().size() + 1 + 15;  // "<dir>/site1-item5.hl7"
  EXPECT_EQ(writeReplacing(dir.path().c_str(), "site1-item5.hl7", "x", 1, out, fits - 1),
            FILE_PATH_TOO_LONG);
  EXPECT_STREQ(out, "unchanged");
  EXPECT_TRUE(filesIn(dir.path()).empty());
  EXPECT_EQ(writeReplacing(dir.path().c_str(), "site1-item5.hl7", "x", 1, out, fits), 0);
  EXPECT_NE(writeReplacing((dir.path() + "/missing").c_str(), "a", "x", 1, out, 255), 0);
}

TEST(DurableFile, StalePartsOfOneSiteAreRemovedAndNothingElse) {
  queue_run::TempDir dir;
  for (const char* name : {".site1-item5.hl7.part", ".site1-item6.hl7.part", "site1-item7.hl7",
                           ".site12-item5.hl7.part", ".site1-item5.hl7", "site1-x.part"}) {
    writeFile(dir.path() + "/" + name, "x");
  }
  // The hyphen in the prefix keeps site 12 out. A name must have the leading dot, the prefix and
  // the .part ending to be removed, so each survivor lacks at least one of them.
  removeStaleParts(dir.path().c_str(), "site1-");
  EXPECT_EQ(filesIn(dir.path()),
            (std::vector<std::string>{".site1-item5.hl7", ".site12-item5.hl7.part",
                                      "site1-item7.hl7", "site1-x.part"}));
}

}  // namespace
