/*
 * Scans text byte by byte for control characters and builds a one-line message about the first one
 * found. The argument check runs the single-text check on each argument in turn and wraps its
 * message with the argument's number; an empty string means nothing was found.
 */
#include "text_check.h"

#include <cstdio>

namespace queuectl {
namespace {

// Taking the byte as unsigned keeps values from 0x80 up, such as UTF-8 sequences, out of the range
// below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string escaped(std::string_view text) {
  std::string shown;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Backslash and quote are escaped too, so a literal "\x0a" in the text cannot be mistaken for
    // an escaped newline.
    if (isControl(u) || c == '\\' || c == '"') {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", u);
      shown += code;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

std::string controlCharacterIn(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!isControl(c)) continue;
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", c);
    // Positions count from 1: in "ab" followed by a newline, the newline is at byte 3.
    return "\"" + escaped(text) + "\" holds a control character (" + code + " at byte " +
           std::to_string(at + 1) + ")";
  }
  return "";
}

std::string controlCharacterRefusal(int argc, const char* const* argv) {
  // argv[0] is the program's name, so checking starts after it.
  for (int i = 1; i < argc; ++i) {
    const std::string found = controlCharacterIn(argv[i]);
    if (!found.empty()) {
      return "argument " + std::to_string(i) + " " + found +
             "; records and the site file take none, so nothing was done";
    }
  }
  return "";
}

}  // namespace queuectl
