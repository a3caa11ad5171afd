// taskhost's HTTP face (--http): /metrics in the Prometheus text format and / a small read-only
// status page that refreshes itself. Served by cpp-httplib on threads of its own; every answer is
// read afresh from the tables (queue_snapshot.h, no record locks), the quarantine file and the
// host's counters (service_metrics.h). Nothing here changes anything.
#ifndef HOST_HTTP_STATUS_H
#define HOST_HTTP_STATUS_H

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/crash_quarantine.h"
#include "host/queue_snapshot.h"
#include "host/service_metrics.h"
#include "host/translator_calls.h"

namespace httplib {
class Server;
}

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
};

StatusView collectStatusView(const Host& host);
std::string metricsText(const StatusView& view);
std::string statusPage(const StatusView& view);

// "PORT", "ADDRESS:PORT" or "[IPV6]:PORT" into its parts; the address defaults to 127.0.0.1.
bool parseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error);

class HttpStatus {
 public:
  explicit HttpStatus(const Host& host);
  ~HttpStatus();
  HttpStatus(const HttpStatus&) = delete;
  HttpStatus& operator=(const HttpStatus&) = delete;

  // Binds and starts serving; non-zero with *error when the address is bad or taken.
  int32_t start(const std::string& listenAddress, std::string* error);
  void stop();
  int port() const { return port_; }

 private:
  const Host& host_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace host

#endif
