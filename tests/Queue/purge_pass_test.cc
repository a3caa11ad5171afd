// The purge pass on real table files: retention from "queue:parms1", the cutoff, the decision on
// each head, the removal of items, files and heads, and what happens when other tasks hold or
// change a site meanwhile.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "passes/passes.h"

namespace {

constexpr uint32_t kDay = 86400;

class PurgePassTest : public PassFixture {
 protected:
  void addHead(int32_t site, int16_t state, uint32_t lastActivity) {
    QueueHeadRecord head = makeHead(site, state);
    head.lastActivity = lastActivity;
    insertHead(head);
  }
  // An item naming a file of its own; returns the item's position.
  uint32_t addItemWithFile(int32_t site, uint16_t type, const std::string &name) {
    return insertItem(makeItem(site, type, ITEM_QUEUED, makeFile(name)));
  }
  // A type-4 item: filePath and the token path at offset 0 of the payload.
  uint32_t addTokenItem(int32_t site, const std::string &filePath, const std::string &token) {
    QueueItemRecord item = makeItem(site, ITEM_TOKEN_FILE, ITEM_QUEUED, filePath);
    TokenFilePayload payload = {};
    std::snprintf(payload.path, sizeof payload.path, "%s", token.c_str());
    std::snprintf(payload.text, sizeof payload.text, "token");
    std::memcpy(item.payload, &payload, sizeof payload);
    return insertItem(item);
  }
  bool headExists(int32_t site) {
    QueueHeadRecord head;
    return readHead(site, &head);
  }
  uint32_t headPosition(int32_t site) {
    QueueHeadRecord head;
    EXPECT_TRUE(readHead(site, &head));
    return otherHeads->position();
  }
  // True when another task can lock the head now: the pass holds no lock on it.
  bool headFreeForOthers(int32_t site) {
    QueueHeadRecord head;
    int32_t key = site;
    bool locked = otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0) == 0;
    otherHeads->unlock();
    return locked;
  }
  void updateHead(int32_t site, int16_t state, uint32_t lastActivity) {
    QueueHeadRecord head;
    int32_t key = site;
    ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
    head.state = state;
    head.lastActivity = lastActivity;
    ASSERT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
  }
};

// ---- Retention and cutoff -------------------------------------------------------------------------

struct RetentionCase {
  const char *name;
  bool present;      // is there a "queue:parms1" record
  const char *value; // its settingValue
  uint32_t days;     // the retention it must give
};
void PrintTo(const RetentionCase& c, std::ostream* out) { *out << c.name; }

class RetentionTest : public PurgePassTest, public ::testing::WithParamInterface<RetentionCase> {};

// A head exactly `days` old stays; one a second older goes.
TEST_P(RetentionTest, HeadAtTheCutoffStaysAndOneSecondOlderGoes) {
  const RetentionCase &c = GetParam();
  if (c.present) insertSetting("queue:parms1", c.value);
  insertSetting("queue:parms2", "1");  // a neighbour setting must not be read instead
  const uint32_t cutoff = hostNow() - c.days * kDay;
  addHead(1, SITE_DONE_NO_OUTPUT, cutoff);
  addHead(2, SITE_DONE_NO_OUTPUT, cutoff - 1);
  addHead(3, SITE_DONE_NO_OUTPUT, cutoff + 1);

  purgePass();

  EXPECT_TRUE(headExists(1));
  EXPECT_FALSE(headExists(2));
  EXPECT_TRUE(headExists(3));
  EXPECT_TRUE(statuses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RetentionTest,
    ::testing::Values(RetentionCase{"Absent", false, "", 4},
                      RetentionCase{"Seven", true, "7", 7},
                      RetentionCase{"TenAfterSpacesWithWords", true, "  10 days", 10},
                      RetentionCase{"TabBeforeNumber", true, "\t3", 3},
                      RetentionCase{"Blank", true, "", 4},
                      RetentionCase{"NotADigit", true, "x5", 4},
                      RetentionCase{"SignIsNotADigit", true, "-1", 4},
                      RetentionCase{"Zero", true, "0", 0}),
    [](const ::testing::TestParamInfo<RetentionCase> &info) { return info.param.name; });

// Only the 80 characters of the value count: digits of the record's next bytes are never read.
TEST_F(PurgePassTest, RetentionDigitsEndWithTheValueField) {
  insertSetting("queue:parms1", std::string(79, ' ') + "9");
  addHead(1, SITE_DONE_NO_OUTPUT, hostNow() - 9 * kDay);
  addHead(2, SITE_DONE_NO_OUTPUT, hostNow() - 9 * kDay - 1);
  purgePass();
  EXPECT_TRUE(headExists(1));
  EXPECT_FALSE(headExists(2));
}

struct FarRetentionCase {
  const char *name;
  const char *value;
};
void PrintTo(const FarRetentionCase& c, std::ostream* out) { *out << c.name; }

class FarRetentionTest : public PurgePassTest,
                         public ::testing::WithParamInterface<FarRetentionCase> {};

// A retention reaching back past the clock's zero gives no cutoff at all: nothing expires by
// age (no cutoff in the future, no wrap-around), while state-18 sites are still handled.
TEST_P(FarRetentionTest, ExpiresNothingByAge) {
  insertSetting("queue:parms1", GetParam().value);
  addHead(1, SITE_DONE_NO_OUTPUT, 1);
  addHead(2, SITE_OUTBOUND_PENDING, hostNow() - 1);
  addHead(3, SITE_PURGE_REQUESTED, hostNow() - 1);  // recent, no items

  purgePass();

  EXPECT_TRUE(headExists(1));
  EXPECT_TRUE(headExists(2));
  EXPECT_FALSE(headExists(3));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FarRetentionTest,
    ::testing::Values(
        // 30000 days: the product fits in 32 bits but is later than the current time.
        FarRetentionCase{"ProductAboveNow", "30000"},
        // 49711 days: the product (4295030400) just no longer fits in 32 bits.
        FarRetentionCase{"ProductPast32Bits", "49711"},
        FarRetentionCase{"NumberPast32Bits", "4294967297"},
        FarRetentionCase{"NumberPast64Bits", "99999999999999999999999"}),
    [](const ::testing::TestParamInfo<FarRetentionCase> &info) { return info.param.name; });

// ---- The decision on each head --------------------------------------------------------------------

struct DecisionCase {
  const char *name;
  bool expired;                  // lastActivity before the cutoff
  int16_t state;
  std::vector<uint16_t> items;   // the site's item types, in key order
  int32_t neighbour;             // a kept site with one item, before (4) or after (6) the site
  bool purged;
  bool itemsRead;                // whether the decision reads the site's items
};
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class DecisionTest : public PurgePassTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, PurgesOrKeepsTheSite) {
  const DecisionCase &c = GetParam();
  constexpr int32_t kSite = 5;
  const uint32_t now = hostNow();
  addHead(kSite, c.state, c.expired ? now - 5 * kDay : now - 60);
  addHead(c.neighbour, SITE_DONE_NO_OUTPUT, now - 60);
  addItemWithFile(c.neighbour, ITEM_SAMPLE_REPORT, "neighbour.txt");
  std::vector<std::string> files;
  for (size_t i = 0; i < c.items.size(); ++i) {
    if (c.items[i] == ITEM_TOKEN_FILE) {
      std::string token = makeFile("token-" + std::to_string(i));
      files.push_back(token);
      addTokenItem(kSite, "", token);
    } else {
      files.push_back(makeFile("item-" + std::to_string(i) + ".txt"));
      insertItem(makeItem(kSite, c.items[i], ITEM_QUEUED, files.back()));
    }
  }
  injector->clear();

  purgePass();

  EXPECT_EQ(headExists(kSite), !c.purged);
  EXPECT_EQ(itemsOf(kSite).size(), c.purged ? 0u : c.items.size());
  for (const auto &file : files) EXPECT_EQ(fileExists(file), !c.purged) << file;
  EXPECT_TRUE(headExists(c.neighbour));
  EXPECT_EQ(itemsOf(c.neighbour).size(), 1u);
  EXPECT_TRUE(fileExists(dataDir + "neighbour.txt"));
  if (!c.itemsRead) {
    EXPECT_EQ(injector->operations("QREP.DBF"), 0);
  }
  if (!c.purged) {
    EXPECT_TRUE(headFreeForOthers(kSite));
  }
  EXPECT_TRUE(statuses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTest,
    ::testing::Values(
        DecisionCase{"ExpiredWithWorkWaiting", true, SITE_OUTBOUND_PENDING,
                     {ITEM_SAMPLE_REPORT, ITEM_TOKEN_FILE, ITEM_SAMPLE_DOWNLOAD}, 6, true, true},
        DecisionCase{"ExpiredEmpty", true, SITE_OUTPUT_READY, {}, 6, true, true},
        DecisionCase{"RecentOtherStateNotRead", false, SITE_DONE_NO_OUTPUT,
                     {ITEM_SAMPLE_REPORT}, 6, false, false},
        DecisionCase{"RecentPendingNotRead", false, SITE_OUTBOUND_PENDING, {}, 6, false, false},
        DecisionCase{"Recent18NoItems", false, SITE_PURGE_REQUESTED, {}, 6, true, true},
        DecisionCase{"Recent18OnlyType5", false, SITE_PURGE_REQUESTED,
                     {ITEM_PATIENT_DOWNLOAD}, 6, false, true},
        DecisionCase{"Recent18OnlyType4ThenOtherSite", false, SITE_PURGE_REQUESTED,
                     {ITEM_TOKEN_FILE}, 6, true, true},
        DecisionCase{"Recent18OnlyType4AtTableEnd", false, SITE_PURGE_REQUESTED,
                     {ITEM_TOKEN_FILE}, 4, true, true},
        DecisionCase{"Recent18Type4First", false, SITE_PURGE_REQUESTED,
                     {ITEM_TOKEN_FILE, ITEM_TOKEN_FILE}, 6, false, true},
        DecisionCase{"Recent18Type4Second", false, SITE_PURGE_REQUESTED,
                     {ITEM_SAMPLE_REPORT, ITEM_TOKEN_FILE}, 6, false, true}),
    [](const ::testing::TestParamInfo<DecisionCase> &info) { return info.param.name; });

// ---- Removal --------------------------------------------------------------------------------------

// Both files of a type-4 item go, filePath first, then the token path, as the file system saw the
// deletions happen.
TEST_F(PurgePassTest, TokenItemLosesBothFilesFilePathFirst) {
  std::string watched = dataDir + "watched/";
  std::string filePath = makeFile("watched/output.txt");
  std::string token = makeFile("watched/token.tok");
  addHead(1, SITE_DONE_NO_OUTPUT, hostNow() - 5 * kDay);
  addTokenItem(1, filePath, token);
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, watched.c_str(), IN_DELETE), 0);

  purgePass();

  std::vector<std::string> deleted;
  alignas(inotify_event) char events[4096];
  ssize_t length;
  while ((length = read(watch, events, sizeof events)) > 0) {
    for (char *p = events; p < events + length;) {
      auto *event = reinterpret_cast<inotify_event *>(p);
      if (event->len) deleted.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(deleted, (std::vector<std::string>{"output.txt", "token.tok"}));
  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(itemsOf(1).empty());
}

// One pause per item taken up: messages keep flowing while a large site goes.
TEST_F(PurgePassTest, PausesOncePerItemRemoved) {
  addHead(1, SITE_DONE_NO_OUTPUT, hostNow() - 5 * kDay);
  for (int i = 0; i < 5; ++i) insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  addHead(2, SITE_DONE_NO_OUTPUT, hostNow() - 60);
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  purgePass();
  EXPECT_EQ(clock->pauses(1), 5u);
  EXPECT_EQ(clock->pauses(), 5u);
  EXPECT_FALSE(headExists(1));
  EXPECT_EQ(itemsOf(2).size(), 1u);
}

// A head held by another task through the whole retry: one report, the site keeps everything,
// and the walk goes on to the heads after it.
TEST_F(PurgePassTest, HeadHeldElsewhereIsSkippedAndTheWalkGoesOn) {
  const uint32_t old = hostNow() - 5 * kDay;
  addHead(1, SITE_DONE_NO_OUTPUT, old);
  addHead(2, SITE_DONE_NO_OUTPUT, old);
  addHead(3, SITE_DONE_NO_OUTPUT, old);
  std::string file = makeFile("held.txt");
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED, file));
  addItemWithFile(1, ITEM_SAMPLE_REPORT, "one.txt");
  addItemWithFile(3, ITEM_SAMPLE_REPORT, "three.txt");
  injector->holdRecord("QHEAD.DBF", headPosition(2), [] { return true; });

  purgePass();

  ASSERT_EQ(statusCodes(), (std::vector<int32_t>{errorCode(kRecordManagerBase, 84)}));
  EXPECT_EQ(statuses()[0].text(), "QHEAD.DBF");
  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(headExists(2));
  EXPECT_EQ(itemsOf(2).size(), 1u);
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(headExists(3));
  EXPECT_FALSE(fileExists(dataDir + "three.txt"));
}

// A stop request that arrives while a site's items go: the rest of the site goes too, and the
// pass ends before the next head.
TEST_F(PurgePassTest, StopDuringRemovalFinishesTheSiteFirst) {
  const uint32_t old = hostNow() - 5 * kDay;
  addHead(1, SITE_DONE_NO_OUTPUT, old);
  addHead(2, SITE_DONE_NO_OUTPUT, old);
  for (int i = 0; i < 3; ++i) addItemWithFile(1, ITEM_SAMPLE_REPORT, "s1-" + std::to_string(i));
  addItemWithFile(2, ITEM_SAMPLE_REPORT, "s2");
  // Inside the pause before the first item.
  clock->at(clock->nowMilliseconds() + 1, [this] { harness->deliverStop(0); });

  purgePass();

  EXPECT_TRUE(taskState.controlFlags & kStopRequested);
  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(itemsOf(1).empty());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(fileExists(dataDir + "s1-" + std::to_string(i)));
  EXPECT_TRUE(headExists(2));
  EXPECT_EQ(itemsOf(2).size(), 1u);
  EXPECT_TRUE(fileExists(dataDir + "s2"));
}

// An item that cannot be locked stops the site's removal. The head stays, with that item and the
// ones after it, so a later pass takes the site up again, and the head lock is given back at
// once (the site is the last one taken up, so no later lock releases it instead).
TEST_F(PurgePassTest, ItemHeldElsewhereKeepsTheHeadForALaterPass) {
  const uint32_t old = hostNow() - 5 * kDay;
  addHead(1, SITE_DONE_NO_OUTPUT, old);
  addHead(2, SITE_DONE_NO_OUTPUT, old);
  addHead(3, SITE_DONE_NO_OUTPUT, hostNow() - 60);
  addItemWithFile(1, ITEM_SAMPLE_REPORT, "d");
  addItemWithFile(2, ITEM_SAMPLE_REPORT, "a");
  uint32_t held = addItemWithFile(2, ITEM_SAMPLE_REPORT, "b");
  addItemWithFile(2, ITEM_SAMPLE_REPORT, "c");
  bool holding = true;
  injector->holdRecord("QREP.DBF", held, [&holding] { return holding; });

  purgePass();

  ASSERT_EQ(statusCodes(), (std::vector<int32_t>{errorCode(kRecordManagerBase, 84)}));
  EXPECT_EQ(statuses()[0].text(), "QREP.DBF");
  EXPECT_FALSE(headExists(1));
  EXPECT_FALSE(fileExists(dataDir + "d"));
  EXPECT_TRUE(headExists(2));
  EXPECT_TRUE(headFreeForOthers(2));
  auto items = itemsOf(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, held);
  EXPECT_FALSE(fileExists(dataDir + "a"));
  EXPECT_TRUE(fileExists(dataDir + "b"));
  EXPECT_TRUE(fileExists(dataDir + "c"));
  EXPECT_TRUE(headExists(3));

  // Once the item is free, the next pass finishes the site.
  holding = false;
  harness->clearSent();
  purgePass();
  EXPECT_FALSE(headExists(2));
  EXPECT_TRUE(itemsOf(2).empty());
  EXPECT_FALSE(fileExists(dataDir + "c"));
  EXPECT_TRUE(statuses().empty());
}

// Another task gives an expired site new work while the pass waits for its head: the locked head
// is decided on again, kept and let go at once, and the walk still visits every later head.
TEST_F(PurgePassTest, HeadRefreshedBeforeTheLockIsKept) {
  const uint32_t old = hostNow() - 5 * kDay;
  addHead(1, SITE_DONE_NO_OUTPUT, old);
  addHead(2, SITE_DONE_NO_OUTPUT, old);
  addHead(3, SITE_DONE_NO_OUTPUT, hostNow() - 60);
  addHead(4, SITE_DONE_NO_OUTPUT, old);
  addItemWithFile(2, ITEM_SAMPLE_REPORT, "two");
  const uint64_t start = clock->nowMilliseconds();
  injector->holdRecord("QHEAD.DBF", headPosition(2),
                       [this, start] { return clock->nowMilliseconds() < start + 5; });
  clock->at(start + 2, [this] { updateHead(2, SITE_OUTBOUND_PENDING, hostNow()); });

  purgePass();

  EXPECT_FALSE(headExists(1));
  QueueHeadRecord head;
  ASSERT_TRUE(readHead(2, &head));
  EXPECT_EQ(head.state, SITE_OUTBOUND_PENDING);
  EXPECT_EQ(itemsOf(2).size(), 1u);
  EXPECT_TRUE(fileExists(dataDir + "two"));
  EXPECT_TRUE(headFreeForOthers(2));
  EXPECT_TRUE(headExists(3));
  EXPECT_FALSE(headExists(4));
  EXPECT_TRUE(statuses().empty());
}

// The same for a recent state-18 site: an item that arrives before the lock keeps the site, which
// only the item reads made on the locked head can tell. The kept site is the last one locked.
TEST_F(PurgePassTest, EmptyState18SiteThatGetsAnItemBeforeTheLockIsKept) {
  addHead(1, SITE_PURGE_REQUESTED, hostNow() - 60);
  addHead(2, SITE_PURGE_REQUESTED, hostNow() - 60);
  const uint64_t start = clock->nowMilliseconds();
  injector->holdRecord("QHEAD.DBF", headPosition(2),
                       [this, start] { return clock->nowMilliseconds() < start + 5; });
  clock->at(start + 2, [this] { insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED)); });

  purgePass();

  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(headExists(2));
  EXPECT_EQ(itemsOf(2).size(), 1u);
  EXPECT_TRUE(headFreeForOthers(2));
}

// ---- Failed reads and deletes -------------------------------------------------------------------

// A read or a delete that fails while a site is being decided on or removed says nothing about
// the items still there: the site keeps its head, let go at once, and the next pass removes the
// rest. Only "not found", the end of the table or an item of another site mean the site is empty.
struct PurgeFault {
  const char *name;
  bool expiredByAge;   // else a recent site in state 18 with one item of type 4
  int32_t op;          // the first such operation on QREP.DBF fails
  int32_t status;
  size_t itemsLeft;    // items still there after the pass
};
void PrintTo(const PurgeFault &c, std::ostream *out) { *out << c.name; }

class PurgeFaultTest : public PurgePassTest, public ::testing::WithParamInterface<PurgeFault> {};

TEST_P(PurgeFaultTest, KeepsTheHeadAndTheItemsLeft) {
  const PurgeFault &c = GetParam();
  if (c.expiredByAge) {
    addHead(1, SITE_DONE_NO_OUTPUT, hostNow() - 5 * kDay);
    for (const char *name : {"a", "b", "c"}) addItemWithFile(1, ITEM_SAMPLE_REPORT, name);
  } else {
    addHead(1, SITE_PURGE_REQUESTED, hostNow() - 60);
    addTokenItem(1, "", makeFile("token.tok"));
  }
  addHead(2, SITE_DONE_NO_OUTPUT, hostNow() - 5 * kDay);
  addItemWithFile(2, ITEM_SAMPLE_REPORT, "other");
  injector->failOperation("QREP.DBF", c.op, c.status);

  purgePass();

  EXPECT_TRUE(headExists(1));
  EXPECT_TRUE(headFreeForOthers(1));
  auto items = itemsOf(1);
  EXPECT_EQ(items.size(), c.itemsLeft);
  for (const auto &[position, record] : items) {
    EXPECT_TRUE(fileExists(record.filePath[0] ? record.filePath : dataDir + "token.tok"))
        << "item " << position << " keeps its file";
  }
  EXPECT_FALSE(headExists(2)) << "the walk goes on with the next head";

  purgePass();

  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(itemsOf(1).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PurgeFaultTest,
    ::testing::Values(
        PurgeFault{"FirstItemLookupBusy", true, OP_GET_EQUAL, STATUS_FILE_IN_USE, 3},
        PurgeFault{"FirstItemLookupIoError", true, OP_GET_EQUAL, STATUS_IO_ERROR, 3},
        PurgeFault{"NextItemIoError", true, OP_GET_NEXT, STATUS_IO_ERROR, 2},
        PurgeFault{"ItemDeleteBusy", true, OP_DELETE, STATUS_FILE_IN_USE, 3},
        PurgeFault{"State18LookupBusy", false, OP_GET_EQUAL, STATUS_FILE_IN_USE, 1},
        PurgeFault{"State18NextIoError", false, OP_GET_NEXT, STATUS_IO_ERROR, 1}),
    [](const ::testing::TestParamInfo<PurgeFault> &info) { return info.param.name; });

// The token path is the payload's first 80 bytes. One that fills them without a terminator names
// no file: read on, it would run into the description text after it and name some other file.
TEST_F(PurgePassTest, UnterminatedTokenPathDeletesNothing) {
  addHead(1, SITE_DONE_NO_OUTPUT, hostNow() - 5 * kDay);
  const std::string path80 = dataDir + std::string(80 - dataDir.size(), 'p');
  ASSERT_EQ(path80.size(), 80u);
  const std::string runOn = makeFile(path80.substr(dataDir.size()) + "token");
  const std::string cut = makeFile(path80.substr(dataDir.size()));
  QueueItemRecord item = makeItem(1, ITEM_TOKEN_FILE, ITEM_QUEUED);
  std::memcpy(item.payload, path80.data(), 80);
  std::memcpy(item.payload + 80, "token", 6);
  insertItem(item);

  purgePass();

  EXPECT_FALSE(headExists(1));
  EXPECT_TRUE(itemsOf(1).empty());
  EXPECT_TRUE(fileExists(runOn));
  EXPECT_TRUE(fileExists(cut));
}

// A receive killed between its copy and its insert leaves a copy in the site's inbound folder that
// no item names. The pass deletes such copies of the sites it keeps, and only with the head
// locked: a copy whose item is named in another spelling of the data directory stays, and so do
// the copies of a site whose head another task holds (a receive under way).
TEST_F(PurgePassTest, CopiesThatNoItemNamesLeaveTheInboundFoldersOfTheSitesKept) {
  const uint32_t now = hostNow();
  addHead(1, SITE_INBOUND_PENDING, now);
  addHead(2, SITE_INBOUND_PENDING, now);
  const std::string orphan = makeFile("inbound/1/orphan.txt");
  const std::string named = makeFile("inbound/1/named.txt");
  const std::string namedElsewhere = makeFile("inbound/1/spelled.txt");
  insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, named));
  // The tools found the data directory under another spelling.
  const std::string otherSpelling = dataDir + "inbound/./1/spelled.txt";
  insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, otherSpelling));
  // An item of another site, or one of another type, that names a copy of site 1 keeps it too.
  const std::string namedByAnotherSite = makeFile("inbound/1/other.txt");
  insertItem(makeItem(2, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, namedByAnotherSite));
  const std::string namedByAReport = makeFile("inbound/1/report.txt");
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED, namedByAReport));
  const std::string held = makeFile("inbound/2/held.txt");
  // A folder with more copies than the pass looks at in one go.
  addHead(3, SITE_INBOUND_DONE, now);
  std::vector<std::string> manyOrphans;
  for (int i = 0; i < 70; ++i) manyOrphans.push_back(makeFile("inbound/3/o" + std::to_string(i)));
  const std::string namedAmongMany = makeFile("inbound/3/named");
  insertItem(makeItem(3, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, namedAmongMany));
  injector->holdRecord("QHEAD.DBF", headPosition(2), [] { return true; });

  purgePass();

  EXPECT_FALSE(fileExists(orphan));
  EXPECT_TRUE(fileExists(namedByAnotherSite));
  EXPECT_TRUE(fileExists(namedByAReport));
  EXPECT_TRUE(fileExists(named));
  EXPECT_TRUE(fileExists(namedElsewhere));
  EXPECT_TRUE(fileExists(held)) << "site 2's head was held: its copies wait";
  for (const std::string &orphanOfMany : manyOrphans) EXPECT_FALSE(fileExists(orphanOfMany));
  EXPECT_TRUE(fileExists(namedAmongMany));
  EXPECT_TRUE(headExists(1));
  EXPECT_TRUE(headFreeForOthers(1));
  EXPECT_EQ(itemsOf(1).size(), 3u);
}

}  // namespace
