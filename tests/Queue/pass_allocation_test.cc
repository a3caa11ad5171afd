// The passes allocate nothing on the heap.
//
// This test binary is linked with --wrap for malloc, calloc, realloc and the operator news, so
// every such call made from the objects inside the executable (the module's own code and this
// test) goes through the counting functions below, while the platform's shared libraries (the
// record manager with SQLite, the host library, the site directory, the translator modules)
// allocate through the real functions, uncounted. Counting happens only inside the window opened
// around the pass calls; the counters themselves allocate nothing.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pass_fixture.h"
#include "passes/passes.h"
#include "recording_module.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void noteAllocation() {
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
}

// The number of heap allocations made from the executable's objects while fn runs.
template <typename Fn>
long allocationsDuring(Fn &&fn) {
  allocations.store(0);
  counting.store(true);
  fn();
  counting.store(false);
  return allocations.load();
}

}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *pointer, size_t size);
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment);

void *__wrap_malloc(size_t size) {
  noteAllocation();
  return __real_malloc(size);
}
void *__wrap_calloc(size_t count, size_t size) {
  noteAllocation();
  return __real_calloc(count, size);
}
void *__wrap_realloc(void *pointer, size_t size) {
  noteAllocation();
  return __real_realloc(pointer, size);
}
void *__wrap__Znwm(size_t size) {
  noteAllocation();
  return __real__Znwm(size);
}
void *__wrap__Znam(size_t size) {
  noteAllocation();
  return __real__Znam(size);
}
void *__wrap__ZnwmSt11align_val_t(size_t size, std::align_val_t alignment) {
  noteAllocation();
  return __real__ZnwmSt11align_val_t(size, alignment);
}
}

namespace {

class PassAllocationTest : public PassFixture {};

// The counter sees allocations made in the window from code in this executable, so a pass that
// allocated would be caught.
TEST_F(PassAllocationTest, CounterSeesAnAllocationInTheWindow) {
  long counted = allocationsDuring([] {
    std::string text(200, 'x');  // beyond any small-string buffer
    // Keep the compiler from dropping the unused string and its allocation.
    asm volatile("" : : "g"(text.data()) : "memory");
  });
  EXPECT_GT(counted, 0);
  EXPECT_EQ(allocationsDuring([] {}), 0);
}

// An outbound site through both stages, an inbound site with a file whose translator inserts an
// item, and a purge of an expired site with files: none of it allocates in the module.
TEST_F(PassAllocationTest, PassesAllocateNothing) {
  RecordingModule first(testModule("recording"));
  RecordingModule second(testModule("both_xlate2"));
  writeSites(siteEntry(1, "North", testModule("recording"), testModule("both_xlate2"),
                       outInfo()) +
             siteEntry(2, "South", testModule("recording")));
  insertSample(31, "S-31");
  insertPatient(41, "P-41", "Doe", "Jane", 'Q');
  insertHead(makeHead(1, SITE_OUTBOUND_PENDING));
  QueueItemRecord report = makeItem(1, ITEM_SAMPLE_REPORT, ITEM_QUEUED);
  ReportPayload sample = {31, REPORT_FINAL};
  std::memcpy(report.payload, &sample, sizeof sample);
  insertItem(report);
  QueueItemRecord cumulative = makeItem(1, ITEM_CUMULATIVE_REPORT, ITEM_QUEUED);
  ReportPayload patient = {41, REPORT_INTERIM};
  std::memcpy(cumulative.payload, &patient, sizeof patient);
  insertItem(cumulative);
  insertItem(makeItem(1, ITEM_FILE_REQUEST, ITEM_QUEUED, makeFile("request.txt")));
  insertHead(makeHead(2, SITE_INBOUND_PENDING));
  std::string inbound = makeFile("in.dat");
  insertItem(makeItem(2, ITEM_TRANSLATED_FILE, ITEM_INBOUND_FILE, inbound));
  QueueHeadRecord expired = makeHead(3, SITE_DONE_NO_OUTPUT);
  expired.lastActivity = kStartSeconds - 30 * 86400;
  insertHead(expired);
  std::string purged = makeFile("purged.txt");
  insertItem(makeItem(3, ITEM_SAMPLE_REPORT, ITEM_READY, purged));
  insertSetting("queue:parms1", "7");

  long counted = allocationsDuring([] {
    outboundPass();
    inboundPass();
    purgePass();
  });

  EXPECT_EQ(counted, 0);
  // The passes did their work.
  EXPECT_EQ(siteState(1), SITE_OUTPUT_READY);
  EXPECT_EQ(linesOf(second.log(), "xlate2").size(), 2u);
  EXPECT_EQ(siteState(2), SITE_INBOUND_DONE);
  EXPECT_FALSE(fileExists(inbound));
  EXPECT_EQ(siteState(3), -1);
  EXPECT_FALSE(fileExists(purged));
}

}  // namespace
