// libhl7_translator.so through the real task when the item it wrote cannot take the report: held
// by another task through the whole wait, the message must not stay behind to be picked up.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "queue_run.h"

namespace {

using queue_run::DataDir;

const std::string kHl7Module = std::string(BUILD_LIB_DIR) + "/libhl7_translator.so";

TEST(Hl7RefusedReport, TheWrittenMessageIsRemovedAndTheItemStaysQueued) {
  DataDir data;
  data.putSampleAndPatient(1001, 7);
  const std::string outbox = data.file("his") + "/outbox";
  data.addSite(1, "Hospital", kHl7Module, "", "dir=" + data.file("his"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  const uint32_t item =
      data.putItem(queue_run::reportItem(1, ITEM_SAMPLE_REPORT, 1001, REPORT_FINAL));
  queue_run::HeldRecord held(data.path(), "QREP.DBF", 1);
  ASSERT_TRUE(held.held());

  queue_run::Taskhost host(data.path());
  ASSERT_TRUE(host.ready()) << host.log();
  // The item left queued keeps the site pending: the scan is over once the refusal was posted and
  // the message taken back.
  ASSERT_TRUE(host.scanAndWaitFor([&] {
    return host.log().find("error 40084") != std::string::npos &&
           std::filesystem::is_directory(outbox) && queue_run::filesIn(outbox).empty();
  })) << host.log();

  std::vector<queue_run::StoredItem> items = data.items(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].position, item);
  EXPECT_EQ(items[0].record.state, ITEM_QUEUED);
  EXPECT_STREQ(items[0].record.filePath, "");
  // The message was written (the folder exists) and taken back, with no temporary file left.
  EXPECT_TRUE(std::filesystem::is_directory(outbox));
  EXPECT_EQ(queue_run::filesIn(outbox), std::vector<std::string>{}) << host.log();

  // Released, the next scan writes it again under the same name.
  held.release();
  data.setHeadState(1, SITE_OUTBOUND_PENDING);
  ASSERT_TRUE(host.scanAndWait()) << host.log();
  items = data.items(1);
  EXPECT_EQ(items[0].record.state, ITEM_READY);
  EXPECT_EQ(std::string(items[0].record.filePath),
            outbox + "/site1-item" + std::to_string(item) + ".hl7");
}

}  // namespace
