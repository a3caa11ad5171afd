// How queuectl shows and reads the numbers of the queue records: state and type names, times,
// and the space-filled text fields of the shared tables.
#ifndef TOOLS_NAMES_H
#define TOOLS_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace queuectl {

// Names as shown and as accepted ("sample-report"); null for a number without a name.
const char* siteStateName(int32_t state);
const char* itemStateName(int32_t state);
const char* itemTypeName(uint32_t type);
const char* reportKindName(int32_t kind);
const char* ackKindName(int32_t kind);

// "<number> <name>", or the number alone.
std::string siteStateText(int32_t state);
std::string itemStateText(int32_t state);
std::string itemTypeText(uint32_t type);
// The name alone: "ready", "translator state 32" for an item state without one; "output-ready",
// "disabled (was output-ready)", "state 40" for site states.
std::string itemStateLabel(int32_t state);
std::string siteStateLabel(int32_t state);
// How long ago `seconds` was: "45s", "12m", "5h", "3d"; "-" for 0.
std::string ageText(uint32_t seconds, uint32_t now);

// A number, or one of the names above. False when it is neither.
bool parseItemType(const std::string& text, uint16_t* type);
bool parseReportKind(const std::string& text, int16_t* kind);
bool parseAckKind(const std::string& text, int16_t* kind);
bool parseItemState(const std::string& text, int16_t* state);
bool parseSiteState(const std::string& text, int16_t* state);

uint32_t nowSeconds();                 // the host clock: seconds since 1970, 32 bits
std::string timeText(uint32_t seconds);  // local "YYYY-MM-DD HH:MM:SS"; 0 is "never"

// A space-filled field of `width` bytes as text, without the filler (a NUL also ends it).
std::string fieldText(const char* field, size_t width);
// Writes `text` left-justified into the field and fills the rest with spaces. The caller checks
// that it fits.
void putField(char* field, size_t width, const std::string& text);

}  // namespace queuectl

#endif
