// `queuectl init [DIR]`, run as a program.
#include <stdlib.h>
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

// With --database (here the test cluster that QUEUE_DATABASE names), the tables go to a schema of
// the data directory and recman.toml, readable by its owner only, names them; the commands then
// find the directory without table files. The password is never shown.
TEST_F(QueuectlInit, DatabaseOptionPutsTheTablesInAServerSchemaNamedByRecmanToml) {
  const char* database = getenv("QUEUE_DATABASE");
  ASSERT_TRUE(database != nullptr) << "runs against the test cluster";
  const std::string connection = std::string(database) + " password=never-shown";
  const std::string dir = base_.file("data");
  const Outcome run = queuectl({"init", dir, "--database", connection});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("created " + dir + "/recman.toml (tables in schema recman_data_"), std::string::npos) << run;
  EXPECT_NE(run.out.find(": QHEAD.DBF (112-byte records, 3 keys)\n"), std::string::npos) << run;
  EXPECT_EQ((run.out + run.err).find("never-shown"), std::string::npos) << run;
  EXPECT_FALSE(exists(dir + "/QHEAD.DBF"));
  struct stat info;
  ASSERT_EQ(stat((dir + "/recman.toml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string setting = readFile(dir + "/recman.toml");
  EXPECT_NE(setting.find("database = \"" + connection + "\""), std::string::npos) << setting;

  const Outcome heads =
      queuectl({"--data", dir, "site", "add", "1", "North", kTextModule, "--info", "dir=" + dir});
  EXPECT_EQ(heads.status, 0) << heads;
  const Outcome list = queuectl({"--data", dir, "heads"});
  EXPECT_EQ(list.status, 0) << list;
  EXPECT_NE(list.out.find("site 1"), std::string::npos) << list;

  // Again: refused, recman.toml and the tables left as they were.
  const Outcome again = queuectl({"init", dir, "--database", "host=elsewhere"});
  EXPECT_EQ(again.status, 1) << again;
  EXPECT_NE(again.err.find("recman.toml already exists"), std::string::npos) << again;
  EXPECT_EQ(readFile(dir + "/recman.toml"), setting);

  // A server that cannot be reached leaves no recman.toml naming tables that were never made.
  const std::string other = base_.file("other");
  const Outcome unreachable = queuectl({"init", other, "--database", "host=" + other + " port=1 password=never-shown"});
  EXPECT_EQ(unreachable.status, 1) << unreachable;
  EXPECT_NE(unreachable.err.find("cannot connect to the database (server " + other + " port 1"), std::string::npos)
      << unreachable;
  EXPECT_EQ(unreachable.err.find("never-shown"), std::string::npos) << unreachable;
  EXPECT_FALSE(exists(other + "/recman.toml"));
  // A directory whose schema has no tables is no data directory, and the message says where it looked.
  const Outcome none = queuectl({"--data", other, "heads"});
  EXPECT_EQ(none.status, 1) << none;
  EXPECT_NE(none.err.find(other + " is not a data directory: schema recman_other_"), std::string::npos) << none;
  EXPECT_NE(none.err.find("has no QHEAD.DBF"), std::string::npos) << none;
}

}  // namespace
}  // namespace queuectl_test
