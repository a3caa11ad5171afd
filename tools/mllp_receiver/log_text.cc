/*
 * Escapes byte by byte, doubling backslashes so that literal text like \x0A stays distinct from an
 * escaped line feed.
 */
#include "log_text.h"

#include <cstdio>

namespace mllp_receiver {

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xE9 would otherwise format as FFFFFFE9.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace mllp_receiver
