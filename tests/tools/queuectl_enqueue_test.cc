// `queuectl enqueue`: the item as stored byte for byte, the head moved to state 2 under its lock
// with every other byte kept, the refusals, and a head held by another task.
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::HeldRecord;
using queue_run::StoredItem;

// A payload built byte by byte for the expectation.
struct Payload {
  uint8_t bytes[ITEM_PAYLOAD_SIZE] = {};
  Payload& int32At(size_t offset, int32_t value) {
    std::memcpy(bytes + offset, &value, sizeof value);
    return *this;
  }
  Payload& int16At(size_t offset, int16_t value) {
    std::memcpy(bytes + offset, &value, sizeof value);
    return *this;
  }
  Payload& textAt(size_t offset, const std::string& text) {
    std::memcpy(bytes + offset, text.data(), text.size());
    return *this;
  }
};

class QueuectlEnqueue : public QueuectlTest {
 protected:
  void SetUp() override {
    head_ = {};
    head_.siteNumber = 4;
    head_.state = SITE_OUTPUT_READY;
    head_.siteReference = 40;
    std::memset(head_.headerInfo, 0xA1, sizeof head_.headerInfo);
    std::memset(head_.reserved26, 0xB2, sizeof head_.reserved26);
    std::memcpy(head_.taskName, "OTHER   ", 8);
    head_.lastActivity = 1000;
    std::memset(head_.queueInfo, 0xC3, sizeof head_.queueInfo);
    std::memset(head_.reserved90, 0xD4, sizeof head_.reserved90);
    data_.putHeadRecord(head_);
  }

  Outcome enqueue(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"enqueue", "--site", "4"});
    return q(arguments);
  }

  QueueHeadRecord head_;
};

TEST_F(QueuectlEnqueue, StoresEachTypeWithItsPayloadAndSetsTheSiteToState2) {
  const std::string tokenPath = data_.file("token.dat");
  const struct Case {
    std::vector<std::string> arguments;
    uint16_t type;
    int16_t value;
    Payload payload;
  } cases[] = {
      {{"--type", "sample-report", "--key", "1001", "--report-kind", "final"}, 1, 0,
       Payload().int32At(0, 1001).int16At(4, 3)},
      {{"--type", "11", "--key", "-5", "--report-kind", "2"}, 11, 0,
       Payload().int32At(0, -5).int16At(4, 2)},
      {{"--type", "cumulative-report", "--key", "7", "--report-kind", "interim"}, 2, 0,
       Payload().int32At(0, 7).int16At(4, 1)},
      {{"--type", "sample-download", "--key", "2147483647"}, 3, 0, Payload().int32At(0, INT32_MAX)},
      {{"--type", "patient-download", "--key", "8"}, 5, 0, Payload().int32At(0, 8)},
      {{"--type", "acknowledgement", "--ack-kind", "patient", "--key", "77"}, 9, 0,
       Payload().int16At(0, 1).int32At(2, 77)},
      {{"--type", "token-file", "--file", tokenPath, "--text", "nightly"}, 4, 0,
       Payload().textAt(0, tokenPath).textAt(80, "nightly")},
      {{"--type", "translated-file", "--text", std::string(399, 't')}, 8, 0,
       Payload().textAt(0, std::string(399, 't'))},
      {{"--type", "file-request"}, 10, 0, Payload()},
      {{"--type", "7", "--value", "-2"}, 7, -2, Payload()},
  };
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  for (const Case& c : cases) {
    Outcome run = enqueue(c.arguments);
    ASSERT_EQ(run.status, 0) << run;
    EXPECT_NE(run.out.find("for site 4: type " + std::to_string(c.type)), std::string::npos) << run;
  }
  std::vector<StoredItem> items = data_.items(4);
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t i = 0; i < items.size(); ++i) {
    const QueueItemRecord& item = items[i].record;
    SCOPED_TRACE(cases[i].arguments[1]);
    EXPECT_EQ(item.siteNumber, 4);
    EXPECT_EQ(item.type, cases[i].type);
    EXPECT_EQ(item.state, ITEM_QUEUED);
    EXPECT_GE(item.created, before);
    EXPECT_EQ(item.filePath[0], '\0');
    EXPECT_EQ(item.value, cases[i].value);
    EXPECT_EQ(std::memcmp(item.payload, cases[i].payload.bytes, ITEM_PAYLOAD_SIZE), 0);
  }

  // Only the state and the time of the change differ from the head as the other task wrote it.
  QueueHeadRecord head = data_.head(4);
  EXPECT_EQ(head.state, SITE_OUTBOUND_PENDING);
  EXPECT_GE(+head.lastActivity, before);
  QueueHeadRecord expected = head_;
  expected.state = head.state;
  expected.lastActivity = head.lastActivity;
  EXPECT_EQ(std::memcmp(&head, &expected, sizeof head), 0);
}

TEST_F(QueuectlEnqueue, MakesARelativeTokenFilePathAbsolute) {
  // From a short working directory of its own: the test's (deep in the build tree) may itself be
  // longer than the 79 characters a path may have.
  queue_run::TempDir cwd;
  RunOptions options;
  options.directory = cwd.path();
  Outcome run = queuectl_test::run({"--data", data_.path(), "enqueue", "--site", "4", "--type",
                                    "token-file", "--file", "sub/../t.dat"},
                                   options);
  ASSERT_EQ(run.status, 0) << run;
  std::string stored(reinterpret_cast<const char*>(data_.items(4).at(0).record.payload));
  EXPECT_EQ(stored, cwd.path() + "/t.dat");
}

TEST_F(QueuectlEnqueue, RefusesBadInputWithOneLineAndChangesNothing) {
  const struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--type", "sample-reprot", "--key", "1"}, "unknown type \"sample-reprot\""},
      {{"--type", "65536"}, "unknown type \"65536\""},
      {{"--type", "test-file", "--key", "5"}, "--key does not apply to type 13 test-file"},
      {{"--type", "sample-report", "--key", "5"}, "type 1 sample-report needs --report-kind"},
      {{"--type", "acknowledgement", "--key", "5"}, "needs --ack-kind"},
      {{"--type", "token-file"}, "type 4 token-file needs --file"},
      {{"--type", "3", "--key", "2147483648"}, "--key \"2147483648\" is not a whole number that fits 32 bits"},
      {{"--type", "1", "--key", "1", "--report-kind", "weekly"}, "--report-kind \"weekly\" is not"},
      {{"--type", "9", "--key", "1", "--ack-kind", "40000"}, "--ack-kind \"40000\" is not"},
      {{"--type", "10", "--value", "32768"}, "--value \"32768\" is not a whole number"},
      {{"--type", "4", "--file", "/x", "--text", std::string(80, 'x')},
       "--text is 80 characters; at most 79 fit"},
      {{"--type", "8", "--text", std::string(400, 'x')}, "--text is 400 characters; at most 399 fit"},
      {{"--type", "4", "--file", "/" + std::string(79, 'f')}, "is 80 characters; at most 79 fit"},
  };
  for (const Case& c : cases) expectRefused(enqueue(c.arguments), c.message);
  expectRefused(q({"enqueue", "--site", "5", "--type", "10"}),
                "no site 5 in QHEAD.DBF (add it with queuectl site add)");
  EXPECT_TRUE(data_.items().empty());
  QueueHeadRecord head = data_.head(4);
  EXPECT_EQ(std::memcmp(&head, &head_, sizeof head), 0);
}

// A site waiting for its inbound pass is not refused: the item is queued and the site goes to
// state 2, whose pass hands the site on to the inbound pass for the files that wait.
TEST_F(QueuectlEnqueue, QueuesForASiteWaitingForItsInboundPass) {
  data_.setHeadState(4, SITE_INBOUND_PENDING);
  Outcome run = enqueue({"--type", "10"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("site 4: state 20 inbound-pending -> 2 outbound-pending"),
            std::string::npos)
      << run;
  EXPECT_EQ(data_.items(4).size(), 1u);
  EXPECT_EQ(data_.head(4).state, SITE_OUTBOUND_PENDING);
}

// Every enqueue makes the head's lastActivity later than it was, also within one second, so that
// a pass working the site sees that another task touched it.
TEST_F(QueuectlEnqueue, EachEnqueueMovesLastActivityOn) {
  uint32_t last = data_.head(4).lastActivity;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(enqueue({"--type", "10"}).status, 0);
    const uint32_t now = data_.head(4).lastActivity;
    EXPECT_GT(now, last);
    last = now;
  }
}

TEST_F(QueuectlEnqueue, WaitsForAHeadThatAnotherTaskHolds) {
  HeldRecord held(data_.path(), "QHEAD.DBF", 4);
  ASSERT_TRUE(held.held());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    held.release();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome run = enqueue({"--type", "10"});
  auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_GE(waited, std::chrono::milliseconds(700));
  EXPECT_EQ(data_.items(4).size(), 1u);
  EXPECT_EQ(data_.head(4).state, SITE_OUTBOUND_PENDING);
}

TEST_F(QueuectlEnqueue, GivesUpOnAHeadHeldThroughTheWholeWait) {
  HeldRecord held(data_.path(), "QHEAD.DBF", 4);
  ASSERT_TRUE(held.held());
  auto start = std::chrono::steady_clock::now();
  Outcome run = q({"--wait", "0.5", "enqueue", "--site", "4", "--type", "10"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  expectRefused(run,
                "QHEAD.DBF: the record is held by another task (still after 0.5 s); nothing was "
                "changed, try again (head of site 4)");
  held.release();
  EXPECT_TRUE(data_.items().empty());
  EXPECT_EQ(data_.head(4).state, SITE_OUTPUT_READY);
}

// Killed at any moment, enqueue leaves nothing, or a pending head without a new item, or the item
// under a pending head: never an item in state 1 that no scan would take up.
TEST_F(QueuectlEnqueue, AKillAtAnyPointLeavesNoItemStranded) {
  std::mt19937 random(4);
  std::set<uint32_t> taken;
  int killed = 0, committed = 0;
  for (int run = 0; run < 80; ++run) {
    killed += queuectlKilledAfter({"--data", data_.path(), "enqueue", "--site", "4", "--type", "10"},
                                  static_cast<long>(random() % 25000));
    const QueueHeadRecord head = data_.head(4);
    for (const StoredItem& item : data_.items(4)) {
      if (taken.count(item.position)) continue;
      ++committed;
      EXPECT_EQ(head.state, SITE_OUTBOUND_PENDING) << "item " << item.position << " stranded";
      taken.insert(item.position);
    }
    // As a pass would: the site worked, its items taken.
    data_.setHeadState(4, SITE_OUTPUT_READY);
  }
  std::cout << "80 enqueue runs, " << killed << " killed, " << committed << " items committed\n";
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace queuectl_test
