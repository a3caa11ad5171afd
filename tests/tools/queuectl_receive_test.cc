// `queuectl receive FILE --site N`: the copy in the inbound folder, the file item, the head, and
// the refusals that leave nothing behind.
#include <filesystem>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using queue_run::StoredItem;
using queue_run::filesIn;
using queue_run::readFile;

class QueuectlReceive : public QueuectlTest {
 protected:
  void SetUp() override {
    data_.putHead(6, SITE_OUTPUT_READY, 6, 1000);
    received_ = data_.file("results.txt");
    queue_run::writeFile(received_, "format queue-item 1\n");
  }
  std::string inbound() { return data_.file("inbound/6"); }

  std::string received_;
};

TEST_F(QueuectlReceive, QueuesACopyAsAFileItemAndSetsTheSiteToState20) {
  Outcome run = q({"receive", received_, "--site", "6"});
  ASSERT_EQ(run.status, 0) << run;
  const std::string copy = inbound() + "/results.txt";
  EXPECT_NE(run.out.find("(" + copy + "); site 6: state 8 output-ready -> 20 inbound-pending"),
            std::string::npos)
      << run;
  EXPECT_EQ(readFile(copy), "format queue-item 1\n");
  EXPECT_EQ(readFile(received_), "format queue-item 1\n");  // the original stays

  std::vector<StoredItem> items = data_.items(6);
  ASSERT_EQ(items.size(), 1u);
  const QueueItemRecord& item = items[0].record;
  EXPECT_EQ(item.type, ITEM_TRANSLATED_FILE);
  EXPECT_EQ(item.state, ITEM_INBOUND_FILE);
  EXPECT_EQ(std::string(item.filePath), copy);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.payload)), "received results.txt");
  EXPECT_EQ(data_.head(6).state, SITE_INBOUND_PENDING);
}

TEST_F(QueuectlReceive, ASecondFileOfTheSameNameGetsANameOfItsOwn) {
  ASSERT_EQ(q({"receive", received_, "--site", "6"}).status, 0);
  queue_run::writeFile(received_, "second\n");
  ASSERT_EQ(q({"receive", received_, "--site", "6"}).status, 0);
  EXPECT_EQ(filesIn(inbound()), (std::vector<std::string>{"results-1.txt", "results.txt"}));
  EXPECT_EQ(readFile(inbound() + "/results-1.txt"), "second\n");
  std::vector<StoredItem> items = data_.items(6);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::string(items[1].record.filePath), inbound() + "/results-1.txt");
}

TEST_F(QueuectlReceive, RefusesWithOneLineAndLeavesNoCopyOrItem) {
  const std::string longName = data_.file(std::string(70, 'n') + ".txt");
  queue_run::writeFile(longName, "x");
  std::filesystem::create_directory(data_.file("folder"));
  const struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{data_.file("missing.txt"), "--site", "6"}, "cannot read " + data_.file("missing.txt")},
      {{data_.file("folder"), "--site", "6"}, data_.file("folder") + " is not a file"},
      {{received_, "--site", "9"}, "no site 9 in QHEAD.DBF"},
      {{received_, "--site", "x"}, "--site \"x\" is not a whole number"},
      {{longName, "--site", "6"}, "characters; the queue keeps at most 79"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"receive"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    expectRefused(q(arguments), c.message);
  }
  data_.setHeadState(6, SITE_OUTBOUND_PENDING);
  expectRefused(q({"receive", received_, "--site", "6"}),
                "site 6 is in state 2 outbound-pending; let the task work it first");
  EXPECT_TRUE(data_.items().empty());
  EXPECT_TRUE(filesIn(inbound()).empty());
  EXPECT_EQ(data_.head(6).state, SITE_OUTBOUND_PENDING);
}

}  // namespace
}  // namespace queuectl_test
