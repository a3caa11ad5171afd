// `queuectl receive FILE --site N`: the copy in the inbound folder, the file item, the head, and
// the refusals that leave nothing behind.
#include <filesystem>
#include <iostream>
#include <random>
#include <set>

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
  EXPECT_TRUE(data_.items().empty());
  EXPECT_TRUE(filesIn(inbound()).empty());
}

// A site waiting for its outbound pass is not refused, and keeps state 2: that pass hands the
// site on to the inbound pass when received files wait.
TEST_F(QueuectlReceive, QueuesForASiteWaitingForItsOutboundPass) {
  data_.setHeadState(6, SITE_OUTBOUND_PENDING);
  Outcome run = q({"receive", received_, "--site", "6"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("site 6: state 2 outbound-pending -> 2 outbound-pending"),
            std::string::npos)
      << run;
  ASSERT_EQ(data_.items(6).size(), 1u);
  EXPECT_EQ(data_.items(6)[0].record.state, ITEM_INBOUND_FILE);
  EXPECT_EQ(data_.head(6).state, SITE_OUTBOUND_PENDING);
}

// A copy in the inbound folder that no item names (a receive stopped between its copy and its
// item) is removed by the next receive for the site; copies that items name stay.
TEST_F(QueuectlReceive, RemovesCopiesThatNoItemNames) {
  ASSERT_EQ(q({"receive", received_, "--site", "6"}).status, 0);
  queue_run::writeFile(inbound() + "/left-behind.txt", "half a cop");
  Outcome run = q({"receive", received_, "--site", "6"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("removed " + inbound() + "/left-behind.txt"), std::string::npos) << run;
  EXPECT_EQ(filesIn(inbound()), (std::vector<std::string>{"results-1.txt", "results.txt"}));
  EXPECT_EQ(data_.items(6).size(), 2u);
}

// Whoever can write the data directory may put a link where the inbound folders belong, to a
// folder of someone else's (root's, when root runs receive): its files are never taken for orphan
// copies and removed, nor is a copy made there. The receive is refused and leaves nothing.
TEST_F(QueuectlReceive, NeverRemovesFilesThroughALinkInPlaceOfAnInboundFolder) {
  const std::string elsewhere = data_.file("elsewhere");
  struct Case {
    const char* what;
    std::string link, target;
  } cases[] = {
      {"the site's folder", inbound(), elsewhere},
      {"the inbound folder", data_.file("inbound"), data_.file("outside")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data_.file("inbound"));
    std::filesystem::remove_all(data_.file("outside"));
    std::filesystem::create_directories(elsewhere);
    queue_run::writeFile(elsewhere + "/keep.conf", "someone else's\n");
    if (c.target != elsewhere) {
      std::filesystem::create_directory(c.target);
      std::filesystem::create_directory_symlink(elsewhere, c.target + "/6");
    }
    std::filesystem::create_directories(std::filesystem::path(c.link).parent_path());
    std::filesystem::create_directory_symlink(c.target, c.link);
    expectRefused(q({"receive", received_, "--site", "6"}), "a symbolic link is not followed");
    EXPECT_EQ(filesIn(elsewhere), std::vector<std::string>{"keep.conf"});
    EXPECT_EQ(data_.items(6).size(), 0u);
  }
}

// Killed at any moment, receive leaves nothing, or a pending head, or the file item naming its
// whole copy under a pending head; a copy it made without an item is removed by the next receive.
TEST_F(QueuectlReceive, AKillAtAnyPointLeavesNoItemStrandedAndNoCopyBehind) {
  std::mt19937 random(6);
  std::set<uint32_t> taken;
  int killed = 0, committed = 0;
  for (int run = 0; run < 80; ++run) {
    killed += queuectlKilledAfter({"--data", data_.path(), "receive", received_, "--site", "6"},
                                  static_cast<long>(random() % 25000));
    const QueueHeadRecord head = data_.head(6);
    for (const StoredItem& item : data_.items(6)) {
      EXPECT_EQ(readFile(item.record.filePath), "format queue-item 1\n") << "a whole copy";
      if (taken.count(item.position)) continue;
      ++committed;
      EXPECT_EQ(head.state, SITE_INBOUND_PENDING) << "item " << item.position << " stranded";
      taken.insert(item.position);
    }
    data_.setHeadState(6, SITE_INBOUND_DONE);
  }
  ASSERT_EQ(q({"receive", received_, "--site", "6"}).status, 0);
  std::set<std::string> named;
  for (const StoredItem& item : data_.items(6)) named.insert(item.record.filePath);
  for (const std::string& name : filesIn(inbound()))
    EXPECT_TRUE(named.count(inbound() + "/" + name)) << name << " is named by no item";
  std::cout << "80 receive runs, " << killed << " killed, " << committed << " items committed\n";
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace queuectl_test
