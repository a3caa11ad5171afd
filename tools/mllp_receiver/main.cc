// mllp-receiver: takes HL7 messages from a site over MLLP and queues each as a received file for
// the site's inbound pass, as `queuectl receive` does; a message is acknowledged AA only once its
// item is committed. Runs beside taskhost; SIGTERM or SIGINT stop it cleanly.
//
// Start-up order: the umask, then the port (a port below 1024 needs root), then --user (every
// file and folder is opened as that user, never as root), then the data directory.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "privileges.h"
#include "received_queue.h"
#include "server.h"

namespace {

int stopPipe[2] = {-1, -1};

void requestStop(int) {
  const char byte = 1;
  (void)!write(stopPipe[1], &byte, 1);
}

// queuectl next to this program: the two come from the same build or installation.
std::string queuectlPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "queuectl";
  self[length] = '\0';
  return (std::filesystem::path(self).parent_path() / "queuectl").string();
}

// The numeric addresses of `peer` (an address or a host name) into *allowed.
bool addAllowed(const std::string& peer, std::vector<std::string>* allowed) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(peer.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    std::cerr << "mllp-receiver: --allow " << peer << ": " << gai_strerror(status) << "\n";
    return false;
  }
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char host[NI_MAXHOST];
    if (getnameinfo(at->ai_addr, at->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      allowed->push_back(host);
    }
  }
  freeaddrinfo(found);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mllp-receiver: queue the HL7 messages a site sends over MLLP for its inbound pass"};
  std::string data, listen;
  int32_t site = 0;
  mllp_receiver::Limits limits;
  app.add_option("--data", data, "the data directory (default: $QUEUE_DATA)")
      ->envname("QUEUE_DATA")
      ->required();
  app.add_option("--site", site, "the site number the messages are queued for")->required();
  app.add_option("--listen", listen, "HOST:PORT to listen on (:PORT for every address)")
      ->required();
  app.add_option("--max-bytes", limits.maxMessageBytes, "longest message taken (default 1 MiB)")
      ->check(CLI::Range(size_t{64}, size_t{64} << 20));
  app.add_option("--frame-timeout", limits.frameSeconds,
                 "seconds a started message may take to arrive (default 30)")
      ->check(CLI::Range(1, 3600));
  app.add_option("--idle-timeout", limits.idleSeconds,
                 "seconds a connection may wait between messages (default 300)")
      ->check(CLI::Range(1, 86400));
  app.add_option("--max-connections", limits.maxConnections, "connections at once (default 32)")
      ->check(CLI::Range(1, 1000));
  std::vector<std::string> allow;
  app.add_option("--allow", allow,
                 "a peer address or host name taken (repeatable), or \"any\" for every peer; "
                 "without it only peers on this machine are taken");
  std::string user;
  app.add_option("--user", user,
                 "the user to run as (the data directory's owner); root must give it, unless no "
                 "other user can write the data directory");
  std::string umaskText = "027";
  app.add_option("--umask", umaskText,
                 "the umask of the files and folders made (default 027: the received messages "
                 "are not readable by other users)");
  app.footer("Exit status: 0 stopped cleanly, 1 refused or failed, 2 a usage error.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }
  std::string error;
  mode_t mask = 0;
  if (!mllp_receiver::parseUmask(umaskText, &mask, &error)) {
    std::cerr << "mllp-receiver: " << error << "\n";
    return 2;
  }
  umask(mask);
  for (const std::string& peer : allow) {
    if (peer == "any") {
      limits.anyPeer = true;
    } else if (!addAllowed(peer, &limits.allowed)) {
      return 1;
    }
  }

  std::error_code code;
  std::string directory = std::filesystem::absolute(data, code).lexically_normal().string();
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (user.empty()) {
    const std::string refusal = mllp_receiver::rootRefusal(directory);
    if (!refusal.empty()) {
      std::cerr << "mllp-receiver: " << refusal << "\n";
      return 1;
    }
  }
  std::string bound;
  const int listenFd = mllp_receiver::listenOn(listen, &bound);
  if (listenFd < 0) return 1;
  if (!user.empty() && !mllp_receiver::becomeUser(user, &error)) {
    std::cerr << "mllp-receiver: " << error << "\n";
    return 1;
  }

  mllp_receiver::ReceivedQueue queue(directory, site, queuectlPath());
  // Refused now rather than with an AE for every message.
  if (!std::filesystem::exists(std::filesystem::path(directory) / "QHEAD.DBF", code)) {
    std::cerr << "mllp-receiver: " << directory
              << " is not a data directory (no QHEAD.DBF; create it with queuectl init)\n";
    return 1;
  }
  if (!queue.prepare(&error)) {
    std::cerr << "mllp-receiver: " << error << "\n";
    return 1;
  }

  if (pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int result = mllp_receiver::serve(listenFd, bound, limits, queue, stopPipe[0]);
  if (result == 0) std::cout << "mllp-receiver: stopped" << std::endl;
  return result;
}
