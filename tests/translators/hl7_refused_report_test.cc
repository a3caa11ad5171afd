// libhl7_translator.so through the real task when the item it wrote cannot take the report: held
// by another task through the whole wait, the message must not stay behind to be picked up.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "queue_run.h"
#include "vantor.h"

namespace {

using queue_run::DataDir;

const std::string kHl7Module = std::string(BUILD_LIB_DIR) + "/libhl7_translator.so";

// A record inserted into one of the reference tables, as the laboratory's other tasks do.
void insert(const DataDir& data, const char* table, void* record, uint16_t length) {
  KeyHandle keys[8] = {};
  uint8_t block[POSITION_BLOCK_SIZE] = {};
  const std::string path = data.file(table);
  ASSERT_EQ(hostOpenTable(keys, path.c_str(), 0, block), STATUS_SUCCESS);
  uint8_t key[64] = {};
  EXPECT_EQ(hostRecordOp(OP_INSERT, block, record, &length, key, 0, keys[0]), STATUS_SUCCESS);
  uint16_t none = 0;
  hostRecordOp(OP_CLOSE, block, nullptr, &none, nullptr, 0, 0);
}

void putSampleAndPatient(const DataDir& data) {
  uint8_t sample[48];
  std::memset(sample, ' ', sizeof sample);
  const int32_t sampleNumber = 1001, patientNumber = 7;
  const uint32_t collected = 0;
  std::memcpy(sample, &sampleNumber, 4);
  std::memcpy(sample + 8, "S-1001", 6);
  std::memcpy(sample + 28, &patientNumber, 4);
  std::memcpy(sample + 32, &collected, 4);
  insert(data, "SAMPLES.DBF", sample, sizeof sample);
  uint8_t patient[130];
  std::memset(patient, ' ', sizeof patient);
  const uint16_t flags = 0;
  std::memcpy(patient, "P-0007", 6);
  std::memcpy(patient + 20, "Smith", 5);
  std::memcpy(patient + 50, "Anna", 4);
  std::memcpy(patient + 100, &flags, 2);
  std::memcpy(patient + 102, &patientNumber, 4);
  insert(data, "PATIENT.DBF", patient, sizeof patient);
}

TEST(Hl7RefusedReport, TheWrittenMessageIsRemovedAndTheItemStaysQueued) {
  DataDir data;
  putSampleAndPatient(data);
  const std::string outbox = data.file("his") + "/outbox";
  data.addSite(1, "Hospital", kHl7Module, "", "dir=" + data.file("his"));
  data.putHead(1, SITE_OUTBOUND_PENDING, 1, 1000);
  const uint32_t item =
      data.putItem(queue_run::reportItem(1, ITEM_SAMPLE_REPORT, 1001, REPORT_FINAL));
  queue_run::HeldRecord held(data.path(), "QREP.DBF", 1);
  ASSERT_TRUE(held.held());

  queue_run::Taskhost host(data.path());
  ASSERT_TRUE(host.ready()) << host.log();
  ASSERT_TRUE(host.scanAndWait()) << host.log();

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
