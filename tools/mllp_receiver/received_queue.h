// Queues each received message for a site's inbound pass exactly as `queuectl receive` queues a
// file, by running it: a copy in <data>/inbound/<site>/, an item of type 8 in state 11, the head in
// state 20, all committed, or nothing left behind.
//
// The messages are staged in <data>/inbound/.receiving-<site>/, a folder of the receiver's own.
// Whoever else can write the data directory may have put links there: the folders are opened
// without following links (a link in their place is refused), the staged files are created
// exclusively and never through a link, and only regular files the receiver wrote are removed.
#ifndef TOOLS_MLLP_RECEIVER_RECEIVED_QUEUE_H
#define TOOLS_MLLP_RECEIVER_RECEIVED_QUEUE_H

#include <cstdint>
#include <string>

namespace mllp_receiver {

// Why a message was not queued: the details for the receiver's log (paths, queuectl's words), and
// the words for the sender, which name the problem without them.
struct QueueFailure {
  std::string detail;
  std::string answer;
};

class ReceivedQueue {
 public:
  ReceivedQueue(std::string dataDir, int32_t site, std::string queuectl);
  ~ReceivedQueue();
  ReceivedQueue(const ReceivedQueue&) = delete;
  ReceivedQueue& operator=(const ReceivedQueue&) = delete;

  // Opens (creating them) the inbound and staging folders and removes what a killed receiver left
  // in the staging folder (never answered AA, so the sender sends it again); anything else found
  // there is left alone and named on standard output. False with the reason.
  bool prepare(std::string* error);

  // Writes `message` under `name` (a plain file name) and queues it. True once the item and the
  // head are committed; false with the reason, nothing queued.
  bool queue(const std::string& message, const std::string& name, QueueFailure* failure);

 private:
  std::string dataDir_, staging_, queuectl_;
  int32_t site_;
  int stagingFd_ = -1;
};

// The name a staged message has: "mllp-<control id, reduced to safe characters>.hl7".
std::string stagedNameFor(const std::string& controlId);

}  // namespace mllp_receiver

#endif
