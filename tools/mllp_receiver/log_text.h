// Text a peer chose (a control id, a message type, what queuectl said about its message), made
// safe for one line of the receiver's log: a message cannot forge a line of its own.
#ifndef TOOLS_MLLP_RECEIVER_LOG_TEXT_H
#define TOOLS_MLLP_RECEIVER_LOG_TEXT_H

#include <string>

namespace mllp_receiver {

// Printable ASCII as it is; a backslash doubled; every other byte (control characters, among
// them the line feeds and carriage returns an HL7 escape such as \X0A\ decodes to, and bytes
// above 126) as \xHH.
std::string printable(const std::string& text);

}  // namespace mllp_receiver

#endif
