// A message as a task sent it through hostSend: the host's copy, kept after the envelope is gone.
#ifndef HOST_SENT_MESSAGE_H
#define HOST_SENT_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Frozen offsets of the records the host reads inside a payload (the module owns the records).
constexpr size_t kStatusTaskNameOffset = 2;  // char[8]
constexpr size_t kStatusCodeOffset = 12;     // int32
constexpr size_t kStatusTextOffset = 20;     // char[128]
constexpr size_t kStatusTextSize = 128;
constexpr size_t kNotifyEventOffset = 4;     // int32
constexpr size_t kNotifySiteOffset = 8;      // int32
constexpr size_t kNotifyRecordSize = 136;
constexpr int16_t kNotifyKind = 10;
constexpr int32_t kNotifyEventScanNow = 1;
constexpr uint32_t kErrorBit = 0x80000000u;

struct SentMessage {
  std::vector<uint8_t> envelope;  // the bytes of the MessageEnvelope as sent (sizeof(MessageEnvelope))
  std::vector<uint8_t> payload;   // payloadLength bytes copied from envelope->payload
  std::string topic;              // "" for a status record, else the 8 topic characters
  uint32_t time = 0;              // host clock at the send

  bool isStatus() const { return topic.empty(); }
  int32_t code() const;           // status records: int32 at payload offset 12 (0 when shorter)
  std::string text() const;       // status records: the 128 text characters, trailing spaces trimmed
  std::string taskName() const;   // status records: the 8 characters at payload offset 2
  std::string sender() const;     // the 8 sender characters of the envelope
  // Topic messages carrying a notify record: the int32 at `offset` of the payload; false when the
  // payload is too short.
  bool payloadInt32(size_t offset, int32_t* value) const;
};

}  // namespace host

#endif
