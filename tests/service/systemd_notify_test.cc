// Type=notify: taskhost tells the service manager when its tasks run, when it reloads and when it
// stops, on the datagram socket that NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "queue_run.h"
#include "service_run.h"

namespace {

using service_run::HostProcess;

// The service manager's end: a datagram socket bound in a temporary folder.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.file("notify")) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after 30 s.
  std::string next() {
    struct pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) return "";
    char buffer[4096];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  queue_run::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SystemdNotify, ReadyOnceTheTasksRunThenReloadingReadyAndStopping) {
  queue_run::DataDir data;
  data.addSite(1, "North clinic", TEXT_TRANSLATOR, "", "dir=" + data.file("north"));
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  HostProcess host(data.path(), {}, data.file("host.log"), {{"NOTIFY_SOCKET", manager.path()}});

  std::string ready = manager.next();
  ASSERT_FALSE(ready.empty()) << host.log();
  EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
  EXPECT_NE(ready.find("STATUS=running QUEUE_S on " + data.path() + "/"), std::string::npos) << ready;
  // Ready means the task runs: it already answers.
  EXPECT_NE(host.log().find("taskhost: running"), std::string::npos) << host.log();

  host.signal(SIGHUP);
  std::string reloading = manager.next();
  EXPECT_EQ(reloading.rfind("RELOADING=1\n", 0), 0u) << reloading;
  std::string readyAgain = manager.next();
  EXPECT_EQ(readyAgain.rfind("READY=1\n", 0), 0u) << readyAgain;
  EXPECT_EQ(service_run::count(host.log(), "taskhost: running"), 2u) << host.log();

  EXPECT_EQ(host.request("stop"), "ok");
  std::string stopping = manager.next();
  EXPECT_EQ(stopping.rfind("STOPPING=1\n", 0), 0u) << stopping;
  EXPECT_EQ(host.end(), "exit 0") << host.log();
}

}  // namespace
