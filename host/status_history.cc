#include "host/status_history.h"

namespace host {

void StatusHistory::add(const SentMessage& message) {
  if (!message.isStatus()) return;
  records_.push_back(message);
  if (records_.size() > kRecords) records_.pop_front();
  // Errors are kept apart: a busy site's 1001 and 4000 would soon push them out of the records.
  if (static_cast<uint32_t>(message.code()) & kErrorBit) {
    errors_.push_back(message);
    if (errors_.size() > kErrors) errors_.pop_front();
  }
}

}  // namespace host
