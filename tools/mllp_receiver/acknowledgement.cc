/*
 * Reads the header fields an answer needs out of a received HL7 message, and builds the ER7 text
 * of the answer from them. readHeader unescapes each value and acknowledgement escapes it again,
 * so a delimiter inside a value comes back as data. A ReceivedHeader alone carries the message's
 * values from one to the other.
 */
#include "acknowledgement.h"

#include <ctime>

extern "C" {
#include "er7.h"
}

namespace mllp_receiver {
namespace {

std::string text(const Er7Message& message, Er7Span span) {
  std::string out(span.length + 1, '\0');
  out.resize(er7Unescape(&message, span, out.data(), out.size()));
  return out;
}

std::string escaped(const std::string& value) {
  // Sized for the growth of escaping: a field separator, for one, becomes the three characters
  // \F\. Five bytes for each input byte and one more give a value of 4 bytes a buffer of 21.
  std::string buffer(value.size() * 5 + 1, '\0');
  Er7Writer writer;
  er7Start(&writer, buffer.data(), buffer.size());
  er7Text(&writer, value.c_str());
  return std::string(buffer.data(), writer.length);
}

}  // namespace

ReceivedHeader readHeader(const std::string& message) {
  ReceivedHeader header;
  Er7Message parsed;
  Er7Span msh = {nullptr, 0};
  // On this path every field stays empty; acknowledgement can still build an AR from it, with
  // empty addresses and an empty MSA-2.
  if (er7Open(&parsed, message.data(), message.size()) != 0 || !er7NextSegment(&parsed, &msh)) {
    header.why = "not an HL7 version 2 message (no MSH segment with its delimiters)";
    return header;
  }
  const Er7Span type = er7GetField(&parsed, msh, 9);
  header.messageType = text(parsed, er7GetComponent(&parsed, type, 1));
  header.trigger = text(parsed, er7GetComponent(&parsed, type, 2));
  header.controlId = text(parsed, er7GetField(&parsed, msh, 10));
  header.version = text(parsed, er7GetComponent(&parsed, er7GetField(&parsed, msh, 12), 1));
  header.sendingApplication = text(parsed, er7GetComponent(&parsed, er7GetField(&parsed, msh, 3), 1));
  header.sendingFacility = text(parsed, er7GetComponent(&parsed, er7GetField(&parsed, msh, 4), 1));
  header.receivingApplication =
      text(parsed, er7GetComponent(&parsed, er7GetField(&parsed, msh, 5), 1));
  header.receivingFacility = text(parsed, er7GetComponent(&parsed, er7GetField(&parsed, msh, 6), 1));
  // Checked only after all fields are read, so even a refused message is answered to its sender,
  // with its control id if it has one.
  if (header.messageType.empty()) {
    header.why = "MSH-9 gives no message type";
  } else if (header.controlId.empty()) {
    header.why = "MSH-10 gives no message control id";
  } else {
    header.isHl7 = true;
  }
  return header;
}

std::string acknowledgement(const ReceivedHeader& header, const std::string& code,
                            const std::string& text, const std::string& ownControlId) {
  char stamp[21];
  er7Timestamp(static_cast<long long>(std::time(nullptr)), stamp);
  // The answer goes back the way the message came: its receiver is the sender now.
  std::string ack = "MSH|^~\\&|" + escaped(header.receivingApplication) + "|" +
                    escaped(header.receivingFacility) + "|" + escaped(header.sendingApplication) +
                    "|" + escaped(header.sendingFacility) + "|" + stamp + "||ACK";
  // A message with trigger A01 is answered as ACK^A01^ACK, one without a trigger as plain ACK.
  if (!header.trigger.empty()) ack += "^" + escaped(header.trigger) + "^ACK";
  ack += "|" + escaped(ownControlId) + "|P|" +
         (header.version.empty() ? std::string("2.5.1") : escaped(header.version)) + "\r";
  ack += "MSA|" + code + "|" + escaped(header.controlId);
  // Cut before escaping, so the cut can't split an escape sequence; the escaped field may then
  // exceed 80 characters. ERR-8 below carries the text whole.
  if (code != "AA") ack += "|" + escaped(text.substr(0, 80));
  ack += "\r";
  if (code != "AA") {
    // HL7 table 0357: 207 application internal error; 200 unsupported message type.
    const char* error = code == "AE" ? "207^Application internal error^HL70357"
                                     : "200^Unsupported message type^HL70357";
    ack += std::string("ERR|||") + error + "|E||||" + escaped(text) + "\r";
  }
  return ack;
}

}  // namespace mllp_receiver
