/*
 * Turns command-line text into bounded integers: parseWhole does the scanning and range check, and
 * the two width-specific wrappers pass it their type's limits and word the error.
 */
#include "arguments.h"

namespace queuectl {

bool parseWhole(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is refused like empty text. At most 18 digits, leading zeros
  // included, keep the magnitude below 10^18, so the loop cannot overflow int64_t before the range
  // is tested.
  if (text.size() == start || text.size() - start > 18) return false;
  int64_t magnitude = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  int64_t parsed = start ? -magnitude : magnitude;
  if (parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool parseInt32(const std::string& text, const std::string& what, int32_t* value,
                std::string* error) {
  int64_t parsed;
  if (!parseWhole(text, INT32_MIN, INT32_MAX, &parsed)) {
    *error = what + " \"" + text + "\" is not a whole number that fits 32 bits";
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool parseInt16(const std::string& text, const std::string& what, int16_t* value,
                std::string* error) {
  int64_t parsed;
  if (!parseWhole(text, INT16_MIN, INT16_MAX, &parsed)) {
    *error = what + " \"" + text + "\" is not a whole number from -32768 to 32767";
    return false;
  }
  *value = static_cast<int16_t>(parsed);
  return true;
}

}  // namespace queuectl
