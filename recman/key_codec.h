// Key values and their stored, ordered form.
//
// A key's value, as callers pass it in the key buffer and get it back, is the bytes of its
// segments as they lie in the record, one after another. The stored form has the same length and
// sorts with memcmp the way the key compares: numbers big-endian, Signed ones with the sign bit
// flipped so that negative numbers come first; strings as they are.
#ifndef RECMAN_KEY_CODEC_H
#define RECMAN_KEY_CODEC_H

#include <cstddef>
#include <cstdint>

#include "recman/table_definition.h"

namespace recman {

size_t keyLength(const KeyDefinition& key);

// Copies the key's value out of `record` into `value` (keyLength bytes).
void extractKeyValue(const KeyDefinition& key, const uint8_t* record, uint8_t* value);

// Turns a key value into its stored form (keyLength bytes each). `value` and `encoded` must not
// overlap.
void encodeKeyValue(const KeyDefinition& key, const uint8_t* value, uint8_t* encoded);

// The stored form of the key of `record`, straight from the record.
void encodeRecordKey(const KeyDefinition& key, const uint8_t* record, uint8_t* encoded);

}  // namespace recman

#endif
