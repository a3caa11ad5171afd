// The first-stage modules' two ways of putting their files on disk, called as the outbound pass
// calls them (the test's thread a task of the real host library, the reports taken by the test's
// own callback). flush=item: each file under its name and reported within its xlate. flush=site:
// the stage's files wait under their temporary names, and xlate_complete places them all before it
// reports the first; a report the task does not record takes its file away; a stage closed
// without its xlate_complete reports nothing and leaves no file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/task_harness.h"
#include "queue_run.h"

namespace {

using queue_run::DataDir;
using queue_run::filesIn;

struct Report {
  uint32_t position;
  int32_t state;
  std::string path;
  bool inXlate;  // made during an xlate call, rather than in xlate_complete
  size_t placed;  // files under their final names in the outbox at the report
  size_t parts;   // temporary files there at the report
};

bool isPart(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

size_t countIn(const std::string& folder, bool parts) {
  size_t count = 0;
  for (const std::string& name : filesIn(folder)) count += isPart(name) == parts;
  return count;
}

// What the callback sees of the stage under way; the callback is a plain function.
struct StageSeen {
  std::string outbox;
  bool inXlate = false;
  uint32_t refused = 0;  // the position whose report the task does not record
  std::vector<Report> reports;
};
StageSeen* seen = nullptr;

int32_t takeReport(uint32_t position, int32_t state, const char* file) {
  seen->reports.push_back({position, state, file ? file : "", seen->inXlate,
                           countIn(seen->outbox, false), countIn(seen->outbox, true)});
  return position == seen->refused ? ITEM_STATUS_NOT_RECORDED : ITEM_STATUS_RECORDED;
}

struct FlushCase {
  const char* name;
  const char* module;     // under build/lib
  const char* extension;  // of the outbox files
  bool perSite;           // flush=site
};
void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.name; }

class FirstStageFlush : public ::testing::TestWithParam<FlushCase> {
 protected:
  void SetUp() override {
    const std::string path = std::string(BUILD_LIB_DIR) + "/" + GetParam().module;
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    open_ = entry<DllOpenEntry>("dll_open_");
    close_ = entry<DllCloseEntry>("dll_close_");
    queueInfo_ = entry<SetQueueInfoEntry>("set_queue_info");
    callback_ = entry<SetCallbackEntry>("set_callback");
    xlate_ = entry<XlateEntry>("xlate");
    complete_ = entry<XlateCompleteEntry>("xlate_complete");
    data_.putSampleAndPatient(kSample, 7);
    stage_.outbox = data_.file("s1") + "/outbox";
    seen = &stage_;
  }
  void TearDown() override {
    seen = nullptr;
    if (module_) dlclose(module_);
  }

  template <typename Entry>
  Entry entry(const char* name) {
    return queue_run::moduleEntry<Entry>(module_, name);
  }

  // Opens the module for site 1 and hands it the given items (sample reports), as the first
  // stage does; xlate_complete only when `complete`, then the close.
  void runStage(const std::vector<uint32_t>& positions, bool complete) {
    char info[100] = {};
    std::string text = "dir=" + data_.file("s1") + (GetParam().perSite ? ";flush=site" : "");
    ASSERT_LT(text.size(), sizeof info);
    std::memcpy(info, text.data(), text.size());
    uint32_t context = 0;
    ASSERT_EQ(open_(info, &context), 0);
    uint8_t queueInfo[40] = {}, headerInfo[16] = {};
    queueInfo_(context, 1, queueInfo, headerInfo, 1000, "North clinic");
    callback_(context, takeReport, "North clinic");
    for (uint32_t position : positions) {
      QueueItemRecord item = queue_run::reportItem(1, ITEM_SAMPLE_REPORT, kSample, REPORT_FINAL);
      stage_.inXlate = true;
      xlate_(context, position, item.type, item.payload, "sample report  North clinic");
      stage_.inXlate = false;
    }
    if (complete) complete_(context, "North clinic");
    close_(context);
  }

  std::string finalPath(uint32_t position) const {
    return stage_.outbox + "/site1-item" + std::to_string(position) + GetParam().extension;
  }

  static constexpr int32_t kSample = 1001;
  DataDir data_;
  host::TaskHarness harness_{data_.path(), nullptr};  // the modules' lookups read data_'s tables
  StageSeen stage_;
  void* module_ = nullptr;
  DllOpenEntry open_ = nullptr;
  DllCloseEntry close_ = nullptr;
  SetQueueInfoEntry queueInfo_ = nullptr;
  SetCallbackEntry callback_ = nullptr;
  XlateEntry xlate_ = nullptr;
  XlateCompleteEntry complete_ = nullptr;
};

TEST_P(FirstStageFlush, FilesAreReportedOnceTheyAreInPlace) {
  const std::vector<uint32_t> positions = {11, 12, 13};
  stage_.refused = 12;
  runStage(positions, true);

  ASSERT_EQ(stage_.reports.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const Report& report = stage_.reports[i];
    EXPECT_EQ(report.position, positions[i]);
    EXPECT_EQ(report.state, ITEM_READY);
    EXPECT_EQ(report.path, finalPath(positions[i]));
    EXPECT_EQ(report.parts, 0u) << "report " << i;
    if (GetParam().perSite) {
      // Every file of the stage in place before the first report; the refused one gone after.
      EXPECT_FALSE(report.inXlate) << "report " << i;
      EXPECT_EQ(report.placed, i <= 1 ? 3u : 2u) << "report " << i;
    } else {
      EXPECT_TRUE(report.inXlate) << "report " << i;
      EXPECT_EQ(report.placed, i == 0 ? 1u : 2u) << "report " << i;
    }
  }
  // The report that was not recorded took its file away: that item is written again later.
  const std::string extension = GetParam().extension;
  EXPECT_EQ(filesIn(stage_.outbox),
            (std::vector<std::string>{"site1-item11" + extension, "site1-item13" + extension}));
}

// More files than a flush=site stage holds open at a time (256): those written first are flushed
// on the way, and still placed and reported with the rest at the stage's end.
TEST_P(FirstStageFlush, ALongStageReportsEveryFileOnce) {
  std::vector<uint32_t> positions;
  for (uint32_t position = 100; position < 100 + 300; ++position) positions.push_back(position);
  runStage(positions, true);

  ASSERT_EQ(stage_.reports.size(), positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const Report& report = stage_.reports[i];
    EXPECT_EQ(report.position, positions[i]);
    EXPECT_EQ(report.state, ITEM_READY);
    EXPECT_EQ(report.path, finalPath(positions[i]));
    EXPECT_EQ(report.inXlate, !GetParam().perSite);
  }
  EXPECT_EQ(countIn(stage_.outbox, false), positions.size());
  EXPECT_EQ(countIn(stage_.outbox, true), 0u);
}

TEST_P(FirstStageFlush, AStageClosedWithoutItsEndKeepsOnlyWhatItReported) {
  runStage({21, 22}, false);

  if (GetParam().perSite) {
    EXPECT_TRUE(stage_.reports.empty());
    EXPECT_EQ(filesIn(stage_.outbox), std::vector<std::string>{});
  } else {
    ASSERT_EQ(stage_.reports.size(), 2u);
    EXPECT_EQ(filesIn(stage_.outbox).size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, FirstStageFlush,
    ::testing::Values(FlushCase{"TextPerItem", "libtext_translator.so", ".txt", false},
                      FlushCase{"TextPerSite", "libtext_translator.so", ".txt", true},
                      FlushCase{"Hl7PerItem", "libhl7_translator.so", ".hl7", false},
                      FlushCase{"Hl7PerSite", "libhl7_translator.so", ".hl7", true}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

}  // namespace
