/*
 * Builds a complete task environment in a temporary directory and takes it down again. The same
 * tables are reached from two sides: the task's handles in taskState run behind the installed
 * fault injector, while OtherTaskTable calls the SQLite record manager directly, so injected
 * faults never touch what a test inserts or reads back. The insert and read helpers need SetUp to
 * have run, since they use dataDir and the two long-lived handles, otherHeads and otherItems.
 * TearDown releases things in an order that keeps each object alive while another still points to
 * it.
 */
#include "queue_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "recman/standard_tables.h"
#include "sites.h"
#include "task/optional_services.h"

namespace fs = std::filesystem;

// A failed open is recorded but does not stop the test. open_ then stays false, and the destructor
// skips the close.
OtherTaskTable::OtherTaskTable(const std::string &path) {
  open_ = recman::sqliteRecordManager().openTable(keys_, path.c_str(), 0, block_) == 0;
  EXPECT_TRUE(open_) << "another task could not open " << path;
}

OtherTaskTable::~OtherTaskTable() {
  if (open_) {
    uint16_t length = 0;
    recman::sqliteRecordManager().recordOp(OP_CLOSE, block_, nullptr, &length, nullptr, 0, 0);
  }
}

// The length is a local copy, so a length written back by the record manager is dropped. keyNumber
// also indexes keys_ and must stay below kMaxKeyHandles.
int32_t OtherTaskTable::op(int32_t op, void *record, uint16_t recordLength, void *key,
                           int32_t keyNumber) {
  uint16_t length = recordLength;
  return recman::sqliteRecordManager().recordOp(op, block_, record, &length, key, keyNumber,
                                                keys_[keyNumber]);
}

uint32_t OtherTaskTable::position() {
  uint32_t position = 0;
  uint16_t length = sizeof position;
  // A failed call also gives 0, so callers cannot tell it from having no current record.
  if (recman::sqliteRecordManager().recordOp(OP_GET_POSITION, block_, &position, &length,
                                             nullptr, 0, 0) != 0)
    return 0;
  return position;
}

int32_t OtherTaskTable::unlock() {
  uint16_t length = 0;
  return recman::sqliteRecordManager().recordOp(OP_UNLOCK, block_, nullptr, &length, nullptr, 0,
                                                0);
}

void QueueFixture::SetUp() {
  // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real directory name.
  char pattern[] = "/tmp/queue-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dataDir = std::string(pattern) + "/";
  std::string error;
  ASSERT_EQ(recman::createStandardTables(dataDir, &error), 0) << error;
  // The pass suites run again with the task's writes batched (see tests/Queue/CMakeLists.txt).
  if (const char* mode = getenv("QUEUE_TEST_DURABILITY"); mode && std::string(mode) == "batched")
    std::ofstream(dataDir + "recman.toml") << "durability = \"batched\"\n";

  // Installed before the task's tables are opened, so that the task works through the injector
  // from its first operation.
  injector = std::make_unique<recman::FaultInjector>(recman::sqliteRecordManager());
  recman::installRecordManager(injector.get());
  clock = std::make_unique<host::VirtualClock>(kStartSeconds);
  harness = std::make_unique<host::TaskHarness>(dataDir, clock.get(), kTaskName);

  // The opens below store their handles and flags in taskState, so the reset has to come first.
  resetTaskState();
  bool opened = false;
  openTaskTable(taskState.heads, "QHEAD.DBF", &opened);
  ASSERT_TRUE(opened);
  openTaskTable(taskState.items, "QREP.DBF", &opened);
  ASSERT_TRUE(opened);
  openTaskTable(taskState.defaults, "DEFAULTS.DBF", &opened);
  ASSERT_TRUE(opened);
  // These two results go into taskState instead of being asserted: set-up continues when either
  // table does not open.
  openTaskTable(taskState.samples, "SAMPLES.DBF", &taskState.samplesOpen);
  openTaskTable(taskState.patients, "PATIENT.DBF", &taskState.patientsOpen);
  std::strcpy(taskState.siteLine, " ");
  std::strcpy(taskState.itemLine, " ");

  otherHeads = std::make_unique<OtherTaskTable>(dataDir + "QHEAD.DBF");
  otherItems = std::make_unique<OtherTaskTable>(dataDir + "QREP.DBF");
  // Tests compare exact operation counts, so the injector is cleared once the opens are done.
  injector->clear();
  // As the run phase finds them: a pass that deletes a file commits the batch that forgets it.
  loadHostExtras();
}

void QueueFixture::TearDown() {
  unloadHostExtras();
  otherHeads.reset();
  otherItems.reset();
  // Uninstalled while the injector still exists, so the installed pointer never refers to a
  // destroyed object. closeTaskTable does not need it, as it calls the SQLite manager itself.
  recman::installRecordManager(nullptr);
  closeTaskTable(taskState.heads);
  closeTaskTable(taskState.items);
  closeTaskTable(taskState.defaults);
  closeTaskTable(taskState.samples);
  closeTaskTable(taskState.patients);
  if (taskState.siteContext) sitesRelease(taskState.siteContext);
  taskState.siteContext = nullptr;
  // The harness holds a raw pointer to the clock and therefore goes first.
  harness.reset();
  clock.reset();
  injector.reset();
  std::error_code ignored;
  fs::remove_all(dataDir, ignored);
}

void QueueFixture::openTaskTable(TableHandle &handle, const char *fileName, bool *opened) {
  std::string path = dataDir + fileName;
  *opened = hostOpenTable(handle.keys, path.c_str(), 0, handle.positionBlock) == 0;
}

void QueueFixture::closeTaskTable(TableHandle &handle) {
  uint16_t length = 0;
  recman::sqliteRecordManager().recordOp(OP_CLOSE, handle.positionBlock, nullptr, &length,
                                         nullptr, 0, 0);
}

// A siteReference of 0 means "same as the site number": makeHead(5, state) stores 5 in both
// fields. Zeroing the whole record keeps its bytes predictable for tests that use memcmp.
QueueHeadRecord QueueFixture::makeHead(int32_t siteNumber, int16_t state,
                                       int32_t siteReference) const {
  QueueHeadRecord head;
  std::memset(&head, 0, sizeof head);
  head.siteNumber = siteNumber;
  head.state = state;
  head.siteReference = siteReference ? siteReference : siteNumber;
  std::memcpy(head.taskName, "LAB     ", 8);
  head.lastActivity = kStartSeconds - 3600;
  return head;
}

// op() takes writable pointers, hence the copy. A failed ASSERT leaves only this helper; the
// calling test runs on.
void QueueFixture::insertHead(const QueueHeadRecord &head) {
  QueueHeadRecord copy = head;
  ASSERT_EQ(otherHeads->op(OP_INSERT, &copy, sizeof copy, &copy.siteNumber, 0), 0);
}

QueueItemRecord QueueFixture::makeItem(int32_t siteNumber, uint16_t type, int16_t state,
                                       const std::string &filePath) const {
  QueueItemRecord item;
  std::memset(&item, 0, sizeof item);
  item.siteNumber = siteNumber;
  item.type = type;
  item.state = state;
  std::snprintf(item.filePath, sizeof item.filePath, "%s", filePath.c_str());
  return item;
}

// EXPECT is used because ASSERT cannot return from a function with a result. The position must be
// read straight after the insert, before another call moves this handle.
uint32_t QueueFixture::insertItem(const QueueItemRecord &item) {
  QueueItemRecord copy = item;
  EXPECT_EQ(otherItems->op(OP_INSERT, &copy, sizeof copy, &copy.siteNumber, 0), 0);
  return otherItems->position();
}

bool QueueFixture::readHead(int32_t siteNumber, QueueHeadRecord *head) {
  int32_t key = siteNumber;
  return otherHeads->op(OP_GET_EQUAL, head, sizeof *head, &key, 0) == 0;
}

bool QueueFixture::readItem(uint32_t position, QueueItemRecord *item) {
  // A direct read takes the wanted position from the first four bytes of the record buffer, which
  // the record found then overwrites.
  std::memcpy(item, &position, sizeof position);
  int32_t key = 0;
  return otherItems->op(OP_GET_DIRECT, item, sizeof *item, &key, 0) == 0;
}

// Equal finds the site's first item and next walks on until a status other than 0 or another
// site's item; a site without items gives an empty vector. The walk moves the current record of
// otherItems.
std::vector<std::pair<uint32_t, QueueItemRecord>> QueueFixture::itemsOf(int32_t siteNumber) {
  std::vector<std::pair<uint32_t, QueueItemRecord>> found;
  QueueItemRecord item;
  int32_t key = siteNumber;
  int32_t status = otherItems->op(OP_GET_EQUAL, &item, sizeof item, &key, 0);
  while (status == 0 && item.siteNumber == siteNumber) {
    found.emplace_back(otherItems->position(), item);
    status = otherItems->op(OP_GET_NEXT, &item, sizeof item, &key, 0);
  }
  return found;
}

void QueueFixture::insertSample(int32_t number, const std::string &sampleId) {
  SampleRecord sample;
  // Text fields are filled with blanks and get no terminator: "abc" is stored as three letters and
  // 17 blanks, and an id over 20 characters is cut.
  std::memset(&sample, ' ', sizeof sample);
  std::memcpy(&sample, &number, sizeof number);
  std::memcpy(sample.sampleId, sampleId.data(), std::min<size_t>(sampleId.size(), 20));
  OtherTaskTable table(dataDir + "SAMPLES.DBF");
  int32_t key = number;
  ASSERT_EQ(table.op(OP_INSERT, &sample, sizeof sample, &key, 4), 0);
}

void QueueFixture::insertPatient(int32_t number, const std::string &patientId,
                                 const std::string &lastName, const std::string &firstName,
                                 char middleInitial, uint16_t flags) {
  PatientRecord patient;
  std::memset(&patient, ' ', sizeof patient);
  std::memcpy(patient.patientId, patientId.data(), std::min<size_t>(patientId.size(), 20));
  std::memcpy(patient.lastName, lastName.data(), std::min<size_t>(lastName.size(), 30));
  std::memcpy(patient.firstName, firstName.data(), std::min<size_t>(firstName.size(), 30));
  patient.middleInitial = middleInitial;
  patient.patientFlags = flags;
  // The number is placed by byte offset; memcpy makes this valid whatever the alignment.
  std::memcpy(reinterpret_cast<uint8_t *>(&patient) + 102, &number, sizeof number);
  OtherTaskTable table(dataDir + "PATIENT.DBF");
  int32_t key = number;
  ASSERT_EQ(table.op(OP_INSERT, &patient, sizeof patient, &key, 4), 0);
}

// The result is always exactly 40 characters: a 6-letter name gains 34 blanks, a longer one is
// cut. insertSetting relies on this when it copies 40 bytes.
std::string settingKey(const std::string &name) {
  std::string key = name.substr(0, 40);
  key.resize(40, ' ');
  return key;
}

void QueueFixture::insertSetting(const std::string &name, const std::string &value) {
  DefaultsRecord setting;
  std::memset(&setting, ' ', sizeof setting);
  std::memcpy(setting.settingName, settingKey(name).data(), 40);
  std::memcpy(setting.settingValue, value.data(), std::min<size_t>(value.size(), 80));
  OtherTaskTable table(dataDir + "DEFAULTS.DBF");
  ASSERT_EQ(table.op(OP_INSERT, &setting, sizeof setting, setting.settingName, 0), 0);
}

void QueueFixture::writeSites(const std::string &toml) {
  // The temporary stream closes at the end of this statement, so the text is on file before
  // sitesInit runs.
  std::ofstream(dataDir + "SITES.toml") << toml;
  // Releasing an earlier context lets a test call this more than once.
  if (taskState.siteContext) sitesRelease(taskState.siteContext);
  taskState.siteContext = nullptr;
  ASSERT_EQ(sitesInit(&taskState.siteContext), 0) << "the test's site file was refused";
}

// The name may contain subdirectories, which are created as needed; an existing file is replaced.
std::string QueueFixture::makeFile(const std::string &name, const std::string &content) {
  std::string path = dataDir + name;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

bool QueueFixture::fileExists(const std::string &path) { return fs::exists(path); }

std::string QueueFixture::testModule(const std::string &name) {
  return std::string(TEST_MODULE_DIR) + "/" + name + ".so";
}

// Returns copies in the order sent, so a later message appears only after calling again. Each
// message is in either this list or that of topics(), never both.
std::vector<host::SentMessage> QueueFixture::statuses() const {
  std::vector<host::SentMessage> found;
  for (const auto &message : harness->sent())
    if (message.isStatus()) found.push_back(message);
  return found;
}

std::vector<host::SentMessage> QueueFixture::topics() const {
  std::vector<host::SentMessage> found;
  for (const auto &message : harness->sent())
    if (!message.isStatus()) found.push_back(message);
  return found;
}
