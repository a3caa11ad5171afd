// The removal note and the deletion of forgotten files: what the note holds byte for byte, that it
// is on disk before the record that forgets a file is written, that a deletion reaches the disk
// before the note is cleared, that a note left behind (also by an earlier version) is finished
// at the next start, and that a file stays when the batch that forgets it fails to commit.
//
// This binary is linked with --wrap for fdatasync, fsync, unlink and pwrite: the calls made from
// the executable's own objects (the module's code among them) go through the recording wrappers
// below, while the record manager's SQLite in its shared library syncs unrecorded. At the note's
// sync and at each deletion a wrapper also reads QREP.DBF from disk, as another process would.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "passes/passes.h"
#include "recman/record_manager.h"
#include "store/file_services.h"
#include "store/item_files.h"
#include "store/left_removal.h"
#include "store/queue_tables.h"
#include "store/removal_note.h"

namespace {

// ---- The recording seam ------------------------------------------------------------------------

struct Seam {
  bool recording = false;
  std::string itemsFile;  // QREP.DBF, read at a note's sync and at a deletion
  std::vector<std::string> events;
};
Seam seam;

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code error;
  std::string path = std::filesystem::read_symlink(link, error).string();
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) path += '/';
  return path;
}

// Items of QREP.DBF on disk, through a connection of its own.
int itemsOnDisk() {
  sqlite3 *db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(seam.itemsFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &statement, nullptr);
    if (statement && sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

void record(const std::string &event, bool withItems) {
  if (!seam.recording) return;
  seam.recording = false;  // what the reading does is no part of the record
  std::string text = event;
  if (withItems) text += " [" + std::to_string(itemsOnDisk()) + " items]";
  seam.events.push_back(text);
  seam.recording = true;
}

bool isNote(const std::string &path) { return path.size() > 8 && path.ends_with(".removal"); }

}  // namespace

extern "C" {
int __real_fdatasync(int fd);
int __real_fsync(int fd);
int __real_unlink(const char *path);
ssize_t __real_pwrite(int fd, const void *bytes, size_t length, off_t offset);

int __wrap_fdatasync(int fd) {
  const std::string path = pathOf(fd);
  record("fdatasync " + path, isNote(path));
  return __real_fdatasync(fd);
}
int __wrap_fsync(int fd) {
  record("fsync " + pathOf(fd), false);
  return __real_fsync(fd);
}
int __wrap_unlink(const char *path) {
  const int result = __real_unlink(path);
  record(std::string("unlink ") + path, true);
  return result;
}
// A note written: "note names" when it names a file, "note cleared" when it names none.
ssize_t __wrap_pwrite(int fd, const void *bytes, size_t length, off_t offset) {
  const std::string path = pathOf(fd);
  if (isNote(path)) {
    uint16_t first = 0, second = 0;
    const auto *note = static_cast<const uint8_t *>(bytes);
    if (length >= 6) std::memcpy(&first, note + 4, 2);
    if (length >= 8u + first) std::memcpy(&second, note + 6 + first, 2);
    record(first != 0 || second != 0 ? "note names" : "note cleared", false);
  }
  return __real_pwrite(fd, bytes, length, offset);
}
}

namespace {

constexpr uint32_t kDay = 86400;

class RemovalNoteTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    if (HasFatalFailure()) return;
    char path[4096];
    ASSERT_TRUE(removalNoteFile(dataDir.c_str(), kTaskName, path, sizeof path));
    noteFile = path;
    seam.itemsFile = dataDir + "QREP.DBF";
    seam.events.clear();
  }
  void TearDown() override {
    seam.recording = false;
    recman::setCommitFault(nullptr);
    PassFixture::TearDown();
  }

  // What the wrappers saw while `run` ran, with the data directory's path left out.
  template <typename Run>
  std::vector<std::string> eventsOf(Run run) {
    seam.events.clear();
    seam.recording = true;
    run();
    seam.recording = false;
    std::vector<std::string> events;
    for (std::string event : seam.events) {
      for (size_t at; (at = event.find(dataDir)) != std::string::npos;)
        event.replace(at, dataDir.size(), "<data>/");
      events.push_back(event);
    }
    return events;
  }

  std::string noteBytes() const {
    std::ifstream in(noteFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void putNoteBytes(const std::string &bytes) const {
    std::ofstream(noteFile, std::ios::binary | std::ios::trunc) << bytes;
  }

  struct Read {
    bool found = false;
    int32_t site = 0;
    std::string first, second;
  };
  static Read readNote(size_t size = kWidestFileField + 1) {
    Read read;
    char first[kLongestNoteName + 1], second[kLongestNoteName + 1];
    read.found = readRemovalNote(&read.site, first, second, size);
    if (read.found) {
      read.first = first;
      read.second = second;
    }
    return read;
  }

  void addExpiredSite(int32_t site) {
    QueueHeadRecord head = makeHead(site, SITE_DONE_NO_OUTPUT);
    head.lastActivity = hostNow() - 5 * kDay;
    insertHead(head);
  }
  bool headExists(int32_t site) {
    QueueHeadRecord head;
    return readHead(site, &head);
  }

  // The task's QREP.DBF opened again with its writes batched, whatever the suite's durability.
  void batchTheTasksItems() {
    std::ofstream(dataDir + "recman.toml") << "durability = \"batched\"\nbatch_window_ms = 200\n";
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, taskState.items.positionBlock, nullptr, &length, nullptr, 0, 0);
    ASSERT_EQ(hostOpenTable(taskState.items.keys, seam.itemsFile.c_str(), 0,
                            taskState.items.positionBlock),
              0);
  }

  std::string noteFile;
};

std::string le16(uint16_t value) { return std::string(reinterpret_cast<char *>(&value), 2); }
std::string le32(int32_t value) { return std::string(reinterpret_cast<char *>(&value), 4); }

// ---- The note's bytes ----------------------------------------------------------------------------

TEST_F(RemovalNoteTest, HoldsTheSiteAndEachNameAfterItsLength) {
  ASSERT_TRUE(writeRemovalNote(12, "/q/out/12/1.txt", "/q/t.tok"));
  EXPECT_EQ(noteBytes(), le32(12) + le16(15) + "/q/out/12/1.txt" + le16(8) + "/q/t.tok");

  // A shorter note over it: written in place, its end told by its lengths.
  ASSERT_TRUE(writeRemovalNote(3, nullptr, "/q/a"));
  EXPECT_EQ(noteBytes().substr(0, 12), le32(3) + le16(0) + le16(4) + "/q/a");
  Read read = readNote();
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.site, 3);
  EXPECT_EQ(read.first, "");
  EXPECT_EQ(read.second, "/q/a");

  // Cleared in place: a note of no name, which the previous version read as none as well.
  ASSERT_TRUE(writeRemovalNote(0, "", nullptr));
  EXPECT_EQ(noteBytes().substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(noteBytes().size(), 31u) << "the file keeps its length";
  EXPECT_FALSE(readNote().found);
}

TEST_F(RemovalNoteTest, ANoteThatDoesNotFitOrIsCutShortNamesNothing) {
  EXPECT_FALSE(writeRemovalNote(1, std::string(kLongestNoteName + 1, 'x').c_str(), nullptr))
      << "longer than a note holds";
  ASSERT_TRUE(writeRemovalNote(1, "/tmp/q/a-name-of-twenty", nullptr));
  EXPECT_FALSE(readNote(10).found) << "a name longer than the reader's buffer";
  EXPECT_TRUE(readNote(24).found);

  struct Case {
    const char *name;
    bool file;
    std::string bytes;
  } cases[] = {
      {"no file", false, ""},
      {"an empty file", true, ""},
      {"a site cut short", true, std::string("\x01\x00", 2)},
      {"the name runs past the end", true, le32(1) + le16(0x30) + "/tm"},
      {"the second length cut short", true, le32(1) + le16(2) + "/a" + "\x01"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(noteFile);
    if (c.file) putNoteBytes(c.bytes);
    EXPECT_FALSE(readNote().found);
  }
}

TEST(RemovalNoteFile, IsNamedAfterTheTaskInTheDataDirectory) {
  struct Case {
    const char *directory, *task, *file;
  } cases[] = {
      {"/d/", "QUEUE   ", "/d/QUEUE.removal"},
      {"/d/", "QUEUE_S ", "/d/QUEUE_S.removal"},
      {"/d/", "Q/../x", "/d/Q____x.removal"},
      {"/d/", "AB CD EFGH", "/d/ABCDEF.removal"},  // eight characters, the spaces among them
      {"/d/", nullptr, "/d/task.removal"},
      {"/d/", "        ", "/d/task.removal"},
  };
  for (const Case &c : cases) {
    char path[64];
    ASSERT_TRUE(removalNoteFile(c.directory, c.task, path, sizeof path));
    EXPECT_EQ(std::string(path), c.file) << (c.task ? c.task : "(null)");
  }
  char shortPath[16];
  EXPECT_FALSE(removalNoteFile("/a/long/data/directory/", "QUEUE_S ", shortPath, sizeof shortPath));
}

// ---- On disk, in order --------------------------------------------------------------------------

// The purge of an item: its note on disk while the item still is, the item gone from disk before
// its file goes, the file's folder synced before the note is cleared. The first note also puts
// the note file's entry on disk.
TEST_F(RemovalNoteTest, PurgeNotesOnDiskFirstAndClearsOnceTheDeletionIs) {
  addExpiredSite(1);
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED, makeFile("out/1/a.txt")));
  addExpiredSite(2);
  QueueItemRecord token = makeItem(2, ITEM_TOKEN_FILE, ITEM_QUEUED, makeFile("out/2/b.txt"));
  const std::string tokenFile = makeFile("tokens/b.tok");
  std::memcpy(token.payload, tokenFile.c_str(), tokenFile.size() + 1);
  insertItem(token);

  const std::vector<std::string> events = eventsOf([] { purgePass(); });

  EXPECT_EQ(events, (std::vector<std::string>{
                        "note names",
                        "fdatasync <data>/QUEUE_S.removal [2 items]",
                        "fsync <data>/",
                        "unlink <data>/out/1/a.txt [1 items]",
                        "fsync <data>/out/1/",
                        "note cleared",
                        "note names",
                        "fdatasync <data>/QUEUE_S.removal [1 items]",
                        "unlink <data>/out/2/b.txt [0 items]",
                        "unlink <data>/tokens/b.tok [0 items]",
                        "fsync <data>/out/2/",
                        "fsync <data>/tokens/",
                        "note cleared",
                    }));
  EXPECT_FALSE(headExists(1));
  EXPECT_FALSE(headExists(2));
}

// Two files in one folder: one sync of it serves both deletions. A field that names no file
// neither commits nor syncs, and clearing a note already clear writes nothing.
TEST_F(RemovalNoteTest, OneSyncPerFolderAndNoneWithoutAFile) {
  const std::string a = makeFile("out/a.txt");
  const std::string b = makeFile("out/b.txt");
  EXPECT_EQ(eventsOf([&] { EXPECT_TRUE(removeForgottenFiles(a.c_str(), b.c_str())); }),
            (std::vector<std::string>{"unlink <data>/out/a.txt [0 items]",
                                      "unlink <data>/out/b.txt [0 items]", "fsync <data>/out/"}));
  EXPECT_FALSE(fileExists(a));
  EXPECT_FALSE(fileExists(b));

  ASSERT_TRUE(writeRemovalNote(1, a.c_str(), nullptr));
  clearRemovalNote();
  char none[ITEM_FILE_PATH_SIZE] = {};
  EXPECT_EQ(eventsOf([&] {
              noteForgottenFile(1, none, sizeof none);
              removeNamedFile(none, sizeof none);
              clearRemovalNote();
            }),
            std::vector<std::string>{});
}

// ---- What a start finds ---------------------------------------------------------------------------

// A note as the previous version left it after a kill: site 7, the received file, no second
// name, and the tail of a longer note before it. The start deletes the file, syncs its folder,
// and only then clears the note.
TEST_F(RemovalNoteTest, ANoteLeftByThePreviousVersionIsFinishedAtTheNextStart) {
  const std::string left = makeFile("inbound/7/received.txt");
  const std::string kept = makeFile("inbound/7/kept.txt");
  insertHead(makeHead(7, SITE_INBOUND_DONE));
  insertItem(makeItem(7, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, kept));
  putNoteBytes(le32(7) + le16(static_cast<uint16_t>(left.size())) + left + le16(0) +
               "tail of an older, longer note");

  const std::vector<std::string> events = eventsOf([] { finishLeftRemoval(); });

  EXPECT_EQ(events, (std::vector<std::string>{"unlink <data>/inbound/7/received.txt [1 items]",
                                              "fsync <data>/inbound/7/", "note cleared"}));
  EXPECT_FALSE(fileExists(left));
  EXPECT_TRUE(fileExists(kept));
  EXPECT_FALSE(readNote().found);
}

// A deletion whose folder cannot be synced may not be on disk: the note stays for the next start.
TEST_F(RemovalNoteTest, ANoteStaysWhileADeletionMayNotBeOnDisk) {
  insertHead(makeHead(7, SITE_INBOUND_DONE));
  // Its folder is gone, so no deletion in it can be synced.
  const std::string gone = dataDir + "vanished/received.txt";
  ASSERT_TRUE(writeRemovalNote(7, gone.c_str(), nullptr));
  finishLeftRemoval();
  EXPECT_TRUE(readNote().found);

  std::filesystem::create_directories(dataDir + "vanished");
  finishLeftRemoval();
  EXPECT_FALSE(readNote().found);
}

// ---- A commit that fails ------------------------------------------------------------------------

bool failItemCommits(const char *path) { return std::strstr(path, "QREP.DBF") != nullptr; }

// Batched writes: the deletion's commit fails and is undone, so the file stays with the item that
// still names it on disk, and the site keeps its head. A start then keeps the file (an item names
// it), and the next purge, whose commit succeeds, removes everything.
TEST_F(RemovalNoteTest, AFileStaysWhenTheRecordThatForgetsItFailsToCommit) {
  batchTheTasksItems();
  if (HasFatalFailure()) return;
  addExpiredSite(1);
  const std::string file = makeFile("out/1/a.txt");
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED, file));

  // What the other tasks wrote is on disk before commits fail (with the suite batched, their
  // handles batch on this thread too).
  ASSERT_EQ(recman::commitPendingWrites(), 0);
  recman::setCommitFault(failItemCommits);
  purgePass();
  recman::setCommitFault(nullptr);
  ASSERT_EQ(statuses().size(), 1u);
  EXPECT_EQ(statuses()[0].code(), errorCode(kRecordManagerBase, STATUS_IO_ERROR))
      << "the failed commit is the task's status";

  EXPECT_TRUE(fileExists(file));
  EXPECT_EQ(itemsOnDisk(), 1);
  EXPECT_TRUE(headExists(1));
  finishLeftRemoval();
  EXPECT_TRUE(fileExists(file)) << "the item on disk names it";

  purgePass();
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(itemsOnDisk(), 0);
  EXPECT_FALSE(headExists(1));
}

// The same for a file a report replaces: the task's batch holds the update that forgets it.
TEST_F(RemovalNoteTest, ARemovalAfterAFailedCommitKeepsTheFile) {
  batchTheTasksItems();
  if (HasFatalFailure()) return;
  const std::string file = makeFile("out/a.txt");
  QueueItemRecord &item = taskState.item;
  item = makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED);
  ASSERT_EQ(itemOp(OP_INSERT, &item, 0), 0);

  recman::setCommitFault(failItemCommits);
  EXPECT_FALSE(removeForgottenFiles(file.c_str(), nullptr));
  recman::setCommitFault(nullptr);
  EXPECT_TRUE(fileExists(file));
  EXPECT_EQ(itemsOnDisk(), 0) << "the batch was undone";
}

}  // namespace
