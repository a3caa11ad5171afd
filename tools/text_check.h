// Text that enters through the command line. A control character in it (a newline, a tab, an
// escape) would end up in records and in the site file, where a translator later fails on it and
// a one-line text becomes two; the C code of the task reads texts up to a NUL. Such text is refused
// where it enters, before any command runs.
#ifndef TOOLS_TEXT_CHECK_H
#define TOOLS_TEXT_CHECK_H

#include <string>
#include <string_view>

namespace queuectl {

// Empty when no argument holds a control character (bytes 0x00-0x1f and 0x7f; a NUL cannot reach
// a program's arguments); else one line naming the first such argument, shown with the character
// escaped: argument 4 "North\x0aclinic" holds a control character (0x0a at byte 6)...
std::string controlCharacterRefusal(int argc, const char* const* argv);

// The same for one text that enters another way (a line of a batch file): empty, or
// "North\x0aclinic" holds a control character (0x0a at byte 6). NUL counts here.
std::string controlCharacterIn(std::string_view text);

}  // namespace queuectl

#endif
