// The control socket of a running host: commands, watch streams, and guarding the socket path.
#include "host/control_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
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
    // The test task's start-up posts end with the error code 7 ("odd"): a watch begun after it
    // sees only what the test itself brings about.
    const int32_t lastStartupPost = static_cast<int32_t>(0x80000000u | 7);
    ASSERT_TRUE(waitFor([&] { return !statusTexts(h->sent(), lastStartupPost).empty(); }));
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
  size_t longest = 0;
  std::string line, last, error;
  while (watch.readLine(&line, 10000, &error) == 0) {
    ++lines;
    last = line;
    longest = std::max(longest, line.size());
  }
  EXPECT_LT(lines, kRequests);
  // The allowance is counted in bytes of watch text, not in lines or socket buffers.
  EXPECT_GE(lines * (longest + 1), host::ControlServer::kWatchAllowance);
  // The stream ends with the reason, after whole lines only.
  EXPECT_EQ(last, "error: the watch fell more than 262144 bytes behind and was cut off");
  EXPECT_NE(error.find("closed the connection"), std::string::npos) << error;
  EXPECT_EQ(request("status"), "ok") << "the host still serves others";
}

// controlWatch tells a watch the host cut off from one that ended with the host.
TEST_F(ControlSocket, ControlWatchReportsACutOffAsAnError) {
  std::atomic<bool> pause{true};
  std::atomic<size_t> seen{0};
  std::string error;
  std::thread flood([&] {
    waitFor([&] {
      h->requestStatus();
      return seen.load() > 0;
    });
    for (int i = 0; i < 8000; ++i) h->requestStatus();
    waitFor([&] { return statusTexts(h->sent(), 7).size() >= 8000; });
    pause = false;
  });
  // The callback holds the watch up after its first line, as a slow terminal would.
  int32_t result = host::controlWatch(dir.path(), false, [&](const std::string&) {
    if (seen.fetch_add(1) == 0) return true;
    while (pause.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }, &error);
  flood.join();
  EXPECT_EQ(result, host::kWatchCutOff);
  EXPECT_EQ(error, "the task host ended the watch: the watch fell more than 262144 bytes behind and "
                   "was cut off");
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
  EXPECT_EQ(error, "the data directory " + dir.path() + " is in use by another task host (process " +
                       std::to_string(getpid()) + ", holding " + dir.path() + "taskhost.lock)");
  EXPECT_EQ(request("status"), "ok") << "the first host still serves";

  // Without the socket file, which a clean-up may remove, the directory is still taken.
  ASSERT_EQ(unlink(h->controlSocketPath().c_str()), 0);
  host::Host third(options);
  EXPECT_NE(third.listen(&error), 0);
  EXPECT_NE(error.find("in use by another task host (process " + std::to_string(getpid())), std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(h->controlSocketPath())) << "no second socket was bound";

  // The lock goes with its host.
  h.reset();
  host::Host fourth(options);
  EXPECT_EQ(fourth.listen(&error), 0) << error;
}

// Many clients at once: the socket listens with the system's backlog and the host accepts every
// one waiting, so none of 200 non-blocking connects is refused and each is answered.
TEST_F(ControlSocket, BurstOfConnectionsIsEveryOneServed) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, h->controlSocketPath().c_str());
  std::vector<int> clients;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ++refused;
      close(fd);
      continue;
    }
    clients.push_back(fd);
  }
  EXPECT_EQ(refused, 0);
  int answered = 0;
  for (int fd : clients) {
    ASSERT_EQ(send(fd, "status\n", 7, MSG_NOSIGNAL), 7);
    struct pollfd ready = {fd, POLLIN, 0};
    char reply[8] = {};
    if (poll(&ready, 1, 10000) == 1 && recv(fd, reply, sizeof reply, 0) == 3 && std::string(reply) == "ok\n")
      ++answered;
    close(fd);
  }
  EXPECT_EQ(answered, 200 - refused);
}

// A client that writes its commands before it reads any reply still gets one reply per line.
TEST_F(ControlSocket, EveryCommandLineIsAnsweredThoughTheClientReadsLate) {
  host::ControlConnection connection;
  std::string error;
  ASSERT_EQ(connection.connect(dir.path(), &error), 0) << error;
  constexpr int kCommands = 5000;
  std::string lines;
  for (int i = 0; i < kCommands; ++i) lines += i % 2 ? "status\n" : "nonsense\n";
  lines.pop_back();
  ASSERT_EQ(connection.sendLine(lines, &error), 0) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the host answers into the void
  std::string line;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(connection.readLine(&line, 10000, &error), 0) << "reply " << i << ": " << error;
    ASSERT_EQ(line, i % 2 ? "ok" : "error: unknown command") << i;
  }
}

// A watcher's bytes are never commands, also once the host has cut it off for falling behind:
// the host goes on, whatever the watcher sent before and after.
TEST_F(ControlSocket, WatcherNeverRunsWhatItSends) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, h->controlSocketPath().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(fd, "watch\n", 6, MSG_NOSIGNAL), 6);
  char ok[3];
  ASSERT_EQ(recv(fd, ok, 3, MSG_WAITALL), 3);

  std::thread flood([&] {
    for (int i = 0; i < 20000; ++i) h->requestStatus();
  });
  // "stop" lines as fast as the socket takes them while the watch stream backs up, until the host
  // has cut the watcher off and stopped reading it.
  std::string stops;
  for (int i = 0; i < 1000; ++i) stops += "stop\n";
  size_t sent = 0;
  auto idleSince = std::chrono::steady_clock::now();
  while (sent < (8u << 20) && std::chrono::steady_clock::now() - idleSince < std::chrono::seconds(2)) {
    ssize_t n = send(fd, stops.data(), stops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      idleSince = std::chrono::steady_clock::now();
    } else if (n < 0 && errno != EAGAIN) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  flood.join();
  close(fd);

  // requestStop would end waitForStopRequest at once; a running task keeps it waiting otherwise.
  std::atomic<bool> stopped{false};
  std::thread waiter([&] {
    h->waitForStopRequest();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stopped.load()) << "a watcher's stop ran (" << sent << " bytes sent)";
  h->requestStop();
  waiter.join();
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

// A data directory deeper than a socket address holds: the host binds, and clients connect,
// through a descriptor of the directory.
TEST_F(ControlSocketPath, DataDirectoryDeeperThanASocketAddressIsServed) {
  std::string deep = dir.path();
  for (int i = 0; i < 8; ++i) deep += std::string(20, static_cast<char>('a' + i)) + "/";
  ASSERT_GT(deep.size(), 150u);
  std::filesystem::create_directories(deep);
  std::string error;
  ASSERT_EQ(listen(deep, &error), 0) << error;
  struct stat status;
  ASSERT_EQ(lstat((deep + "taskhost.sock").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string reply;
  EXPECT_EQ(host::controlRequest(deep, "status", &reply, &error), 0) << error;
  EXPECT_EQ(reply, "ok");
  host::Host second({deep, nullptr, false, true});
  EXPECT_NE(second.listen(&error), 0);
  EXPECT_NE(error.find("in use by another task host"), std::string::npos) << error;
  h->closeControl();
  EXPECT_NE(lstat((deep + "taskhost.sock").c_str(), &status), 0) << "removed on close";
}

}  // namespace
