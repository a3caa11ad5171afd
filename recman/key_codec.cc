/*
 * Converts record keys to bytes that memcmp can order, walking the segments in definition order
 * and moving the output on by each segment's length. encodeKeyValue starts from a packed value and
 * encodeRecordKey from the record itself; both use encodeSegment, so the same key gives the same
 * stored bytes either way. Callers supply buffers of keyLength bytes.
 */
#include "recman/key_codec.h"

#include <cstring>

namespace recman {
namespace {

void encodeSegment(const KeySegment& segment, const uint8_t* value, uint8_t* encoded) {
  const size_t n = segment.length;
  if (segment.type == KeyType::String) {
    std::memcpy(encoded, value, n);
    return;
  }
  // Little-endian in the record, most significant byte first when stored.
  for (size_t i = 0; i < n; ++i) encoded[i] = value[n - 1 - i];
  // With two bytes, -1 is FF FF and becomes 7F FF, while 1 is 01 00 in the record and becomes 80
  // 01, so -1 sorts first.
  if (segment.type == KeyType::Signed) encoded[0] ^= 0x80;
}

}  // namespace

size_t keyLength(const KeyDefinition& key) {
  size_t length = 0;
  for (const KeySegment& segment : key.segments) length += segment.length;
  return length;
}

void extractKeyValue(const KeyDefinition& key, const uint8_t* record, uint8_t* value) {
  for (const KeySegment& segment : key.segments) {
    std::memmove(value, record + segment.offset, segment.length);
    value += segment.length;
  }
}

void encodeKeyValue(const KeyDefinition& key, const uint8_t* value, uint8_t* encoded) {
  for (const KeySegment& segment : key.segments) {
    encodeSegment(segment, value, encoded);
    value += segment.length;
    encoded += segment.length;
  }
}

void encodeRecordKey(const KeyDefinition& key, const uint8_t* record, uint8_t* encoded) {
  for (const KeySegment& segment : key.segments) {
    // Reads at the segment's own offset, so segments may lie apart or out of order in the record;
    // only the output is packed.
    encodeSegment(segment, record + segment.offset, encoded);
    encoded += segment.length;
  }
}

}  // namespace recman
