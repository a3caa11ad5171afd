// The example translator modules through the real queue task when things go wrong: a full or
// unreachable outbox, reports the task cannot record, what a killed run leaves behind, delivered
// and received items at later passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "queue_run.h"

namespace {

namespace fs = std::filesystem;
using queue_run::DataDir;
using queue_run::StoredItem;
using queue_run::Taskhost;
using queue_run::filesIn;
using queue_run::readFile;
using queue_run::writeFile;

const std::string kTextModule = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
const std::string kDeliveryModule = std::string(BUILD_LIB_DIR) + "/libfile_delivery.so";

const QueueItemRecord& recordAt(const std::vector<StoredItem>& items, uint32_t position) {
  for (const StoredItem& item : items) {
    if (item.position == position) return item.record;
  }
  static QueueItemRecord missing = {};
  ADD_FAILURE() << "no item at " << position;
  return missing;
}

std::string itemName(int site, uint32_t position) {
  return "site" + std::to_string(site) + "-item" + std::to_string(position) + ".txt";
}

// A tmpfs of 64 KiB mounted over a folder for the test (root only), and filled on request.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // One file that takes every free block: later writes into the folder fail with ENOSPC.
  void fill() {
    std::ofstream filler(path_ + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  void free() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
};

class TranslatorFaults : public ::testing::Test {
 protected:
  std::string siteDir(int site) { return data_.file("s" + std::to_string(site)); }
  std::vector<std::string> partFilesIn(const std::string& folder) {
    std::vector<std::string> parts;
    for (const std::string& name : filesIn(folder)) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) parts.push_back(name);
    }
    return parts;
  }

  // Two queued items for `site`; a scan with the outbox broken, then one after it is mended.
  void leftQueuedUntilMended(int site, const std::string& info, const std::string& outbox,
                             const std::function<void()>& mend, const std::string& reason) {
    data_.addSite(site, "Clinic", kTextModule, "", info);
    data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
    uint32_t first = data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 11, REPORT_FINAL));
    uint32_t second = data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 12, REPORT_FINAL));
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The translator says so at the end of its stage; the site then waits in state 2 again.
    ASSERT_TRUE(host.scanAndWaitFor(
        [&] { return host.log().find("2 items left queued") != std::string::npos; }))
        << host.log();

    for (const StoredItem& item : data_.items(site)) {
      EXPECT_EQ(item.record.state, ITEM_QUEUED) << "item " << item.position << " is not lost";
      EXPECT_STREQ(item.record.filePath, "");
    }
    EXPECT_TRUE(partFilesIn(outbox).empty());
    std::string log = host.log();
    EXPECT_NE(log.find("text_translator: site " + std::to_string(site) + ": item " +
                       std::to_string(first) + " left queued: cannot write into " + outbox + ": " +
                       reason),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("2 items left queued"), std::string::npos) << log;

    // With nothing new queued and the head left alone, the next scan hands them over.
    mend();
    ASSERT_TRUE(host.scanAndWaitFor([&] { return data_.head(site).state == SITE_OUTPUT_READY; }))
        << host.log();
    std::vector<StoredItem> items = data_.items(site);
    for (uint32_t position : {first, second}) {
      const QueueItemRecord& item = recordAt(items, position);
      EXPECT_EQ(item.state, ITEM_READY);
      EXPECT_EQ(std::string(item.filePath), outbox + "/" + itemName(site, position));
      EXPECT_TRUE(fs::exists(item.filePath));
    }
  }

  DataDir data_;
};

TEST_F(TranslatorFaults, AFullOutboxLeavesItemsQueuedUntilThereIsSpaceAgain) {
  const std::string outbox = siteDir(1) + "/outbox";
  SmallFileSystem small(outbox);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  small.fill();
  leftQueuedUntilMended(1, "dir=" + siteDir(1), outbox, [&] { small.free(); },
                        std::strerror(ENOSPC));
}

TEST_F(TranslatorFaults, AnUnreachableOutboxLeavesItemsQueuedUntilItIsBack) {
  // A file where the outbox's parent folder should be: the folder cannot be reached or made.
  const std::string blocked = siteDir(2) + "/share";
  fs::create_directories(siteDir(2));
  writeFile(blocked, "");
  const std::string outbox = blocked + "/outbox";
  leftQueuedUntilMended(2, "dir=" + siteDir(2) + ";outbox=" + outbox, outbox,
                        [&] { fs::remove(blocked); }, std::strerror(ENOTDIR));
}

TEST_F(TranslatorFaults, DeliveredItemsAreNeverHandedOnAgain) {
  data_.addSite(3, "South lab", kTextModule, kDeliveryModule, "dir=" + siteDir(3));
  data_.putHead(3, SITE_OUTBOUND_PENDING, 3, 1000);
  uint32_t first = data_.putItem(queue_run::reportItem(3, ITEM_SAMPLE_REPORT, 1, REPORT_FINAL));
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  const std::string delivered = siteDir(3) + "/transfer/" + itemName(3, first);
  std::string firstContent = readFile(delivered);
  ASSERT_FALSE(firstContent.empty());

  // Two more scans with new work for the site: each delivers only its own item.
  uint32_t second = data_.putItem(queue_run::reportItem(3, ITEM_SAMPLE_REPORT, 2, REPORT_FINAL));
  data_.setHeadState(3, SITE_OUTBOUND_PENDING);
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  uint32_t third = data_.putItem(queue_run::reportItem(3, ITEM_SAMPLE_REPORT, 3, REPORT_FINAL));
  data_.setHeadState(3, SITE_OUTBOUND_PENDING);
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(3).state, SITE_OUTPUT_READY);
  EXPECT_EQ(filesIn(siteDir(3) + "/transfer"),
            (std::vector<std::string>{itemName(3, first), itemName(3, second), itemName(3, third)}));
  EXPECT_EQ(readFile(delivered), firstContent);
  for (const StoredItem& item : data_.items(3)) {
    EXPECT_EQ(item.record.state, ITEM_DELIVERED) << item.position;
    EXPECT_STREQ(item.record.filePath, "");
  }
  EXPECT_EQ(host.log().find("not delivered"), std::string::npos) << host.log();
}

// The states a kill can leave between a module's file work and its report, each put in place by
// hand, then one scan: every item ends delivered once under its own name, nothing else is left.
TEST_F(TranslatorFaults, WhatAKilledRunLeftIsFinishedOnceAtTheNextRun) {
  const int site = 4;
  data_.addSite(site, "East", kTextModule, kDeliveryModule, "dir=" + siteDir(site));
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  const std::string outbox = siteDir(site) + "/outbox", transfer = siteDir(site) + "/transfer";
  fs::create_directories(outbox);
  fs::create_directories(transfer);
  auto readyItem = [&](const std::string& path) {
    QueueItemRecord item = queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 5, REPORT_FINAL);
    item.state = ITEM_READY;
    std::snprintf(item.filePath, sizeof item.filePath, "%s", path.c_str());
    return data_.putItem(item);
  };

  // Written, not reported: the item is still queued; a half-written copy lies beside it.
  uint32_t written = data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 77, REPORT_FINAL));
  writeFile(outbox + "/" + itemName(site, written), "an earlier translation\n");
  writeFile(outbox + "/." + itemName(site, written) + ".4242.part", "half");
  writeFile(transfer + "/." + itemName(site, 999) + ".4242.part", "half a copy");
  // Moved into the transfer folder, not reported: the item names a file that is gone.
  uint32_t moved = readyItem(outbox + "/b.txt");
  writeFile(transfer + "/b.txt", "delivered b\n");
  // Linked into the transfer folder, not reported.
  uint32_t linked = readyItem(outbox + "/c.txt");
  writeFile(outbox + "/c.txt", "delivered c\n");
  fs::create_hard_link(outbox + "/c.txt", transfer + "/c.txt");
  // Copied into the transfer folder (another file system), not reported.
  uint32_t copied = readyItem(outbox + "/d.txt");
  writeFile(outbox + "/d.txt", "delivered d\n");
  writeFile(transfer + "/d.txt", "delivered d\n");
  // Reported ready under its delivered path by an earlier version: it is in place already.
  uint32_t inPlace = readyItem(transfer + "/e.txt");
  writeFile(transfer + "/e.txt", "delivered e\n");

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(site).state, SITE_OUTPUT_READY);
  std::vector<StoredItem> items = data_.items(site);
  for (uint32_t position : {written, moved, linked, copied, inPlace}) {
    EXPECT_EQ(recordAt(items, position).state, ITEM_DELIVERED) << position;
    EXPECT_STREQ(recordAt(items, position).filePath, "") << position;
  }
  EXPECT_EQ(filesIn(transfer), (std::vector<std::string>{"b.txt", "c.txt", "d.txt", "e.txt",
                                                         itemName(site, written)}));
  EXPECT_TRUE(filesIn(outbox).empty());
  EXPECT_NE(readFile(transfer + "/" + itemName(site, written)).find("\nkey 77\n"),
            std::string::npos);
  for (const char* name : {"b", "c", "d", "e"}) {
    EXPECT_EQ(readFile(transfer + "/" + name + ".txt"), std::string("delivered ") + name + "\n");
  }
  EXPECT_EQ(host.log().find("not delivered"), std::string::npos) << host.log();
}

TEST_F(TranslatorFaults, AFileOfAnotherItemUnderTheSameNameIsNeverReplaced) {
  data_.addSite(5, "West", kTextModule, kDeliveryModule, "dir=" + siteDir(5));
  data_.putHead(5, SITE_OUTBOUND_PENDING, 5, 1000);
  const std::string outbox = siteDir(5) + "/outbox", transfer = siteDir(5) + "/transfer";
  fs::create_directories(outbox);
  fs::create_directories(transfer);
  data_.putItem(queue_run::reportItem(5, ITEM_SAMPLE_REPORT, 1, REPORT_FINAL));
  QueueItemRecord ready = queue_run::reportItem(5, ITEM_SAMPLE_REPORT, 2, REPORT_FINAL);
  ready.state = ITEM_READY;
  std::snprintf(ready.filePath, sizeof ready.filePath, "%s/report.txt", outbox.c_str());
  uint32_t waiting = data_.putItem(ready);
  writeFile(outbox + "/report.txt", "today's report\n");
  writeFile(transfer + "/report.txt", "yesterday's report, not yet picked up\n");

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // The undelivered file keeps the site pending for the next scan.
  ASSERT_TRUE(host.scanAndWaitFor([&] {
    return host.log().find("another file of that name is waiting") != std::string::npos;
  })) << host.log();
  ASSERT_EQ(host.stop(), 0) << host.log();
  EXPECT_EQ(data_.head(5).state, SITE_OUTBOUND_PENDING);

  std::vector<StoredItem> items = data_.items(5);
  const QueueItemRecord& item = recordAt(items, waiting);
  EXPECT_EQ(item.state, ITEM_READY);
  EXPECT_EQ(std::string(item.filePath), outbox + "/report.txt");
  EXPECT_EQ(readFile(outbox + "/report.txt"), "today's report\n");
  EXPECT_EQ(readFile(transfer + "/report.txt"), "yesterday's report, not yet picked up\n");
  EXPECT_NE(host.log().find("report.txt not delivered into " + transfer +
                            ": another file of that name is waiting for its pick-up"),
            std::string::npos)
      << host.log();
}

TEST_F(TranslatorFaults, ReceivedItemsAreNotSentBackUnlessTheFileAsksForIt) {
  // The site allows patient downloads to be asked for, and patient 12 was sent to it before.
  data_.addSite(6, "North", kTextModule, "", "dir=" + siteDir(6) + ";requests=5");
  QueueItemRecord sent = queue_run::reportItem(6, ITEM_PATIENT_DOWNLOAD, 12, 0);
  sent.state = ITEM_DELIVERED;
  data_.putItem(sent);
  std::string received = data_.file("in6.txt");
  writeFile(received,
            "format queue-item 1\n"
            "item\ntype 1\nkey 5\nreport-kind 2\nend\n"
            "item\ntype 5\nstate 1\nkey 12\nend\n");
  data_.putHead(6, SITE_INBOUND_PENDING, 6, 1000);
  data_.putItem(queue_run::receivedFileItem(6, received));
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  std::vector<StoredItem> items = data_.items(6);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].record.state, ITEM_RECEIVED);
  EXPECT_EQ(items[3].record.state, ITEM_QUEUED) << host.log();

  // The site's next outbound work writes only the item that asked for it.
  data_.setHeadState(6, SITE_OUTBOUND_PENDING);
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  items = data_.items(6);
  EXPECT_EQ(items[2].record.state, ITEM_RECEIVED);
  EXPECT_STREQ(items[2].record.filePath, "");
  EXPECT_EQ(items[3].record.state, ITEM_READY);
  EXPECT_EQ(filesIn(siteDir(6) + "/outbox"), std::vector<std::string>{itemName(6, items[3].position)});
}

// A received item in state 1 asks for the item to be sent to the site. Only a site whose
// information lists the type in requests= gets it, and for a sample or a patient only when an
// item queued, ready or delivered for that very site names it already; everything else is
// received as data, with the reason in the log, and the file itself counts as read. Each site
// has a site number of its own (100 + reference), so a request is checked against the site's
// items, not those of the head whose number happens to be its reference.
TEST_F(TranslatorFaults, AReceivedRequestIsHonouredOnlyWhereTheSiteAllowsItAndKnowsTheKey) {
  struct Earlier {
    int32_t site;  // reference; its items are on site number 100 + reference
    uint16_t type;
    int32_t key;   // at offset 0; for type 9 the ack kind is ackKind and the key at 2
    int16_t state;
    int16_t ackKind;
  };
  const struct Case {
    const char* what;
    int32_t site;
    std::string requests;   // the site information after dir=
    std::vector<Earlier> earlier;
    std::string item;       // the received item, without "item" and "end"
    int16_t state;          // the received item's state after the inbound pass
    std::string reason;     // in the log; empty: honoured
  } cases[] = {
      {"no requests= at all", 11, "", {{11, ITEM_PATIENT_DOWNLOAD, 12, ITEM_DELIVERED, 0}},
       "type 5\nstate 1\nkey 12\n", ITEM_RECEIVED, "the site's information allows no requests"},
      {"a patient sent to the site before", 12, ";requests=5,1",
       {{12, ITEM_CUMULATIVE_REPORT, 12, ITEM_DELIVERED, 0}}, "type 5\nstate 1\nkey 12\n",
       ITEM_QUEUED, ""},
      {"a sample the site acknowledged", 13, ";requests=1",
       {{13, ITEM_ACKNOWLEDGEMENT, 5, ITEM_DELIVERED, ACK_SAMPLE}},
       "type 1\nstate 1\nkey 5\nreport-kind 3\n", ITEM_QUEUED, ""},
      {"a type without a key", 14, ";requests=13", {}, "type 13\nstate 1\n", ITEM_QUEUED, ""},
      {"another site's patient", 15, ";requests=5",
       {{16, ITEM_PATIENT_DOWNLOAD, 12, ITEM_DELIVERED, 0}}, "type 5\nstate 1\nkey 12\n",
       ITEM_RECEIVED, "patient 12 is not named by any item queued, ready or delivered for the site"},
      {"a patient the site only sent itself", 17, ";requests=5",
       {{17, ITEM_PATIENT_DOWNLOAD, 12, ITEM_RECEIVED, 0}}, "type 5\nstate 1\nkey 12\n",
       ITEM_RECEIVED, "patient 12 is not named by any item queued, ready or delivered"},
      {"a sample whose number is the site's patient", 18, ";requests=3",
       {{18, ITEM_PATIENT_DOWNLOAD, 5, ITEM_DELIVERED, 0},
        {18, ITEM_ACKNOWLEDGEMENT, 5, ITEM_DELIVERED, ACK_PATIENT}},
       "type 3\nstate 1\nkey 5\n", ITEM_RECEIVED,
       "sample 5 is not named by any item queued, ready or delivered"},
      {"a type not in the list", 19, ";requests=1",
       {{19, ITEM_PATIENT_DOWNLOAD, 12, ITEM_DELIVERED, 0}}, "type 5\nstate 1\nkey 12\n",
       ITEM_RECEIVED, "type 5 is not in the site's requests="},
      {"an item that claims it was delivered", 20, ";requests=5", {},
       "type 5\nstate 7\nkey 12\n", ITEM_RECEIVED,
       "only the outbound passes give that state at a site that allows requests"},
  };
  std::map<int32_t, uint32_t> requestOf;  // site reference -> the received item's position
  for (const Case& c : cases) {
    data_.addSite(c.site, c.what, kTextModule, kDeliveryModule,
                  "dir=" + siteDir(c.site) + c.requests);
  }
  for (const Case& c : cases) {
    for (const Earlier& e : c.earlier) {
      QueueItemRecord item = queue_run::outboundItem(100 + e.site, e.type);
      item.state = e.state;
      if (e.type == ITEM_ACKNOWLEDGEMENT) {
        AcknowledgementPayload ack = {e.ackKind, e.key};
        std::memcpy(item.payload, &ack, sizeof ack);
      } else {
        std::memcpy(item.payload, &e.key, sizeof e.key);
      }
      data_.putItem(item);
    }
  }
  for (const Case& c : cases) {
    std::string received = data_.file("in" + std::to_string(c.site) + ".txt");
    writeFile(received, "format queue-item 1\nitem\n" + c.item + "end\n");
    data_.putHead(100 + c.site, SITE_INBOUND_PENDING, c.site, 1000);
    requestOf[c.site] = data_.putItem(queue_run::receivedFileItem(100 + c.site, received));
  }

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  const std::string log = host.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StoredItem> items = data_.items(100 + c.site);
    size_t earlier = std::count_if(c.earlier.begin(), c.earlier.end(),
                                   [&](const Earlier& e) { return e.site == c.site; });
    ASSERT_EQ(items.size(), earlier + 2) << log;
    EXPECT_EQ(recordAt(items, requestOf[c.site]).state, UNXLATE_FILE_READ);
    const StoredItem& added = items.back();
    EXPECT_EQ(added.record.state, c.state) << log;
    std::string line = "text_translator: site " + std::to_string(c.site) + ": ";
    size_t at = log.find(line);
    if (c.reason.empty()) {
      EXPECT_EQ(at, std::string::npos) << log;
    } else {
      ASSERT_NE(at, std::string::npos) << log;
      std::string said = log.substr(at, log.find('\n', at) - at);
      EXPECT_NE(said.find("refused, received as data (state 12): " + c.reason), std::string::npos)
          << said;
      EXPECT_NE(said.find("item 1 (type "), std::string::npos) << said;
    }
  }

  // At the sites' outbound work only the honoured requests are written and delivered.
  for (const Case& c : cases) data_.setHeadState(100 + c.site, SITE_OUTBOUND_PENDING);
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StoredItem added = data_.items(100 + c.site).back();
    std::vector<std::string> delivered = filesIn(siteDir(c.site) + "/transfer");
    if (c.state == ITEM_QUEUED) {
      EXPECT_EQ(added.record.state, ITEM_DELIVERED) << host.log();
      EXPECT_EQ(delivered, std::vector<std::string>{itemName(c.site, added.position)});
    } else {
      EXPECT_EQ(added.record.state, ITEM_RECEIVED);
      EXPECT_TRUE(delivered.empty());
    }
  }
}

// A requests= the module cannot read makes the site's information invalid, as any other bad
// pair does: the module does not open, the site shows state 4 and its received file waits.
TEST_F(TranslatorFaults, ASiteWhoseRequestsCannotBeReadDoesNotOpen) {
  const struct Case {
    int32_t site;
    std::string requests, reason;
  } cases[] = {
      {31, "requests=5,x", "requests: \"x\" is not an item type"},
      {32, "requests=5,,1", "requests: \"\" is not an item type"},
      {33, "requests=2", "requests: type 2 cannot be asked for: the queue keeps no key of it"},
      {34, "requests=6", "requests: type 6 has no text form"},
      {35, "requests=5,5", "requests: type 5 given twice"},
  };
  for (const Case& c : cases) {
    data_.addSite(c.site, "Clinic", kTextModule, "", "dir=" + siteDir(c.site) + ";" + c.requests);
    std::string received = data_.file("in" + std::to_string(c.site) + ".txt");
    writeFile(received, "format queue-item 1\nitem\ntype 5\nstate 1\nkey 12\nend\n");
    data_.putHead(c.site, SITE_INBOUND_PENDING, c.site, 1000);
    data_.putItem(queue_run::receivedFileItem(c.site, received));
  }
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requests);
    EXPECT_EQ(data_.head(c.site).state, SITE_MODULE_NOT_LOADED);
    std::vector<StoredItem> items = data_.items(c.site);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.state, ITEM_INBOUND_FILE);
    EXPECT_NE(host.log().find("text_translator: site info: " + c.reason + "\n"), std::string::npos)
        << host.log();
  }
}

// Each added-payload struct of the SDK is exactly what the task copies for its type: a module
// that hands over one of them, ending at an unreadable page, is not read past its end.
TEST_F(TranslatorFaults, TheAddedPayloadStructsHoldWhatTheTaskCopies) {
  const std::string module = std::string(BUILD_LIB_DIR) + "/testmodules/libtranslators_exact_payloads.so";
  data_.addSite(8, "Lab", module, "", "");
  std::string received = data_.file("in8.txt");
  writeFile(received, "");
  data_.putHead(8, SITE_INBOUND_PENDING, 8, 1000);
  uint32_t fileItem = data_.putItem(queue_run::receivedFileItem(8, received));
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  std::vector<StoredItem> items = data_.items(8);
  ASSERT_EQ(items.size(), 5u) << host.log();
  EXPECT_EQ(recordAt(items, fileItem).state, UNXLATE_FILE_READ);
  const std::pair<uint16_t, size_t> copied[] = {{ITEM_SAMPLE_REPORT, 16},
                                                {ITEM_SAMPLE_DOWNLOAD, 312},
                                                {ITEM_PATIENT_DOWNLOAD, 4},
                                                {ITEM_SAMPLE_REPORT_2, 90}};
  for (size_t i = 0; i < 4; ++i) {
    const QueueItemRecord& item = items[i + 1].record;
    auto [type, size] = copied[i];
    EXPECT_EQ(item.type, type);
    EXPECT_EQ(item.state, ITEM_RECEIVED);
    for (size_t at = 0; at < ITEM_PAYLOAD_SIZE; ++at) {
      ASSERT_EQ(item.payload[at], at < size ? static_cast<uint8_t>(type + at) : 0)
          << "type " << type << " byte " << at;
    }
  }
}

// Reports the task cannot record (the item held by another task past the retry): the module
// takes back what it made, and the item keeps what it named. Slow: each refusal takes the ten
// seconds of the task's lock retry.
TEST_F(TranslatorFaults, AReportThatIsNotRecordedLeavesNothingBehind) {
  const int site = 7;
  data_.addSite(site, "Annex", kTextModule, kDeliveryModule, "dir=" + siteDir(site));
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  const std::string outbox = siteDir(site) + "/outbox", transfer = siteDir(site) + "/transfer";
  fs::create_directories(outbox);
  uint32_t free = data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 1, REPORT_FINAL));
  uint32_t heldQueued =
      data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 2, REPORT_FINAL));
  QueueItemRecord ready = queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 3, REPORT_FINAL);
  ready.state = ITEM_READY;
  std::snprintf(ready.filePath, sizeof ready.filePath, "%s/ready.txt", outbox.c_str());
  uint32_t heldReady = data_.putItem(ready);
  writeFile(outbox + "/ready.txt", "ready\n");

  queue_run::HeldRecord holdQueued(data_.path(), "QREP.DBF", queue_run::AtPosition{heldQueued});
  queue_run::HeldRecord holdReady(data_.path(), "QREP.DBF", queue_run::AtPosition{heldReady});
  ASSERT_TRUE(holdQueued.held() && holdReady.held());
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // The item left queued keeps the site pending: the scan is over once both refusals were taken
  // back (the retry keeper may start another pass meanwhile, which meets the same locks).
  auto refusals = [&] {
    const std::string log = host.log();
    size_t count = 0;
    for (size_t at = log.find("error 40084"); at != std::string::npos;
         at = log.find("error 40084", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(host.scanAndWaitFor(
      [&] {
        return refusals() >= 2 && filesIn(outbox) == std::vector<std::string>{"ready.txt"} &&
               filesIn(transfer) == std::vector<std::string>{itemName(site, free)};
      },
      std::chrono::seconds(60)))
      << host.log();
  holdQueued.release();
  holdReady.release();

  std::vector<StoredItem> items = data_.items(site);
  EXPECT_EQ(recordAt(items, free).state, ITEM_DELIVERED);
  EXPECT_EQ(recordAt(items, heldQueued).state, ITEM_QUEUED);
  EXPECT_STREQ(recordAt(items, heldQueued).filePath, "");
  EXPECT_EQ(recordAt(items, heldReady).state, ITEM_READY);
  EXPECT_EQ(std::string(recordAt(items, heldReady).filePath), outbox + "/ready.txt");
  EXPECT_EQ(filesIn(outbox), std::vector<std::string>{"ready.txt"});
  EXPECT_EQ(readFile(outbox + "/ready.txt"), "ready\n");
  EXPECT_EQ(filesIn(transfer), std::vector<std::string>{itemName(site, free)});
}

// The disk as the modules' flushes see it, through tests/translators/sync_shim.c loaded into the
// taskhost processes started while this lives: it logs the flushes made under `under` and fails
// the ones asked for (see the shim). The environment is restored afterwards.
class SyncShim {
 public:
  SyncShim(const std::string& under, const std::string& log, const std::string& failPattern,
           bool syncfsFails) {
    set("LD_PRELOAD", std::string(BUILD_LIB_DIR) + "/testmodules/libtranslators_sync_shim.so");
    // A sanitized taskhost would refuse a library loaded before its runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") +
                            "verify_asan_link_order=0");
    set("SYNC_SHIM_UNDER", under);
    set("SYNC_SHIM_LOG", log);
    set("SYNC_SHIM_FAIL", failPattern);
    set("SYNC_SHIM_SYNCFS_FAILS", syncfsFails ? "1" : "0");
  }
  ~SyncShim() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  SyncShim(const SyncShim&) = delete;
  SyncShim& operator=(const SyncShim&) = delete;

 private:
  void set(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A disk that another program has filled, for real: an ext4 file system in an image on a tmpfs of
// the image's size, loop-mounted (root only). The image's blocks are all there except those under
// one file of another program, which the tmpfs has no room left to hold: that file's next
// write-back fails (ENOSPC, "Buffer I/O error" in the kernel's log), and nothing else does.
class DiskFullElsewhere {
 public:
  explicit DiskFullElsewhere(const std::string& base) : backing_(base + "/t"), mount_(base + "/m") {
    fs::create_directories(backing_);
    fs::create_directories(mount_);
    ready_ = setUp();
  }
  ~DiskFullElsewhere() {
    if (other_ >= 0) close(other_);
    if (mounted_) run("umount " + mount_);
    if (backingMounted_) umount2(backing_.c_str(), MNT_DETACH);
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& folder() const { return mount_; }
  // The other program changes its file and leaves the write-back to the kernel.
  void dirtyTheOtherFile() {
    const std::string block(kLength, 'b');
    ASSERT_EQ(pwrite(other_, block.data(), kLength, 0), kLength);
  }
  // The other program's own flush: its write-back error.
  int flushTheOtherFile() { return fsync(other_) == 0 ? 0 : errno; }

 private:
  static constexpr ssize_t kLength = 65536;
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool failed(const std::string& why) {
    why_ = why;
    return false;
  }
  bool setUp() {
    if (geteuid() != 0) return failed("needs root");
    if (::mount("tmpfs", backing_.c_str(), "tmpfs", 0, "size=40m") != 0) {
      return failed(std::string("mounting a tmpfs: ") + std::strerror(errno));
    }
    backingMounted_ = true;
    const std::string image = backing_ + "/image";
    // mkfs may punch holes where it writes zeros; fallocate fills them without touching the rest.
    if (!run("truncate -s 32M " + image) ||
        !run("mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " + image) ||
        !run("fallocate -l 32M " + image)) {
      return failed("mkfs.ext4 or fallocate failed or missing");
    }
    if (!run("mount -o loop " + image + " " + mount_)) return failed("no loop device");
    mounted_ = true;
    // The other program's file, on disk, and where its blocks lie in the image.
    fs::create_directories(mount_ + "/other");
    other_ = open((mount_ + "/other/log").c_str(), O_RDWR | O_CREAT, 0644);
    const std::string block(kLength, 'a');
    if (other_ < 0 || write(other_, block.data(), kLength) != kLength || fsync(other_) != 0) {
      return failed("writing the other file");
    }
    alignas(fiemap) char buffer[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    fiemap* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_length = kLength;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    if (ioctl(other_, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents != 1 ||
        map->fm_extents[0].fe_length < kLength) {
      return failed("finding the other file's blocks");
    }
    int fd = open(image.c_str(), O_RDWR);
    bool punched = fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                        static_cast<off_t>(map->fm_extents[0].fe_physical),
                                        kLength) == 0;
    if (fd >= 0) close(fd);
    if (!punched) return failed("punching the image");
    std::ofstream filler(backing_ + "/filler", std::ios::binary);
    while (filler.write(block.data(), block.size())) filler.flush();
    return true;
  }
  std::string backing_, mount_, why_;
  bool backingMounted_ = false, mounted_ = false, ready_ = false;
  int other_ = -1;
};

// The first stage's flush=site while another program's write-back fails on the same file system,
// as when it had filled the disk: every item of the stage is written and reported all the same.
TEST_F(TranslatorFaults, AFailedWriteBackOfAnotherFileFailsNoItemOfTheStage) {
  DiskFullElsewhere disk(data_.file("d"));
  if (!disk.ready()) GTEST_SKIP() << "a full ext4 disk on a loop device: " << disk.why();
  const int site = 10;
  const std::string dir = disk.folder() + "/s10", outbox = dir + "/outbox";
  data_.addSite(site, "Clinic", kTextModule, "", "dir=" + dir + ";flush=site");
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  std::vector<uint32_t> positions;
  for (int32_t key : {21, 22, 23}) {
    positions.push_back(
        data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, key, REPORT_FINAL)));
  }
  disk.dirtyTheOtherFile();
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  std::vector<StoredItem> items = data_.items(site);
  for (uint32_t position : positions) {
    const QueueItemRecord& item = recordAt(items, position);
    EXPECT_EQ(item.state, ITEM_READY) << position << "\n" << host.log();
    EXPECT_EQ(std::string(item.filePath), outbox + "/" + itemName(site, position));
    EXPECT_FALSE(readFile(item.filePath).empty());
  }
  // The fault was there: the other file's write-back did fail.
  EXPECT_NE(disk.flushTheOtherFile(), 0);
}

struct StageFlushCase {
  const char* name;
  const char* flush;  // the site's flush=
  int failing;        // the item (0, 1, 2) whose file's flush fails; -1: none
  bool syncfsFails;   // a write-back error elsewhere on the file system, as syncfs reports it
};
void PrintTo(const StageFlushCase& c, std::ostream* out) { *out << c.name; }

class StageFlushFaults : public TranslatorFaults,
                         public ::testing::WithParamInterface<StageFlushCase> {};

// A stage flushes its own files, each once, and its folder, and nothing else: a write-back error
// of another file of the file system fails none of its items, and a file whose own flush fails
// leaves its item queued, with no report and no file, until the site's next outbound work.
TEST_P(StageFlushFaults, AStageStandsOrFallsByItsOwnFiles) {
  const StageFlushCase& c = GetParam();
  const int site = 1;
  // The shim logs paths as the kernel gives them, with no link in them.
  fs::create_directories(siteDir(site));
  const std::string dir = fs::canonical(siteDir(site)).string();
  const std::string outbox = dir + "/outbox", log = data_.file("flushes.log");
  data_.addSite(site, "Clinic", kTextModule, "", "dir=" + dir + ";flush=" + c.flush);
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  std::vector<uint32_t> positions;
  for (int32_t key : {11, 12, 13}) {
    positions.push_back(
        data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, key, REPORT_FINAL)));
  }
  const std::string failPattern =
      c.failing < 0 ? "" : "*/." + itemName(site, positions[c.failing]) + ".*.part";
  std::string hostLog;
  {
    SyncShim shim(dir + "/", log, failPattern, c.syncfsFails);
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The stage is over once every other item is ready and, with a failing flush, the translator
    // has said which one it left; that site then waits in state 2 for the next scan.
    auto stageOver = [&] {
      std::vector<StoredItem> now = data_.items(site);
      for (size_t i = 0; i < positions.size(); ++i)
        if (static_cast<int>(i) != c.failing && recordAt(now, positions[i]).state != ITEM_READY)
          return false;
      return c.failing < 0 ? data_.head(site).state == SITE_OUTPUT_READY
                           : host.log().find("left queued") != std::string::npos;
    };
    ASSERT_TRUE(host.scanAndWaitFor(stageOver)) << host.log();
    ASSERT_EQ(host.stop(), 0);
    hostLog = host.log();
  }

  std::vector<StoredItem> items = data_.items(site);
  std::vector<std::string> expectedFiles;
  for (size_t i = 0; i < positions.size(); ++i) {
    const QueueItemRecord& item = recordAt(items, positions[i]);
    const std::string name = itemName(site, positions[i]);
    if (static_cast<int>(i) == c.failing) {
      EXPECT_EQ(item.state, ITEM_QUEUED) << name;
      EXPECT_STREQ(item.filePath, "") << name;
    } else {
      EXPECT_EQ(item.state, ITEM_READY) << name << "\n" << hostLog;
      EXPECT_EQ(std::string(item.filePath), outbox + "/" + name);
      expectedFiles.push_back(name);
    }
  }
  EXPECT_EQ(filesIn(outbox), expectedFiles);  // no file of the failed item, no .part file
  if (c.failing >= 0) {
    EXPECT_NE(hostLog.find("item " + std::to_string(positions[c.failing]) +
                           " left queued: cannot write into " + outbox + ": " +
                           std::strerror(EIO)),
              std::string::npos)
        << hostLog;
  }

  // What was flushed: each item's own file once, its folder, no whole file system.
  std::map<std::string, int> flushes;
  for (const std::string& line : linesOf(readFile(log))) {
    EXPECT_NE(line.rfind("syncfs ", 0), 0u) << line;
    if (line.rfind("fsync ", 0) == 0 || line.rfind("fdatasync ", 0) == 0) {
      std::string path = line.substr(line.find(' ') + 1);
      // ".<name>.<pid>.part" stands for its item's name.
      const std::string base = fs::path(path).filename().string();
      if (base.size() > 6 && base[0] == '.' && base.compare(base.size() - 5, 5, ".part") == 0) {
        std::string name = base.substr(1, base.size() - 6);
        path = outbox + "/" + name.substr(0, name.rfind('.')) + " (temporary)";
      }
      ++flushes[path];
    }
  }
  for (uint32_t position : positions) {
    EXPECT_EQ(flushes[outbox + "/" + itemName(site, position) + " (temporary)"], 1)
        << itemName(site, position);
  }
  EXPECT_GE(flushes[outbox], 1);

  // The next outbound work writes the item left queued.
  if (c.failing >= 0) {
    data_.setHeadState(site, SITE_OUTBOUND_PENDING);
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(host.scanAndWait()) << host.log();
    const std::vector<StoredItem> later = data_.items(site);
    const QueueItemRecord& item = recordAt(later, positions[c.failing]);
    EXPECT_EQ(item.state, ITEM_READY);
    EXPECT_EQ(filesIn(outbox).size(), positions.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, StageFlushFaults,
    ::testing::Values(StageFlushCase{"PerSiteWithAWriteBackErrorElsewhere", "site", -1, true},
                      StageFlushCase{"PerSiteWithOneFileFailing", "site", 1, false},
                      StageFlushCase{"PerItemWithOneFileFailing", "item", 1, false}),
    [](const ::testing::TestParamInfo<StageFlushCase>& info) {
      return std::string(info.param.name);
    });

// file_delivery removes the ready file before it reports the item delivered, and the removal must
// be on disk by then: otherwise a power cut brings back a file no item names. When the folder
// cannot be flushed the item stays ready, and the next pass finds it delivered and reports it then.
TEST_F(TranslatorFaults, ADeliveryIsReportedOnlyOnceTheReadyFileIsGoneForGood) {
  const int site = 9;
  fs::create_directories(siteDir(site) + "/earlier");
  const std::string dir = fs::canonical(siteDir(site)).string();
  const std::string earlier = dir + "/earlier", transfer = dir + "/transfer";
  data_.addSite(site, "Depot", kTextModule, kDeliveryModule, "dir=" + dir);
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  // A ready file in a folder of its own (an outbox the site used before), so that only its
  // removal meets the failing flush; and a queued item, so that the first stage has output.
  QueueItemRecord record = queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 5, REPORT_FINAL);
  record.state = ITEM_READY;
  std::snprintf(record.filePath, sizeof record.filePath, "%s/x.txt", earlier.c_str());
  const uint32_t ready = data_.putItem(record);
  writeFile(earlier + "/x.txt", "delivered x\n");
  data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 6, REPORT_FINAL));
  {
    SyncShim shim(dir + "/", data_.file("flushes.log"), earlier, false);
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The item left ready keeps the site pending for the next scan.
    ASSERT_TRUE(host.scanAndWaitFor([&] {
      return host.log().find(", left ready: cannot remove it") != std::string::npos;
    })) << host.log();
    ASSERT_EQ(host.stop(), 0);
    EXPECT_EQ(data_.head(site).state, SITE_OUTBOUND_PENDING);
    const std::vector<StoredItem> items = data_.items(site);
    const QueueItemRecord& item = recordAt(items, ready);
    EXPECT_EQ(item.state, ITEM_READY) << host.log();
    EXPECT_EQ(std::string(item.filePath), earlier + "/x.txt");
    EXPECT_NE(host.log().find(earlier + "/x.txt delivered into " + transfer +
                              ", left ready: cannot remove it: " + std::strerror(EIO)),
              std::string::npos)
        << host.log();
  }
  EXPECT_EQ(readFile(transfer + "/x.txt"), "delivered x\n");

  data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 7, REPORT_FINAL));
  data_.setHeadState(site, SITE_OUTBOUND_PENDING);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  const std::vector<StoredItem> items = data_.items(site);
  const QueueItemRecord& item = recordAt(items, ready);
  EXPECT_EQ(item.state, ITEM_DELIVERED) << host.log();
  EXPECT_STREQ(item.filePath, "");
  EXPECT_TRUE(filesIn(earlier).empty());
  EXPECT_EQ(readFile(transfer + "/x.txt"), "delivered x\n");
}

}  // namespace

namespace {

// Writes zeros to a new file: `bytes` of them, or as many as fit when 0.
void fillFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  static const char block[4096] = {};
  for (size_t written = 0; bytes == 0 || written < bytes; written += sizeof block) {
    const size_t want = bytes == 0 ? sizeof block : std::min(sizeof block, bytes - written);
    if (!out.write(block, static_cast<std::streamsize>(want)).flush()) break;
  }
}

// Batched durability with QREP.DBF on a small tmpfs that holds what an open needs and no commit:
// a report answered "recorded" waits in the batch, and the commit that would hold it fails, so
// the item is as before the report while the module has done what the report stood for.
class UndoneReports : public TranslatorFaults {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for QREP.DBF";
    disk_ = data_.file("qrep");
    fs::create_directories(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(errno) << ")";
    mounted_ = true;
    std::ofstream(data_.file("recman.toml")) << "durability = \"batched\"\n";
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
  }
  void fillDisk() {
    fs::copy_file(data_.file("QREP.DBF"), disk_ + "/QREP.DBF");
    fs::remove(data_.file("QREP.DBF"));
    fs::create_symlink(disk_ + "/QREP.DBF", data_.file("QREP.DBF"));
    fillFile(disk_ + "/room", 32 * 1024);  // the first region of the table's log index
    fillFile(disk_ + "/filler", 0);
    fs::remove(disk_ + "/room");
  }
  void makeRoom() { fs::remove(disk_ + "/filler"); }

  std::string disk_;
  bool mounted_ = false;
};

// The delivery's moves and second names are done, their reports are undone: at the next delivery
// every item is reported as the first one would have left it, each file once in the transfer
// folder under its name, and no file is left that no item names.
TEST_F(UndoneReports, ADeliveryWhoseReportWasUndoneIsReportedAtTheNextOne) {
  const int site = 5;
  data_.addSite(site, "South", kTextModule, kDeliveryModule, "dir=" + siteDir(site));
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  const std::string outbox = siteDir(site) + "/outbox", transfer = siteDir(site) + "/transfer";
  fs::create_directories(outbox);
  fs::create_directories(transfer);
  auto readyItem = [&](const std::string& path, const std::string& text) {
    QueueItemRecord item = queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 5, REPORT_FINAL);
    item.state = ITEM_READY;
    std::snprintf(item.filePath, sizeof item.filePath, "%s", path.c_str());
    writeFile(path, text);
    return data_.putItem(item);
  };
  const uint32_t moved = readyItem(outbox + "/b.txt", "delivered b\n");
  const uint32_t inPlace = readyItem(transfer + "/e.txt", "delivered e\n");
  const uint32_t written =
      data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 77, REPORT_FINAL));
  fillDisk();
  {
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    // The site's head says nothing here: the task learns of the failed commit and leaves the
    // site pending.
    ASSERT_TRUE(host.scanAndWaitFor([&] {
      return filesIn(outbox) == std::vector<std::string>{itemName(site, written)} &&
             filesIn(transfer) == std::vector<std::string>{"b.txt", "e.txt"};
    })) << host.log();
    host.kill();
  }
  // What the undone reports left: the items as they were, their files delivered.
  std::vector<StoredItem> items = data_.items(site);
  ASSERT_EQ(recordAt(items, moved).state, ITEM_READY);
  ASSERT_EQ(std::string(recordAt(items, moved).filePath), outbox + "/b.txt");
  ASSERT_EQ(recordAt(items, inPlace).state, ITEM_READY);
  ASSERT_EQ(readFile(transfer + "/b.txt"), "delivered b\n");
  // Written and reported, the report undone with the others: queued again, its file in the
  // outbox under the name the next pass writes again.
  ASSERT_EQ(recordAt(items, written).state, ITEM_QUEUED);

  makeRoom();
  // The site comes round again, with new work for its first stage.
  const uint32_t later =
      data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 78, REPORT_FINAL));
  data_.setHeadState(site, SITE_OUTBOUND_PENDING);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  items = data_.items(site);
  for (uint32_t position : {moved, inPlace, written, later}) {
    EXPECT_EQ(recordAt(items, position).state, ITEM_DELIVERED) << position << host.log();
    EXPECT_STREQ(recordAt(items, position).filePath, "") << position;
  }
  EXPECT_EQ(filesIn(transfer), (std::vector<std::string>{"b.txt", "e.txt", itemName(site, written),
                                                         itemName(site, later)}));
  EXPECT_TRUE(filesIn(outbox).empty());
  EXPECT_EQ(readFile(transfer + "/b.txt"), "delivered b\n");
  EXPECT_EQ(readFile(transfer + "/e.txt"), "delivered e\n");
  EXPECT_NE(readFile(transfer + "/" + itemName(site, written)).find("\nkey 77\n"),
            std::string::npos);
  EXPECT_EQ(host.log().find("not delivered"), std::string::npos) << host.log();
}

// A one-stage site's files written and reported, the reports undone: the items are queued again
// and their files lie in the outbox, which is the site's pick-up folder. The next pass writes each
// under the same name again (the allowed repeat), and leaves no file that no item names.
class UndoneFirstStageReports : public UndoneReports,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(UndoneFirstStageReports, TheNextPassWritesEachFileAgainUnderItsName) {
  const int site = 6;
  data_.addSite(site, "West", kTextModule, "", "dir=" + siteDir(site) + GetParam());
  data_.putHead(site, SITE_OUTBOUND_PENDING, site, 1000);
  const std::string outbox = siteDir(site) + "/outbox";
  const uint32_t first =
      data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 31, REPORT_FINAL));
  const uint32_t second =
      data_.putItem(queue_run::reportItem(site, ITEM_SAMPLE_REPORT, 32, REPORT_FINAL));
  const std::vector<std::string> files = {itemName(site, first), itemName(site, second)};
  fillDisk();
  {
    Taskhost host(data_.path());
    ASSERT_TRUE(host.ready()) << host.log();
    ASSERT_TRUE(host.scanAndWaitFor([&] { return filesIn(outbox) == files; })) << host.log();
    host.kill();
  }
  for (const StoredItem& item : data_.items(site)) {
    ASSERT_EQ(item.record.state, ITEM_QUEUED) << "the report of item " << item.position
                                              << " was not undone";
  }

  makeRoom();
  data_.setHeadState(site, SITE_OUTBOUND_PENDING);
  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  const std::vector<StoredItem> items = data_.items(site);
  for (uint32_t position : {first, second}) {
    EXPECT_EQ(recordAt(items, position).state, ITEM_READY) << position << host.log();
    EXPECT_EQ(std::string(recordAt(items, position).filePath),
              outbox + "/" + itemName(site, position));
  }
  EXPECT_EQ(filesIn(outbox), files);
  EXPECT_NE(readFile(outbox + "/" + files[1]).find("\nkey 32\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Flushes, UndoneFirstStageReports,
                         ::testing::Values("", ";flush=site"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[0] == '\0' ? "PerItem" : "PerSite");
                         });

}  // namespace
