// The outbound pass on real tables with real translator modules: every way a site can end, the
// items of types 10 and 14, reports that move the current item, stop requests, and heads that
// other tasks hold.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "passes/passes.h"
#include "recording_module.h"

namespace {

using Calls = std::vector<std::string>;

const Calls kNoCalls = {};

struct ItemSpec {
  uint16_t type;
  int16_t state;
  bool withFile;  // the item names a file of its own before the pass
};

enum class Stop { None, InFirstItemPause };

struct ExitCase {
  const char *name;
  bool selectable;
  const char *first;   // test module name, or "missing" for a file that is not there
  const char *second;  // "" when the site has no second-stage module
  bool produces;       // the first-stage module writes output for translated items
  std::vector<ItemSpec> items;
  Stop stop;
  int16_t state;
  bool notified;
  std::vector<int32_t> codes;  // status records other than error reports
  Calls firstCalls;
  Calls secondCalls;
  bool passGoesOn;  // a later site in state 2 is taken up in the same pass
  // After its outcome the site is pending again for the items a stop kept the scan from; 0 none.
  int16_t thenPending = 0;
};
void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

const Calls kOpenOnly = {"dll_open_"};
const Calls kNoCallback = {"dll_open_", "set_queue_info", "dll_close_"};
const Calls kNoEntry = {"dll_open_", "set_queue_info", "set_callback", "dll_close_"};
const Calls kNoItems = {"dll_open_", "set_queue_info", "set_callback", "xlate_complete",
                        "dll_close_"};
const Calls kOneXlate = {"dll_open_", "set_queue_info", "set_callback", "xlate", "xlate_complete",
                         "dll_close_"};
const Calls kTwoXlates = {"dll_open_", "set_queue_info", "set_callback", "xlate",
                          "xlate",     "xlate_complete", "dll_close_"};
const std::vector<int32_t> kFirstStage = {1001, 4000};
const std::vector<ItemSpec> kOneQueued = {{ITEM_SAMPLE_REPORT, ITEM_QUEUED, false}};
const std::vector<ItemSpec> kTwoQueued = {{ITEM_SAMPLE_REPORT, ITEM_QUEUED, false},
                                          {ITEM_SAMPLE_DOWNLOAD, ITEM_QUEUED, false}};
const std::vector<ItemSpec> kUntranslated = {{ITEM_FILE_REQUEST, ITEM_QUEUED, true},
                                             {ITEM_TYPE_14, ITEM_QUEUED, false}};

class OutboundExitTest : public PassFixture, public ::testing::WithParamInterface<ExitCase> {
 protected:
  std::string modulePath(const std::string &name) const {
    if (name.empty()) return "";
    return name == "missing" ? dataDir + "missing.so" : testModule(name);
  }
};

TEST_P(OutboundExitTest, EndsTheSiteInItsState) {
  const ExitCase &c = GetParam();
  std::unique_ptr<RecordingModule> first, second;
  if (std::string(c.first) != "missing")
    first = std::make_unique<RecordingModule>(modulePath(c.first));
  if (*c.second && std::string(c.second) != "missing")
    second = std::make_unique<RecordingModule>(modulePath(c.second));
  writeSites(siteEntry(1, "North", modulePath(c.first), modulePath(c.second),
                       c.produces ? outInfo() : "plain"));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, c.selectable ? 1 : 77));
  insertHead(makeHead(9, SITE_OUTBOUND_PENDING, 99));  // a later site the directory lacks
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < c.items.size(); ++i) {
    const ItemSpec &spec = c.items[i];
    std::string file = spec.withFile ? makeFile("old-" + std::to_string(i) + ".txt") : "";
    positions.push_back(insertItem(makeItem(1, spec.type, spec.state, file)));
  }
  if (c.stop == Stop::InFirstItemPause)
    clock->at(clock->nowMilliseconds() + 1, [this] { harness->deliverStop(0); });

  outboundPass();

  EXPECT_EQ(siteState(1), c.thenPending ? c.thenPending : c.state);
  std::vector<int16_t> written = {c.state};
  if (c.thenPending) written.push_back(c.thenPending);
  EXPECT_EQ(statesWritten(1), written) << "the outcome comes first";
  EXPECT_EQ(notifiedSites(), c.notified ? std::vector<int32_t>{1} : std::vector<int32_t>{});
  std::vector<int32_t> codes;
  for (int32_t code : statusCodes())
    if (code >= 0) codes.push_back(code);
  EXPECT_EQ(codes, c.codes);
  for (const auto &status : statuses()) {
    if (status.code() >= 0) {
      EXPECT_EQ(status.text(), "");
    }
  }
  EXPECT_EQ(first ? entries(first->log()) : kNoCalls, c.firstCalls);
  EXPECT_EQ(second ? entries(second->log()) : kNoCalls, c.secondCalls);
  EXPECT_EQ(siteState(9), c.passGoesOn ? SITE_NOT_SELECTABLE : SITE_OUTBOUND_PENDING);
  EXPECT_EQ(clock->pauses(0), c.passGoesOn ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    SiteExits, OutboundExitTest,
    ::testing::Values(
        ExitCase{"NotSelectable", false, "recording", "", true, kOneQueued, Stop::None,
                 SITE_NOT_SELECTABLE, false, {}, kNoCalls, kNoCalls, true},
        ExitCase{"FirstDoesNotLoad", true, "missing", "", true, kOneQueued, Stop::None,
                 SITE_MODULE_NOT_LOADED, false, {}, kNoCalls, kNoCalls, true},
        ExitCase{"FirstDoesNotOpen", true, "open_refuses", "", true, kOneQueued, Stop::None,
                 SITE_MODULE_NOT_LOADED, false, {}, kOpenOnly, kNoCalls, true},
        ExitCase{"FirstLacksSetCallback", true, "no_set_callback", "", true, kOneQueued,
                 Stop::None, SITE_NO_SET_CALLBACK, false, {}, kNoCallback, kNoCalls, true},
        ExitCase{"FirstLacksXlate", true, "no_xlate", "", true, kOneQueued, Stop::None,
                 SITE_NO_XLATE, false, {}, kNoEntry, kNoCalls, true},
        // The item the translator left queued keeps the site pending for the next scan.
        ExitCase{"NothingProduced", true, "recording", "both_xlate2", false, kOneQueued,
                 Stop::None, SITE_DONE_NO_OUTPUT, false, kFirstStage, kOneXlate, kNoCalls, true,
                 SITE_OUTBOUND_PENDING},
        ExitCase{"NoItems", true, "recording", "", true, {}, Stop::None, SITE_DONE_NO_OUTPUT,
                 false, kFirstStage, kNoItems, kNoCalls, true},
        ExitCase{"ProducedWithoutSecondStage", true, "recording", "", true, kTwoQueued,
                 Stop::None, SITE_OUTPUT_READY, true, kFirstStage, kTwoXlates, kNoCalls, true},
        ExitCase{"SecondDoesNotLoad", true, "recording", "missing", true, kOneQueued, Stop::None,
                 SITE_MODULE_NOT_LOADED, false, kFirstStage, kOneXlate, kNoCalls, true},
        ExitCase{"SecondDoesNotOpen", true, "recording", "open_refuses", true, kOneQueued,
                 Stop::None, SITE_MODULE_NOT_LOADED, false, kFirstStage, kOneXlate, kOpenOnly,
                 true},
        ExitCase{"SecondLacksSetCallback", true, "recording", "no_set_callback", true,
                 kOneQueued, Stop::None, SITE_NO_SET_CALLBACK, false, kFirstStage, kOneXlate,
                 kNoCallback, true},
        ExitCase{"SecondLacksXlate2AndXlate2i", true, "recording", "no_xlate2", true, kOneQueued,
                 Stop::None, SITE_NO_XLATE, false, kFirstStage, kOneXlate, kNoEntry, true},
        ExitCase{"SecondProduced", true, "recording", "both_xlate2", true,
                 {{ITEM_SAMPLE_REPORT, ITEM_QUEUED, false}, {ITEM_SAMPLE_REPORT, ITEM_READY, true}},
                 Stop::None, SITE_OUTPUT_READY, true, kFirstStage, kOneXlate,
                 {"dll_open_", "set_queue_info", "set_callback", "xlate2", "xlate2",
                  "xlate_complete", "dll_close_"},
                 true},
        ExitCase{"SecondProducedThroughXlate2i", true, "recording", "only_xlate2i", true,
                 kOneQueued, Stop::None, SITE_OUTPUT_READY, true, kFirstStage, kOneXlate,
                 {"dll_open_", "set_queue_info", "set_callback", "xlate2i", "xlate_complete",
                  "dll_close_"},
                 true},
        ExitCase{"UntranslatedOnlyWithoutSecondStage", true, "recording", "", true,
                 kUntranslated, Stop::None, SITE_OUTPUT_READY, true, kFirstStage, kNoItems,
                 kNoCalls, true},
        ExitCase{"UntranslatedOnlySecondStageFindsNoFile", true, "recording", "both_xlate2", true,
                 kUntranslated, Stop::None, SITE_DONE_NO_OUTPUT, false, kFirstStage, kNoItems,
                 kNoItems, true},
        ExitCase{"StopBeforeAnythingProduced", true, "recording", "both_xlate2", false,
                 kTwoQueued, Stop::InFirstItemPause, SITE_DONE_NO_OUTPUT, false, kFirstStage,
                 kOneXlate, kNoCalls, false, SITE_OUTBOUND_PENDING},
        ExitCase{"StopAfterProducedWithoutSecondStage", true, "recording", "", true, kTwoQueued,
                 Stop::InFirstItemPause, SITE_OUTPUT_READY, true, kFirstStage, kOneXlate,
                 kNoCalls, false, SITE_OUTBOUND_PENDING},
        ExitCase{"StopAfterProducedWithSecondStage", true, "recording", "both_xlate2", true,
                 kTwoQueued, Stop::InFirstItemPause, SITE_STOPPED, false, kFirstStage, kOneXlate,
                 kNoItems, false, SITE_OUTBOUND_PENDING}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

// ---- Hooks of the recording modules, for the cases that need a translator to act. -----------------

struct HookState {
  std::string outDir;
  uint32_t reportOn = 0;  // a further position to report on
  std::vector<uint32_t> seen;
};
HookState hookState;

class OutboundPassTest : public PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    hookState = HookState{};
    hookState.outDir = outDir;
  }

  // One site, number and reference 1, with the given modules.
  void oneSite(const std::string &first, const std::string &second = "",
               const std::string &info = "plain") {
    writeSites(siteEntry(1, "North", first, second, info));
    insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  }
  uint32_t queued(uint16_t type = ITEM_SAMPLE_REPORT, const std::string &file = "") {
    return insertItem(makeItem(1, type, ITEM_QUEUED, file));
  }
  // Positions given to xlate, in call order.
  static std::vector<uint32_t> xlatePositions(const std::string &log) {
    std::vector<uint32_t> positions;
    for (const auto &line : linesOf(log, "xlate"))
      positions.push_back(static_cast<uint32_t>(std::stoul(line.substr(line.find("pos=") + 4))));
    return positions;
  }
};

std::string producedPath(uint32_t position) {
  return hookState.outDir + "/late-" + std::to_string(position) + ".txt";
}

void writeProduced(uint32_t position) {
  std::string path = producedPath(position);
  FILE *file = std::fopen(path.c_str(), "w");
  if (file) std::fclose(file);
}

// xlate that only remembers the item; the reports come later.
int32_t rememberOnly(uint32_t, uint32_t position, uint32_t, void *, const char *,
                     ItemStatusCallback) {
  hookState.seen.push_back(position);
  return 0;
}

int32_t reportRemembered(ItemStatusCallback held) {
  for (uint32_t position : hookState.seen) {
    writeProduced(position);
    held(position, ITEM_READY, producedPath(position).c_str());
  }
  hookState.seen.clear();
  return 0;
}

int32_t reportInComplete(uint32_t, const char *, ItemStatusCallback held) {
  return reportRemembered(held);
}

int32_t reportInClose(uint32_t, ItemStatusCallback held) { return reportRemembered(held); }

// Reports the item itself as produced and then, once, another item, so that the last report
// leaves the current ItemPosition away from the item handed over.
int32_t reportOnAnother(uint32_t, uint32_t position, uint32_t, void *, const char *,
                        ItemStatusCallback held) {
  writeProduced(position);
  held(position, ITEM_READY, producedPath(position).c_str());
  if (hookState.reportOn != 0) {
    writeProduced(hookState.reportOn);
    held(hookState.reportOn, ITEM_READY, producedPath(hookState.reportOn).c_str());
    hookState.reportOn = 0;
  }
  return 0;
}

// Second-stage xlate_complete that reports an item as produced after a stop request.
int32_t reportReadyItem(uint32_t, const char *, ItemStatusCallback held) {
  if (hookState.reportOn) held(hookState.reportOn, ITEM_READY, producedPath(hookState.reportOn).c_str());
  return 0;
}

TEST_F(OutboundPassTest, ProducedItemsCarryTheirFileAndTheItemLineEndsWithTheSiteLine) {
  RecordingModule module(testModule("recording"));
  insertSample(31, "S-31");
  oneSite(testModule("recording"), "", outInfo());
  QueueItemRecord report = makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED);
  ReportPayload payload = {31, REPORT_FINAL};
  std::memcpy(report.payload, &payload, sizeof payload);
  uint32_t position = insertItem(report);

  outboundPass();

  QueueItemRecord stored = item(position);
  EXPECT_EQ(stored.state, ITEM_READY);
  std::string file = outDir + "/item-" + std::to_string(position) + ".txt";
  EXPECT_EQ(std::string(stored.filePath), file);
  EXPECT_TRUE(fileExists(file));
  std::string log = module.log();
  auto callbacks = linesOf(log, "set_callback");
  ASSERT_EQ(callbacks.size(), 1u);
  std::string siteLine = callbacks[0].substr(std::strlen("set_callback line="));
  EXPECT_EQ(siteLine.rfind("Site=North ", 0), 0u) << siteLine;
  EXPECT_EQ(linesOf(log, "xlate"),
            (std::vector<std::string>{"xlate pos=" + std::to_string(position) +
                                      " type=1 line=SamRpt (final): SID=S-31  " + siteLine}));
  EXPECT_EQ(linesOf(log, "set_queue_info"),
            (std::vector<std::string>{"set_queue_info ref=1 last=" +
                                      std::to_string(kStartSeconds - 3600) + " line=" +
                                      siteLine}));
}

// Types 10 and 14 are marked ready by the pass: state 6, no file (the earlier one deleted). One
// that another task holds through the whole retry stays queued with its file, and the site waits
// again for it after its outcome.
TEST_F(OutboundPassTest, FileRequestsAndType14AreMarkedReadyByThePass) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  std::string oldFile = makeFile("request.txt");
  std::string heldFile = makeFile("held.txt");
  uint32_t request = queued(ITEM_FILE_REQUEST, oldFile);
  uint32_t type14 = queued(ITEM_TYPE_14);
  uint32_t held = queued(ITEM_FILE_REQUEST, heldFile);
  uint32_t notQueued = insertItem(makeItem(1, ITEM_TYPE_14, 3));
  injector->holdRecord("QREP.DBF", held, [] { return true; });

  outboundPass();

  for (uint32_t position : {request, type14}) {
    QueueItemRecord stored = item(position);
    EXPECT_EQ(stored.state, ITEM_READY);
    EXPECT_STREQ(stored.filePath, "");
  }
  EXPECT_FALSE(fileExists(oldFile));
  EXPECT_EQ(item(held).state, ITEM_QUEUED);
  EXPECT_EQ(std::string(item(held).filePath), heldFile);
  EXPECT_TRUE(fileExists(heldFile));
  EXPECT_EQ(item(notQueued).state, 3);
  EXPECT_TRUE(linesOf(module.log(), "xlate").empty());
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING}));
  EXPECT_EQ(notifiedSites(), std::vector<int32_t>{1});
  EXPECT_EQ(statusCodes(), (std::vector<int32_t>{1001, errorCode(kRecordManagerBase, 84), 4000}));
}

// A report on another item from inside xlate moves the current item away; the pass reads its own
// item back, so the scan still visits every item of the site once.
TEST_F(OutboundPassTest, ReportOnAnotherItemDoesNotDerailTheScan) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  uint32_t a = queued();
  uint32_t b = queued();
  uint32_t c = queued();
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  uint32_t elsewhere = insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  hookState.reportOn = elsewhere;
  RecordingHooks hooks = {};
  hooks.xlate = reportOnAnother;
  module.setHooks(hooks);

  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()), (std::vector<uint32_t>{a, b, c}));
  EXPECT_EQ(clock->pauses(1), 3u);
  for (uint32_t position : {a, b, c, elsewhere}) {
    EXPECT_EQ(item(position).state, ITEM_READY);
    EXPECT_EQ(std::string(item(position).filePath), producedPath(position));
  }
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
  EXPECT_EQ(siteState(2), SITE_DONE_NO_OUTPUT);
}

// A report on an item that another task holds through the whole retry is refused, and the
// current ItemPosition stays; the refused read still moved the table's currency to that item. The
// pass reads its own item back all the same, so no item of the site is skipped.
TEST_F(OutboundPassTest, RefusedReportOnAHeldItemDoesNotSkipItems) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  uint32_t a = queued();
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  uint32_t heldElsewhere = insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  uint32_t b = queued();
  uint32_t c = queued();
  injector->holdRecord("QREP.DBF", heldElsewhere, [] { return true; });
  hookState.reportOn = heldElsewhere;
  RecordingHooks hooks = {};
  hooks.xlate = reportOnAnother;
  module.setHooks(hooks);

  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()), (std::vector<uint32_t>{a, b, c}));
  for (uint32_t position : {a, b, c}) EXPECT_EQ(item(position).state, ITEM_READY);
  EXPECT_EQ(item(heldElsewhere).state, ITEM_QUEUED);
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
  EXPECT_EQ(statusCodes(), (std::vector<int32_t>{1001, errorCode(kRecordManagerBase, 84), 4000}));
}

// Reports made only after the items, from xlate_complete or from dll_close_, count as produced:
// the second stage runs and the site ends with output.
TEST_F(OutboundPassTest, LateReportsCountAsProduced) {
  for (bool inClose : {false, true}) {
    SCOPED_TRACE(inClose ? "reported from dll_close_" : "reported from xlate_complete");
    RecordingModule first(testModule("recording"));
    RecordingModule second(testModule("both_xlate2"));
    const int32_t site = inClose ? 2 : 1;
    writeSites(siteEntry(site, "North", testModule("recording"), testModule("both_xlate2")));
    insertHead(makeHead(site, SITE_OUTBOUND_PENDING));
    uint32_t position = insertItem(makeItem(site, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
    RecordingHooks hooks = {};
    hooks.xlate = rememberOnly;
    if (inClose)
      hooks.dll_close_ = reportInClose;
    else
      hooks.xlate_complete = reportInComplete;
    first.setHooks(hooks);
    harness->clearSent();

    outboundPass();

    EXPECT_EQ(siteState(site), SITE_OUTPUT_READY);
    EXPECT_EQ(notifiedSites(), std::vector<int32_t>{site});
    EXPECT_EQ(linesOf(second.log(), "xlate2").size(), 1u);
    EXPECT_EQ(std::string(item(position).filePath), producedPath(position) + ".sent");
  }
}

// Stop request after something was produced, with a second stage whose xlate_complete reports a
// ready item: that report still counts, so the site ends with output instead of 17.
TEST_F(OutboundPassTest, StopWithSecondStageReportFromXlateCompleteGivesOutput) {
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  oneSite(testModule("recording"), testModule("both_xlate2"), outInfo());
  uint32_t position = queued();
  queued();
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING));
  hookState.reportOn = position;
  writeProduced(position);
  RecordingHooks hooks = {};
  hooks.xlate_complete = reportReadyItem;
  second.setHooks(hooks);
  clock->at(clock->nowMilliseconds() + 1, [this] { harness->deliverStop(0); });

  outboundPass();

  EXPECT_EQ(entries(second.log()), kNoItems);
  // The stop kept the scan from the second queued item: after the outcome the site waits again.
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING}));
  EXPECT_EQ(notifiedSites(), std::vector<int32_t>{1});
  EXPECT_EQ(siteState(2), SITE_OUTBOUND_PENDING);
}

// A stop request that arrives right after the head was found: the first stage opens but visits no
// item; nothing was produced, so 7; the pass then ends at the top of the site loop.
TEST_F(OutboundPassTest, StopInThePauseAfterTheHeadVisitsNoItem) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"), "", outInfo());
  queued();
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING));
  harness->deliverStop(0);  // waits in the mailbox for the first pause, hostPause(0)

  outboundPass();

  EXPECT_EQ(entries(module.log()), kNoItems);
  EXPECT_EQ(clock->pauses(1), 0u);
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{SITE_DONE_NO_OUTPUT, SITE_OUTBOUND_PENDING}));
  EXPECT_EQ(siteState(2), SITE_OUTBOUND_PENDING);
  EXPECT_EQ(statusCodes(), kFirstStage);
}

// With the stop bit already set, the pass touches neither table.
// No head in state 2: one lookup on the heads, nothing else read, posted or loaded.
TEST_F(OutboundPassTest, NoHeadInState2EndsAfterOneLookup) {
  insertHead(makeHead(1, SITE_INBOUND_PENDING));
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  injector->clear();

  outboundPass();

  EXPECT_EQ(injector->operations("QHEAD.DBF"), 1);
  EXPECT_EQ(injector->operations("QREP.DBF"), 0);
  EXPECT_TRUE(harness->sent().empty());
}

TEST_F(OutboundPassTest, StopBitSetBeforeThePassMeansNoRecordOperation) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  queued();
  injector->clear();
  taskState.controlFlags = kStopRequested;

  outboundPass();

  EXPECT_EQ(injector->operations("QHEAD.DBF"), 0);
  EXPECT_EQ(injector->operations("QREP.DBF"), 0);
  EXPECT_EQ(module.log(), "");
  EXPECT_TRUE(harness->sent().empty());
  EXPECT_EQ(siteState(1), SITE_OUTBOUND_PENDING);
}

// A head held by another task through the whole retry: its state cannot be written, so the pass
// ends there, without the notification, and later sites wait for the next scan.
TEST_F(OutboundPassTest, HeadHeldElsewhereEndsThePass) {
  RecordingModule module(testModule("recording"));
  writeSites(siteEntry(1, "North", testModule("recording"), "", outInfo()) +
             siteEntry(2, "South", testModule("recording"), "", outInfo()));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING));
  queued();
  QueueHeadRecord head;
  ASSERT_TRUE(readHead(1, &head));
  injector->holdRecord("QHEAD.DBF", otherHeads->position(), [] { return true; });

  outboundPass();

  EXPECT_EQ(siteState(1), SITE_OUTBOUND_PENDING);
  EXPECT_EQ(siteState(2), SITE_OUTBOUND_PENDING);
  EXPECT_TRUE(notifiedSites().empty());
  ASSERT_EQ(statusCodes(), (std::vector<int32_t>{1001, 4000, errorCode(kRecordManagerBase, 84)}));
  EXPECT_EQ(statuses().back().text(), "QHEAD.DBF");
  EXPECT_EQ(linesOf(module.log(), "dll_open_").size(), 1u);  // site 2 never opened a module
}

// Items in other states are passed over, yet each costs one pause, as do those of types 10/14.
TEST_F(OutboundPassTest, EveryItemOfTheSiteCostsOnePause) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  uint32_t translated = queued();
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, 3));
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_READY));
  insertItem(makeItem(1, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, makeFile("in.txt")));
  queued(ITEM_TYPE_14);
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));  // another site's: not visited

  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()), std::vector<uint32_t>{translated});
  EXPECT_EQ(clock->pauses(1), 5u);
  EXPECT_EQ(clock->pauses(0), 1u);
}

// Several sites in state 2 are taken one after another, each ending in its own state.
TEST_F(OutboundPassTest, TakesEverySiteInState2) {
  RecordingModule module(testModule("recording"));
  writeSites(siteEntry(1, "North", testModule("recording"), "", outInfo()) +
             siteEntry(2, "South", testModule("recording"), "", "plain") +
             siteEntry(3, "East", testModule("no_xlate")));
  for (int32_t site : {3, 1, 2}) insertHead(makeHead(site, SITE_OUTBOUND_PENDING));
  insertHead(makeHead(4, SITE_INBOUND_PENDING));
  insertItem(makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));

  outboundPass();

  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
  // Its item was left queued: the outcome, then pending for the next scan.
  EXPECT_EQ(statesWritten(2), (std::vector<int16_t>{SITE_DONE_NO_OUTPUT, SITE_OUTBOUND_PENDING}));
  EXPECT_EQ(siteState(3), SITE_NO_XLATE);
  EXPECT_EQ(siteState(4), SITE_INBOUND_PENDING);
  EXPECT_EQ(notifiedSites(), std::vector<int32_t>{1});
  EXPECT_EQ(statusCodes(), (std::vector<int32_t>{1001, 4000, 1001, 4000}));
}

// ---- Items changed by other tasks, failed reads and writes -------------------------------------

// A file request that another task cancels (state 9) or gives another file between the pass's
// read and its lock: the pass leaves it as the other task left it, file and all.
TEST_F(OutboundPassTest, FileRequestChangedMeanwhileIsLeftAlone) {
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "another file");
    RecordingModule module(testModule("recording"));
    const int32_t site = cancelled ? 1 : 3;
    writeSites(siteEntry(site, "North", testModule("recording")));
    insertHead(makeHead(site, SITE_OUTBOUND_PENDING, site));
    std::string handed = makeFile("request-" + std::to_string(site) + ".txt");
    std::string other = makeFile("other-" + std::to_string(site) + ".txt");
    uint32_t request = insertItem(makeItem(site, ITEM_FILE_REQUEST, ITEM_QUEUED, handed));
    clock->at(clock->nowMilliseconds() + 1, [&] {
      QueueItemRecord record;
      std::memcpy(&record, &request, sizeof request);
      int32_t key = 0;
      ASSERT_EQ(otherItems->op(OP_GET_DIRECT + OP_LOCK, &record, sizeof record, &key, 0), 0);
      if (cancelled) {
        record.state = 9;
      } else {
        std::memset(record.filePath, 0, sizeof record.filePath);
        std::memcpy(record.filePath, other.data(), other.size());
      }
      ASSERT_EQ(otherItems->op(OP_UPDATE, &record, sizeof record, &key, 0), 0);
    });

    outboundPass();

    QueueItemRecord stored = item(request);
    EXPECT_EQ(stored.state, cancelled ? 9 : ITEM_QUEUED);
    EXPECT_EQ(std::string(stored.filePath), cancelled ? handed : other);
    EXPECT_TRUE(fileExists(handed));
    EXPECT_TRUE(fileExists(other));
    EXPECT_EQ(siteState(site), SITE_DONE_NO_OUTPUT);
  }
}

// The read that brings the handed-over item back after a report on another item fails: the scan
// finds its way back by position all the same, and every item of the site is handed over once.
TEST_F(OutboundPassTest, FailedRestoreStillVisitsEveryItemOnce) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  uint32_t a = queued();
  uint32_t b = queued();
  uint32_t c = queued();
  insertHead(makeHead(2, SITE_DONE_NO_OUTPUT));
  uint32_t elsewhere = insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
  hookState.reportOn = elsewhere;
  RecordingHooks hooks = {};
  hooks.xlate = reportOnAnother;
  module.setHooks(hooks);
  injector->failOperation("QREP.DBF", OP_GET_DIRECT, STATUS_IO_ERROR);

  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()), (std::vector<uint32_t>{a, b, c}));
  for (uint32_t position : {a, b, c}) EXPECT_EQ(item(position).state, ITEM_READY);
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
}

// The pass's own update of a file request fails: posted, the request stays queued with its file,
// nothing counts as produced, and the site waits for it again.
TEST_F(OutboundPassTest, FailedMarkReadyKeepsTheRequestAndItsFile) {
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  std::string file = makeFile("request.txt");
  uint32_t request = queued(ITEM_FILE_REQUEST, file);
  injector->failOperation("QREP.DBF", OP_UPDATE, STATUS_IO_ERROR);

  outboundPass();

  EXPECT_EQ(item(request).state, ITEM_QUEUED);
  EXPECT_EQ(std::string(item(request).filePath), file);
  EXPECT_TRUE(fileExists(file));
  EXPECT_EQ(statusCodes(),
            (std::vector<int32_t>{1001, errorCode(kRecordManagerBase, STATUS_IO_ERROR), 4000}));
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{SITE_DONE_NO_OUTPUT, SITE_OUTBOUND_PENDING}));

  outboundPass();

  EXPECT_EQ(item(request).state, ITEM_READY);
  EXPECT_FALSE(fileExists(file));
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
}

// A scan that ends on a read it cannot make is not the end of the site: the status is posted, the
// site's outcome is written for what was done and the site waits again, and the next scan hands
// over the rest.
struct ScanFault {
  const char *name;
  int32_t op;           // the first such operation on QREP.DBF fails with 2
  size_t handedFirst;   // items handed over by the first pass
  int16_t outcome;
};
void PrintTo(const ScanFault &c, std::ostream *out) { *out << c.name; }

class ScanFaultTest : public OutboundPassTest, public ::testing::WithParamInterface<ScanFault> {};

TEST_P(ScanFaultTest, PostsTheStatusAndLeavesTheSitePending) {
  const ScanFault &c = GetParam();
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"), "", outInfo());
  std::vector<uint32_t> items = {queued(), queued(), queued()};
  injector->failOperation("QREP.DBF", c.op, STATUS_IO_ERROR);

  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()).size(), c.handedFirst);
  EXPECT_EQ(statusCodes(),
            (std::vector<int32_t>{1001, errorCode(kRecordManagerBase, STATUS_IO_ERROR), 4000}));
  EXPECT_EQ(statuses()[1].text(), "QREP.DBF");
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{c.outcome, SITE_OUTBOUND_PENDING}));

  module.reset();
  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()).size(), 3 - c.handedFirst);
  for (uint32_t position : items) EXPECT_EQ(item(position).state, ITEM_READY);
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ScanFaultTest,
    ::testing::Values(ScanFault{"FirstItemUnreadable", OP_GET_EQUAL, 0, SITE_DONE_NO_OUTPUT},
                      ScanFault{"NextItemUnreadable", OP_GET_NEXT, 1, SITE_OUTPUT_READY}),
    [](const ::testing::TestParamInfo<ScanFault> &info) { return info.param.name; });

// A head table that cannot be read is not an empty one: the lookup's status is posted.
TEST_F(OutboundPassTest, FailedHeadLookupIsPosted) {
  oneSite(testModule("recording"));
  injector->failOperation("QHEAD.DBF", OP_GET_EQUAL, STATUS_IO_ERROR);

  outboundPass();

  ASSERT_EQ(statusCodes(), std::vector<int32_t>{errorCode(kRecordManagerBase, STATUS_IO_ERROR)});
  EXPECT_EQ(statuses()[0].text(), "QHEAD.DBF");
  EXPECT_EQ(siteState(1), SITE_OUTBOUND_PENDING);
}

// ---- Items a translator leaves queued --------------------------------------------------------

// How a translator leaves the items it cannot write: without a word, reporting them queued, or (a
// translator that reports its files only from xlate_complete) by not reporting them there.
enum class Leaves { Silently, ReportedQueued, ReportsLate };

// An outbox that takes `room` files and then is full; -1 never full.
struct Outbox {
  int room = -1;
  int written = 0;
  Leaves leaves = Leaves::Silently;
  std::map<uint32_t, int> produced;  // recorded reports of state 6, per item
  std::vector<uint32_t> late;        // written, to be reported from xlate_complete
};
Outbox outbox;

void reportProduced(ItemStatusCallback held, uint32_t position) {
  if (held(position, ITEM_READY, producedPath(position).c_str()) == 1) ++outbox.produced[position];
}

int32_t writeUntilFull(uint32_t, uint32_t position, uint32_t, void *, const char *,
                       ItemStatusCallback held) {
  if (outbox.room >= 0 && outbox.written >= outbox.room) {
    if (outbox.leaves == Leaves::ReportedQueued) held(position, ITEM_QUEUED, nullptr);
    return 0;
  }
  ++outbox.written;
  writeProduced(position);
  if (outbox.leaves == Leaves::ReportsLate)
    outbox.late.push_back(position);
  else
    reportProduced(held, position);
  return 0;
}

int32_t reportWritten(uint32_t, const char *, ItemStatusCallback held) {
  for (uint32_t position : outbox.late) reportProduced(held, position);
  outbox.late.clear();
  return 0;
}

struct FillCase {
  const char *name;
  int items;
  int room;  // files the outbox takes in the first scan
  Leaves leaves;
};
void PrintTo(const FillCase &c, std::ostream *out) { *out << c.name; }

class OutboxFillsTest : public OutboundPassTest, public ::testing::WithParamInterface<FillCase> {};

// The outbox fills in the middle of the stage and frees again before the next scan: the site is
// pending again after its outcome although nothing new was queued, and every item is delivered
// once.
TEST_P(OutboxFillsTest, TheItemsLeftQueuedAreDeliveredAtTheNextScan) {
  const FillCase &c = GetParam();
  RecordingModule module(testModule("recording"));
  oneSite(testModule("recording"));
  std::vector<uint32_t> items;
  for (int i = 0; i < c.items; ++i) items.push_back(queued());
  outbox = Outbox{c.room, 0, c.leaves, {}, {}};
  RecordingHooks hooks = {};
  hooks.xlate = writeUntilFull;
  hooks.xlate_complete = reportWritten;
  module.setHooks(hooks);

  outboundPass();

  const int16_t outcome = c.room > 0 ? SITE_OUTPUT_READY : SITE_DONE_NO_OUTPUT;
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{outcome, SITE_OUTBOUND_PENDING}));
  for (int i = 0; i < c.items; ++i)
    EXPECT_EQ(item(items[i]).state, i < c.room ? ITEM_READY : ITEM_QUEUED) << "item " << i;

  outbox.room = -1;
  module.reset();
  module.setHooks(hooks);
  outboundPass();

  EXPECT_EQ(xlatePositions(module.log()),
            std::vector<uint32_t>(items.begin() + c.room, items.end()));
  for (uint32_t position : items) {
    EXPECT_EQ(item(position).state, ITEM_READY);
    EXPECT_EQ(outbox.produced[position], 1) << "item " << position;
  }
  EXPECT_EQ(itemsOf(1).size(), items.size()) << "no item was queued to move them";
  EXPECT_EQ(statesWritten(1),
            (std::vector<int16_t>{outcome, SITE_OUTBOUND_PENDING, SITE_OUTPUT_READY}));
}

INSTANTIATE_TEST_SUITE_P(
    Fills, OutboxFillsTest,
    ::testing::Values(FillCase{"FullFromTheFirstItem", 4, 0, Leaves::Silently},
                      FillCase{"FullInTheMiddle", 6, 3, Leaves::Silently},
                      FillCase{"FullAtTheLastItem", 6, 5, Leaves::Silently},
                      FillCase{"ReportedQueued", 6, 3, Leaves::ReportedQueued},
                      FillCase{"ReportsOnlyFromXlateComplete", 6, 3, Leaves::ReportsLate}),
    [](const ::testing::TestParamInfo<FillCase> &info) { return info.param.name; });

// ---- Ready files the second stage leaves ------------------------------------------------------

// How a second stage fails to deliver an item while its transfer folder cannot be written:
// without a word, after reporting it ready under its own path (as a stage does before its first
// delivery, to count the stage as output), or with a report of delivery whose write does not stick
// (refused in full durability; undone with its batch in batched durability, though the call was
// answered as recorded).
enum class Undelivered { Silently, ReportedReadyUnderItsPath, ReportNotKept };

struct Transfer {
  bool writable = true;
  uint32_t failing = 0;  // the item that cannot be delivered while the folder is not writable
  Undelivered how = Undelivered::Silently;
  std::map<uint32_t, int> deliveries;  // per item
};
Transfer transfer;

bool failItemCommits(const char *path) { return std::strstr(path, "QREP.DBF") != nullptr; }

// Delivers as file_delivery does: the item reported ready under its own path, then delivered
// (state 7, which forgets its file).
int32_t deliverUnlessBlocked(uint32_t, uint32_t position, char *filePath, const char *,
                             ItemStatusCallback held) {
  if (!transfer.writable && position == transfer.failing) {
    if (transfer.how == Undelivered::Silently) return 0;
    held(position, ITEM_READY, filePath);
    if (transfer.how == Undelivered::ReportNotKept) {
      recman::setCommitFault(failItemCommits);
      held(position, ITEM_DELIVERED, nullptr);
      recman::setCommitFault(nullptr);
    }
    return 0;
  }
  held(position, ITEM_READY, filePath);
  if (held(position, ITEM_DELIVERED, nullptr) == 1) ++transfer.deliveries[position];
  return 0;
}

struct UndeliveredCase {
  const char *name;
  Undelivered how;
};
void PrintTo(const UndeliveredCase &c, std::ostream *out) { *out << c.name; }

class SecondStageLeavesTest : public OutboundPassTest,
                              public ::testing::WithParamInterface<UndeliveredCase> {
 protected:
  void setPending() { setPendingSite(1); }
};

// The second stage cannot deliver one of its items: the site shows its outcome and then waits in
// state 2, though nothing new is queued; once the transfer folder can be written again the next
// scan hands that item over once more, and only that one; a later request with nothing new
// finishes with 7, without the second stage.
TEST_P(SecondStageLeavesTest, TheUndeliveredItemIsHandedOverAgainAtTheNextScan) {
  if (GetParam().how == Undelivered::ReportNotKept && std::getenv("QUEUE_DATABASE") != nullptr)
    GTEST_SKIP() << "commits are made to fail in SQLite table files only";
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  oneSite(testModule("recording"), testModule("both_xlate2"), outInfo());
  const std::vector<uint32_t> items = {queued(), queued(), queued()};
  transfer = Transfer{false, items[1], GetParam().how, {}};
  RecordingHooks hooks = {};
  hooks.xlate2 = deliverUnlessBlocked;
  second.setHooks(hooks);

  outboundPass();

  EXPECT_EQ(handedPositions(second.log()), items);
  EXPECT_EQ(statesWritten(1), (std::vector<int16_t>{SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING}));
  const QueueItemRecord left = item(items[1]);
  ASSERT_EQ(left.state, ITEM_READY);
  const std::string leftFile = left.filePath;
  EXPECT_TRUE(fileExists(leftFile));

  transfer.writable = true;
  first.reset();
  second.reset();
  second.setHooks(hooks);
  outboundPass();

  EXPECT_TRUE(linesOf(first.log(), "xlate").empty()) << "nothing was queued";
  EXPECT_EQ(handedPositions(second.log()), std::vector<uint32_t>{items[1]});
  for (uint32_t position : items) {
    EXPECT_EQ(item(position).state, ITEM_DELIVERED) << "item " << position;
    EXPECT_EQ(transfer.deliveries[position], 1) << "item " << position;
  }
  EXPECT_FALSE(fileExists(leftFile));
  EXPECT_EQ(itemsOf(1).size(), items.size()) << "no item was queued to move it";
  EXPECT_EQ(statesWritten(1),
            (std::vector<int16_t>{SITE_OUTPUT_READY, SITE_OUTBOUND_PENDING, SITE_OUTPUT_READY}));
  EXPECT_EQ(notifiedSites(), (std::vector<int32_t>{1, 1}));

  setPending();
  second.reset();
  outboundPass();

  EXPECT_EQ(second.log(), "") << "every ready file has been delivered";
  EXPECT_EQ(siteState(1), SITE_DONE_NO_OUTPUT);
  EXPECT_EQ(notifiedSites(), (std::vector<int32_t>{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, SecondStageLeavesTest,
    ::testing::Values(UndeliveredCase{"Silently", Undelivered::Silently},
                      UndeliveredCase{"ReportedReadyUnderItsPath",
                                      Undelivered::ReportedReadyUnderItsPath},
                      UndeliveredCase{"ReportNotKept", Undelivered::ReportNotKept}),
    [](const ::testing::TestParamInfo<UndeliveredCase> &info) { return info.param.name; });

// A transfer folder that stays unwritable: the undelivered item is handed over once a scan, no
// more, and the site after it is worked in every scan.
TEST_F(SecondStageLeavesTest, AnItemNeverDeliveredIsHandedOverOnceAScan) {
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  writeSites(siteEntry(1, "North", testModule("recording"), testModule("both_xlate2"), outInfo()) +
             siteEntry(2, "South", testModule("recording"), "", outInfo()));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING, 2));
  const uint32_t left = queued();
  RecordingHooks hooks = {};
  hooks.xlate2 = deliverUnlessBlocked;
  for (int scan = 1; scan <= 3; ++scan) {
    transfer = Transfer{false, left, Undelivered::Silently, {}};
    insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));
    setPendingSite(2);
    second.reset();
    second.setHooks(hooks);
    outboundPass();
    EXPECT_EQ(handedPositions(second.log()), std::vector<uint32_t>{left}) << "scan " << scan;
    EXPECT_EQ(siteState(1), SITE_OUTBOUND_PENDING) << "scan " << scan;
    EXPECT_EQ(siteState(2), SITE_OUTPUT_READY) << "scan " << scan;
  }
  EXPECT_EQ(item(left).state, ITEM_READY);
}

// A second stage that reports its deliveries only from xlate_complete has delivered them: the
// site is not left pending and is noted as handed.
std::map<uint32_t, std::string> handedFiles;

int32_t deliverRemembered(uint32_t, const char *, ItemStatusCallback held) {
  for (const auto &[position, file] : handedFiles) {
    held(position, ITEM_READY, file.c_str());
    held(position, ITEM_DELIVERED, nullptr);
  }
  handedFiles.clear();
  return 0;
}

int32_t rememberHanded(uint32_t, uint32_t position, char *filePath, const char *,
                       ItemStatusCallback) {
  handedFiles[position] = filePath;
  return 0;
}

TEST_F(SecondStageLeavesTest, DeliveriesReportedFromXlateCompleteCount) {
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  oneSite(testModule("recording"), testModule("both_xlate2"), outInfo());
  const std::vector<uint32_t> items = {queued(), queued()};
  handedFiles.clear();
  RecordingHooks hooks = {};
  hooks.xlate2 = rememberHanded;
  hooks.xlate_complete = deliverRemembered;
  second.setHooks(hooks);

  outboundPass();

  EXPECT_EQ(handedPositions(second.log()), items);
  for (uint32_t position : items) EXPECT_EQ(item(position).state, ITEM_DELIVERED);
  EXPECT_EQ(statesWritten(1), std::vector<int16_t>{SITE_OUTPUT_READY});

  setPending();
  second.reset();
  outboundPass();
  EXPECT_EQ(second.log(), "");
  EXPECT_EQ(siteState(1), SITE_DONE_NO_OUTPUT);
}

// A translator that never writes anything keeps its site pending, but each scan takes the site
// once: its items are handed over once a scan, and the sites after it are worked.
TEST_F(OutboundPassTest, ASiteWhoseItemsAreAlwaysLeftIsTakenOnceAScan) {
  RecordingModule module(testModule("recording"));
  writeSites(siteEntry(1, "North", testModule("recording"), "", "plain") +
             siteEntry(2, "South", testModule("recording"), "", outInfo()));
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING, 1));
  insertHead(makeHead(2, SITE_OUTBOUND_PENDING, 2));
  const std::vector<uint32_t> left = {queued(), queued()};
  const uint32_t other = insertItem(makeItem(2, ITEM_SAMPLE_REPORT, ITEM_QUEUED));

  for (int scan = 1; scan <= 3; ++scan) {
    module.reset();
    outboundPass();
    std::vector<uint32_t> handed = xlatePositions(module.log());
    std::vector<uint32_t> expected = left;
    if (scan == 1) expected.push_back(other);
    EXPECT_EQ(handed, expected) << "scan " << scan;
  }
  EXPECT_EQ(statesWritten(1),
            (std::vector<int16_t>{SITE_DONE_NO_OUTPUT, SITE_OUTBOUND_PENDING, SITE_DONE_NO_OUTPUT,
                                  SITE_OUTBOUND_PENDING, SITE_DONE_NO_OUTPUT,
                                  SITE_OUTBOUND_PENDING}));
  EXPECT_EQ(siteState(2), SITE_OUTPUT_READY);
}

}  // namespace
