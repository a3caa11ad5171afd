// What the host's tests share: a temporary data directory and waiting for a condition.
#ifndef TESTS_HOST_HOST_TEST_SUPPORT_H
#define TESTS_HOST_HOST_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/sent_message.h"

namespace hosttest {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }  // ends in '/'
 private:
  std::string path_;
};

// Polls `done` every few milliseconds for up to `limit`; true when it became true.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// The status texts, in order, of the status records among `messages` with this code.
std::vector<std::string> statusTexts(const std::vector<host::SentMessage>& messages, int32_t code);

}  // namespace hosttest

#endif
