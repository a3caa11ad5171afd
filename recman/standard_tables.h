// The five tables the laboratory system shares, as `queuectl init` creates them.
#ifndef RECMAN_STANDARD_TABLES_H
#define RECMAN_STANDARD_TABLES_H

#include <string>
#include <string_view>
#include <vector>

#include "recman/table_definition.h"

namespace recman {

struct StandardTable { const char* fileName; TableDefinition definition; };
const std::vector<StandardTable>& standardTables();   // QHEAD, QREP, SAMPLES, PATIENT, DEFAULTS
const TableDefinition* standardTable(std::string_view fileName);  // nullptr if unknown
// Empty when `found` is the standard definition of `fileName`, or the name is not a standard one;
// else the first difference, in words: "key 0 segment 1 is 8 bytes at offset 0, signed; the
// standard QHEAD.DBF has 4 bytes at offset 0, signed".
std::string differenceFromStandard(std::string_view fileName, const TableDefinition& found);
// Creates the five tables in `directoryPrefix` (a prefix ending in '/'). Refuses (59) if any exists,
// creating none. 0 or a status; on a failure `error` (if given) gets one line saying which file
// and why, and no table is left behind.
int32_t createStandardTables(const std::string& directoryPrefix, std::string* error);

}  // namespace recman

#endif
