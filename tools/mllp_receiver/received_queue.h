// Queues each received message for a site's inbound pass exactly as `queuectl receive` queues a
// file, by running it: a copy in <data>/inbound/<site>/, an item of type 8 in state 11, the head in
// state 20, all committed, or nothing left behind.
#ifndef TOOLS_MLLP_RECEIVER_RECEIVED_QUEUE_H
#define TOOLS_MLLP_RECEIVER_RECEIVED_QUEUE_H

#include <cstdint>
#include <string>

namespace mllp_receiver {

class ReceivedQueue {
 public:
  ReceivedQueue(std::string dataDir, int32_t site, std::string queuectl);

  // Creates the staging folder and removes what a killed receiver left in it (never answered AA,
  // so the sender sends it again). False with the reason.
  bool prepare(std::string* error);

  // Writes `message` under `name` (a plain file name) and queues it. True once the item and the
  // head are committed; false with the reason, nothing queued.
  bool queue(const std::string& message, const std::string& name, std::string* error);

 private:
  std::string dataDir_, staging_, queuectl_;
  int32_t site_;
};

}  // namespace mllp_receiver

#endif
