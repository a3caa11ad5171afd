// Who mllp-receiver runs as, and what it creates files with. It takes messages from the network
// and writes into a data directory: as root it would follow whatever another user planted there.
#ifndef TOOLS_MLLP_RECEIVER_PRIVILEGES_H
#define TOOLS_MLLP_RECEIVER_PRIVILEGES_H

#include <string>
#include <sys/types.h>

namespace mllp_receiver {

// The umask given as octal digits ("027"); false with *error for anything else.
bool parseUmask(const std::string& text, mode_t* mask, std::string* error);

// Empty when the receiver may run as it is on `dataDir`; otherwise why not. Root may only when no
// other user can write the data directory or its inbound folder (nobody else can plant a link
// there); any other user always may.
std::string rootRefusal(const std::string& dataDir);

// Becomes `user` for good: its groups, its group, its user id. Needs root unless `user` is who the
// receiver already is. False with *error.
bool becomeUser(const std::string& user, std::string* error);

}  // namespace mllp_receiver

#endif
