// The callbacks translators call: on the real QREP.DBF, with real files deleted for real, the
// virtual clock behind the lock retry and the fault injector in front of the record manager.
#include "translators/callbacks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "queue_fixture.h"
#include "recording_module.h"
#include "store/queue_tables.h"
#include "task/status.h"
#include "translators/translator_module.h"

namespace {

// The site nearly all items here belong to. Items that must belong to a different site use 9.
constexpr int32_t kSite = 7;

// Shared ground for both callbacks. The tests insert records into the table, call a callback, then
// compare three things: the record as read back from the table, the files on disk, and what the
// callback left in the global taskState.
class CallbacksTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    taskState.head = makeHead(kSite, SITE_OUTBOUND_PENDING);
    // Starting with the flag down means a 1 found after a call was raised by that call. Tests that
    // run several rounds put it down again themselves.
    taskState.producedFlag = 0;
  }

  // An item of the site with a recognisable payload, value and creation time, so that an update
  // that does not write the record whole shows.
  QueueItemRecord richItem(int32_t site, const std::string &filePath) {
    QueueItemRecord item = makeItem(site, ITEM_SAMPLE_REPORT, ITEM_QUEUED, filePath);
    item.created = 777;
    item.value = 1234;
    item.reserved12[2] = 9;
    // The cast keeps the low eight bits, so i = 36 gives 253 and i = 37 gives 260 - 256 = 4.
    // Neighbouring bytes differ, which makes a shifted or partly written payload visible.
    for (int i = 0; i < ITEM_PAYLOAD_SIZE; ++i) item.payload[i] = static_cast<uint8_t>(i * 7 + 1);
    return item;
  }

  // Reads the record from the table again instead of looking at taskState.item, so a change that
  // only reached the buffer does not pass for a stored one. The check is an EXPECT because a fatal
  // ASSERT cannot be used in a function that returns a value.
  QueueItemRecord stored(uint32_t position) {
    QueueItemRecord item;
    EXPECT_TRUE(readItem(position, &item)) << "no item at " << position;
    return item;
  }

  // Builds a path of exactly `length` characters, counting dataDir, by padding with 'o' before
  // ".txt". If dataDir and name take 20 characters and 79 are wanted, 79 - 20 - 4 = 55 are added.
  // The subtraction is unsigned, so dataDir and name together must not exceed length - 4. For
  // "out/" and 79 that allows a dataDir of 71 characters.
  std::string path(const std::string &name, size_t length) {
    std::string p = dataDir + name;
    p += std::string(length - p.size() - 4, 'o') + ".txt";
    return p;
  }
};

// Compares the whole record, including the bytes after a text's terminator and the reserved ones.
// A record built by hand for this comparison must therefore have every byte set, not just the
// named fields.
bool sameBytes(const QueueItemRecord &a, const QueueItemRecord &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Everything but state and filePath is as it was.
void expectRestUnchanged(const QueueItemRecord &before, const QueueItemRecord &after) {
  // Works on copies, so the caller's records stay usable. Each path field is cleared over its full
  // size, because bytes left behind a shorter new path would otherwise count as a difference.
  QueueItemRecord a = before, b = after;
  a.state = b.state = 0;
  std::memset(a.filePath, 0, sizeof a.filePath);
  std::memset(b.filePath, 0, sizeof b.filePath);
  EXPECT_TRUE(sameBytes(a, b)) << "bytes other than state and filePath changed";
}

// ---- ItemStatusCallback ------------------------------------------------------------------------

enum class Reported { Null, NewFile, TheItemsFile, Path79 };
// The expected path has its own enum because it need not follow the reported one: state 7 reported
// with a new file ends as Empty. Both enums stand in for paths that depend on dataDir, which the
// test body fills in once the fixture is set up.
enum class Stored { Empty, NewFile, TheItemsFile, Path79 };

// One report and its expected outcome. earlierFile says whether the item already names a file when
// the report arrives, and producedBefore and producedAfter are the flag around the call.
struct StatusCase {
  const char *name;
  bool earlierFile;
  int32_t state;
  Reported file;
  int32_t producedBefore;
  // Counts only when earlierFile is true. Without it the file on disk is unrelated to the item and
  // has to survive whatever stands here.
  bool earlierKept;
  Stored path;
  int32_t producedAfter;
};
// GoogleTest finds this by argument lookup and prints the case name on failure instead of a dump
// of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ItemStatusTest : public CallbacksTest, public ::testing::WithParamInterface<StatusCase> {};

// Runs one report from the table below. The item is inserted but not locked or read into the
// buffer first, so the callback has to fetch it by position, and the checks on currentItem and
// taskState.item show that it did.
TEST_P(ItemStatusTest, RecordsStateAndFile) {
  const StatusCase &c = GetParam();
  std::string earlier = makeFile("out/earlier.txt", "earlier");
  std::string produced = makeFile("out/produced.txt", "produced");
  std::string path79 = path("out/", 79);
  ASSERT_EQ(path79.size(), 79u);
  // makeFile takes a name relative to dataDir, so the prefix is cut off again.
  makeFile(path79.substr(dataDir.size()), "long");
  QueueItemRecord original = richItem(kSite, c.earlierFile ? earlier : "");
  uint32_t position = insertItem(original);
  // The record is taken as the table returns it, so the later byte comparison measures the
  // callback's change alone.
  original = stored(position);
  taskState.producedFlag = c.producedBefore;

  const char *file = c.file == Reported::Null           ? nullptr
                     : c.file == Reported::NewFile      ? produced.c_str()
                     : c.file == Reported::TheItemsFile ? earlier.c_str()
                                                        : path79.c_str();
  EXPECT_EQ(itemStatusCallback(position, c.state, file), 1);

  QueueItemRecord after = stored(position);
  EXPECT_EQ(after.state, c.state);
  std::string expectedPath = c.path == Stored::Empty          ? ""
                             : c.path == Stored::NewFile      ? produced
                             : c.path == Stored::TheItemsFile ? earlier
                                                              : path79;
  EXPECT_EQ(std::string(after.filePath), expectedPath);
  expectRestUnchanged(original, after);
  // With earlierFile true and earlierKept false this is !true || false, so the file must be gone.
  // With earlierFile false it must exist, since the item never named it.
  EXPECT_EQ(fileExists(earlier), !c.earlierFile || c.earlierKept);
  EXPECT_TRUE(fileExists(produced)) << "a reported file is never deleted";
  EXPECT_EQ(taskState.producedFlag, c.producedAfter);
  EXPECT_EQ(taskState.currentItem, position);
  EXPECT_TRUE(sameBytes(taskState.item, after)) << "the item buffer holds the item as updated";
  EXPECT_TRUE(statuses().empty());
}

// In these cases state 6 stores the reported path and raises the flag, even when the file is null
// and the path ends up empty. States 7 and 9 store an empty path and leave the flag as it was. An
// earlier file goes in either group, unless the report names that same file.
INSTANTIATE_TEST_SUITE_P(
    Reports, ItemStatusTest,
    ::testing::Values(
        StatusCase{"State6WithPathForItemWithoutFile", false, 6, Reported::NewFile, 0, false,
                   Stored::NewFile, 1},
        StatusCase{"State6DeletesTheEarlierFile", true, 6, Reported::NewFile, 0, false,
                   Stored::NewFile, 1},
        StatusCase{"State6WithNullFileClearsThePath", true, 6, Reported::Null, 0, false,
                   Stored::Empty, 1},
        StatusCase{"State6WithPathOf79Characters", true, 6, Reported::Path79, 0, false,
                   Stored::Path79, 1},
        StatusCase{"State6NamingTheItemsOwnFileKeepsIt", true, 6, Reported::TheItemsFile, 0, true,
                   Stored::TheItemsFile, 1},
        StatusCase{"State7IgnoresThePathAndDeletesTheEarlierFile", true, 7, Reported::NewFile, 0,
                   false, Stored::Empty, 0},
        StatusCase{"State7LeavesARaisedFlagRaised", false, 7, Reported::NewFile, 1, false,
                   Stored::Empty, 1},
        StatusCase{"State9WithNullFileForItemWithoutFile", false, 9, Reported::Null, 0, false,
                   Stored::Empty, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// gone.txt is never created, so there is nothing to delete. That must not turn the report into a
// failure: it still returns 1, clears the path and raises the flag.
TEST_F(CallbacksTest, EarlierFileAlreadyGoneStillClearsThePath) {
  uint32_t position = insertItem(richItem(kSite, dataDir + "gone.txt"));

  EXPECT_EQ(itemStatusCallback(position, 6, nullptr), 1);

  EXPECT_STREQ(stored(position).filePath, "");
  EXPECT_EQ(taskState.producedFlag, 1);
}

TEST_F(CallbacksTest, PathArgumentHandedBackKeepsTheFile) {
  // A second-stage module that rewrites its input in place reports the filePath argument itself,
  // an address inside the item buffer that the callback re-reads.
  std::string input = makeFile("out/input.txt", "rewritten");
  uint32_t position = insertItem(richItem(kSite, input));
  // Brings the record into taskState.item, which makes the filePath passed below the path of
  // input.
  ASSERT_TRUE(lockItemAt(position));

  EXPECT_EQ(itemStatusCallback(position, 6, taskState.item.filePath), 1);

  EXPECT_TRUE(fileExists(input));
  EXPECT_EQ(std::string(stored(position).filePath), input);
  EXPECT_EQ(stored(position).state, ITEM_READY);
  EXPECT_EQ(taskState.producedFlag, 1);
}

TEST_F(CallbacksTest, ItemLockedThroughTheWholeRetryIsLeftAlone) {
  std::string earlier = makeFile("out/earlier.txt", "earlier");
  std::string produced = makeFile("out/produced.txt", "produced");
  uint32_t position = insertItem(richItem(kSite, earlier));
  QueueItemRecord original = stored(position);
  QueueItemRecord held;
  // The direct read takes the record's position from the first four bytes of its data buffer, so
  // the position is copied there before the call.
  std::memcpy(&held, &position, sizeof position);
  int32_t key = 0;
  ASSERT_EQ(otherItems->op(OP_GET_DIRECT + OP_LOCK, &held, sizeof held, &key, 0), 0);
  uint64_t start = clock->nowMilliseconds();

  EXPECT_EQ(itemStatusCallback(position, 6, produced.c_str()), 0);

  // The wait runs on the virtual clock. The callback has to use up the full retry time before it
  // gives up and returns 0.
  EXPECT_GE(clock->nowMilliseconds() - start, kLockRetrySeconds * 1000);
  EXPECT_TRUE(sameBytes(stored(position), original));
  EXPECT_TRUE(fileExists(earlier));
  EXPECT_EQ(taskState.producedFlag, 0);
  auto sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code(), errorCode(kRecordManagerBase, STATUS_RECORD_IN_USE));
  EXPECT_EQ(sent[0].text(), "QREP.DBF");
  // The lock is held until here, so the checks above also read the record while another task has
  // it locked.
  otherItems->unlock();
}

// The callback goes by the position it is given, not by the item the task has locked. Afterwards
// currentItem and the buffer belong to the reported item, so code that runs after a translator
// call cannot assume they still describe the item it handed over.
TEST_F(CallbacksTest, ReportOnAnotherSitesItemIsRecorded) {
  uint32_t handedOver = insertItem(richItem(kSite, ""));
  uint32_t other = insertItem(richItem(9, ""));
  std::string produced = makeFile("out/other.txt");
  ASSERT_TRUE(lockItemAt(handedOver));

  EXPECT_EQ(itemStatusCallback(other, 6, produced.c_str()), 1);

  EXPECT_EQ(taskState.currentItem, other);
  int32_t bufferSite = taskState.item.siteNumber;  // a packed field: copied, not bound
  EXPECT_EQ(bufferSite, 9);
  EXPECT_EQ(std::string(stored(other).filePath), produced);
  EXPECT_EQ(stored(handedOver).state, ITEM_QUEUED);
}

// A report whose update fails (a full disk, a table busy past its timeout) was not recorded: the
// callback answers 0, posts the record manager's status, and the item keeps its state and its
// earlier file, which is still there. producedFlag stays down.
TEST_F(CallbacksTest, FailedUpdateIsNotRecordedAndDeletesNothing) {
  for (int32_t status : {STATUS_IO_ERROR, STATUS_FILE_IN_USE}) {
    for (bool sameFile : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (sameFile ? " same file" : " new file"));
      // Clears the statuses of earlier rounds, so that the count of one below belongs to this
      // round.
      harness->clearSent();
      taskState.producedFlag = 0;
      std::string earlier = makeFile("out/earlier.txt", "earlier");
      std::string produced = makeFile("out/produced.txt", "produced");
      uint32_t position = insertItem(richItem(kSite, earlier));
      QueueItemRecord original = stored(position);
      // Only the update is made to fail. The callback still reads and locks the item, so it has a
      // lock to give back when the write fails.
      injector->failOperation("QREP.DBF", OP_UPDATE, status);

      EXPECT_EQ(itemStatusCallback(position, 6, sameFile ? earlier.c_str() : produced.c_str()), 0);

      EXPECT_TRUE(sameBytes(stored(position), original));
      // Holds only if the earlier file is deleted after the update has succeeded. Deleting first
      // would leave the unchanged record naming a file that no longer exists.
      EXPECT_TRUE(fileExists(earlier));
      EXPECT_EQ(taskState.producedFlag, 0);
      auto sent = statuses();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].code(), errorCode(kRecordManagerBase, status));
      EXPECT_EQ(sent[0].text(), "QREP.DBF");
      // Nothing is left locked: another task gets the item at once.
      QueueItemRecord probe;
      std::memcpy(&probe, &position, sizeof position);
      int32_t key = 0;
      EXPECT_EQ(otherItems->op(OP_GET_DIRECT + OP_LOCK, &probe, sizeof probe, &key, 0), 0);
      otherItems->unlock();
    }
  }
}

// Makes `folder` the working directory until it goes out of scope, then puts the earlier one back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &folder) : earlier_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingDirectory() { std::filesystem::current_path(earlier_); }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

 private:
  std::filesystem::path earlier_;
};

// The file a report names may be the item's own under another spelling: through "./", as a
// relative path, or through a symbolic link. It is the same file, so it stays, and the item keeps
// naming it by its own path. The relative spelling is taken from the short data directory, not
// from wherever the tests run, whose path may be of any length.
TEST_F(CallbacksTest, SameFileUnderAnotherSpellingIsKept) {
  std::string own = makeFile("out/own.txt", "output");
  std::string link = dataDir + "out/link.txt";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  WorkingDirectory inData(dataDir + "out");
  const std::string spellings[] = {dataDir + "out/./own.txt", dataDir + "out/../out/own.txt",
                                   std::filesystem::relative(own).string(), "../out/own.txt",
                                   link};
  for (const std::string &spelling : spellings) {
    SCOPED_TRACE(spelling);
    ASSERT_LT(spelling.size(), 80u);
    taskState.producedFlag = 0;
    uint32_t position = insertItem(richItem(kSite, own));

    EXPECT_EQ(itemStatusCallback(position, 6, spelling.c_str()), 1);

    EXPECT_TRUE(fileExists(own));
    EXPECT_EQ(std::string(stored(position).filePath), own);
    EXPECT_EQ(stored(position).state, ITEM_READY);
    EXPECT_EQ(taskState.producedFlag, 1);
  }
}

TEST_F(CallbacksTest, PathTooLongForTheItemIsRefusedBeforeAnythingIsDeleted) {
  // A path cut to 79 characters would name another file, which a later report or the purge
  // would delete; the report is refused whole.
  for (size_t length : {80u, 95u}) {
    SCOPED_TRACE(length);
    harness->clearSent();
    std::string earlier = makeFile("out/earlier.txt", "earlier");
    std::string produced = path("out/", length);
    // A real file at the long path lets the test show that the refused report does not delete it
    // either.
    makeFile(produced.substr(dataDir.size()), "produced");
    uint32_t position = insertItem(richItem(kSite, earlier));
    QueueItemRecord original = stored(position);

    EXPECT_EQ(itemStatusCallback(position, 6, produced.c_str()), 0);

    EXPECT_TRUE(sameBytes(stored(position), original));
    EXPECT_TRUE(fileExists(earlier));
    EXPECT_TRUE(fileExists(produced));
    EXPECT_EQ(taskState.producedFlag, 0);
    auto sent = statuses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code(), errorCode(kReportedPathTooLong, 0));
    // The text names the item and the path, its end when the whole does not fit, so that an
    // operator can find the file.
    const std::string head =
        "item " + std::to_string(position) + ": reported path of " + std::to_string(length) +
        " characters: ";
    const std::string text = sent[0].text();
    ASSERT_LE(text.size(), 128u);
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The head is 39 characters plus the digits of the position. With a one-digit position it is
    // 40, so a path of 80 gives 120 and appears whole. A path of 95 gives 135, so the text carries
    // "..." and the last 128 - 40 - 3 = 85 characters.
    if (head.size() + length <= 128) {
      EXPECT_EQ(text, head + produced);
    } else {
      const std::string end = produced.substr(produced.size() - (128 - head.size() - 3));
      EXPECT_EQ(text, head + "..." + end);
    }
    // The lock taken for the report was given back: another task gets the item at once.
    QueueItemRecord probe;
    std::memcpy(&probe, &position, sizeof position);
    int32_t key = 0;
    EXPECT_EQ(otherItems->op(OP_GET_DIRECT + OP_LOCK, &probe, sizeof probe, &key, 0), 0);
    otherItems->unlock();
  }
}

// ---- AddItemCallback ---------------------------------------------------------------------------

struct AddCase {
  // The item type to add, the number of payload bytes expected to be copied for it, and whether
  // the caller passes a null payload. Null is paired only with types that copy no bytes.
  int32_t type;
  int32_t bytes;
  bool nullPayload;
};
void PrintTo(const AddCase& c, std::ostream* out) {
  *out << "type " << c.type << ", " << c.bytes << " bytes";
  if (c.nullPayload) *out << ", null payload";
}

// The item the callback makes of the case's arguments (below), without its position.
QueueItemRecord expectedItem(const AddCase &c, const uint8_t *payload, uint32_t now) {
  QueueItemRecord expected;
  std::memset(&expected, 0, sizeof expected);
  expected.siteNumber = kSite;
  expected.type = static_cast<uint16_t>(c.type);
  expected.state = 3;
  expected.created = now;
  expected.value = static_cast<int16_t>(0x8005);
  std::memcpy(expected.payload, payload, c.bytes);
  return expected;
}

class AddItemTest : public CallbacksTest, public ::testing::WithParamInterface<AddCase> {
 protected:
  // The inbound file item locked in the buffer, as the pass hands it to unxlate_file, and a
  // recognisable payload; the clock moved on, so that the created time shows.
  void SetUp() override {
    CallbacksTest::SetUp();
    fileItem = insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE,
                                   makeFile("in/received.dat")));
    ASSERT_TRUE(lockItemAt(fileItem));
    pathArgument = taskState.item.filePath;
    ASSERT_STRNE(pathArgument, "");
    for (int i = 0; i < ITEM_PAYLOAD_SIZE; ++i) payload[i] = static_cast<uint8_t>(i % 251 + 1);
    clock->advance(5000);
    now = hostNow();
  }
  // The high bits of type, state and value are not the item's.
  int32_t add() {
    const AddCase &c = GetParam();
    return addItemCallback(c.type | 0x10000, 0x20003, 0x18005, c.nullPayload ? nullptr : payload);
  }

  uint32_t fileItem = 0;
  const char *pathArgument = nullptr;
  uint8_t payload[ITEM_PAYLOAD_SIZE];
  uint32_t now = 0;
};

TEST_P(AddItemTest, InsertsAnItemOfTheSiteWithTheTypesPayloadBytes) {
  const AddCase &c = GetParam();

  EXPECT_EQ(add(), 0);

  EXPECT_EQ(addedPayloadBytes(static_cast<uint16_t>(c.type)), c.bytes);
  EXPECT_STREQ(pathArgument, "") << "the path argument of unxlate_file reads as the empty text";
  auto items = itemsOf(kSite);
  ASSERT_EQ(items.size(), 2u);
  auto added = items[0].first == fileItem ? items[1] : items[0];
  EXPECT_EQ(taskState.currentItem, added.first);
  const QueueItemRecord &item = added.second;
  EXPECT_TRUE(sameBytes(taskState.item, item));
  EXPECT_TRUE(sameBytes(item, expectedItem(c, payload, now))) << "type " << c.type;
}

// During the inbound pass's unxlate_file the item is kept, not inserted: the table is unchanged
// and the item has no position yet, but the buffer holds it as it will be stored, so the path
// argument reads as the empty text. Written afterwards, it is stored with exactly those bytes,
// once.
TEST_P(AddItemTest, KeptDuringUnxlateFileAndWrittenAfterwardsAsItWasAdded) {
  const AddCase &c = GetParam();
  const QueueItemRecord expected = expectedItem(c, payload, now);
  collectAddedItems();

  EXPECT_EQ(add(), 0);
  stopCollectingAddedItems();

  EXPECT_STREQ(pathArgument, "");
  EXPECT_EQ(taskState.currentItem, 0u);
  EXPECT_TRUE(sameBytes(taskState.item, expected));
  EXPECT_EQ(itemsOf(kSite).size(), 1u) << "nothing inserted during the call";
  clock->advance(3000);

  EXPECT_EQ(writeAddedItems(), 0);
  EXPECT_EQ(writeAddedItems(), 0);

  auto items = itemsOf(kSite);
  ASSERT_EQ(items.size(), 2u);
  auto added = items[0].first == fileItem ? items[1] : items[0];
  EXPECT_TRUE(sameBytes(added.second, expected)) << "type " << c.type;
  EXPECT_TRUE(statuses().empty());
}

// Types 4 and 12 are given a payload and must still copy nothing, while 2 and 0 are given null.
// The counts run from 0 to 312 bytes.
INSTANTIATE_TEST_SUITE_P(Types, AddItemTest,
                         ::testing::Values(AddCase{1, 16, false}, AddCase{3, 312, false},
                                           AddCase{5, 4, false}, AddCase{11, 90, false},
                                           AddCase{2, 0, true}, AddCase{4, 0, false},
                                           AddCase{12, 0, false}, AddCase{0, 0, true}));

// The file item is locked first, so currentItem is set before the call. The failed insert has to
// reset it to 0 instead of leaving it on the old item, and the caller learns of the failure from
// the 4 and the posted status.
TEST_F(CallbacksTest, FailedInsertIsReportedAndLeavesNoCurrentItem) {
  uint32_t fileItem = insertItem(makeItem(kSite, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE));
  ASSERT_TRUE(lockItemAt(fileItem));
  injector->failOperation("QREP.DBF", OP_INSERT, STATUS_DUPLICATE_KEY);
  // Sixteen bytes are exactly what is copied for this type, as the first case in the table above
  // shows.
  uint8_t payload[16] = {1, 2, 3};

  EXPECT_EQ(addItemCallback(ITEM_SAMPLE_REPORT, ITEM_QUEUED, 0, payload), 4);

  EXPECT_EQ(taskState.currentItem, 0u);
  EXPECT_EQ(itemsOf(kSite).size(), 1u);
  auto sent = statuses();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code(), errorCode(kRecordManagerBase, STATUS_DUPLICATE_KEY));
  EXPECT_EQ(sent[0].text(), "QREP.DBF");
}

// ---- Through a translator module ----------------------------------------------------------------

// The recording module's own work, as a run through the task host sees it: xlate writes its file
// and reports it, xlate2 passes it on under a new name, unxlate_file adds an item.
TEST_F(CallbacksTest, RecordingModuleReportsThroughTheCallbacks) {
  std::string outDir = dataDir + "out";
  // Puts a file in the out directory so that it exists before the module writes there.
  makeFile("out/.keep");
  std::memset(&taskState.siteInfo, 0, sizeof taskState.siteInfo);
  // The module learns its output directory from this text, so it must be in place before
  // loadTranslator hands siteInfo over.
  std::snprintf(reinterpret_cast<char *>(taskState.siteInfo.bytes), SITE_INFO_SIZE, "site 7 out=%s",
                outDir.c_str());
  uint32_t position = insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  ASSERT_TRUE(lockItemAt(position));
  ModuleHandle module = nullptr;
  uint32_t context = 0;
  ASSERT_EQ(loadTranslator(testModule("recording").c_str(), &taskState.siteInfo, &module, &context,
                           "Site=S"),
            1);
  void *setCallback = nullptr, *xlate = nullptr, *xlate2 = nullptr, *unxlate = nullptr;
  ASSERT_EQ(resolveEntry(module, "set_callback", &setCallback, 0, nullptr), 1);
  ASSERT_EQ(resolveEntry(module, "xlate", &xlate, 0, nullptr), 1);
  ASSERT_EQ(resolveEntry(module, "xlate2", &xlate2, 0, nullptr), 1);
  ASSERT_EQ(resolveEntry(module, "unxlate_file", &unxlate, 0, nullptr), 1);
  // Has to come before xlate and xlate2, whose arguments carry no callback; they report through
  // the one set here. unxlate_file is given its callback with the call.
  reinterpret_cast<SetCallbackEntry>(setCallback)(context, itemStatusCallback, "Site=S");

  reinterpret_cast<XlateEntry>(xlate)(context, position, ITEM_SAMPLE_REPORT, taskState.item.payload,
                                      "SamRpt (final):  Site=S");
  std::string written = outDir + "/item-" + std::to_string(position) + ".txt";
  EXPECT_EQ(std::string(stored(position).filePath), written);
  EXPECT_EQ(stored(position).state, ITEM_READY);
  std::ifstream in(written);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "SamRpt (final):  Site=S\n");
  EXPECT_EQ(taskState.producedFlag, 1);

  // The path passed is the one xlate's report has just left in the item buffer, so this call
  // depends on the one before it. It is also an address that the callback overwrites while xlate2
  // is running.
  reinterpret_cast<Xlate2Entry>(xlate2)(context, position, taskState.item.filePath, "line");
  EXPECT_EQ(std::string(stored(position).filePath), written + ".sent");
  EXPECT_TRUE(fileExists(written + ".sent"));
  EXPECT_FALSE(fileExists(written));

  EXPECT_EQ(reinterpret_cast<UnxlateFileEntry>(unxlate)(context, taskState.item.filePath,
                                                        addItemCallback, "line"),
            22);
  EXPECT_EQ(itemsOf(kSite).size(), 2u);
  closeTranslator(module, context, nullptr);
  EXPECT_TRUE(statuses().empty());
}

// A test's hooks run inside the module's entry points with the callback the module holds: here
// xlate reports a produced file on the item and, through the same callback, on another item.
std::string hookedPath;
// The hook below captures nothing, so it gets the path and the other item's position from these
// two globals. The test has to set both before it calls xlate.
uint32_t hookedOther = 0;

// Hooks and log are reached through the RecordingModule object, while the calls go through the
// handle from loadTranslator, both opened on the same path. No item is locked beforehand, so the
// callback does its own locking for both reports.
TEST_F(CallbacksTest, HookedModuleReportsFromInsideItsCall) {
  std::string path = testModule("recording");
  RecordingModule recording(path);
  RecordingHooks hooks = {};
  hooks.xlate = [](uint32_t, uint32_t position, uint32_t, void *, const char *,
                   ItemStatusCallback held) -> int32_t {
    int32_t first = held(position, ITEM_READY, hookedPath.c_str());
    // Each recorded report answers 1, so xlate returns 1 + 1 = 2 when both went through, which is
    // what the test expects.
    return first + held(hookedOther, 9, nullptr);
  };
  recording.setHooks(hooks);
  hookedPath = makeFile("out/hooked.txt");
  uint32_t position = insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  hookedOther = insertItem(makeItem(kSite, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  ModuleHandle module = nullptr;
  uint32_t context = 0;
  ASSERT_EQ(loadTranslator(path.c_str(), &taskState.siteInfo, &module, &context, "Site=S"), 1);
  void *setCallback = nullptr, *xlate = nullptr;
  ASSERT_EQ(resolveEntry(module, "set_callback", &setCallback, 0, nullptr), 1);
  ASSERT_EQ(resolveEntry(module, "xlate", &xlate, 0, nullptr), 1);
  reinterpret_cast<SetCallbackEntry>(setCallback)(context, itemStatusCallback, "Site=S");

  EXPECT_EQ(reinterpret_cast<XlateEntry>(xlate)(context, position, ITEM_SAMPLE_REPORT,
                                                taskState.item.payload, "item  Site=S"),
            2);

  // Closed before the log is compared, because the expected text ends with the line that closing
  // writes.
  closeTranslator(module, context, nullptr);
  EXPECT_EQ(std::string(stored(position).filePath), hookedPath);
  EXPECT_EQ(stored(hookedOther).state, 9);
  // The last report decides the current item, even though xlate was called for the first one.
  EXPECT_EQ(taskState.currentItem, hookedOther);
  // One line for each of the four entry points that ran, in call order. Neither resolving the
  // entries nor the reports made inside xlate add a line.
  EXPECT_EQ(recording.log(), "dll_open_ info=\nset_callback line=Site=S\nxlate pos=" +
                                 std::to_string(position) +
                                 " type=1 line=item  Site=S\ndll_close_ ctx=42\n");
}

}  // namespace
