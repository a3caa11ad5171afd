// What a table file declares about itself: record length and keys. Stored inside the file.
#ifndef RECMAN_TABLE_DEFINITION_H
#define RECMAN_TABLE_DEFINITION_H

#include <cstdint>
#include <string>
#include <vector>

namespace recman {

// DO NOT CHANGE the meaning of a key type: it is stored in every table file.
enum class KeyType { Signed, Unsigned, String };   // Signed/Unsigned: little-endian 1,2,4,8 bytes

// One piece of a key: `length` bytes at `offset` of the record, compared as `type`. A key's value
// is its segments' bytes, as they lie in the record, one after another.
struct KeySegment { uint16_t offset; uint16_t length; KeyType type; };
struct KeyDefinition { std::vector<KeySegment> segments; bool duplicates; };
struct TableDefinition { uint16_t recordLength; std::vector<KeyDefinition> keys; };

// Creates a new, empty table file. 0, or a status (59 if the file exists; 2 on an I/O error;
// 1 if the definition is not usable: no keys, a segment outside the record, a number segment not
// 1, 2, 4 or 8 bytes long).
int32_t createTable(const std::string& path, const TableDefinition& definition);
// Reads the definition stored in a table file (for tools). 0 or a status (12, 30, 46, ...).
int32_t readTableDefinition(const std::string& path, TableDefinition* definition);
// Opens the file as hostOpenTable would, read-only, for a tool that must say why an open was
// refused: the status, and for 30 the reason in *reason ("not a table file of the record
// manager", "key 0 segment 0 is 8 bytes at offset 0, signed; the standard QHEAD.DBF has 4 bytes
// at offset 0, signed", a file with hard links).
int32_t checkTableFile(const std::string& path, std::string* reason);

}  // namespace recman

#endif
