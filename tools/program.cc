/*
 * Keeps one GlobalOptions for the whole process, built on first use, and words failures uniformly.
 */
#include "program.h"

#include <iostream>

namespace queuectl {

GlobalOptions& globalOptions() {
  static GlobalOptions options;
  return options;
}

int fail(const std::string& command, const std::string& message) {
  std::cerr << "queuectl " << command << ": " << message << "\n";
  return 1;
}

}  // namespace queuectl
