// The control socket of a running host: commands, watch streams, and guarding the socket path.
#include "host/control_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/control_client.h"
#include "host/host.h"
#include "host_test_support.h"

namespace {

using hosttest::statusTexts;
using hosttest::waitFor;

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostOptions options;
    options.dataDirectory = dir.path();
    options.printStatus = false;
    h = std::make_unique<host::Host>(options);
    std::string error;
    ASSERT_EQ(h->listen(&error), 0) << error;
    ASSERT_EQ(h->startTask("QUEUE_S ", TEST_TASK_MODULE, &error), 0) << error;
    ASSERT_TRUE(waitFor([&] { return !statusTexts(h->sent(), 4000).empty(); }));
  }

  std::string request(const std::string& line) {
    std::string reply, error;
    EXPECT_EQ(host::controlRequest(dir.path(), line, &reply, &error), 0) << error;
    return reply;
  }

  // A watch connection that has had its "ok": nothing sent from now on is missed.
  void startWatch(host::ControlConnection& watch, bool json) {
    std::string error, line;
    ASSERT_EQ(watch.connect(dir.path(), &error), 0) << error;
    ASSERT_EQ(watch.sendLine(json ? "watch --json" : "watch", &error), 0) << error;
    ASSERT_EQ(watch.readLine(&line, 10000, &error), 0) << error;
    ASSERT_EQ(line, "ok");
  }

  // Reads watch lines until one contains `needle`.
  std::string readUntil(host::ControlConnection& watch, const std::string& needle) {
    std::string line, error;
    while (watch.readLine(&line, 10000, &error) == 0)
      if (line.find(needle) != std::string::npos) return line;
    ADD_FAILURE() << "no watch line with " << needle << ": " << error;
    return "";
  }

  hosttest::TempDir dir;
  std::unique_ptr<host::Host> h;
};

TEST_F(ControlSocket, ScanAndStatusReachTheTask) {
  EXPECT_EQ(request("status"), "ok");
  EXPECT_TRUE(waitFor([&] { return !statusTexts(h->sent(), 7).empty(); }));
  EXPECT_EQ(request("scan"), "ok");
  EXPECT_TRUE(waitFor([&] { return statusTexts(h->sent(), 10).size() >= 2; }));
  EXPECT_EQ(statusTexts(h->sent(), 10)[0], "topic queue    event 1 site 0, task thread, in pause");
}

TEST_F(ControlSocket, UnknownCommandsAreAnsweredWithAnError) {
  for (const char* line : {"sacn", "", "watch --xml", "stop now"})
    EXPECT_EQ(request(line), "error: unknown command") << line;
  // Several commands on one connection, one reply each.
  host::ControlConnection connection;
  std::string error, reply;
  ASSERT_EQ(connection.connect(dir.path(), &error), 0) << error;
  ASSERT_EQ(connection.sendLine("status\r\nbogus", &error), 0);
  ASSERT_EQ(connection.readLine(&reply, 10000, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  ASSERT_EQ(connection.readLine(&reply, 10000, &error), 0) << error;
  EXPECT_EQ(reply, "error: unknown command");
}

TEST_F(ControlSocket, StopEndsTheWaitAndTheTasksStop) {
  std::thread controller([&] { h->waitForStopRequest(); });
  EXPECT_EQ(request("stop"), "ok");
  controller.join();
  h->stopAll();
  EXPECT_EQ(h->results(), std::vector<int32_t>{TASK_STATE_STOPPED});
}

TEST_F(ControlSocket, WatchStreamsStatusRecordsAndTopicMessages) {
  host::ControlConnection watch;
  startWatch(watch, false);
  EXPECT_EQ(request("status"), "ok");
  std::string line = readUntil(watch, " QUEUE_S  7: ");
  EXPECT_NE(line.find("QUEUE_S  7: status request, task thread, in pause"), std::string::npos) << line;
  EXPECT_EQ(request("scan"), "ok");
  line = readUntil(watch, "topic \"");
  EXPECT_NE(line.find("topic \"queue   \" from QUEUE_S : event 2 site 7"), std::string::npos) << line;
}

TEST_F(ControlSocket, WatchJsonStreamsOneObjectPerLine) {
  host::ControlConnection watch;
  startWatch(watch, true);
  EXPECT_EQ(request("scan"), "ok");
  auto topic = nlohmann::json::parse(readUntil(watch, "\"kind\":\"topic\""));
  EXPECT_EQ(topic["topic"], "queue   ");
  EXPECT_EQ(topic["from"], "QUEUE_S ");
  EXPECT_EQ(topic["event"], 2);
  EXPECT_EQ(topic["site"], 7);

  EXPECT_EQ(request("status"), "ok");
  auto status = nlohmann::json::parse(readUntil(watch, "\"code\":7,"));
  EXPECT_EQ(status["kind"], "status");
  EXPECT_EQ(status["task"], "QUEUE_S ");
  EXPECT_EQ(status["error"], false);
  EXPECT_EQ(status["text"], "status request, task thread, in pause");
}

TEST_F(ControlSocket, WatcherThatDoesNotReadIsDisconnectedWithoutHoldingUpTheTask) {
  host::ControlConnection watch;
  startWatch(watch, false);
  // Far more watch text than a socket buffer holds, while the watcher reads nothing.
  constexpr size_t kRequests = 8000;
  for (size_t i = 0; i < kRequests; ++i) h->requestStatus();
  EXPECT_TRUE(waitFor([&] { return statusTexts(h->sent(), 7).size() >= kRequests; }))
      << "the task was held up by its watcher";
  size_t lines = 0;
  std::string line, error;
  while (watch.readLine(&line, 10000, &error) == 0) ++lines;
  EXPECT_LT(lines, kRequests);
  EXPECT_NE(error.find("closed the connection"), std::string::npos) << error;
  EXPECT_EQ(request("status"), "ok") << "the host still serves others";
}

TEST_F(ControlSocket, ControlWatchHandsEveryLineToItsCallback) {
  std::mutex mutex;
  std::vector<std::string> lines;
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
  };
  std::thread watcher([&] {
    host::controlWatch(dir.path(), false, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
      return line.find(" 9000") == std::string::npos;  // until the stop record
    });
  });
  // The watch has begun once a status request shows in it.
  ASSERT_TRUE(waitFor([&] {
    request("status");
    return count() > 0;
  }));
  h->stopAll();
  watcher.join();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("QUEUE_S  7: status request"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("QUEUE_S  9000"), std::string::npos) << lines.back();
}

TEST_F(ControlSocket, ASecondHostOnTheSameDirectoryIsRefused) {
  host::HostOptions options;
  options.dataDirectory = dir.path();
  options.printStatus = false;
  host::Host second(options);
  std::string error;
  EXPECT_NE(second.listen(&error), 0);
  EXPECT_NE(error.find("another task host already listens"), std::string::npos) << error;
  EXPECT_EQ(request("status"), "ok") << "the first host still serves";
}

TEST_F(ControlSocket, SocketIsOwnerOnlyAndRemovedOnClose) {
  struct stat status;
  ASSERT_EQ(stat(h->controlSocketPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  h->closeControl();
  EXPECT_FALSE(std::filesystem::exists(h->controlSocketPath()));
  std::string reply, error;
  EXPECT_NE(host::controlRequest(dir.path(), "status", &reply, &error), 0);
  EXPECT_NE(error.find("no task host listens"), std::string::npos) << error;
}

TEST_F(ControlSocket, ConnectionFromTheHostsOwnUserIsServed) {
  host::ControlConnection connection;
  std::string error, reply;
  ASSERT_EQ(connection.connect(dir.path(), &error), 0) << error;
  ASSERT_EQ(connection.sendLine("status", &error), 0) << error;
  ASSERT_EQ(connection.readLine(&reply, 10000, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
}

// How a connection from uid 65534 ended, as the exit status of the process that made it.
enum PeerOutcome { kClosedWithoutReply = 0, kReplied = 1, kNoConnection = 2, kNoUser = 3 };

TEST_F(ControlSocket, PeerOfAnotherUserIsClosedWithoutAReply) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
  // Open the way for the other user, as a widened mode would: the peer check alone stands.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(h->controlSocketPath().c_str(), 0666), 0);
  const std::string path = h->controlSocketPath();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // the parent's test fails rather than hangs
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(kNoUser);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      _exit(kNoConnection);
    const char line[] = "status\n";
    // Refused before it is read, the send may fail: either way nothing may come back.
    ssize_t sent = send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    (void)sent;
    char reply[64];
    ssize_t got = read(fd, reply, sizeof reply);
    _exit(got > 0 ? kReplied : kClosedWithoutReply);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), kClosedWithoutReply);
  EXPECT_EQ(request("status"), "ok") << "the host still serves its own user";
}

// Listening on paths that are not free.
class ControlSocketPath : public ::testing::Test {
 protected:
  int32_t listen(const std::string& directory, std::string* error) {
    host::HostOptions options;
    options.dataDirectory = directory;
    options.printStatus = false;
    h = std::make_unique<host::Host>(options);
    return h->listen(error);
  }
  hosttest::TempDir dir;
  std::unique_ptr<host::Host> h;
};

TEST_F(ControlSocketPath, StaleSocketIsReplaced) {
  // A socket bound by a host that died: the file is there, nobody listens.
  std::string path = dir.path() + "taskhost.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  std::string error;
  EXPECT_EQ(listen(dir.path(), &error), 0) << error;
  std::string reply;
  EXPECT_EQ(host::controlRequest(dir.path(), "status", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
}

TEST_F(ControlSocketPath, FileThatIsNoSocketIsLeftAlone) {
  std::string path = dir.path() + "taskhost.sock";
  std::ofstream(path) << "keep me";
  std::string error;
  EXPECT_NE(listen(dir.path(), &error), 0);
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(ControlSocketPath, ListenLeavesTheUmaskAsItWas) {
  mode_t before = umask(022);
  std::string error;
  EXPECT_EQ(listen(dir.path(), &error), 0) << error;
  EXPECT_EQ(umask(before), 022u);
}

// A default ACL on the directory narrows what bind creates; the host refuses a socket that is not
// 0600 rather than serve it (or chmod it).
TEST_F(ControlSocketPath, SocketThatDoesNotGetMode0600IsRefused) {
  // The default ACL user::r--, group::---, other::--- in the kernel's xattr form.
  struct Entry {
    uint16_t tag, permissions;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[3] = {{0x01, 4, UINT32_MAX}, {0x04, 0, UINT32_MAX}, {0x20, 0, UINT32_MAX}};
  } acl;
  static_assert(sizeof acl == 4 + 3 * 8);
  if (setxattr(dir.path().c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
  std::string error;
  EXPECT_NE(listen(dir.path(), &error), 0);
  EXPECT_NE(error.find("got mode 0400 and owner uid " + std::to_string(geteuid()) + ", not 0600"),
            std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "taskhost.sock"));
}

TEST_F(ControlSocketPath, PathTooLongForASocketFailsClearly) {
  std::string deep = dir.path() + std::string(100, 'd');
  std::filesystem::create_directories(deep);
  std::string error;
  EXPECT_NE(listen(deep, &error), 0);
  EXPECT_NE(error.find("at most 107 fit"), std::string::npos) << error;
}

}  // namespace
