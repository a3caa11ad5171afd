// Placing files in the site folders: complete files only, never over an existing one, and paths
// that would not fit refused before anything moves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "queue_run.h"

extern "C" {
#include "file_moves.h"
}

// The disk as file_moves.c sees it (linked into this program, its fsync calls come here): each
// flushed path is noted, and the flush of `failingFlush` fails as a write error reports itself.
namespace {
// Holds the paths in call order, so a test can check which flush came first. It is filled by every
// fsync of this program, so it has to be cleared just before the call under test.
std::vector<std::string> flushed;
std::string failingFlush;
}  // namespace

// The descriptor is turned back into a path through its link in /proc/self/fd, which gives the
// absolute path with symbolic links resolved. A path equal to failingFlush gets -1 with errno EIO
// and is never really flushed, though it is still noted. If the link cannot be read, the call goes
// straight to the real fsync.
extern "C" int fsync(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so one byte is held back for the one added below.
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length >= 0) {
    path[length] = '\0';
    flushed.push_back(path);
    if (failingFlush == path) {
      errno = EIO;
      return -1;
    }
  }
  using Fsync = int (*)(int);
  // RTLD_NEXT finds the definition that comes after this one in the search order; calling fsync by
  // name here would recurse without end. The lookup is done once and kept.
  static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

using queue_run::filesIn;
using queue_run::readFile;
using queue_run::writeFile;

class FileMoves : public ::testing::Test {
 protected:
  std::string folder(const std::string& name) {
    std::string path = dir_.file(name);
    std::filesystem::create_directories(path);
    return path;
  }
  queue_run::TempDir dir_;
  // The tests pass 255 as the limit for these 256 bytes: the limit counts the characters of the
  // path, and the terminator needs one more.
  char out_[256] = "";
};

TEST_F(FileMoves, AWriteReplacesItsOwnNameAndLeavesNoPartFile) {
  std::string outbox = folder("outbox");
  ASSERT_EQ(writeFileReplacing(outbox.c_str(), "a.txt", "one", 3, out_, 255), 0);
  EXPECT_EQ(std::string(out_), outbox + "/a.txt");
  ASSERT_EQ(writeFileReplacing(outbox.c_str(), "a.txt", "two", 3, out_, 255), 0);
  EXPECT_EQ(std::string(out_), outbox + "/a.txt");
  ASSERT_EQ(writeFileReplacing(outbox.c_str(), "noext", "three", 5, out_, 255), 0);
  // filesIn also lists names that begin with a dot, so a temporary file left behind by any of the
  // three writes would show up here.
  EXPECT_EQ(filesIn(outbox), (std::vector<std::string>{"a.txt", "noext"}));
  EXPECT_EQ(readFile(outbox + "/a.txt"), "two");
}

// A process that was killed while writing leaves its temporary file; a later process of the same
// id writes over it, and nothing of the old content stays.
TEST_F(FileMoves, ATemporaryFileLeftByAProcessOfTheSameIdIsWrittenOver) {
  std::string outbox = folder("outbox");
  const std::string part = outbox + "/.a.txt." + std::to_string(getpid()) + ".part";
  // The length matters: if the three bytes of "new" were written without truncating the file, the
  // result would read "newt by a killed process" and so on.
  writeFile(part, "left by a killed process, longer than the new content");
  ASSERT_EQ(writeFileReplacing(outbox.c_str(), "a.txt", "new", 3, out_, 255), 0);
  EXPECT_EQ(readFile(outbox + "/a.txt"), "new");
  EXPECT_EQ(filesIn(outbox), (std::vector<std::string>{"a.txt"}));
}

TEST_F(FileMoves, APathThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  std::string outbox = folder("outbox");
  const size_t limit = outbox.size() + 1 + 5;  // room for "a.txt" exactly
  // "ab.txt" is one character over the limit. The limit holds for the final path alone: "a.txt" is
  // accepted below although its temporary name is longer.
  EXPECT_EQ(writeFileReplacing(outbox.c_str(), "ab.txt", "x", 1, out_, limit), FILE_PATH_TOO_LONG);
  EXPECT_TRUE(filesIn(outbox).empty());
  ASSERT_EQ(writeFileReplacing(outbox.c_str(), "a.txt", "x", 1, out_, limit), 0);
  EXPECT_EQ(filesIn(outbox), std::vector<std::string>{"a.txt"});
}

TEST_F(FileMoves, APlacedCopyNeverReplacesAFileAndKeepsTheOriginal) {
  std::string from = folder("outbox"), to = folder("transfer");
  writeFile(from + "/r.txt", "ready");
  ASSERT_EQ(placeCopy((from + "/r.txt").c_str(), to.c_str(), "r.txt", out_, 255), 0);
  EXPECT_EQ(std::string(out_), to + "/r.txt");
  EXPECT_EQ(readFile(to + "/r.txt"), "ready");
  EXPECT_EQ(readFile(from + "/r.txt"), "ready");
  EXPECT_EQ(sameContent((from + "/r.txt").c_str(), (to + "/r.txt").c_str()), 1);

  writeFile(from + "/s.txt", "second");
  writeFile(to + "/s.txt", "other");
  // Failures come back as positive errno values, and the file already there keeps its content.
  EXPECT_EQ(placeCopy((from + "/s.txt").c_str(), to.c_str(), "s.txt", out_, 255), EEXIST);
  EXPECT_EQ(readFile(to + "/s.txt"), "other");
  EXPECT_EQ(sameContent((from + "/s.txt").c_str(), (to + "/s.txt").c_str()), 0);
  writeFile(to + "/t.txt", "second");
  EXPECT_EQ(sameContent((from + "/s.txt").c_str(), (to + "/t.txt").c_str()), 1);
  // sameContent answers 1 for equal and 0 for different, so an error has to be a negative errno to
  // stay apart from both.
  EXPECT_EQ(sameContent((from + "/missing").c_str(), (to + "/t.txt").c_str()), -ENOENT);
}

TEST_F(FileMoves, StalePartFilesOfTheSiteAloneAreRemoved) {
  std::string outbox = folder("outbox");
  for (const char* name : {".site1-item4.txt.77.part", ".site1-item5.txt.78.part",
                           ".site12-item4.txt.77.part", "site1-item6.txt", ".site1-item7.txt"}) {
    writeFile(outbox + "/" + name, "x");
  }
  // Only the first two names have the leading dot, the given prefix and the .part ending together.
  // ".site12-item4.txt.77.part" stays because "site12" departs from "site1-item" at the dash, so
  // site 1 cannot remove the files of site 12.
  EXPECT_EQ(removeStaleParts(outbox.c_str(), "site1-item"), 2);
  EXPECT_EQ(filesIn(outbox), (std::vector<std::string>{".site1-item7.txt",
                                                       ".site12-item4.txt.77.part",
                                                       "site1-item6.txt"}));
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(removeStaleParts((outbox + "/missing").c_str(), "site1-item"), 0);
}

TEST_F(FileMoves, MovesNeverReplaceAnExistingFile) {
  std::string from = folder("outbox"), to = folder("transfer");
  writeFile(from + "/r.txt", "ready");
  writeFile(to + "/r.txt", "delivered earlier");
  ASSERT_EQ(moveIntoFolder((from + "/r.txt").c_str(), to.c_str(), "r.txt", out_, 255), 0);
  // The number goes before the extension, and the caller learns the changed name only from out_.
  EXPECT_EQ(std::string(out_), to + "/r-1.txt");
  EXPECT_EQ(readFile(to + "/r-1.txt"), "ready");
  EXPECT_EQ(readFile(to + "/r.txt"), "delivered earlier");
  EXPECT_TRUE(filesIn(from).empty());

  writeFile(from + "/s.txt", "stays");
  // A limit of to.size() has no room even for the slash after the folder.
  EXPECT_EQ(moveIntoFolder((from + "/s.txt").c_str(), to.c_str(), "s.txt", out_, to.size()),
            FILE_PATH_TOO_LONG);
  EXPECT_EQ(readFile(from + "/s.txt"), "stays");
  EXPECT_NE(moveIntoFolder((from + "/missing").c_str(), to.c_str(), "missing", out_, 255), 0);
}

// A move is done only once both names are on disk: the new one flushed before the old one goes,
// the old one's removal flushed before the caller hears of the move (it then reports the file
// moved and lets its item forget the old name). A flush that fails leaves the file where it was.
TEST_F(FileMoves, AMoveIsDoneOnceBothFoldersAreOnDisk) {
  // The fsync above records resolved paths, so these must be resolved too; with a symbolic link in
  // the temporary path neither the failure nor the expected list would match.
  const std::string from = std::filesystem::canonical(folder("inbound")).string();
  const std::string to = std::filesystem::canonical(folder("quarantine")).string();
  struct Case {
    const char* failing;  // "": none
    int status;
  };
  for (const Case& c : {Case{"", 0}, Case{"to", EIO}, Case{"from", EIO}}) {
    SCOPED_TRACE(c.failing);
    // The case that succeeds leaves bad.txt in the target, which would make the later checks for
    // an empty target fail.
    for (const std::string& name : filesIn(to)) std::filesystem::remove(to + "/" + name);
    writeFile(from + "/bad.txt", "unreadable");
    failingFlush = std::string(c.failing) == "to" ? to : std::string(c.failing) == "from" ? from : "";
    flushed.clear();
    int status = moveIntoFolder((from + "/bad.txt").c_str(), to.c_str(), "bad.txt", out_, 255);
    failingFlush.clear();
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      // The list is compared whole, so an extra flush, a missing one or the opposite order all
      // fail.
      EXPECT_EQ(flushed, (std::vector<std::string>{to, from}));
      EXPECT_TRUE(filesIn(from).empty());
      EXPECT_EQ(filesIn(to), std::vector<std::string>{"bad.txt"});
    } else {
      // This holds for "from" as well, where the target folder has already been flushed by the
      // time the error comes: the new name must be taken away again and the old one be present.
      EXPECT_EQ(filesIn(from), std::vector<std::string>{"bad.txt"});
      EXPECT_EQ(readFile(from + "/bad.txt"), "unreadable");
      EXPECT_TRUE(filesIn(to).empty());
    }
  }
}

TEST_F(FileMoves, MovesAcrossFileSystemsCopyThenRemove) {
  struct stat here, there;
  const char* other = "/dev/shm";
  // A rename cannot cross file systems, so the copying path is reached only when the two device
  // numbers differ; otherwise the test is skipped.
  if (stat(dir_.path().c_str(), &here) != 0 || stat(other, &there) != 0 ||
      here.st_dev == there.st_dev || access(other, W_OK) != 0) {
    GTEST_SKIP() << "no writable folder on another file system";
  }
  std::string target = std::string(other) + "/file-moves-" + std::to_string(getpid());
  ASSERT_EQ(makeFolders(target.c_str()), 0);
  writeFile(dir_.file("c.txt"), "copied");
  int status = moveIntoFolder(dir_.file("c.txt").c_str(), target.c_str(), "c.txt", out_, 255);
  // The results are collected and the folder removed before the first assertion, because a failing
  // ASSERT returns at once and the target lies outside dir_.
  std::string content = readFile(target + "/c.txt");
  std::vector<std::string> left = filesIn(target);
  std::filesystem::remove_all(target);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(content, "copied");
  EXPECT_EQ(left, std::vector<std::string>{"c.txt"});
  EXPECT_FALSE(std::filesystem::exists(dir_.file("c.txt")));
}

TEST_F(FileMoves, MakeFoldersCreatesParentsAndRefusesAFileInTheWay) {
  EXPECT_EQ(makeFolders(dir_.file("a/b/c").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("a/b/c")));
  // Folders that already exist are a success, so callers can repeat the call.
  EXPECT_EQ(makeFolders(dir_.file("a/b/c").c_str()), 0);
  writeFile(dir_.file("plain"), "");
  EXPECT_EQ(makeFolders(dir_.file("plain").c_str()), ENOTDIR);
  EXPECT_NE(makeFolders(dir_.file("plain/sub").c_str()), 0);
}

}  // namespace
