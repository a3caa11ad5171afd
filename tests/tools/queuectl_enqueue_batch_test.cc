// `queuectl enqueue --from`: the same items as one enqueue per line, both line forms, all or none
// (a refused line anywhere, a table that stays busy, a kill at any moment), and each site's head
// set once.
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::StoredItem;

class QueuectlEnqueueBatch : public QueuectlTest {
 protected:
  void SetUp() override {
    for (int32_t site : {4, 5}) data_.putHead(site, SITE_OUTPUT_READY, site * 10, 1000);
  }
  std::string input(const std::string& text) {
    const std::string path = data_.file("items.txt");
    std::ofstream(path) << text;
    return path;
  }
  Outcome batch(const std::string& text) { return q({"enqueue", "--from", input(text)}); }

  // The records as stored, without the creation time, which differs between any two runs.
  static std::vector<QueueItemRecord> withoutTimes(const std::vector<StoredItem>& items) {
    std::vector<QueueItemRecord> records;
    for (const StoredItem& item : items) {
      records.push_back(item.record);
      records.back().created = 0;
    }
    return records;
  }
};

TEST_F(QueuectlEnqueueBatch, StoresWhatOneEnqueuePerLineStores) {
  const std::vector<std::vector<std::string>> single = {
      {"--site", "4", "--type", "sample-report", "--key", "1001", "--report-kind", "final"},
      {"--site", "5", "--type", "patient-download", "--key", "77", "--value", "3"},
      {"--site", "4", "--type", "token-file", "--file", "/tmp/token", "--text", "two words"},
      {"--site", "4", "--type", "acknowledgement", "--ack-kind", "sample", "--key", "9"}};
  for (const auto& arguments : single) {
    std::vector<std::string> command = {"enqueue"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(q(command).status, 0);
  }
  const std::vector<QueueItemRecord> expected = withoutTimes(data_.items());
  queue_run::DataDir fresh;
  for (int32_t site : {4, 5}) fresh.putHead(site, SITE_OUTPUT_READY, site * 10, 1000);
  const std::string path = fresh.file("items.txt");
  std::ofstream(path) << "# the same four items, in both forms\n"
                         "{\"site\": 4, \"type\": \"sample-report\", \"key\": 1001, "
                         "\"report-kind\": \"final\"}\n"
                         "\n"
                         "{\"site\": \"5\", \"type\": 5, \"key\": 77, \"value\": 3}\n"
                         "--site 4 --type token-file --file /tmp/token --text \"two words\"\n"
                         "   --site 4 --type acknowledgement --ack-kind sample --key 9\n";
  const Outcome run = queuectl({"--data", fresh.path(), "enqueue", "--from", path});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out,
            "queued 4 items (positions 1 to 4) for 2 sites\n"
            "site 4: state 8 output-ready -> 2 outbound-pending\n"
            "site 5: state 8 output-ready -> 2 outbound-pending\n");
  const std::vector<QueueItemRecord> stored = withoutTimes(fresh.items());
  // Key 0 order is site order; the single runs stored them in the same order.
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_EQ(std::memcmp(&stored[i], &expected[i], sizeof stored[i]), 0) << "item " << i;
  for (int32_t site : {4, 5}) {
    const QueueHeadRecord head = fresh.head(site);
    const int16_t state = head.state;  // packed fields are copied, never bound
    const uint32_t lastActivity = head.lastActivity;
    EXPECT_EQ(state, SITE_OUTBOUND_PENDING);
    EXPECT_GT(lastActivity, 1000u);  // moved on, so a pass working the site sees the change
  }
}

TEST_F(QueuectlEnqueueBatch, ReadsStandardInput) {
  const std::string path = input("--site 5 --type patient-download --key 1\n");
  // The runner gives queuectl an empty standard input; a shell hands it the file instead.
  const std::string command = std::string(QUEUECTL_PATH) + " --data " + data_.path() +
                              " enqueue --from - < " + path + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(data_.items(5).size(), 1u);
  const int16_t state = data_.head(5).state;
  EXPECT_EQ(state, SITE_OUTBOUND_PENDING);
}

// Every refusal names the line (or what is wrong with the command) and writes nothing at all.
TEST_F(QueuectlEnqueueBatch, ARefusedLineQueuesNothing) {
  const std::string good = "--site 4 --type patient-download --key 1\n";
  const struct {
    const char* name;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"bad option", good + "--site 4 --type patient-download --colour 1\n",
       "line 2: The following arguments were not expected"},
      {"help asked in a line", good + "--site 4 --type patient-download --key 2 -h\n",
       "line 2: The following argument was not expected: -h"},
      {"missing field", good + good + "--site 4 --type sample-report --key 1\n",
       "line 3: type 1 sample-report needs --report-kind"},
      {"not JSON", good + "{\"site\": 4,\n", "line 2: not a JSON object"},
      {"unknown field", "{\"site\": 4, \"type\": 5, \"key\": 1, \"colour\": 1}\n",
       "line 1: unknown field \"colour\""},
      {"fraction", "{\"site\": 4, \"type\": 5, \"key\": 1.5}\n",
       "line 1: field \"key\" must be a string or a whole number"},
      {"unknown type", good + "--site 4 --type parcel\n", "line 2: unknown type \"parcel\""},
      {"no head", good + "\n--site 6 --type patient-download --key 1\n",
       "line 3: no site 6 in QHEAD.DBF"},
      {"empty", "# nothing\n\n", "no item in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = batch(c.text);
    expectRefused(run, c.refusal);
    if (c.refusal.rfind("line", 0) == 0) {
      EXPECT_NE(run.err.find("nothing was queued"), std::string::npos);
    }
    EXPECT_TRUE(data_.items().empty());
    const QueueHeadRecord head = data_.head(4);
    const int16_t state = head.state;  // packed fields are copied, never bound
    const uint32_t lastActivity = head.lastActivity;
    EXPECT_EQ(state, SITE_OUTPUT_READY);
    EXPECT_EQ(lastActivity, 1000u);
  }
  expectRefused(q({"enqueue", "--from", input(good), "--site", "4"}),
                "give no item options with it");
  expectRefused(q({"enqueue", "--from", data_.file("missing.txt")}), "cannot read");
}

// Another task keeps QREP.DBF in a write transaction through the whole wait: the batch gives up
// before inserting anything. The heads it set pending are harmless: the next scan finds nothing.
TEST_F(QueuectlEnqueueBatch, ATableThatStaysBusyQueuesNothing) {
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(hostOpenTable(keys, data_.file("QREP.DBF").c_str(), 0, block), 0);
  uint16_t length = 0;
  ASSERT_EQ(hostRecordOp(OP_BEGIN_TRANSACTION, block, nullptr, &length, nullptr, 0, keys[0]), 0);
  const Outcome run = q({"--wait", "0.5", "enqueue", "--from",
                         input("--site 4 --type patient-download --key 1\n"
                               "--site 5 --type patient-download --key 2\n")});
  hostRecordOp(OP_ABORT_TRANSACTION, block, nullptr, &length, nullptr, 0, keys[0]);
  hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, keys[0]);
  expectRefused(run, "nothing was queued");
  EXPECT_TRUE(data_.items().empty());
}

// Killed at any moment, a batch leaves all of its items under pending heads, or none of them.
TEST_F(QueuectlEnqueueBatch, AKillAtAnyPointLeavesAllOrNone) {
  std::string text;
  constexpr size_t kItems = 2000;
  for (size_t i = 0; i < kItems; ++i)
    text += "--site " + std::to_string(4 + i % 2) + " --type patient-download --key " +
            std::to_string(i) + "\n";
  const std::string path = input(text);
  std::mt19937 random(7);
  int killed = 0, whole = 0;
  size_t seen = 0;
  for (int run = 0; run < 30; ++run) {
    killed += queuectlKilledAfter({"--data", data_.path(), "enqueue", "--from", path},
                                  static_cast<long>(random() % 120000));
    const size_t now = data_.items().size();
    ASSERT_TRUE(now == seen || now == seen + kItems) << "a partial batch: " << now - seen;
    if (now == seen + kItems) {
      ++whole;
      for (int32_t site : {4, 5}) {
        const int16_t state = data_.head(site).state;
        EXPECT_EQ(state, SITE_OUTBOUND_PENDING);
      }
    }
    seen = now;
    for (int32_t site : {4, 5}) data_.setHeadState(site, SITE_OUTPUT_READY);  // as a pass would
  }
  std::cout << "30 batch runs of " << kItems << " items: " << killed << " killed, " << whole
            << " committed whole\n";
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace queuectl_test
