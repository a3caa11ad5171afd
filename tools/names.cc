/*
 * Turns the numbers of queue records into text and back. Constant tables pair a number with its
 * name; nameOf searches them for display and parseNumberOrName for input, so one entry serves both
 * directions. The Text functions give number and name, the Label functions the name alone, and for
 * site states both first unwrap a disabled state to the one it had before. The parse functions
 * limit a typed number to the range of the 16-bit result before narrowing it. Times are 32-bit
 * seconds in which 0 means no time.
 */
#include "names.h"

#include <cstring>
#include <ctime>

#include "disabled_site.h"
#include "queue_translator.h"

namespace queuectl {
namespace {

struct Name {
  int32_t number;
  const char* name;
};

// DO NOT CHANGE the numbers: they are the shared tables' own. The names are the tool's.
constexpr Name kSiteStates[] = {
    {0, "new"},
    {SITE_OUTBOUND_PENDING, "outbound-pending"},
    {SITE_NOT_SELECTABLE, "not-selectable"},
    {SITE_MODULE_NOT_LOADED, "module-not-loaded"},
    {SITE_NO_SET_CALLBACK, "no-set-callback"},
    {SITE_NO_XLATE, "no-xlate"},
    {SITE_DONE_NO_OUTPUT, "done-no-output"},
    {SITE_OUTPUT_READY, "output-ready"},
    {SITE_STOPPED, "stopped"},
    {SITE_PURGE_REQUESTED, "purge-requested"},
    {SITE_INBOUND_PENDING, "inbound-pending"},
    {SITE_NO_UNXLATE, "no-unxlate-file"},
    {SITE_INBOUND_DONE, "inbound-done"},
};

constexpr Name kItemStates[] = {
    {ITEM_QUEUED, "queued"},
    {ITEM_READY, "ready"},
    {ITEM_DELIVERED, "delivered"},
    {ITEM_INBOUND_FILE, "inbound-file"},
    {ITEM_RECEIVED, "received"},
};

constexpr Name kItemTypes[] = {
    {ITEM_SAMPLE_REPORT, "sample-report"},
    {ITEM_CUMULATIVE_REPORT, "cumulative-report"},
    {ITEM_SAMPLE_DOWNLOAD, "sample-download"},
    {ITEM_TOKEN_FILE, "token-file"},
    {ITEM_PATIENT_DOWNLOAD, "patient-download"},
    {ITEM_TRANSLATED_FILE, "translated-file"},
    {ITEM_ACKNOWLEDGEMENT, "acknowledgement"},
    {ITEM_FILE_REQUEST, "file-request"},
    {ITEM_SAMPLE_REPORT_2, "sample-report-2"},
    {ITEM_CUMULATIVE_REPORT_2, "cumulative-report-2"},
    {ITEM_TEST_FILE, "test-file"},
};

constexpr Name kReportKinds[] = {
    {REPORT_INTERIM, "interim"}, {REPORT_INQUIRY, "inquiry"}, {REPORT_FINAL, "final"}};
constexpr Name kAckKinds[] = {{ACK_PATIENT, "patient"}, {ACK_SAMPLE, "sample"}};

// Scans the table in order, so the first entry with the number wins. The pointer returned is to a
// string literal: it stays valid for the whole run and is not to be freed.
template <size_t N>
const char* nameOf(const Name (&names)[N], int32_t number) {
  for (const Name& entry : names) {
    if (entry.number == number) return entry.name;
  }
  return nullptr;
}

// A whole decimal number within [low, high], or a name of the table.
template <size_t N>
bool parseNumberOrName(const Name (&names)[N], const std::string& text, long low, long high,
                       long* value) {
  // Names are tried before digits and must match exactly, case included. A matched name skips the
  // range check below, so each table may hold only numbers that fit the type its parse function
  // narrows to.
  for (const Name& entry : names) {
    if (text == entry.name) {
      *value = entry.number;
      return true;
    }
  }
  // Eleven characters are enough for a sign and ten digits, as in "-2147483648"; longer text is
  // refused before any conversion.
  if (text.empty() || text.size() > 11) return false;
  size_t used = 0;
  long parsed;
  // stol throws both when there is no digit to read and when the number does not fit a long;
  // either way the text is simply not a number here, and *value stays untouched.
  try {
    parsed = std::stol(text, &used, 10);
  } catch (...) {
    return false;
  }
  // stol stops at the first character it cannot use, so "12x" leaves used at 2 against a size of 3
  // and is refused. It would also skip a leading space and take a plus sign, hence the two
  // explicit tests.
  if (used != text.size() || text[0] == ' ' || text[0] == '+' || parsed < low || parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

// The number is 64 bits wide so that both signed states and unsigned 32-bit types print with their
// own value.
std::string numberAndName(int64_t number, const char* name) {
  return name ? std::to_string(number) + " " + name : std::to_string(number);
}

}  // namespace

const char* siteStateName(int32_t state) { return nameOf(kSiteStates, state); }
const char* itemStateName(int32_t state) { return nameOf(kItemStates, state); }
const char* itemTypeName(uint32_t type) { return nameOf(kItemTypes, static_cast<int32_t>(type)); }
const char* reportKindName(int32_t kind) { return nameOf(kReportKinds, kind); }
const char* ackKindName(int32_t kind) { return nameOf(kAckKinds, kind); }

// The state before disabling goes through this function again, so it appears with its own number
// and name inside the brackets. The disabled test looks at the low 16 bits, the width of the
// stored field, while the number printed is the full argument.
std::string siteStateText(int32_t state) {
  if (isDisabled(static_cast<int16_t>(state))) {
    return std::to_string(state) + " disabled (was " +
           siteStateText(stateBeforeDisable(static_cast<int16_t>(state))) + ")";
  }
  return numberAndName(state, siteStateName(state));
}
std::string itemStateText(int32_t state) { return numberAndName(state, itemStateName(state)); }

std::string itemStateLabel(int32_t state) {
  const char* name = itemStateName(state);
  return name ? std::string(name) : "translator state " + std::to_string(state);
}

std::string siteStateLabel(int32_t state) {
  if (isDisabled(static_cast<int16_t>(state))) {
    return "disabled (was " + siteStateLabel(stateBeforeDisable(static_cast<int16_t>(state))) + ")";
  }
  const char* name = siteStateName(state);
  return name ? std::string(name) : "state " + std::to_string(state);
}

bool parseItemState(const std::string& text, int16_t* state) {
  long value;
  if (!parseNumberOrName(kItemStates, text, INT16_MIN, INT16_MAX, &value)) return false;
  *state = static_cast<int16_t>(value);
  return true;
}

bool parseSiteState(const std::string& text, int16_t* state) {
  long value;
  if (!parseNumberOrName(kSiteStates, text, INT16_MIN, INT16_MAX, &value)) return false;
  *state = static_cast<int16_t>(value);
  return true;
}

// Each unit is kept until two of the next are full, then the division drops the remainder: 119
// gives "119s", 120 gives "2m", 7199 gives "119m", 7200 gives "2h" and 172800 gives "2d".
std::string ageText(uint32_t seconds, uint32_t now) {
  if (seconds == 0) return "-";
  // Must come before the subtraction: both values are unsigned, so a time ahead of now would wrap
  // round to a huge age.
  if (seconds > now) return "future";
  uint32_t age = now - seconds;
  if (age < 120) return std::to_string(age) + "s";
  if (age < 2 * 3600) return std::to_string(age / 60) + "m";
  if (age < 2 * 86400) return std::to_string(age / 3600) + "h";
  return std::to_string(age / 86400) + "d";
}
std::string itemTypeText(uint32_t type) { return numberAndName(type, itemTypeName(type)); }

bool parseItemType(const std::string& text, uint16_t* type) {
  long value;
  if (!parseNumberOrName(kItemTypes, text, 0, 65535, &value)) return false;
  *type = static_cast<uint16_t>(value);
  return true;
}

bool parseReportKind(const std::string& text, int16_t* kind) {
  long value;
  if (!parseNumberOrName(kReportKinds, text, INT16_MIN, INT16_MAX, &value)) return false;
  *kind = static_cast<int16_t>(value);
  return true;
}

bool parseAckKind(const std::string& text, int16_t* kind) {
  long value;
  if (!parseNumberOrName(kAckKinds, text, INT16_MIN, INT16_MAX, &value)) return false;
  *kind = static_cast<int16_t>(value);
  return true;
}

uint32_t nowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

std::string timeText(uint32_t seconds) {
  if (seconds == 0) return "never";
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  // The format yields 19 characters for a four-digit year, plus the closing NUL, so 32 bytes leave
  // room.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Stops at the first NUL or at the width, then drops trailing spaces; leading and inner spaces
// stay. A field of four holding "AB" and two spaces gives "AB", and an all-space field gives an
// empty string. The field needs no terminator.
std::string fieldText(const char* field, size_t width) {
  size_t length = 0;
  while (length < width && field[length] != '\0') ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

// The spaces go in first and the text over them, so "AB" in a field of four leaves two spaces
// behind it. No NUL is written, and text longer than the field is cut at the width without notice.
void putField(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(text.size(), width));
}

}  // namespace queuectl
