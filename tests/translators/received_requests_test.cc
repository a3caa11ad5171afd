// What text_translator makes of a received request when it cannot tell whether the key is the
// site's: QREP.DBF cannot be read, or the head the task handed over is not laid out as a
// QueueHeadRecord. The module is called as the inbound pass calls it (the test's thread a task of
// the real host library, the added items taken by the test's own callback); the request is never
// honoured blindly, and the log says why.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/task_harness.h"
#include "queue_run.h"

namespace {

using queue_run::DataDir;

struct Added {
  int32_t type, state;
};
std::vector<Added>* added = nullptr;

int32_t takeItem(int32_t type, int32_t state, int32_t, const void*) {
  added->push_back({type, state});
  return ADD_ITEM_INSERTED;
}

class ReceivedRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(BUILD_LIB_DIR) + "/libtext_translator.so";
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    added = &added_;
    // Patient 12 was delivered to site number 40 (reference 4).
    QueueItemRecord sent = queue_run::reportItem(40, ITEM_PATIENT_DOWNLOAD, 12, 0);
    sent.state = ITEM_DELIVERED;
    data_.putItem(sent);
  }
  void TearDown() override {
    added = nullptr;
    if (module_) dlclose(module_);
  }

  template <typename Entry>
  Entry entry(const char* name) {
    return queue_run::moduleEntry<Entry>(module_, name);
  }

  // One inbound stage of site reference 4 on a file asking for patient 12, set_queue_info handed
  // these queueInfo and headerInfo addresses. The module's standard error.
  std::string receive(uint8_t* queueInfo, uint8_t* headerInfo) {
    char info[100] = {};
    std::string text = "dir=" + data_.file("s4") + ";requests=5";
    std::memcpy(info, text.data(), text.size());
    std::string file = data_.file("in4.txt");
    queue_run::writeFile(file, "format queue-item 1\nitem\ntype 5\nstate 1\nkey 12\nend\n");
    char path[ITEM_FILE_PATH_SIZE] = {};
    std::snprintf(path, sizeof path, "%s", file.c_str());
    uint32_t context = 0;
    EXPECT_EQ(entry<DllOpenEntry>("dll_open_")(info, &context), 0);
    testing::internal::CaptureStderr();
    entry<SetQueueInfoEntry>("set_queue_info")(context, 4, queueInfo, headerInfo,
                                               0, "Clinic");
    int32_t result = entry<UnxlateFileEntry>("unxlate_file")(context, path, takeItem, "file");
    std::string log = testing::internal::GetCapturedStderr();
    entry<DllCloseEntry>("dll_close_")(context);
    EXPECT_EQ(result, UNXLATE_FILE_READ) << log;
    return log;
  }

  void* module_ = nullptr;
  std::vector<Added> added_;
  DataDir data_;
  host::TaskHarness harness_{data_.path(), nullptr};  // the module's lookups read data_'s tables
};

TEST_F(ReceivedRequests, AreRefusedWhenTheSiteItemsCannotBeRead) {
  const struct Case {
    const char* what;
    bool headRecord;    // queueInfo and headerInfo inside one QueueHeadRecord
    int32_t reference;  // the head's siteReference; set_queue_info is always given 4
    bool tableThere;
    int16_t state;
    std::string reason;
  } cases[] = {
      {"the site's own patient", true, 4, true, ITEM_QUEUED, ""},
      {"QREP.DBF gone", true, 4, false, ITEM_RECEIVED, "QREP.DBF cannot be read now (status 12)"},
      {"a head of another reference", true, 5, true, ITEM_RECEIVED,
       "the site's number in QREP.DBF is not known"},
      {"addresses outside a head", false, 4, true, ITEM_RECEIVED,
       "the site's number in QREP.DBF is not known"},
  };
  const std::string table = data_.file("QREP.DBF");
  const std::string aside = data_.file("QREP.aside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    added_.clear();
    if (!c.tableThere) std::filesystem::rename(table, aside);
    QueueHeadRecord head = {};
    head.siteNumber = 40;
    head.siteReference = c.reference;
    uint8_t queueInfo[40] = {}, headerInfo[16] = {};
    std::string log = c.headRecord ? receive(head.queueInfo, head.headerInfo)
                                   : receive(queueInfo, headerInfo);
    if (!c.tableThere) std::filesystem::rename(aside, table);
    ASSERT_EQ(added_.size(), 1u) << log;
    EXPECT_EQ(added_[0].type, ITEM_PATIENT_DOWNLOAD);
    EXPECT_EQ(added_[0].state, c.state) << log;
    if (c.reason.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("text_translator: site 4: " + data_.file("in4.txt") +
                         ": item 1 (type 5, key 12) asks for state 1: refused, received as data "
                         "(state 12): " + c.reason + "\n"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
