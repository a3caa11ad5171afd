// The answer mllp-receiver gives to each message it takes: an HL7 ACK naming the message's control
// id, with AA (queued), AE (not queued: try again) or AR (not a message this receiver takes).
#ifndef TOOLS_MLLP_RECEIVER_ACKNOWLEDGEMENT_H
#define TOOLS_MLLP_RECEIVER_ACKNOWLEDGEMENT_H

#include <string>

namespace mllp_receiver {

struct ReceivedHeader {
  bool isHl7 = false;       // an MSH with delimiters, a message type and a control id
  std::string controlId;    // MSH-10, unescaped
  std::string messageType;  // MSH-9.1, unescaped
  std::string trigger;      // MSH-9.2
  std::string version;      // MSH-12
  std::string sendingApplication, sendingFacility, receivingApplication, receivingFacility;
  std::string why;          // when not isHl7: what is wrong
};

ReceivedHeader readHeader(const std::string& message);

// code: "AA", "AE" or "AR"; text: why, for AE and AR (MSA-3 and ERR-8). `ownControlId` is the
// acknowledgement's own MSH-10.
std::string acknowledgement(const ReceivedHeader& header, const std::string& code,
                            const std::string& text, const std::string& ownControlId);

}  // namespace mllp_receiver

#endif
