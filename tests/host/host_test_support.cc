/*
 * Gives the host's tests a directory of their own, a bounded wait for work on other threads, and a
 * filter over sent records.
 */
#include "host_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace hosttest {

TempDir::TempDir() {
  char pattern[] = "/tmp/host-test-XXXXXX";
  // mkdtemp fills in the pattern in place; if it fails, path_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern)) path_ = std::string(pattern) + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the deadline, so it is checked at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> statusTexts(const std::vector<host::SentMessage>& messages, int32_t code) {
  std::vector<std::string> texts;
  for (const host::SentMessage& message : messages)
    if (message.isStatus() && message.code() == code) texts.push_back(message.text());
  return texts;
}

}  // namespace hosttest
