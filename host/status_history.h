// The host's short memory of what its tasks posted: the last status records and, apart, the last
// errors (code bit 31), so that `status` and a watch that connects late can show what happened
// before they asked. Fixed sizes: a long run keeps only the most recent.
//
// Threading: none of its own; the control server calls it under its lock.
#ifndef HOST_STATUS_HISTORY_H
#define HOST_STATUS_HISTORY_H

#include <cstddef>
#include <deque>
#include <vector>

#include "host/sent_message.h"

namespace host {

class StatusHistory {
 public:
  static constexpr size_t kRecords = 32;
  static constexpr size_t kErrors = 16;

  // Keeps a status record; topic messages are not kept.
  void add(const SentMessage& message);
  // Oldest first.
  std::vector<SentMessage> records() const { return {records_.begin(), records_.end()}; }
  std::vector<SentMessage> errors() const { return {errors_.begin(), errors_.end()}; }

 private:
  std::deque<SentMessage> records_;
  std::deque<SentMessage> errors_;
};

}  // namespace host

#endif
