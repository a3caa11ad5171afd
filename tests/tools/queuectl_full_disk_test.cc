// Batched durability with the disk of a table full: what queuectl enqueue, queuectl receive and
// mllp-receiver say when the commit that holds an item fails, and the other commands that change
// a table. A change is acknowledged ("queued", "received", an AA, "deleted") only once it is on
// disk; a failed commit is said, the exit status is 1, no position that was printed is given to
// another item later, and no file of an item whose deletion was undone is removed.
//
// The table lies on a small tmpfs of its own (the data directory names it by a symbolic link, and
// its log, log index and lock file lie beside it there), filled so that the log index of an open
// still fits but no commit does. Mounting needs root; elsewhere the tests skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "queuectl_run.h"

extern char** environ;

namespace queuectl_test {
namespace {

namespace fs = std::filesystem;
using queue_run::filesIn;

constexpr int32_t kSite = 1;
// What an open of a table needs on the file system of its file: the first region of its log index.
constexpr size_t kLogIndexBytes = 32 * 1024;

// Writes `bytes` (all of them, or as many as fit when 0) to a new file; the bytes written.
size_t fillFile(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  static const char block[4096] = {};
  size_t written = 0;
  while (bytes == 0 || written < bytes) {
    const size_t want = bytes == 0 ? sizeof block : std::min(sizeof block, bytes - written);
    const ssize_t got = write(fd, block, want);
    if (got <= 0) break;
    written += static_cast<size_t>(got);
  }
  fsync(fd);
  close(fd);
  return written;
}

class FullTableDisk : public QueuectlTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for QREP.DBF";
    char pattern[] = "/tmp/qfull-XXXXXX";
    if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "mkdtemp: " << std::strerror(errno);
    disk_ = pattern;
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      const int error = errno;
      rmdir(disk_.c_str());
      disk_.clear();
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(error) << ")";
    }
    mounted_ = true;
    std::ofstream(data_.file("recman.toml")) << "durability = \"batched\"\n";
    data_.putHead(kSite, SITE_OUTPUT_READY, kSite, 1000);
  }
  void TearDown() override {
    if (!mounted_) return;
    umount2(disk_.c_str(), MNT_DETACH);
    rmdir(disk_.c_str());
  }

  // `table` moves to the small disk, which then fills but for the log index of one open of it.
  void fillDiskUnder(const std::string& table) {
    const std::string moved = disk_ + "/" + table;
    fs::copy_file(data_.file(table), moved);
    fs::remove(data_.file(table));
    fs::create_symlink(moved, data_.file(table));
    ASSERT_EQ(fillFile(disk_ + "/room", kLogIndexBytes), kLogIndexBytes);
    fillFile(disk_ + "/filler", 0);
    fs::remove(disk_ + "/room");
  }
  void makeRoom() { fs::remove(disk_ + "/filler"); }

  // The item positions that lines of `text` report after `word` ("queued item 7", "as item 7").
  static std::set<uint32_t> positionsIn(const std::string& text, const std::string& word) {
    std::set<uint32_t> found;
    const std::regex pattern(word + " ([0-9]+)");
    for (std::sregex_iterator at(text.begin(), text.end(), pattern), end; at != end; ++at)
      found.insert(static_cast<uint32_t>(std::stoul((*at)[1])));
    return found;
  }
  std::set<uint32_t> storedPositions() {
    std::set<uint32_t> positions;
    for (const queue_run::StoredItem& item : data_.items()) positions.insert(item.position);
    return positions;
  }
  static void expectCommitFailureSaid(const Outcome& run, const char* acknowledgement) {
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.out.find(acknowledgement), std::string::npos) << run;
    EXPECT_NE(run.err.find("QREP.DBF: the commit failed"), std::string::npos) << run;
    EXPECT_NE(run.err.find("nothing was queued"), std::string::npos) << run;
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullTableDisk, EnqueueSaysTheCommitFailedAndNoPrintedPositionIsGivenAgain) {
  fillDiskUnder("QREP.DBF");
  std::set<uint32_t> printed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Outcome run = q({"enqueue", "--site", "1", "--type", "10"});
    expectCommitFailureSaid(run, "queued");
    const std::set<uint32_t> said = positionsIn(run.out, "queued item");
    printed.insert(said.begin(), said.end());
  }
  makeRoom();
  EXPECT_EQ(storedPositions(), std::set<uint32_t>{}) << "no item reached the disk";
  const Outcome run = q({"enqueue", "--site", "1", "--type", "10"});
  ASSERT_EQ(run.status, 0) << run;
  const std::set<uint32_t> now = positionsIn(run.out, "queued item");
  ASSERT_EQ(now.size(), 1u) << run;
  EXPECT_EQ(printed.count(*now.begin()), 0u) << "position " << *now.begin() << " was printed before";
  EXPECT_EQ(storedPositions(), now);
}

TEST_F(FullTableDisk, ReceiveSaysTheCommitFailedAndLeavesNoCopy) {
  const std::string received = data_.file("results.txt");
  queue_run::writeFile(received, "format queue-item 1\n");
  fillDiskUnder("QREP.DBF");
  const Outcome failed = q({"receive", received, "--site", "1"});
  expectCommitFailureSaid(failed, "received");
  EXPECT_EQ(filesIn(data_.file("inbound/1")), std::vector<std::string>{})
      << "a copy no item names";

  makeRoom();
  EXPECT_EQ(storedPositions(), std::set<uint32_t>{});
  const Outcome run = q({"receive", received, "--site", "1"});
  ASSERT_EQ(run.status, 0) << run;
  const std::vector<queue_run::StoredItem> items = data_.items(kSite);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(positionsIn(failed.out, "as item").count(items[0].position), 0u) << failed;
  EXPECT_EQ(queue_run::readFile(items[0].record.filePath), "format queue-item 1\n");
}

// mllp-receiver on a port it picks, its output in a file.
class Receiver {
 public:
  Receiver(const std::string& dataDir, const std::string& log) : log_(log) {
    const std::string program = fs::path(QUEUECTL_PATH).parent_path() / "mllp-receiver";
    std::vector<std::string> arguments = {program, "--data", dataDir, "--site", std::to_string(kSite),
                                          "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening("listening on [^\n]*:([0-9]+)\n");
    queue_run::waitUntil([&] {
      std::smatch found;
      const std::string text = this->log();
      if (std::regex_search(text, found, listening)) port_ = std::stoi(found[1]);
      return port_ != 0 || pid_ < 0 || waitpid(pid_, nullptr, WNOHANG) != 0;
    });
  }
  ~Receiver() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string log() const {
    std::error_code missing;
    return fs::exists(log_, missing) ? queue_run::readFile(log_) : "";
  }

  // Sends one framed message and reads the answer's frame; empty when none came.
  std::string exchange(const std::string& message) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string frame = "\x0b" + message + "\x1c\r";
      if (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
        timeval limit = {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char block[4096];
        while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\x1c\r") != 0) {
          const ssize_t got = read(fd, block, sizeof block);
          if (got <= 0) break;
          answer.append(block, static_cast<size_t>(got));
        }
      }
    }
    close(fd);
    return answer;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(FullTableDisk, MllpReceiverAnswersAnErrorForAMessageWhoseItemIsNotCommitted) {
  const std::string message =
      "MSH|^~\\&|HIS|WARD4|LAB|MAIN|20261218101500||ADT^A08^ADT_A01|HIS-77|P|2.5.1\r"
      "PID|1||P-0007^^^^MR||Smith^Anna\r";
  fillDiskUnder("QREP.DBF");
  Receiver receiver(data_.path(), data_.file("receiver.log"));
  ASSERT_NE(receiver.port(), 0) << receiver.log();
  const std::string answer = receiver.exchange(message);
  EXPECT_EQ(answer.find("MSA|AA|"), std::string::npos) << answer;
  EXPECT_NE(answer.find("MSA|AE|HIS-77"), std::string::npos) << answer;
  EXPECT_NE(receiver.log().find("HIS-77 not queued (AE)"), std::string::npos) << receiver.log();

  makeRoom();
  EXPECT_EQ(storedPositions(), std::set<uint32_t>{}) << "no item reached the disk";
  // Sent again once the disk has room, as a sender does after an AE.
  EXPECT_NE(receiver.exchange(message).find("MSA|AA|HIS-77"), std::string::npos) << receiver.log();
  EXPECT_EQ(data_.items(kSite).size(), 1u);
}

// The other commands that change a table, each with its table's disk full: exit status 1, the
// failed commit named, nothing said done, and the table (and the files an item names) as before.
struct ChangeCase {
  const char* name;
  const char* table;  // on the full disk
  std::vector<std::string> arguments;
  const char* doneText;  // what the command prints when it is done
};

class FullDiskChange : public FullTableDisk, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FullDiskChange, SaysTheCommitFailedAndLeavesTheTableAndFilesAsTheyWere) {
  const ChangeCase& c = GetParam();
  const std::string file = data_.file("report.txt");
  queue_run::writeFile(file, "report\n");
  QueueItemRecord item = queue_run::outboundItem(kSite, 10);
  item.state = 31;  // refused by a translator: to retry, prune or delete
  item.created = 1000;
  std::snprintf(item.filePath, sizeof item.filePath, "%s", file.c_str());
  ASSERT_EQ(data_.putItem(item), 1u);
  data_.putSetting("queue:parms1", "4");
  const std::vector<queue_run::StoredItem> itemsBefore = data_.items();
  const QueueHeadRecord headBefore = data_.head(kSite);
  const std::string sitesBefore = queue_run::readFile(data_.file("SITES.toml"));
  fillDiskUnder(c.table);

  std::vector<std::string> arguments = c.arguments;
  for (std::string& argument : arguments) {
    if (argument == "MODULE") argument = kTextModule;
  }
  const Outcome run = q(arguments);
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(run.out.find(c.doneText), std::string::npos) << run;
  EXPECT_NE(run.err.find(std::string(c.table) + ": the commit failed"), std::string::npos) << run;

  makeRoom();
  const std::vector<queue_run::StoredItem> itemsAfter = data_.items();
  ASSERT_EQ(itemsAfter.size(), itemsBefore.size()) << run;
  EXPECT_EQ(itemsAfter[0].record.state, itemsBefore[0].record.state);
  EXPECT_EQ(queue_run::readFile(file), "report\n") << "the file of an item still there";
  const QueueHeadRecord headAfter = data_.head(kSite);
  EXPECT_EQ(std::memcmp(&headAfter, &headBefore, sizeof headBefore), 0);
  EXPECT_EQ(data_.heads().size(), 1u);
  EXPECT_EQ(queue_run::readFile(data_.file("SITES.toml")), sitesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FullDiskChange,
    ::testing::Values(
        ChangeCase{"ItemDelete", "QREP.DBF", {"item", "delete", "1"}, "deleted"},
        ChangeCase{"Retry", "QREP.DBF", {"retry", "--item", "1"}, "->"},
        ChangeCase{"Prune", "QREP.DBF", {"prune", "--older-than", "1", "--state", "31"}, "removed item"},
        ChangeCase{"SiteDisable", "QHEAD.DBF", {"site", "disable", "1"}, "disabled"},
        ChangeCase{"SiteAdd", "QHEAD.DBF", {"site", "add", "2", "South", "MODULE", "--no-check"}, "added"},
        ChangeCase{"SettingSet", "DEFAULTS.DBF", {"setting", "set", "queue:parms1", "7"}, "queue:parms1 ="}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace queuectl_test
