// taskhost's HTTP face (--http): /metrics in the Prometheus text format, / a small read-only
// status page that refreshes itself, and /healthz, unhealthy while work is stuck. cpp-httplib parses the requests and writes the answers; the
// listening socket, the connections and their limits are ours (HttpLimits), on threads of their
// own. Every answer is read afresh from the tables (queue_snapshot.h, no record locks), the
// quarantine file and the host's counters (service_metrics.h). Nothing here changes anything.
#ifndef HOST_HTTP_STATUS_H
#define HOST_HTTP_STATUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/crash_quarantine.h"
#include "host/queue_snapshot.h"
#include "host/retry_keeper.h"
#include "host/service_metrics.h"
#include "host/translator_calls.h"

namespace host {

class Host;

// What one answer shows.
struct StatusView {
  std::string dataDirectory;
  std::vector<std::string> taskNames;
  std::vector<int32_t> taskStates;
  QueueSnapshot queue;
  std::vector<QuarantineEntry> quarantined;
  ServiceMetrics::Snapshot counters;
  std::vector<TranslatorCall> calls;  // in progress
  std::vector<SiteRetry> retrying;    // the retry keeper's sites
  uint32_t now = 0;                   // host clock, for the ages
};

StatusView collectStatusView(const Host& host);
std::string metricsText(const StatusView& view);
std::string statusPage(const StatusView& view);

// Work is stuck when a site's oldest undelivered item is `stuckAfterSeconds` old or more, or the
// retry keeper gave up on a site; `reason` then says which, on one line.
struct Health {
  bool healthy = true;
  std::string reason;
};
Health healthOf(const StatusView& view, uint32_t stuckAfterSeconds);

constexpr uint32_t kDefaultStuckAfterSeconds = 3600;

// "PORT", "ADDRESS:PORT" or "[IPV6]:PORT" into its parts; the address defaults to 127.0.0.1.
bool parseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error);

// The names by which a request's Host header may reach the listening socket; anything else is
// another site's page (a DNS name rebound to this address) and is refused. Accepted: the address
// as configured and as bound, each with or without the bound port; `localhost` when the socket
// listens on a loopback or wildcard address; for a wildcard address (0.0.0.0, ::) any IP literal,
// which no other site can make a browser send; and the names given with --http-host.
class HostCheck {
 public:
  // `bound`: the listening socket's numeric address; `names`: valid names (validHostName).
  HostCheck(const std::string& configured, const std::string& bound, int port,
            const std::vector<std::string>& names);
  bool allows(const std::string& hostHeader) const;

 private:
  std::vector<std::string> names_;  // lower case, IP literals in their canonical form
  int port_;
  bool anyLiteral_;
};

// A DNS name --http-host accepts: letters, digits, '-' and '.', no port.
bool validHostName(const std::string& name);

// What one client may take of the server.
struct HttpLimits {
  // Connections served at once. Past it, a new connection closes the oldest that is idle between
  // two requests, else the oldest still sending its request; when every one is being answered,
  // the new one is refused at once with 503.
  size_t connections = 16;
  size_t headBytes = 8192;  // request line and header fields; more: 414 or 431
  int headSeconds = 3;  // to send a request, from the accept or the request's first byte
  int idleSeconds = 3;  // a kept-alive connection between two requests
  int writeSeconds = 5;  // to take an answer
  size_t requestsPerConnection = 100;
};

class HttpStatus {
 public:
  // `stuckAfterSeconds`: the age of undelivered work past which /healthz answers 503 (healthOf).
  explicit HttpStatus(const Host& host, uint32_t stuckAfterSeconds = kDefaultStuckAfterSeconds);
  ~HttpStatus();
  HttpStatus(const HttpStatus&) = delete;
  HttpStatus& operator=(const HttpStatus&) = delete;

  // Binds and starts serving; non-zero with *error when the address or a name is bad, or the
  // address is taken. `hostNames`: the names requests may use besides the address (HostCheck).
  // Only GET and HEAD are answered, a request with a body is refused unread.
  int32_t start(const std::string& listenAddress, const std::vector<std::string>& hostNames,
                std::string* error, const HttpLimits& limits = HttpLimits());
  // Closes every connection, whatever it is doing, and returns once the server's threads ended.
  void stop();
  int port() const { return port_; }

 private:
  class Server;
  const Host& host_;
  const uint32_t stuckAfterSeconds_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace host

#endif
