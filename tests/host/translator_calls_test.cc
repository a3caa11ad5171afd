// The translator calls a task makes, as the watchdog sees them: the site and limit a stage takes
// from the site directory's selection (or set_queue_info), the call that runs, and the report of
// a call past its limit, once. Time is given to the look, not waited for.
#include "host/translator_calls.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "host/selected_site.h"
#include "host/task_harness.h"
#include "host_test_support.h"

namespace {

ModuleHandle fakeModule(uintptr_t n) { return reinterpret_cast<ModuleHandle>(n); }

class TranslatorCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { host::setDefaultCallLimit(40); }
  void TearDown() override {
    host::setDefaultCallLimit(host::kDefaultCallLimitSeconds);
    host::noteNoSiteSelected();
  }
  hosttest::TempDir data_;
};

TEST_F(TranslatorCallsTest, AStageTakesItsSiteAndLimitFromTheSelection) {
  struct Case {
    const char* what;
    bool selected;         // the site directory selected site 3 "Lab" before the load
    uint32_t siteLimit;    // its call_limit; 0: none
    bool queueInfo;        // set_queue_info named site 9
    bool siteKnown;
    int32_t site;
    uint32_t limit;
  };
  const Case kCases[] = {
      {"selection with a limit", true, 5, false, true, 3, 5},
      {"selection without a limit", true, 0, false, true, 3, 40},
      {"selection beats set_queue_info", true, 5, true, true, 3, 5},
      {"set_queue_info alone", false, 0, true, true, 9, 40},
      {"no site at all", false, 0, false, false, 0, 40},
  };
  host::TaskHarness task(data_.path(), nullptr, "QUEUE_S ");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.selected) host::noteSiteSelected(3, "Lab", c.siteLimit);
    else host::noteNoSiteSelected();
    ModuleHandle module = fakeModule(0x1000);
    host::noteStageLoaded(module, "/mods/lab.so");
    if (c.queueInfo) host::noteQueueInfoSite(module, 9);
    {
      host::CallScope call(module, "xlate", host::CallItem{true, true, 77});
      const double now = host::steadyNow();
      std::vector<host::TranslatorCall> calls = host::translatorCallsInProgress(now);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].task, "QUEUE_S ");
      EXPECT_EQ(calls[0].module, "/mods/lab.so");
      EXPECT_EQ(calls[0].entry, "xlate");
      EXPECT_EQ(calls[0].siteKnown, c.siteKnown);
      EXPECT_EQ(calls[0].siteReference, c.site);
      EXPECT_EQ(calls[0].siteName, c.selected ? "Lab" : "");
      EXPECT_TRUE(calls[0].itemKnown);
      EXPECT_EQ(calls[0].item, 77u);
      EXPECT_EQ(calls[0].limitSeconds, c.limit);
      EXPECT_FALSE(calls[0].pastLimit);

      // Reported once, and only once it has run its limit.
      EXPECT_TRUE(host::takeCallsPastLimit(now + c.limit - 0.5).empty());
      std::vector<host::TranslatorCall> late = host::takeCallsPastLimit(now + c.limit + 0.5);
      ASSERT_EQ(late.size(), 1u);
      EXPECT_TRUE(late[0].pastLimit);
      EXPECT_GE(late[0].seconds, c.limit);
      EXPECT_TRUE(host::takeCallsPastLimit(now + 10 * c.limit).empty());
      EXPECT_TRUE(host::translatorCallsInProgress(now + c.limit + 1)[0].pastLimit);
    }
    EXPECT_TRUE(host::translatorCallsInProgress().empty());
    host::noteStageUnloaded(module);
  }
}

TEST_F(TranslatorCallsTest, AnInnerCallEndsAndTheOuterOneIsShownAgain) {
  host::TaskHarness task(data_.path(), nullptr, "QUEUE_S ");
  host::noteSiteSelected(1, "North", 0);
  ModuleHandle module = fakeModule(0x2000);
  host::noteStageLoaded(module, "/mods/north.so");
  {
    host::CallScope outer(module, "xlate_complete", host::CallItem{});
    const double now = host::steadyNow();
    {
      host::CallScope inner(module, "xlate", host::CallItem{true, true, 5});
      ASSERT_EQ(host::translatorCallsInProgress().size(), 1u);
      EXPECT_EQ(host::translatorCallsInProgress()[0].entry, "xlate");
    }
    std::vector<host::TranslatorCall> calls = host::translatorCallsInProgress();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "xlate_complete");
    EXPECT_FALSE(calls[0].itemKnown);
    // The outer call's start is its own, not the inner one's.
    EXPECT_EQ(host::takeCallsPastLimit(now + 41).size(), 1u);
  }
  host::noteStageUnloaded(module);
  // A call into a module no stage of this thread loaded still shows, with the default limit.
  host::CallScope stray(fakeModule(0x3000), "dll_close_", host::CallItem{});
  std::vector<host::TranslatorCall> calls = host::translatorCallsInProgress();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].module, "");
  EXPECT_FALSE(calls[0].siteKnown);
  EXPECT_EQ(calls[0].limitSeconds, 40u);
}

}  // namespace
