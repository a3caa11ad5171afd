// Loading, opening and closing translator modules: real modules built from modules/*.c, loaded
// through the real host services, and the reports as the host received them.
#include "translators/translator_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules.h"
#include "queue_fixture.h"
#include "recording_module.h"
#include "task/status.h"

namespace {

// Checks what loadTranslator, resolveEntry and closeTranslator return, which entries of a module
// they call and what status record they send on failure. A typical test wraps a module path in a
// RecordingModule, whose log shows the calls made inside the module, loads the path through the
// fixture and compares the log and the sent records. For modules the host cannot load, the
// expected text is built from the host's own answer for the same path. expectOneReport counts
// everything sent since the last clearSent, so that call belongs after the preparing steps and
// before the call under test.
constexpr char kSiteLine[] = "Site=North 01/15/27 07:00 Task=LAB";
constexpr char kSiteInfo[] = "site three; out=/nowhere";

// What postStatus leaves of a text: its last 128 characters, without leading spaces.
std::string statusTail(const std::string &text) {
  // A text of 255 characters is taken from offset 127. For a text that is empty or all spaces
  // find_first_not_of gives npos; the min turns that into the size, where substr returns an empty
  // string instead of throwing.
  std::string tail = text.size() > 128 ? text.substr(text.size() - 128) : text;
  return tail.substr(std::min(tail.find_first_not_of(' '), tail.size()));
}

// The module's file name as the task's report gives it: at most 79 characters.
std::string fileNameOf(const std::string &path) { return path.substr(0, 79); }

// The reason the host gives, with the task's capacity of 40, for a module it cannot load.
std::string hostReason(const std::string &path, int32_t *status) {
  // The buffer is larger than the capacity of 40 passed below, so a reason cut to 39 characters
  // was cut by the host and not by this array.
  char reason[80] = {};
  ModuleHandle module = nullptr;
  *status = hostLoadModule(reason, 40, path.c_str(), &module);
  // A load that succeeds is undone at once, so that asking for the reason leaves no extra hold on
  // the module.
  if (*status == 0) hostUnloadModule(module);
  return reason;
}

class TranslatorModuleTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    std::memset(&taskState.siteInfo, 0, sizeof taskState.siteInfo);
    // The array's size includes its terminator, so bytes holds a NUL-terminated text, which the
    // modules log behind "info=".
    std::memcpy(taskState.siteInfo.bytes, kSiteInfo, sizeof kSiteInfo);
  }

  // Exactly one status record was sent: its code and text.
  void expectOneReport(int32_t code, const std::string &text) {
    auto sent = statuses();
    // A failed assertion leaves this helper before sent[0] is read from an empty list, but the
    // calling test goes on.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code(), code);
    EXPECT_EQ(sent[0].text(), statusTail(text));
    EXPECT_EQ(sent[0].taskName(), "QUEUE_S ");
  }

  // Fills the fixture's module and context, which the later resolveEntry and closeTranslator calls
  // take. siteLine may be null; the reports then end without it.
  int32_t load(const std::string &path, const char *siteLine) {
    return loadTranslator(path.c_str(), &taskState.siteInfo, &module, &context, siteLine);
  }

  ModuleHandle module = nullptr;
  uint32_t context = 0;
};

// ---- Loads the host refuses ----------------------------------------------------------------------

struct LoadFailure {
  const char *name;
  bool makeJunkFile;  // a file that is there but is not a module
  // What the host must answer for the path; the report's code is this status combined with
  // kModuleLoaderBase.
  int32_t status;
  bool withSiteLine;
};
// GoogleTest finds PrintTo by argument-dependent lookup and shows a failing case by its name
// instead of its raw bytes.
void PrintTo(const LoadFailure& c, std::ostream* out) { *out << c.name; }

class LoadFailureTest : public TranslatorModuleTest,
                        public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(LoadFailureTest, IsReportedOnceWithTheHostsReason) {
  const LoadFailure &c = GetParam();
  std::string path = c.makeJunkFile ? makeFile("junk.so", "not a shared object\n")
                                    : dataDir + "missing/translator.so";
  int32_t hostStatus = 0;
  // Asking the host first keeps the expected text in the loader's own wording. The clearSent below
  // drops whatever this extra load may have sent.
  std::string reason = hostReason(path, &hostStatus);
  ASSERT_EQ(hostStatus, c.status);
  harness->clearSent();

  EXPECT_EQ(load(path, c.withSiteLine ? kSiteLine : nullptr), 0);

  std::string text = "can't load <" + path + ">: <" + reason + ">";
  if (c.withSiteLine) text += std::string(" ") + kSiteLine;
  expectOneReport(errorCode(kModuleLoaderBase, c.status), text);
}

INSTANTIATE_TEST_SUITE_P(
    Loads, LoadFailureTest,
    ::testing::Values(LoadFailure{"Missing", false, ERROR_MODULE_NOT_FOUND, true},
                      LoadFailure{"MissingNoSiteLine", false, ERROR_MODULE_NOT_FOUND, false},
                      LoadFailure{"NotAModule", true, ERROR_BAD_EXE_FORMAT, true},
                      LoadFailure{"NotAModuleNoSiteLine", true, ERROR_BAD_EXE_FORMAT, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TranslatorModuleTest, ReasonThatFillsTheCapacityIsCarriedWhole) {
  // The loader names the missing symbol, a reason that the host cuts to 39 characters for the
  // task's capacity of 40: the report carries all 39.
  std::string path = testModule("unresolved");
  int32_t status = 0;
  std::string reason = hostReason(path, &status);
  ASSERT_EQ(status, ERROR_BAD_EXE_FORMAT);
  // The full message has 44 characters, 18 before the symbol and 26 in its name, so the cut leaves
  // the name as "translator_support_ro".
  ASSERT_EQ(reason, std::string("undefined symbol: translator_support_routine").substr(0, 39));
  harness->clearSent();

  EXPECT_EQ(load(path, kSiteLine), 0);

  expectOneReport(errorCode(kModuleLoaderBase, status),
                  "can't load <" + path + ">: <" + reason + "> " + kSiteLine);
}

TEST_F(TranslatorModuleTest, OverlongLoadReportKeepsItsEnd) {
  // A path of 200 characters with the site line: the line is fitted to 255 characters by cutting
  // the path at its front, so the reason and the whole site line stay at the end.
  std::string path = dataDir + std::string(200 - dataDir.size() - 3, 'p') + ".so";
  ASSERT_EQ(path.size(), 200u);
  std::string siteLine =
      "Site=" + std::string(30, 'N') + " 01/15/27 07:00 Task=" + std::string(8, 'T');
  ASSERT_EQ(siteLine.size(), 64u);
  int32_t status = 0;
  std::string reason = hostReason(path, &status);
  harness->clearSent();

  EXPECT_EQ(load(path, siteLine.c_str()), 0);

  size_t keep = 255 - std::strlen("can't load <>: <> ") - reason.size() - siteLine.size();
  std::string expected = "can't load <..." + path.substr(path.size() - (keep - 3)) + ">: <" +
                         reason + "> " + siteLine;
  ASSERT_EQ(expected.size(), 255u);
  expectOneReport(errorCode(kModuleLoaderBase, status), expected);
}

// ---- Opening ---------------------------------------------------------------------------------------

TEST_F(TranslatorModuleTest, OpensWithTheSiteInfoAndTheModulesContext) {
  std::string path = testModule("recording");
  RecordingModule recording(path);

  ASSERT_EQ(load(path, kSiteLine), 1);

  EXPECT_NE(module, nullptr);
  EXPECT_EQ(context, 42u);
  EXPECT_EQ(recording.log(), std::string("dll_open_ info=") + kSiteInfo + "\n");
  EXPECT_TRUE(statuses().empty());
  closeTranslator(module, context, kSiteLine);
}

TEST_F(TranslatorModuleTest, ModuleWithoutDllOpenIsReportedAndUnloaded) {
  std::string path = testModule("no_dll_open");
  // The cast gives both elements the type const char *; with a bare nullptr the list's element
  // type could not be deduced.
  for (const char *siteLine : {kSiteLine, static_cast<const char *>(nullptr)}) {
    harness->clearSent();
    {
      RecordingModule recording(path);
      EXPECT_EQ(load(path, siteLine), 0);
      EXPECT_EQ(recording.log(), "") << "dll_close_ must not be called";
    }
    // Asked only after the block has destroyed recording, so that any hold it has on the module
    // cannot affect the answer.
    EXPECT_FALSE(RecordingModule::isLoaded(path));
    std::string text = "can't run <dll_open_> in " + fileNameOf(path);
    if (siteLine) text += std::string(" ") + siteLine;
    expectOneReport(errorCode(kEntryLookupBase, ERROR_PROC_NOT_FOUND), text);
  }
}

TEST_F(TranslatorModuleTest, RefusingDllOpenIsReportedOnceAndUnloadedWithoutClose) {
  std::string path = testModule("open_refuses");
  for (const char *siteLine : {kSiteLine, static_cast<const char *>(nullptr)}) {
    harness->clearSent();
    {
      RecordingModule recording(path);
      EXPECT_EQ(load(path, siteLine), 0);
      // The whole log is compared, so the single line also shows that dll_close_ was not called
      // after the refusal.
      EXPECT_EQ(recording.log(), std::string("dll_open_ info=") + kSiteInfo + "\n");
    }
    EXPECT_FALSE(RecordingModule::isLoaded(path));
    // This text carries the full path, unlike the entry lookup reports, which go through
    // fileNameOf.
    std::string text = "error loading, unloading dll <" + path + ">: <dll_open_ returned 1>";
    if (siteLine) text += std::string(" ") + siteLine;
    expectOneReport(errorCode(kModuleLoaderBase, 1114), text);
  }
}

// ---- Closing ---------------------------------------------------------------------------------------

TEST_F(TranslatorModuleTest, CloseCallsDllCloseWithTheContextAndUnloads) {
  std::string path = testModule("recording");
  {
    RecordingModule recording(path);
    ASSERT_EQ(load(path, kSiteLine), 1);
    // Drops the dll_open_ line of the load, so that the log below holds the close alone.
    recording.reset();

    EXPECT_EQ(closeTranslator(module, context, kSiteLine), 1);

    EXPECT_EQ(recording.log(), "dll_close_ ctx=42\n");
  }
  EXPECT_FALSE(RecordingModule::isLoaded(path));
  EXPECT_TRUE(statuses().empty());
}

TEST_F(TranslatorModuleTest, ModuleWithoutDllCloseIsReportedAndUnloadedAllTheSame) {
  std::string path = testModule("no_dll_close");
  for (const char *siteLine : {kSiteLine, static_cast<const char *>(nullptr)}) {
    {
      RecordingModule recording(path);
      ASSERT_EQ(load(path, siteLine), 1);
      harness->clearSent();

      // The missing entry is reported, yet the result is 1 as for a regular close; 0 is what a
      // null module gives.
      EXPECT_EQ(closeTranslator(module, context, siteLine), 1);
    }
    EXPECT_FALSE(RecordingModule::isLoaded(path));
    std::string text = "can't run <dll_close_> in " + fileNameOf(path);
    if (siteLine) text += std::string(" ") + siteLine;
    expectOneReport(errorCode(kEntryLookupBase, ERROR_PROC_NOT_FOUND), text);
  }
}

TEST_F(TranslatorModuleTest, CloseWithoutModuleReportsTheLastError) {
  struct Case {
    const char *siteLine;
    std::string text;
  };
  // Needs a name of its own because its case stores only the c_str() pointer, which must stay
  // valid through the loop.
  std::string longLine = std::string(130, 'a') + std::string(129, 'z');  // 259 characters
  // Without a site line the colon is missing too. In the last case "can't close: " takes 13
  // characters, " bad module handle" 18 and the dots 3, which leaves 221 of the 259: the first 38
  // are cut.
  const Case cases[] = {
      {kSiteLine, std::string("can't close: ") + kSiteLine + " bad module handle"},
      {nullptr, "can't close bad module handle"},
      // Fitted to 255 characters at the front of the site line; the end stays.
      {longLine.c_str(), "can't close: ..." + longLine.substr(259 - (255 - 13 - 18 - 3)) +
                             " bad module handle"},
  };
  for (const Case &c : cases) {
    harness->clearSent();
    // A value set just before the call, so that the report's code can be traced to the thread's
    // last error.
    SetLastError(1234);
    EXPECT_EQ(closeTranslator(nullptr, 0, c.siteLine), 0);
    expectOneReport(errorCode(kModuleLoaderBase, 1234), c.text);
  }
}

// ---- Entry points ----------------------------------------------------------------------------------

TEST_F(TranslatorModuleTest, EntriesAreFoundByTheirExactNameOnly) {
  struct Case {
    const char *module;
    const char *name;
    bool found;
  };
  const Case cases[] = {
      {"both_xlate2", "xlate2", true},      {"both_xlate2", "xlate2i", true},
      {"both_xlate2", "Xlate2", false},     {"both_xlate2", "XLATE2I", false},
      {"both_xlate2", "dll_open", false},   {"both_xlate2", "unxlate_file", true},
      {"only_xlate2i", "xlate2", false},    {"only_xlate2i", "xlate2i", true},
      {"no_queue_info", "set_queue_info", false},
      {"no_queue_info", "xlate_complete", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.name);
    std::string path = testModule(c.module);
    RecordingModule recording(path);
    ASSERT_EQ(load(path, kSiteLine), 1);
    harness->clearSent();
    // A non-null start value, so that the null expected after a failed lookup proves that
    // resolveEntry cleared it.
    void *entry = reinterpret_cast<void *>(1);

    EXPECT_EQ(resolveEntry(module, c.name, &entry, 0, kSiteLine), c.found ? 1 : 0);

    // The address is compared with the one recording finds under the same name, so xlate2 and
    // xlate2i cannot be mixed up unnoticed.
    EXPECT_EQ(entry, c.found ? recording.symbol(c.name) : nullptr);
    EXPECT_TRUE(statuses().empty()) << "a lookup with the report flag off reports nothing";
    closeTranslator(module, context, kSiteLine);
  }
}

TEST_F(TranslatorModuleTest, MissingEntryWithReportNamesItAndTheFile) {
  std::string path = testModule("both_xlate2");
  RecordingModule recording(path);
  ASSERT_EQ(load(path, kSiteLine), 1);
  harness->clearSent();
  void *entry = reinterpret_cast<void *>(1);

  // The name differs from the exported xlate2 only in case. With the report flag at 1 the failed
  // lookup sends a record, and entry is still cleared.
  EXPECT_EQ(resolveEntry(module, "Xlate2", &entry, 1, kSiteLine), 0);

  EXPECT_EQ(entry, nullptr);
  expectOneReport(errorCode(kEntryLookupBase, ERROR_PROC_NOT_FOUND),
                  "can't run <Xlate2> in " + fileNameOf(path) + " " + kSiteLine);
  closeTranslator(module, context, kSiteLine);
}

}  // namespace
