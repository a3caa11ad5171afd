// The inbound pass on real tables with real translator modules: how a site ends, which items are
// handed to unxlate_file, what a translator's insertions and result do to the queue, and a file
// item that another task holds.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "passes/passes.h"
#include "recording_module.h"

namespace {

using Calls = std::vector<std::string>;

enum class Stop { None, InFirstItemPause };

struct InboundCase {
  const char *name;
  bool selectable;
  const char *module;  // test module name, or "missing"
  int files;           // received files waiting for the site
  Stop stop;
  int16_t state;
  Calls calls;
  bool passGoesOn;     // a later site in state 20 is taken up in the same pass
  int filesWorked;
  // After its outcome the site is pending again for the files a stop kept the scan from; 0 none.
  int16_t thenPending = 0;
};
void PrintTo(const InboundCase& c, std::ostream* out) { *out << c.name; }

class InboundExitTest : public PassFixture, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(InboundExitTest, EndsTheSiteInItsState) {
  const InboundCase &c = GetParam();
  const bool missing = std::string(c.module) == "missing";
  const std::string path = missing ? dataDir + "missing.so" : testModule(c.module);
  std::unique_ptr<RecordingModule> module;
  if (!missing) module = std::make_unique<RecordingModule>(path);
  writeSites(siteEntry(1, "North", path));
  insertHead(makeHead(1, SITE_INBOUND_PENDING, c.selectable ? 1 : 77));
  insertHead(makeHead(9, SITE_INBOUND_PENDING, 99));
  std::vector<std::string> files;
  std::vector<uint32_t> positions;
  for (int i = 0; i < c.files; ++i) {
    files.push_back(makeFile("in-" + std::to_string(i) + ".dat"));
    positions.push_back(
        insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, files.back())));
  }
  if (c.stop == Stop::InFirstItemPause)
    clock->at(clock->nowMilliseconds() + 1, [this] { harness->deliverStop(0); });

  inboundPass();

  EXPECT_EQ(siteState(1), c.thenPending ? c.thenPending : c.state);
  std::vector<int16_t> written = {c.state};
  if (c.thenPending) written.push_back(c.thenPending);
  EXPECT_EQ(statesWritten(1), written) << "the outcome comes first";
  EXPECT_EQ(module ? entries(module->log()) : Calls{}, c.calls);
  EXPECT_EQ(siteState(9), c.passGoesOn ? SITE_NOT_SELECTABLE : SITE_INBOUND_PENDING);
  for (int32_t code : statusCodes()) EXPECT_LT(code, 0) << "the inbound pass posts no status";
  EXPECT_TRUE(topics().empty());
  for (int i = 0; i < c.files; ++i) {
    const bool worked = i < c.filesWorked;
    EXPECT_EQ(fileExists(files[i]), !worked) << files[i];
    QueueItemRecord stored = item(positions[i]);
    EXPECT_EQ(stored.state, worked ? 22 : ITEM_INBOUND_FILE);
    EXPECT_EQ(std::string(stored.filePath), worked ? "" : files[i]);
  }
}

const Calls kWorked = {"dll_open_", "set_queue_info", "unxlate_file", "dll_close_"};

INSTANTIATE_TEST_SUITE_P(
    SiteExits, InboundExitTest,
    ::testing::Values(
        InboundCase{"NotSelectable", false, "recording", 1, Stop::None, SITE_NOT_SELECTABLE, {},
                    true, 0},
        InboundCase{"DoesNotLoad", true, "missing", 1, Stop::None, SITE_MODULE_NOT_LOADED, {},
                    true, 0},
        InboundCase{"DoesNotOpen", true, "open_refuses", 1, Stop::None, SITE_MODULE_NOT_LOADED,
                    {"dll_open_"}, true, 0},
        InboundCase{"LacksUnxlateFile", true, "no_unxlate", 1, Stop::None, SITE_NO_UNXLATE,
                    {"dll_open_", "set_queue_info", "dll_close_"}, true, 0},
        InboundCase{"NoFiles", true, "recording", 0, Stop::None, SITE_INBOUND_DONE,
                    {"dll_open_", "set_queue_info", "dll_close_"}, true, 0},
        InboundCase{"FilesWorkedThrough", true, "recording", 2, Stop::None, SITE_INBOUND_DONE,
                    {"dll_open_", "set_queue_info", "unxlate_file", "unxlate_file", "dll_close_"},
                    true, 2},
        InboundCase{"WithoutSetQueueInfo", true, "no_queue_info", 1, Stop::None,
                    SITE_INBOUND_DONE, {"dll_open_", "unxlate_file", "dll_close_"}, true, 1},
        InboundCase{"StopDuringTheScan", true, "recording", 2, Stop::InFirstItemPause,
                    SITE_STOPPED, kWorked, false, 1, SITE_INBOUND_PENDING}),
    [](const ::testing::TestParamInfo<InboundCase> &info) { return info.param.name; });

// ---- Translators that act, through the recording module's unxlate_file hook. -------------------

struct HookState {
  std::string pathAfterFirstInsert = "unset";
  int32_t result = 22;
  uint32_t calledAt = 0;
  uint8_t samplePayload[312];
  // For translators that add many items or act as another task meanwhile.
  int adds = 0;
  int32_t site = 0;
  OtherTaskTable *other = nullptr;
  std::vector<int32_t> otherStatuses;
  std::vector<size_t> otherSees;  // the site's items another task sees, after each insert of its
  std::vector<int32_t> addResults;
  std::vector<uint32_t> positionsAfterAdd;
};
HookState hookState;

// Inserts a type-3 item with a full payload and a type-5 item, reads the path argument after the
// first insertion, and returns hookState.result.
int32_t insertTwo(uint32_t, char *filePath, AddItemCallback add, const char *) {
  hookState.calledAt = hostNow();
  add(ITEM_SAMPLE_DOWNLOAD, ITEM_QUEUED, 7, hookState.samplePayload);
  hookState.pathAfterFirstInsert = filePath;
  const int32_t patient = 4321;
  add(ITEM_PATIENT_DOWNLOAD, 12, -3, &patient);
  return hookState.result;
}

int32_t returnResult(uint32_t, char *, AddItemCallback, const char *) { return hookState.result; }

// Adds hookState.adds items of type 5 (keys 1, 2, ...) and keeps what the callback answered.
int32_t addMany(uint32_t, char *, AddItemCallback add, const char *) {
  for (int i = 1; i <= hookState.adds; ++i) {
    const int32_t key = i;
    hookState.addResults.push_back(add(ITEM_PATIENT_DOWNLOAD, 12, 0, &key));
    hookState.positionsAfterAdd.push_back(taskState.currentItem);
  }
  return hookState.result;
}

// What another task sees of a site through its own handle: the number of the site's items.
size_t itemsSeen(OtherTaskTable &table, int32_t site) {
  QueueItemRecord record;
  int32_t key = site;
  size_t count = 0;
  int32_t status = table.op(OP_GET_EQUAL, &record, sizeof record, &key, 0);
  while (status == 0 && record.siteNumber == site) {
    ++count;
    status = table.op(OP_GET_NEXT, &record, sizeof record, &key, 0);
  }
  return count;
}

// Another task enqueues an item for the site (as an enqueue would) and looks at the site.
void otherTaskEnqueues() {
  QueueItemRecord record;
  std::memset(&record, 0, sizeof record);
  record.siteNumber = hookState.site;
  record.type = ITEM_SAMPLE_REPORT;
  record.state = ITEM_QUEUED;
  hookState.otherStatuses.push_back(
      hookState.other->op(OP_INSERT, &record, sizeof record, &record.siteNumber, 0));
  hookState.otherSees.push_back(itemsSeen(*hookState.other, hookState.site));
}

// A slow translator, as far as other tasks go: before its first addition, between its two and
// after the last, another task enqueues an item for the same site.
int32_t addTwoWhileAnotherTaskEnqueues(uint32_t, char *, AddItemCallback add, const char *) {
  const int32_t keys[2] = {11, 12};
  otherTaskEnqueues();
  hookState.addResults.push_back(add(ITEM_PATIENT_DOWNLOAD, 12, 0, &keys[0]));
  otherTaskEnqueues();
  hookState.addResults.push_back(add(ITEM_PATIENT_DOWNLOAD, 12, 0, &keys[1]));
  otherTaskEnqueues();
  return hookState.result;
}

class InboundPassTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    hookState = HookState{};
    for (size_t i = 0; i < sizeof hookState.samplePayload; ++i)
      hookState.samplePayload[i] = static_cast<uint8_t>(i + 1);
  }
  void oneSite(int32_t site = 1) {
    writeSites(siteEntry(site, "North", testModule("recording")));
    insertHead(makeHead(site, SITE_INBOUND_PENDING));
  }
  uint32_t received(const std::string &file, int32_t site = 1) {
    return insertItem(makeItem(site, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, file));
  }
  static std::vector<std::string> unxlatedPaths(const std::string &log) {
    std::vector<std::string> paths;
    for (const auto &line : linesOf(log, "unxlate_file")) {
      size_t start = line.find("path=") + 5;
      paths.push_back(line.substr(start, line.find(" line=") - start));
    }
    return paths;
  }
};

// Only type-8 items in state 11 that name a file are handed over; every item costs one pause.
TEST_F(InboundPassTest, HandsOverOnlyReceivedFiles) {
  RecordingModule module(testModule("recording"));
  oneSite();
  std::string otherState = makeFile("other-state.dat");
  std::string otherType = makeFile("other-type.dat");
  std::string real = makeFile("real.dat");
  uint32_t a = insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_QUEUED, otherState));
  uint32_t b = insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_INBOUND_FILE, otherType));
  uint32_t c = insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE));
  received(real);

  inboundPass();

  EXPECT_EQ(unxlatedPaths(module.log()), std::vector<std::string>{real});
  // The default translator adds one item, met later in the same scan and passed over.
  EXPECT_EQ(clock->pauses(1), 5u);
  EXPECT_EQ(item(a).state, ITEM_QUEUED);
  EXPECT_EQ(std::string(item(a).filePath), otherState);
  EXPECT_EQ(item(b).state, ITEM_INBOUND_FILE);
  EXPECT_EQ(item(c).state, ITEM_INBOUND_FILE);
  EXPECT_TRUE(fileExists(otherState));
  EXPECT_TRUE(fileExists(otherType));
  EXPECT_FALSE(fileExists(real));
  EXPECT_EQ(siteState(1), SITE_INBOUND_DONE);
}

// The ItemLine handed over is the file item's text, two spaces and the site's SiteLine.
TEST_F(InboundPassTest, ItemLineNamesTheFileAndTheSite) {
  RecordingModule module(testModule("recording"));
  oneSite();
  QueueItemRecord file = makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, makeFile("r.dat"));
  std::strcpy(reinterpret_cast<char *>(file.payload), "results batch 7");
  insertItem(file);

  inboundPass();

  auto info = linesOf(module.log(), "set_queue_info");
  ASSERT_EQ(info.size(), 1u);
  std::string siteLine = info[0].substr(info[0].find(" line=") + 6);
  EXPECT_EQ(siteLine.rfind("Site=North ", 0), 0u);
  auto calls = linesOf(module.log(), "unxlate_file");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].substr(calls[0].find(" line=") + 6),
            "File (xlated): results batch 7  " + siteLine);
}

// What the translator inserts belongs to the site being worked; the path argument is empty after
// the first insertion; the result's low 16 bits become the file item's state.
TEST_F(InboundPassTest, InsertedItemsAndTheResult) {
  RecordingModule module(testModule("recording"));
  oneSite(5);
  insertHead(makeHead(6, SITE_DONE_NO_OUTPUT));
  uint32_t neighbour = insertItem(makeItem(6, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  std::string file = makeFile("batch.dat");
  uint32_t position = received(file, 5);
  hookState.result = 0x70000 + 30;
  RecordingHooks hooks = {};
  hooks.unxlate_file = insertTwo;
  module.setHooks(hooks);

  inboundPass();

  EXPECT_EQ(hookState.pathAfterFirstInsert, "");
  auto items = itemsOf(5);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].first, position);
  EXPECT_EQ(items[0].second.state, 30);
  EXPECT_STREQ(items[0].second.filePath, "");
  EXPECT_FALSE(fileExists(file));
  const QueueItemRecord &sample = items[1].second;
  EXPECT_EQ(sample.siteNumber, 5);
  EXPECT_EQ(sample.type, ITEM_SAMPLE_DOWNLOAD);
  EXPECT_EQ(sample.state, ITEM_QUEUED);
  EXPECT_EQ(sample.value, 7);
  EXPECT_EQ(sample.created, hookState.calledAt);
  EXPECT_EQ(std::memcmp(sample.payload, hookState.samplePayload, 312), 0);
  const QueueItemRecord &patient = items[2].second;
  EXPECT_EQ(patient.type, ITEM_PATIENT_DOWNLOAD);
  EXPECT_EQ(patient.state, 12);
  EXPECT_EQ(patient.value, -3);
  int32_t key;
  std::memcpy(&key, patient.payload, sizeof key);
  EXPECT_EQ(key, 4321);
  // Only the file item was handed over; the new items came up later in the scan.
  EXPECT_EQ(linesOf(module.log(), "unxlate_file").size(), 1u);
  EXPECT_EQ(clock->pauses(1), 3u);
  EXPECT_EQ(item(neighbour).state, ITEM_QUEUED);
  EXPECT_EQ(siteState(5), SITE_INBOUND_DONE);
}

// A result of 11 leaves the item in state 11 without its file: it is never selected again.
TEST_F(InboundPassTest, ResultElevenIsNotWorkedAgain) {
  RecordingModule module(testModule("recording"));
  oneSite();
  std::string file = makeFile("eleven.dat");
  uint32_t position = received(file);
  hookState.result = ITEM_INBOUND_FILE;
  RecordingHooks hooks = {};
  hooks.unxlate_file = returnResult;
  module.setHooks(hooks);

  inboundPass();
  QueueItemRecord stored = item(position);
  EXPECT_EQ(stored.state, ITEM_INBOUND_FILE);
  EXPECT_STREQ(stored.filePath, "");
  EXPECT_FALSE(fileExists(file));

  // The site comes through in state 20 again: nothing is handed over.
  QueueHeadRecord head;
  int32_t key = 1;
  ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
  head.state = SITE_INBOUND_PENDING;
  ASSERT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
  inboundPass();
  EXPECT_EQ(linesOf(module.log(), "unxlate_file").size(), 1u);
  EXPECT_EQ(siteState(1), SITE_INBOUND_DONE);
}

// The file item held by another task when the pass comes back to it: it keeps state 11 and its
// file, the items its translation inserted are undone with it, so that the next time the file is
// worked they are added once, and the site waits again after its outcome. The pass locks the
// file item again also when no insertion moved the current item.
TEST_F(InboundPassTest, FileItemHeldElsewhereKeepsItsFile) {
  for (bool inserts : {true, false}) {
    SCOPED_TRACE(inserts ? "translator inserts an item" : "translator inserts nothing");
    RecordingModule module(testModule("recording"));
    const int32_t site = inserts ? 1 : 2;
    oneSite(site);
    std::string file = makeFile("held-" + std::to_string(site) + ".dat");
    uint32_t position = received(file, site);
    std::string second = makeFile("second-" + std::to_string(site) + ".dat");
    received(second, site);
    injector->clear();
    injector->holdRecord("QREP.DBF", position, [] { return true; });
    RecordingHooks hooks = {};
    if (!inserts) hooks.unxlate_file = returnResult;
    module.setHooks(hooks);
    harness->clearSent();

    inboundPass();

    QueueItemRecord stored = item(position);
    EXPECT_EQ(stored.state, ITEM_INBOUND_FILE);
    EXPECT_EQ(std::string(stored.filePath), file);
    EXPECT_TRUE(fileExists(file));
    EXPECT_FALSE(fileExists(second));  // the scan went on to the next file
    // Each file item adds one; the held one's addition is undone.
    EXPECT_EQ(itemsOf(site).size(), inserts ? 3u : 2u);
    ASSERT_EQ(statusCodes(), std::vector<int32_t>{errorCode(kRecordManagerBase, 84)});
    EXPECT_EQ(statuses()[0].text(), "QREP.DBF");
    EXPECT_EQ(statesWritten(site),
              (std::vector<int16_t>{SITE_INBOUND_DONE, SITE_INBOUND_PENDING}));
  }
}

// No head in state 20 and no received file waiting: the heads are looked up by state, each site
// at rest costs one lookup of its waiting files, whatever number of items it has, and nothing is
// posted or loaded.
TEST_F(InboundPassTest, NoHeadInState20AndNoFileWaitingReadsNoSiteItems) {
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  insertHead(makeHead(3, SITE_OUTPUT_READY));
  for (int i = 0; i < 20; ++i) {
    insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
    insertItem(makeItem(3, ITEM_SAMPLE_REPORT, ITEM_READY));
  }
  // Worked received files: state 22, or state 11 without a file.
  insertItem(makeItem(3, ITEM_TRANSLATED_FILE, 22));
  insertItem(makeItem(3, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE));
  injector->clear();

  inboundPass();

  // Site 2: one lookup that finds nothing. Site 3: its file item without a file and the item after
  // it in key order (its state-22 item), each read followed by its get position.
  EXPECT_EQ(injector->operations("QREP.DBF"), 1 + 2 * 2);
  EXPECT_TRUE(harness->sent().empty());
  EXPECT_TRUE(statesWritten(2).empty());
  EXPECT_TRUE(statesWritten(3).empty());
}

// ---- Sites found by their waiting files, not by their heads. -------------------------------------

struct WaitingCase {
  const char *name;
  int16_t shown;          // the site's head state
  const char *module;
  bool selectable;
  Calls calls;            // the module's entry points called
  bool worked;            // the file went through unxlate_file
};
void PrintTo(const WaitingCase &c, std::ostream *out) { *out << c.name; }

class WaitingFileTest : public InboundPassTest,
                        public ::testing::WithParamInterface<WaitingCase> {};

// A received file waits for a site whose head is not in state 20 (it came while the head was in
// state 2, which other tasks leave as it is): a site at rest hands it over, and its head keeps
// the state it shows whatever the module does; a site that failed or waits for something else
// is left alone.
TEST_P(WaitingFileTest, ASiteAtRestHandsItOverAndKeepsItsState) {
  const WaitingCase &c = GetParam();
  RecordingModule module(testModule(c.module));
  writeSites(siteEntry(1, "North", testModule(c.module)));
  insertHead(makeHead(1, c.shown, c.selectable ? 1 : 77));
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_READY));
  const std::string file = makeFile("waiting.dat");
  const uint32_t position = received(file);

  inboundPass();

  EXPECT_EQ(entries(module.log()), c.calls);
  EXPECT_EQ(siteState(1), c.shown);
  EXPECT_TRUE(statesWritten(1).empty()) << "the head is not written";
  EXPECT_EQ(fileExists(file), !c.worked);
  EXPECT_EQ(item(position).state, c.worked ? 22 : ITEM_INBOUND_FILE);
  for (int32_t code : statusCodes()) EXPECT_LT(code, 0) << "the inbound pass posts no status";
}

const Calls kOpenAndClose = {"dll_open_", "set_queue_info", "dll_close_"};

INSTANTIATE_TEST_SUITE_P(
    Heads, WaitingFileTest,
    ::testing::Values(
        WaitingCase{"OutputReady", SITE_OUTPUT_READY, "recording", true, kWorked, true},
        WaitingCase{"DoneNoOutput", SITE_DONE_NO_OUTPUT, "recording", true, kWorked, true},
        WaitingCase{"Stopped", SITE_STOPPED, "recording", true, kWorked, true},
        WaitingCase{"InboundDone", SITE_INBOUND_DONE, "recording", true, kWorked, true},
        WaitingCase{"InboundOnlyModule", SITE_NO_XLATE, "no_xlate", true, kWorked, true},
        WaitingCase{"OutboundOnlyModule", SITE_OUTPUT_READY, "no_unxlate", true, kOpenAndClose,
                    false},
        WaitingCase{"NotSelectableAnyMore", SITE_OUTPUT_READY, "recording", false, {}, false},
        WaitingCase{"ModuleDidNotLoad", SITE_MODULE_NOT_LOADED, "recording", true, {}, false},
        WaitingCase{"LacksUnxlateFile", SITE_NO_UNXLATE, "recording", true, {}, false},
        WaitingCase{"OutboundPending", SITE_OUTBOUND_PENDING, "recording", true, {}, false},
        WaitingCase{"PurgeRequested", SITE_PURGE_REQUESTED, "recording", true, {}, false},
        WaitingCase{"Disabled", -1008, "recording", true, {}, false}),
    [](const ::testing::TestParamInfo<WaitingCase> &info) { return info.param.name; });

// An outbound-only site with a received file waiting: every scan writes the outbound pass's
// outcome and nothing else, and the file stays for the operator.
TEST_F(InboundPassTest, AnOutboundOnlySiteShowsItsOutboundOutcomeAfterEveryScan) {
  const std::string outDir = dataDir + "out";
  RecordingModule module(testModule("no_unxlate"));
  writeSites(siteEntry(1, "North", testModule("no_unxlate"), "", "out=" + outDir));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  const std::string file = makeFile("waiting.dat");
  const uint32_t position = received(file);

  for (int scan = 1; scan <= 3; ++scan) {
    insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
    if (scan > 1) {
      QueueHeadRecord head;
      int32_t key = 1;
      ASSERT_EQ(otherHeads->op(OP_LOCK + OP_GET_EQUAL, &head, sizeof head, &key, 0), 0);
      head.state = SITE_OUTBOUND_PENDING;
      ASSERT_EQ(otherHeads->op(OP_UPDATE, &head, sizeof head, &key, 0), 0);
    }
    outboundPass();
    inboundPass();
    EXPECT_EQ(siteState(1), SITE_OUTPUT_READY) << "scan " << scan;
  }
  std::vector<int16_t> written = statesWritten(1);
  written.erase(std::remove(written.begin(), written.end(), SITE_OUTBOUND_PENDING), written.end());
  EXPECT_EQ(written, (std::vector<int16_t>{SITE_OUTPUT_READY, SITE_OUTPUT_READY,
                                           SITE_OUTPUT_READY}))
      << "the task wrote nothing but the outcomes (the 2s are the other task's)";
  EXPECT_TRUE(fileExists(file));
  EXPECT_EQ(item(position).state, ITEM_INBOUND_FILE);
}

TEST_F(InboundPassTest, StopBitSetBeforeThePassMeansNoRecordOperation) {
  RecordingModule module(testModule("recording"));
  oneSite();
  received(makeFile("waiting.dat"));
  injector->clear();
  taskState.controlFlags = kStopRequested;

  inboundPass();

  EXPECT_EQ(injector->operations("QHEAD.DBF"), 0);
  EXPECT_EQ(injector->operations("QREP.DBF"), 0);
  EXPECT_EQ(module.log(), "");
  EXPECT_EQ(siteState(1), SITE_INBOUND_PENDING);
}

// ---- The file item changed by another task, and writes that fail ---------------------------------

// Changes the file item as another task would, in the pause before the pass hands it over: the
// pass has read the item already and hands over the path it read.
void changeItem(OtherTaskTable &items, uint32_t position, int16_t state, const std::string &path) {
  QueueItemRecord record;
  std::memcpy(&record, &position, sizeof position);
  int32_t key = 0;
  ASSERT_EQ(items.op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 0), 0);
  record.state = state;
  std::memset(record.filePath, 0, sizeof record.filePath);
  std::memcpy(record.filePath, path.data(), path.size());
  ASSERT_EQ(items.op(OP_UPDATE, &record, sizeof record, &key, 0), 0);
}

// A new file put into the item: the handed-over file went in and is deleted, named by nothing;
// the new one stays in the item, waiting, and the site with it. A cancelled item (state 9) that
// still names the file: neither the file nor the record is the pass's any more, and what the
// translator added for it is undone.
TEST_F(InboundPassTest, FileItemChangedMeanwhileIsLeftAsTheOtherTaskLeftIt) {
  for (bool newFile : {true, false}) {
    SCOPED_TRACE(newFile ? "a new file put in" : "cancelled");
    RecordingModule module(testModule("recording"));
    const int32_t site = newFile ? 1 : 2;
    oneSite(site);
    std::string handed = makeFile("handed-" + std::to_string(site) + ".dat");
    std::string newer = makeFile("newer-" + std::to_string(site) + ".dat");
    uint32_t position = received(handed, site);
    clock->at(clock->nowMilliseconds() + 1, [&] {
      if (newFile)
        changeItem(*otherItems, position, ITEM_INBOUND_FILE, newer);
      else
        changeItem(*otherItems, position, 9, handed);
    });

    inboundPass();

    EXPECT_EQ(unxlatedPaths(module.log()), std::vector<std::string>{handed});
    QueueItemRecord stored = item(position);
    EXPECT_EQ(stored.state, newFile ? ITEM_INBOUND_FILE : 9);
    EXPECT_EQ(std::string(stored.filePath), newFile ? newer : handed);
    EXPECT_TRUE(fileExists(newer));
    EXPECT_EQ(fileExists(handed), !newFile);
    EXPECT_EQ(itemsOf(site).size(), newFile ? 2u : 1u) << "the translation took effect or not";
    EXPECT_EQ(statesWritten(site), newFile ? (std::vector<int16_t>{22, SITE_INBOUND_PENDING})
                                           : (std::vector<int16_t>{22}));
  }
}

// A failed re-lock that does not move the table's currency (here an I/O error): the scan finds its
// way back by position and goes on with the next file, instead of after the items the translator
// added at the end of the site.
TEST_F(InboundPassTest, FailedRelockGoesOnRightAfterTheFileItem) {
  RecordingModule module(testModule("recording"));
  oneSite();
  std::string first = makeFile("first.dat");
  std::string second = makeFile("second.dat");
  uint32_t firstItem = received(first);
  uint32_t secondItem = received(second);
  injector->failOperation("QREP.DBF", OP_LOCK + OP_GET_DIRECT, STATUS_IO_ERROR);

  inboundPass();

  EXPECT_EQ(unxlatedPaths(module.log()), (std::vector<std::string>{first, second}));
  EXPECT_EQ(item(firstItem).state, ITEM_INBOUND_FILE);
  EXPECT_TRUE(fileExists(first));
  EXPECT_EQ(item(secondItem).state, 22);
  EXPECT_FALSE(fileExists(second));
  EXPECT_EQ(itemsOf(1).size(), 3u) << "only the second file's addition stays";
  EXPECT_EQ(statusCodes(), std::vector<int32_t>{errorCode(kRecordManagerBase, STATUS_IO_ERROR)});
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{22, SITE_INBOUND_PENDING}));
}

// The insert of the translator's item after the call, the file item's final update, or the commit
// of both, fails: nothing of the file takes effect, the status is posted, the file is still there
// and still named, and the site waits for it again. The next pass works the file once.
TEST_F(InboundPassTest, FailedFinalWriteLeavesTheFileToBeWorkedOnceLater) {
  for (int32_t op : {OP_INSERT, OP_UPDATE, OP_END_TRANSACTION}) {
    SCOPED_TRACE(op);
    RecordingModule module(testModule("recording"));
    const int32_t site = op;
    oneSite(site);
    std::string file = makeFile("file-" + std::to_string(op) + ".dat");
    uint32_t position = received(file, site);
    harness->clearSent();
    injector->failOperation("QREP.DBF", op, STATUS_IO_ERROR);

    inboundPass();

    EXPECT_EQ(item(position).state, ITEM_INBOUND_FILE);
    EXPECT_EQ(std::string(item(position).filePath), file);
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ(itemsOf(site).size(), 1u) << "the translator's item is undone";
    ASSERT_EQ(statusCodes(), std::vector<int32_t>{errorCode(kRecordManagerBase, STATUS_IO_ERROR)});
    EXPECT_EQ(statuses()[0].text(), "QREP.DBF");
    EXPECT_EQ(siteState(site), SITE_INBOUND_PENDING);

    inboundPass();

    EXPECT_EQ(item(position).state, 22);
    EXPECT_FALSE(fileExists(file));
    EXPECT_EQ(itemsOf(site).size(), 2u) << "added once";
    EXPECT_EQ(siteState(site), SITE_INBOUND_DONE);
  }
}

// ---- Other writers while unxlate_file runs, and record managers without transactions -------------

// Nothing of QREP.DBF is held while the translator runs: another task's inserts, before, between
// and after the translator's additions, succeed at once. The additions go in after the call, with
// the file item's new state, so the other task does not see them during the call.
TEST_F(InboundPassTest, AnotherTasksInsertDuringUnxlateFileSucceedsAtOnce) {
  RecordingModule module(testModule("recording"));
  oneSite(3);
  std::string file = makeFile("slow.dat");
  uint32_t position = received(file, 3);
  hookState.site = 3;
  hookState.other = otherItems.get();
  RecordingHooks hooks = {};
  hooks.unxlate_file = addTwoWhileAnotherTaskEnqueues;
  module.setHooks(hooks);

  inboundPass();

  EXPECT_EQ(hookState.otherStatuses, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(hookState.otherSees, (std::vector<size_t>{2, 3, 4})) << "the file item and its own";
  EXPECT_EQ(hookState.addResults, (std::vector<int32_t>{ADD_ITEM_INSERTED, ADD_ITEM_INSERTED}));
  EXPECT_EQ(itemsOf(3).size(), 6u);
  EXPECT_EQ(item(position).state, 22);
  EXPECT_FALSE(fileExists(file));
  EXPECT_TRUE(harness->sent().empty());
  EXPECT_EQ(siteState(3), SITE_INBOUND_DONE);
}

// While unxlate_file runs an accepted item has no position yet: the current ItemPosition stays 0
// and the item buffer holds the new item, so the path argument reads as the empty text.
TEST_F(InboundPassTest, AnAcceptedItemHasNoPositionUntilTheCallReturns) {
  RecordingModule module(testModule("recording"));
  oneSite();
  received(makeFile("positions.dat"));
  hookState.adds = 2;
  RecordingHooks hooks = {};
  hooks.unxlate_file = addMany;
  module.setHooks(hooks);

  inboundPass();

  EXPECT_EQ(hookState.addResults, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(hookState.positionsAfterAdd, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(itemsOf(1).size(), 3u);
}

// A record manager that has no transactions (the begin answers 1): the file is worked all the
// same, its items inserted after the call and then the file item's new state, nothing posted.
// A failed update of the file item then leaves its items in: the file comes again and its items
// are added a second time, which only a transaction can rule out.
TEST_F(InboundPassTest, WithoutTransactionsTheFileIsWorkedItemsFirst) {
  for (bool updateFails : {false, true}) {
    SCOPED_TRACE(updateFails ? "the file item's update fails" : "all writes succeed");
    RecordingModule module(testModule("recording"));
    const int32_t site = updateFails ? 2 : 1;
    oneSite(site);
    std::string file = makeFile("plain-" + std::to_string(site) + ".dat");
    uint32_t position = received(file, site);
    hookState = HookState{};
    hookState.adds = 2;
    RecordingHooks hooks = {};
    hooks.unxlate_file = addMany;
    module.setHooks(hooks);
    harness->clearSent();
    injector->clear();
    injector->failOperation("QREP.DBF", OP_BEGIN_TRANSACTION, STATUS_INVALID_OPERATION, 1000);
    if (updateFails) injector->failOperation("QREP.DBF", OP_UPDATE, STATUS_IO_ERROR);

    inboundPass();

    EXPECT_EQ(linesOf(module.log(), "unxlate_file").size(), 1u);
    EXPECT_EQ(injector->operations("QREP.DBF", OP_END_TRANSACTION), 0);
    EXPECT_EQ(injector->operations("QREP.DBF", OP_ABORT_TRANSACTION), 0);
    EXPECT_EQ(itemsOf(site).size(), 3u);
    if (!updateFails) {
      EXPECT_TRUE(harness->sent().empty());
      EXPECT_EQ(item(position).state, 22);
      EXPECT_FALSE(fileExists(file));
      EXPECT_EQ(siteState(site), SITE_INBOUND_DONE);
      continue;
    }
    EXPECT_EQ(statusCodes(), std::vector<int32_t>{errorCode(kRecordManagerBase, STATUS_IO_ERROR)});
    EXPECT_EQ(item(position).state, ITEM_INBOUND_FILE);
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ(siteState(site), SITE_INBOUND_PENDING);

    inboundPass();

    EXPECT_EQ(item(position).state, 22);
    EXPECT_FALSE(fileExists(file));
    EXPECT_EQ(itemsOf(site).size(), 5u) << "added twice";
  }
}

// A file that adds more items than the task keeps: at the first one that does not fit, the file's
// transaction opens (none without transactions), the kept items go in and the later ones follow
// at once. Every item is added once, with the file item's new state. A begin that is busy refuses
// that one item (posted, result 4) and the next one tries again. With a transaction the file
// stays all or nothing: a file item that cannot be locked again afterwards keeps every item out.
struct OverflowCase {
  const char *name;
  int32_t beginStatus;   // what the begin at the overflow answers; 0 as the record manager does
  int beginFailures;
  bool fileItemHeld;
  std::vector<int32_t> posted;
  size_t itemsAfter;     // the site's items after the pass, the file item's included
};
void PrintTo(const OverflowCase &c, std::ostream *out) { *out << c.name; }

constexpr int kOverflowAdds = static_cast<int>(kAddedItemCapacity) + 3;

class InboundOverflowTest : public InboundPassTest,
                            public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(InboundOverflowTest, MoreItemsThanTheTaskKeeps) {
  const OverflowCase &c = GetParam();
  RecordingModule module(testModule("recording"));
  oneSite();
  std::string file = makeFile("large.dat");
  uint32_t position = received(file);
  hookState.adds = kOverflowAdds;
  RecordingHooks hooks = {};
  hooks.unxlate_file = addMany;
  module.setHooks(hooks);
  injector->clear();
  if (c.beginFailures)
    injector->failOperation("QREP.DBF", OP_BEGIN_TRANSACTION, c.beginStatus, c.beginFailures);
  if (c.fileItemHeld) injector->holdRecord("QREP.DBF", position, [] { return true; });

  inboundPass();

  ASSERT_EQ(hookState.addResults.size(), static_cast<size_t>(kOverflowAdds));
  for (int i = 0; i < kOverflowAdds; ++i) {
    const bool refused = c.beginStatus == STATUS_FILE_IN_USE &&
                         i == static_cast<int>(kAddedItemCapacity);
    EXPECT_EQ(hookState.addResults[i], refused ? ADD_ITEM_FAILED : ADD_ITEM_INSERTED) << i;
    // Inserted at once from the first one that did not fit: its position is then known.
    EXPECT_EQ(hookState.positionsAfterAdd[i] != 0, i > static_cast<int>(kAddedItemCapacity) ||
                                                       (i == static_cast<int>(kAddedItemCapacity) &&
                                                        !refused))
        << i;
  }
  EXPECT_EQ(statusCodes(), c.posted);
  auto items = itemsOf(1);
  EXPECT_EQ(items.size(), c.itemsAfter);
  // Each added key once, in the order added.
  int32_t expectedKey = 1;
  for (size_t i = 1; i < items.size(); ++i, ++expectedKey) {
    if (c.beginStatus == STATUS_FILE_IN_USE && expectedKey == static_cast<int32_t>(kAddedItemCapacity) + 1)
      ++expectedKey;
    int32_t key;
    std::memcpy(&key, items[i].second.payload, sizeof key);
    ASSERT_EQ(key, expectedKey) << "item " << i;
  }
  EXPECT_EQ(item(position).state, c.fileItemHeld ? ITEM_INBOUND_FILE : 22);
  EXPECT_EQ(fileExists(file), c.fileItemHeld);
  EXPECT_EQ(injector->operations("QREP.DBF", OP_BEGIN_TRANSACTION),
            c.beginStatus == STATUS_FILE_IN_USE ? 2 : 1)
      << "one begin for the file, at the overflow";
}

INSTANTIATE_TEST_SUITE_P(
    Buffer, InboundOverflowTest,
    ::testing::Values(
        OverflowCase{"InATransaction", 0, 0, false, {}, static_cast<size_t>(kOverflowAdds) + 1},
        OverflowCase{"WithoutTransactions", STATUS_INVALID_OPERATION, 1000, false, {},
                     static_cast<size_t>(kOverflowAdds) + 1},
        OverflowCase{"BeginBusyOnce", STATUS_FILE_IN_USE, 1, false,
                     {errorCode(kRecordManagerBase, STATUS_FILE_IN_USE)},
                     static_cast<size_t>(kOverflowAdds)},
        OverflowCase{"FileItemHeldAfterwards", 0, 0, true,
                     {errorCode(kRecordManagerBase, STATUS_RECORD_IN_USE)}, 1}),
    [](const ::testing::TestParamInfo<OverflowCase> &info) { return info.param.name; });

}  // namespace
