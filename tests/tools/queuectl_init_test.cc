// `queuectl init [DIR]`, run as a program.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "queuectl_run.h"
#include "recman/standard_tables.h"
#include "sites/site_file.h"
#include "vantor.h"

namespace queuectl_test {
namespace {

using queue_run::TempDir;
using queue_run::readFile;

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class QueuectlInit : public ::testing::Test {
 protected:
  TempDir base_;
};

TEST_F(QueuectlInit, CreatesTheFiveTablesAndACommentedSiteFile) {
  const std::string dir = base_.file("data");  // made by init
  const Outcome run = queuectl({"init", dir});
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out,
            "created " + dir + "/QHEAD.DBF (112-byte records, 3 keys)\n"
            "created " + dir + "/QREP.DBF (498-byte records, 3 keys)\n"
            "created " + dir + "/SAMPLES.DBF (48-byte records, 5 keys)\n"
            "created " + dir + "/PATIENT.DBF (130-byte records, 5 keys)\n"
            "created " + dir + "/DEFAULTS.DBF (120-byte records, 1 key)\n"
            "created " + dir + "/SITES.toml (no site yet; see its comments)\n");
  for (const recman::StandardTable& table : recman::standardTables()) {
    KeyHandle keys[8] = {};
    uint8_t block[POSITION_BLOCK_SIZE] = {};
    EXPECT_EQ(hostOpenTable(keys, (dir + "/" + table.fileName).c_str(), 0, block), STATUS_SUCCESS);
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
  // The site file is a valid one without sites, and shows how to write a site.
  std::vector<sites::Site> sites;
  std::string error;
  EXPECT_TRUE(sites::readSiteFile(dir + "/SITES.toml", &sites, &error)) << error;
  EXPECT_TRUE(sites.empty());
  EXPECT_NE(readFile(dir + "/SITES.toml").find("# [[site]]\n# reference = 1"), std::string::npos);
}

TEST_F(QueuectlInit, TakesTheDirectoryFromQueueDataWhenNoneIsGiven) {
  const std::string dir = base_.file("from-env");
  const Outcome run = queuectl({"init"}, dir);
  EXPECT_EQ(run.status, 0) << run;
  EXPECT_TRUE(exists(dir + "/QHEAD.DBF"));
  EXPECT_TRUE(exists(dir + "/SITES.toml"));
}

TEST_F(QueuectlInit, RefusesWithOneLineWhenATableExistsAndCreatesNothing) {
  queue_run::writeFile(base_.file("QREP.DBF"), "items");
  const Outcome run = queuectl({"init", base_.path() + "/"});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "queuectl init: " + base_.path() +
                         "/QREP.DBF already exists; no table was created\n");
  for (const char* other : {"QHEAD.DBF", "SAMPLES.DBF", "PATIENT.DBF", "DEFAULTS.DBF", "SITES.toml"}) {
    EXPECT_FALSE(exists(base_.file(other))) << other;
  }
  EXPECT_EQ(readFile(base_.file("QREP.DBF")), "items");
}

TEST_F(QueuectlInit, SecondInitIsRefusedAndKeepsTheSiteFile) {
  ASSERT_EQ(queuectl({"init", base_.path()}).status, 0);
  queue_run::writeFile(base_.file("SITES.toml"), "# mine\n");
  const Outcome again = queuectl({"init", base_.path()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("QHEAD.DBF already exists"), std::string::npos) << again;
  EXPECT_EQ(readFile(base_.file("SITES.toml")), "# mine\n");
}

TEST_F(QueuectlInit, WithoutAnyDirectoryItSaysHowToGiveOne) {
  const Outcome run = queuectl({"init"});
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.err, "queuectl init: no data directory: give DIR, --data DIR or set QUEUE_DATA\n");
}

}  // namespace
}  // namespace queuectl_test
