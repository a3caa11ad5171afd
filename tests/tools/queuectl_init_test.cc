// `queuectl init DIR`, run as a program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recman/standard_tables.h"
#include "vantor.h"

namespace {

struct Outcome {
  int status;
  std::string output;  // standard output and standard error
};

Outcome queuectl(const std::string& arguments) {
  Outcome run{-1, {}};
  FILE* pipe = popen((std::string(QUEUECTL_PATH) + " " + arguments + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class QueuectlInit : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/queuectl-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
  }
  std::string base_;
};

TEST_F(QueuectlInit, CreatesTheFiveTablesAndSaysSo) {
  const std::string dir = base_ + "/data";  // made by init
  const Outcome run = queuectl("init " + dir);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "created " + dir + "/QHEAD.DBF (112-byte records, 3 keys)\n"
            "created " + dir + "/QREP.DBF (498-byte records, 3 keys)\n"
            "created " + dir + "/SAMPLES.DBF (48-byte records, 5 keys)\n"
            "created " + dir + "/PATIENT.DBF (130-byte records, 5 keys)\n"
            "created " + dir + "/DEFAULTS.DBF (120-byte records, 1 key)\n");
  for (const recman::StandardTable& table : recman::standardTables()) {
    KeyHandle keys[8] = {};
    uint8_t block[POSITION_BLOCK_SIZE] = {};
    EXPECT_EQ(hostOpenTable(keys, (dir + "/" + table.fileName).c_str(), 0, block), STATUS_SUCCESS);
    uint16_t length = 0;
    hostRecordOp(OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  }
}

TEST_F(QueuectlInit, RefusesWithOneLineWhenATableExistsAndCreatesNothing) {
  { std::ofstream(base_ + "/QREP.DBF") << "items"; }
  const Outcome run = queuectl("init " + base_ + "/");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "queuectl init: " + base_ + "/QREP.DBF already exists; no table was created\n");
  for (const char* other : {"QHEAD.DBF", "SAMPLES.DBF", "PATIENT.DBF", "DEFAULTS.DBF"}) {
    EXPECT_FALSE(exists(base_ + "/" + other)) << other;
  }
  std::ifstream in(base_ + "/QREP.DBF");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "items");
}

TEST_F(QueuectlInit, SecondInitOfTheSameDirectoryIsRefused) {
  ASSERT_EQ(queuectl("init " + base_).status, 0);
  const Outcome again = queuectl("init " + base_);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("QHEAD.DBF already exists"), std::string::npos) << again.output;
}

TEST_F(QueuectlInit, WithoutDirectoryItIsAUsageError) {
  const Outcome run = queuectl("init");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("DIR"), std::string::npos) << run.output;
}

}  // namespace
