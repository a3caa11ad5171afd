// The example translator modules through the real queue task: taskhost on a data directory with
// real tables, a scan asked for on the control socket, and the records and files checked after.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "queue_run.h"

namespace {

using queue_run::DataDir;
using queue_run::StoredItem;
using queue_run::Taskhost;
using queue_run::filesIn;
using queue_run::readFile;

// Both modules are loaded from the folder BUILD_LIB_DIR names, so the build has to define that
// macro and the libraries have to exist before these tests run.
const std::string kTextModule = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
const std::string kDeliveryModule = std::string(BUILD_LIB_DIR) + "/libfile_delivery.so";

// Returning a std::string makes the EXPECT_EQ calls below compare the characters of the path and
// not two pointers.
std::string pathOf(const QueueItemRecord& item) { return item.filePath; }

// Finds a record by the position putItem gave for it, or returns nullptr when the queue holds none
// there. The pointer leads into `items`, so the vector has to stay alive and unchanged while it is
// used.
const StoredItem* itemAt(const std::vector<StoredItem>& items, uint32_t position) {
  for (const StoredItem& item : items) {
    if (item.position == position) return &item;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so each one starts with a DataDir of its own and
// no records or files carry over.
class TranslatorsTest : public ::testing::Test {
 protected:
  // Site 1 gets data_.file("s1"), site 2 data_.file("s2"). The site info and the expected paths
  // are both built from this, so they cannot drift apart.
  std::string siteDir(int site) { return data_.file("s" + std::to_string(site)); }

  DataDir data_;
};

// Only the text module is named for this site, so written files are expected to stay in the outbox
// with their items in ITEM_READY. Two of the five items are meant to fail, which shows that a
// failure does not stop the others.
TEST_F(TranslatorsTest, FirstStageWritesOneTextFilePerItemAndReportsFailuresByState) {
  data_.addSite(1, "North clinic", kTextModule, "", "dir=" + siteDir(1));
  data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  uint32_t report = data_.putItem(queue_run::reportItem(1, ITEM_SAMPLE_REPORT, 1001, REPORT_FINAL));
  QueueItemRecord ack = queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT);
  AcknowledgementPayload ackPayload = {ACK_PATIENT, 77};
  // The payload is plain bytes in the record, and the struct is copied to its start. A cast and
  // assignment would depend on alignment, which memcpy does not.
  std::memcpy(ack.payload, &ackPayload, sizeof ackPayload);
  uint32_t acknowledgement = data_.putItem(ack);
  QueueItemRecord token = queue_run::outboundItem(1, ITEM_TOKEN_FILE);
  TokenFilePayload tokenPayload = {"/srv/token.dat", "nightly token"};
  std::memcpy(token.payload, &tokenPayload, sizeof tokenPayload);
  uint32_t tokenFile = data_.putItem(token);
  uint32_t unknown = data_.putItem(queue_run::outboundItem(1, ITEM_TYPE_7));
  QueueItemRecord control = queue_run::outboundItem(1, ITEM_TRANSLATED_FILE);
  // strcpy below writes just the text and its terminator, so the rest of the payload is cleared
  // first to give the record defined bytes throughout.
  std::memset(control.payload, 0, sizeof control.payload);
  // The written format has one field on each line, so a line break inside a text would split it in
  // two. The table below expects state 34 and no file for this item.
  std::strcpy(reinterpret_cast<char*>(control.payload), "line\nbreak");
  uint32_t badText = data_.putItem(control);

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(1).state, SITE_OUTPUT_READY);
  std::vector<StoredItem> items = data_.items(1);
  // One row for each stored item, keyed by position. An empty `lines` means the item must fail,
  // and the loop then checks for an empty path instead of reading a file.
  struct Expected {
    uint32_t position;
    int16_t state;
    std::vector<std::string> lines;  // in the written file; none: no file
  } expected[] = {
      {report, ITEM_READY, {"format queue-item 1", "type 1", "key 1001", "report-kind 3"}},
      {acknowledgement, ITEM_READY, {"type 9", "ack-kind 1", "key 77"}},
      {tokenFile, ITEM_READY, {"type 4", "path /srv/token.dat", "text nightly token"}},
      {unknown, 31, {}},
      {badText, 34, {}},
  };
  for (const Expected& want : expected) {
    const StoredItem* item = itemAt(items, want.position);
    ASSERT_NE(item, nullptr) << want.position;
    EXPECT_EQ(item->record.state, want.state) << want.position;
    if (want.lines.empty()) {
      EXPECT_EQ(pathOf(item->record), "") << want.position;
      continue;
    }
    std::string path = pathOf(item->record);
    // The name comes from the site number and the item's position: position 2 of site 1 would be
    // outbox/site1-item2.txt.
    EXPECT_EQ(path, siteDir(1) + "/outbox/site1-item" + std::to_string(want.position) + ".txt");
    std::string text = readFile(path);
    for (const std::string& line : want.lines) {
      // The line breaks on both sides force a match of the whole line, so "key 77" is not found in
      // "key 771". They also mean that an expected line cannot be the very first of the file, not
      // even the format line.
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
    }
  }
  // Five items went in and two fail, so three files show that the failures left nothing behind in
  // the folder.
  EXPECT_EQ(filesIn(siteDir(1) + "/outbox").size(), 3u);
}

// flush=site: the stage's files are flushed together at its end and only then reported, each
// under its final name, with nothing left under a temporary one; failures are reported as ever.
TEST_F(TranslatorsTest, FlushPerSiteReportsEveryFileOfTheStageAtItsEnd) {
  data_.addSite(1, "North clinic", kTextModule, "", "dir=" + siteDir(1) + ";flush=site");
  data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  // Positions in the order of the keys: reports[0] belongs to key 101 and reports[4] to key 105.
  // The check on the file's text below counts on this order.
  std::vector<uint32_t> reports;
  for (int key = 1; key <= 5; ++key)
    reports.push_back(data_.putItem(queue_run::reportItem(1, ITEM_SAMPLE_REPORT, 100 + key, REPORT_FINAL)));
  // A failing item after five good ones shows that reporting the files together neither hides the
  // failure nor holds the good ones back.
  uint32_t unknown = data_.putItem(queue_run::outboundItem(1, ITEM_TYPE_7));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  std::vector<StoredItem> items = data_.items(1);
  for (size_t i = 0; i < reports.size(); ++i) {
    const StoredItem* item = itemAt(items, reports[i]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->record.state, ITEM_READY) << reports[i];
    const std::string path = pathOf(item->record);
    EXPECT_EQ(path, siteDir(1) + "/outbox/site1-item" + std::to_string(reports[i]) + ".txt");
    // Index i starts at 0 while the keys started at 101, so reports[2] must hold "key 103".
    EXPECT_NE(readFile(path).find("\nkey " + std::to_string(101 + i) + "\n"), std::string::npos);
  }
  EXPECT_EQ(itemAt(items, unknown)->record.state, 31);
  std::vector<std::string> names = filesIn(siteDir(1) + "/outbox");
  // Six items were queued and one has to fail, so there is one file for each report and none for
  // the unknown type.
  EXPECT_EQ(names.size(), reports.size());
  for (const std::string& name : names) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST_F(TranslatorsTest, PathsThatWouldNotFitAreReportedNotCut) {
  // The directory comes to 61 characters whatever the length of siteDir(3): that length, a slash,
  // and 60 minus that length in x's. "/outbox/site3-item1.txt" adds 23 more, making 84. siteDir(3)
  // may have at most 60 characters, because the subtraction is unsigned.
  std::string longDir = siteDir(3) + "/" + std::string(60 - siteDir(3).size(), 'x');
  data_.addSite(3, "Far away", kTextModule, "", "dir=" + longDir);
  data_.putHead(3, SITE_OUTBOUND_PENDING, 3, 1000);
  uint32_t item = data_.putItem(queue_run::reportItem(3, ITEM_SAMPLE_REPORT, 5, REPORT_INTERIM));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  // The site's one item failed, so the head ends without output. In the first test three files out
  // of five items were enough for SITE_OUTPUT_READY.
  EXPECT_EQ(data_.head(3).state, SITE_DONE_NO_OUTPUT);
  std::vector<StoredItem> items = data_.items(3);
  const StoredItem* stored = itemAt(items, item);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->record.state, 33);
  // Neither a shortened path in the record nor a file on disk is accepted; either would show that
  // the path had been cut.
  EXPECT_EQ(pathOf(stored->record), "");
  EXPECT_TRUE(filesIn(longDir + "/outbox").empty());
}

// Runs both stages in one scan: the text module writes to the outbox, and the delivery module then
// has to move each file to the transfer folder and mark its item ITEM_DELIVERED.
TEST_F(TranslatorsTest, SecondStageDeliversEveryReadyFileIntoTheTransferFolder) {
  data_.addSite(2, "South lab", kTextModule, kDeliveryModule, "dir=" + siteDir(2));
  data_.putHead(2, SITE_OUTBOUND_PENDING, 2, 1000);
  QueueItemRecord download = queue_run::outboundItem(2, ITEM_SAMPLE_DOWNLOAD);
  int32_t sample = 4242;
  // For this item type the number stands alone at the start of the payload, and it comes out as
  // the "key" line of the file.
  std::memcpy(download.payload, &sample, sizeof sample);
  uint32_t first = data_.putItem(download);
  QueueItemRecord patient = queue_run::outboundItem(2, ITEM_PATIENT_DOWNLOAD);
  int32_t patientNumber = 31;
  std::memcpy(patient.payload, &patientNumber, sizeof patientNumber);
  uint32_t second = data_.putItem(patient);

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(2).state, SITE_OUTPUT_READY);
  std::vector<StoredItem> items = data_.items(2);
  ASSERT_EQ(items.size(), 2u);
  // std::pair deduces const char* for both texts, so the two pairs share one type although the
  // literals differ in length; the braced list needs that.
  for (auto [position, key] : {std::pair{first, "key 4242"}, std::pair{second, "key 31"}}) {
    const StoredItem* item = itemAt(items, position);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->record.state, ITEM_DELIVERED);
    EXPECT_EQ(pathOf(item->record), "") << "a delivered file is the pick-up's, not the queue's";
    std::string path = siteDir(2) + "/transfer/site2-item" + std::to_string(position) + ".txt";
    // `key` is a char pointer, so one operand has to be a std::string before + can join the texts.
    EXPECT_NE(readFile(path).find(std::string("\n") + key + "\n"), std::string::npos) << path;
  }
  // An empty outbox beside two files in the transfer folder shows that the files were moved and
  // not copied.
  EXPECT_TRUE(filesIn(siteDir(2) + "/outbox").empty());
  EXPECT_EQ(filesIn(siteDir(2) + "/transfer").size(), 2u);
}

TEST_F(TranslatorsTest, AFileThatCannotBeDeliveredStaysReadyWhereItWas) {
  // A plain file stands where the transfer folder should be, so nothing can be created under it.
  // Unlike a folder without write permission, this also holds when the tests run as root.
  const std::string blocked = data_.file("not-a-folder");
  queue_run::writeFile(blocked, "");
  data_.addSite(7, "Blocked", kTextModule, kDeliveryModule,
                "dir=" + siteDir(7) + ";transfer=" + blocked);
  data_.putHead(7, SITE_OUTBOUND_PENDING, 7, 1000);
  uint32_t item = data_.putItem(queue_run::reportItem(7, ITEM_SAMPLE_REPORT, 9, REPORT_FINAL));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // The undelivered file keeps the site pending for the next scan, so the scan is over once the
  // failure was said and the task has stopped.
  ASSERT_TRUE(host.scanAndWaitFor([&] {
    return host.log().find(" not delivered into ") != std::string::npos;
  })) << host.log();
  ASSERT_EQ(host.stop(), 0) << host.log();

  // The first stage's file is kept for the next delivery, and the site waits for it in state 2.
  EXPECT_EQ(data_.head(7).state, SITE_OUTBOUND_PENDING);
  std::vector<StoredItem> items = data_.items(7);
  const StoredItem* stored = itemAt(items, item);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->record.state, ITEM_READY);
  std::string path = pathOf(stored->record);
  // rfind with start 0 can match at index 0 alone, which makes this a test that the path begins
  // with the outbox folder.
  EXPECT_EQ(path.rfind(siteDir(7) + "/outbox/", 0), 0u) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(host.log().find("file_delivery: " + path + " not delivered into " + blocked),
            std::string::npos)
      << host.log();
}

// The inbound direction: the text module reads the received file, adds one item for each block in
// it and deletes the file. The first block gives no state and the second gives one, so both the
// default and the explicit case are covered.
TEST_F(TranslatorsTest, ReceivedFileBecomesItemsAndIsDeleted) {
  data_.addSite(4, "East", kTextModule, "", "dir=" + siteDir(4));
  std::string received = data_.file("in4.txt");
  queue_run::writeFile(received,
                       "# from the site\n"
                       "format queue-item 1\n"
                       "item\ntype 1\nkey 5\nreport-kind 2\nend\n"
                       "item\ntype 5\nstate 7\nvalue -3\nkey 12\nend\n");
  data_.putHead(4, SITE_INBOUND_PENDING, 4, 1000);
  uint32_t fileItem = data_.putItem(queue_run::receivedFileItem(4, received));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(4).state, SITE_INBOUND_DONE);
  std::vector<StoredItem> items = data_.items(4);
  // The item for the file itself stays in the queue, and the two blocks add two more.
  ASSERT_EQ(items.size(), 3u);
  const StoredItem* file = itemAt(items, fileItem);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->record.state, 22);
  // The path is cleared along with the deletion, so the record does not name a file that is gone.
  EXPECT_EQ(pathOf(file->record), "");
  EXPECT_FALSE(std::filesystem::exists(received));

  // Indexes 1 and 2 rely on items() listing the file's item first and the new ones in the order of
  // their blocks.
  const QueueItemRecord& report = items[1].record;
  ReportPayload payload;
  std::memcpy(&payload, report.payload, sizeof payload);
  EXPECT_EQ(report.type, ITEM_SAMPLE_REPORT);
  // The first block has no "state" line, so the item takes ITEM_RECEIVED; the second says "state
  // 7" and keeps 7.
  EXPECT_EQ(report.state, ITEM_RECEIVED);
  EXPECT_EQ(payload.key, 5);
  EXPECT_EQ(payload.reportKind, REPORT_INQUIRY);
  const QueueItemRecord& download = items[2].record;
  int32_t key;
  std::memcpy(&key, download.payload, sizeof key);
  EXPECT_EQ(download.type, ITEM_PATIENT_DOWNLOAD);
  EXPECT_EQ(download.state, 7);
  EXPECT_EQ(download.value, -3);
  EXPECT_EQ(key, 12);
  EXPECT_TRUE(filesIn(siteDir(4) + "/quarantine").empty());
}

TEST_F(TranslatorsTest, BadReceivedFileIsQuarantinedWithNothingAdded) {
  data_.addSite(5, "West", kTextModule, "", "dir=" + siteDir(5));
  const std::string content = "format queue-item 1\nitem\ntype 1\nkey 5\nend\n";  // no report-kind
  std::string received = data_.file("in5.txt");
  queue_run::writeFile(received, content);
  data_.putHead(5, SITE_INBOUND_PENDING, 5, 1000);
  uint32_t fileItem = data_.putItem(queue_run::receivedFileItem(5, received));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(5).state, SITE_INBOUND_DONE);
  std::vector<StoredItem> items = data_.items(5);
  // The block names a type and a key before the missing field is noticed, yet no item may come of
  // it: only the file's own item is left.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].position, fileItem);
  EXPECT_EQ(items[0].record.state, 35);
  EXPECT_FALSE(std::filesystem::exists(received));
  EXPECT_EQ(filesIn(siteDir(5) + "/quarantine"), std::vector<std::string>{"in5.txt"});
  // The kept file must match what was received byte for byte, under its own name, so that it can
  // still be examined.
  EXPECT_EQ(readFile(siteDir(5) + "/quarantine/in5.txt"), content);
  EXPECT_NE(host.log().find("kept as " + siteDir(5) + "/quarantine/in5.txt"), std::string::npos)
      << host.log();
}

TEST_F(TranslatorsTest, SiteWithoutQuarantineFolderDoesNotOpenAndKeepsItsReceivedFile) {
  // In the tests above, dir= gives a site both its outbox and its quarantine folder. outbox= alone
  // leaves no place for a refused file, so the module must not open.
  data_.addSite(6, "North annex", kTextModule, "", "outbox=" + siteDir(6));
  std::string received = data_.file("in6.txt");
  queue_run::writeFile(received, "not an item file\n");
  data_.putHead(6, SITE_INBOUND_PENDING, 6, 1000);
  uint32_t fileItem = data_.putItem(queue_run::receivedFileItem(6, received));

  Taskhost host(data_.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

  EXPECT_EQ(data_.head(6).state, SITE_MODULE_NOT_LOADED);
  std::vector<StoredItem> items = data_.items(6);
  const StoredItem* item = itemAt(items, fileItem);
  ASSERT_NE(item, nullptr);
  // State, path and file must all be as they were put in, so the file can still be read once the
  // site's info is complete.
  EXPECT_EQ(item->record.state, ITEM_INBOUND_FILE);
  EXPECT_EQ(pathOf(item->record), received);
  EXPECT_TRUE(std::filesystem::exists(received));
  EXPECT_NE(host.log().find("text_translator: site info needs outbox= and quarantine="),
            std::string::npos)
      << host.log();
}

}  // namespace
