// Numbers from the command line, checked against the width of the field they go into.
#ifndef TOOLS_ARGUMENTS_H
#define TOOLS_ARGUMENTS_H

#include <cstdint>
#include <string>

namespace queuectl {

// A whole decimal number (an optional '-', digits only) within [low, high].
bool parseWhole(const std::string& text, int64_t low, int64_t high, int64_t* value);

// The same for the common widths; `what` names the argument in the message on failure, which
// goes to *error.
bool parseInt32(const std::string& text, const std::string& what, int32_t* value, std::string* error);
bool parseInt16(const std::string& text, const std::string& what, int16_t* value, std::string* error);

}  // namespace queuectl

#endif
