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
// Creates the five tables in `directoryPrefix` (a prefix ending in '/'). Refuses (59) if any exists,
// creating none. 0 or a status; on a failure `error` (if given) gets one line saying which file
// and why, and no table is left behind.
int32_t createStandardTables(const std::string& directoryPrefix, std::string* error);

}  // namespace recman

#endif
