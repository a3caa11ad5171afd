// The removal note: what a task notes before the record that forgets its files is written must
// read back whole after the process is gone, and what it wrote over or cleared must not.
#include "host/removal_note.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../support/temp_dir.h"

namespace {

using host::RemovalNote;

struct Read {
  bool found;
  int32_t site;
  std::string first, second;
};

Read readNote(const std::string &file, size_t size = 81) {
  RemovalNote note(file);
  Read read{false, 0, "", ""};
  char first[1100], second[1100];
  read.found = note.read(&read.site, first, second, size);
  if (read.found) {
    read.first = first;
    read.second = second;
  }
  return read;
}

class RemovalNoteTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"rmnote"};
  std::string file = dir.file("QUEUE.removal");
};

TEST_F(RemovalNoteTest, ReadsBackInAnotherProcessOnlyWhatTheLastNoteSays) {
  {
    RemovalNote note(file);
    ASSERT_TRUE(note.write(12, "/tmp/q/outbox/12/00000001.txt", "/tmp/q/token-of-site-12.tok"));
    // A shorter note over a longer one: the longer one's tail is no part of it.
    ASSERT_TRUE(note.write(3, "/tmp/q/in/3/a", nullptr));
  }
  Read read = readNote(file);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.site, 3);
  EXPECT_EQ(read.first, "/tmp/q/in/3/a");
  EXPECT_EQ(read.second, "");

  {
    RemovalNote note(file);
    ASSERT_TRUE(note.write(4, nullptr, "/tmp/q/token.tok"));
  }
  read = readNote(file);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.first, "");
  EXPECT_EQ(read.second, "/tmp/q/token.tok");

  {
    RemovalNote note(file);
    ASSERT_TRUE(note.write(0, nullptr, ""));  // cleared
  }
  EXPECT_FALSE(readNote(file).found);
}

TEST_F(RemovalNoteTest, ANoteThatDoesNotFitOrIsCutShortNamesNothing) {
  RemovalNote note(file);
  EXPECT_FALSE(note.write(1, std::string(1025, 'x').c_str(), nullptr)) << "longer than a note holds";
  ASSERT_TRUE(note.write(1, "/tmp/q/a-name-of-twenty", nullptr));
  EXPECT_FALSE(readNote(file, 10).found) << "a name longer than the reader's buffer";
  EXPECT_TRUE(readNote(file, 24).found);

  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x01\x00\x00\x00\x30\x00/tm", 9);
  EXPECT_FALSE(readNote(file).found) << "the name runs past the end of the file";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\x01\x00";
  EXPECT_FALSE(readNote(file).found);
}

TEST(RemovalNoteFile, IsNamedAfterTheTaskInTheDataDirectory) {
  EXPECT_EQ(RemovalNote::fileFor("/d/", "QUEUE   ", 8), "/d/QUEUE.removal");
  EXPECT_EQ(RemovalNote::fileFor("/d/", "Q/../x", 8), "/d/Q____x.removal");
  EXPECT_EQ(RemovalNote::fileFor("/d/", nullptr, 8), "/d/task.removal");
  EXPECT_EQ(RemovalNote::fileFor("/d/", "        ", 8), "/d/task.removal");
}

}  // namespace
