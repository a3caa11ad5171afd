// Key order as the record manager walks it: numbers by value (negative before positive), strings
// byte by byte, multi-segment keys segment by segment.
#include <algorithm>
#include <random>

#include "recman/key_codec.h"
#include "table_fixture.h"

namespace recman_test {
namespace {

using recman::KeyType;

struct OrderCase {
  const char* name;
  KeyType type;
  uint16_t width;
  std::vector<int64_t> values;  // distinct, any order; stored little-endian in `width` bytes
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class KeyOrderTest : public ::testing::TestWithParam<OrderCase> {};

// A table with one 8-byte field as key 0 (of the case's type and width) and a unique serial.
TEST_P(KeyOrderTest, GetNextWalksValuesInNumericOrder) {
  const OrderCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("ORDER.DBF");
  ASSERT_EQ(recman::createTable(path, {10, {{{{0, c.width, c.type}}, true}, {{{8, 2, KeyType::Unsigned}}, false}}}),
            STATUS_SUCCESS);
  Handle handle;
  ASSERT_EQ(handle.open(path), STATUS_SUCCESS);
  std::vector<int64_t> shuffled = c.values;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (uint16_t i = 0; i < shuffled.size(); ++i) {
    uint8_t record[10] = {};
    std::memcpy(record, &shuffled[i], c.width);  // little-endian: the low `width` bytes
    std::memcpy(record + 8, &i, 2);
    ASSERT_EQ(handle.op(OP_INSERT, record, sizeof record), STATUS_SUCCESS);
  }
  auto walk = [&](int32_t first, int32_t next) {
    std::vector<int64_t> seen;
    uint8_t record[10];
    uint8_t key[8];
    for (int32_t s = handle.op(first, record, sizeof record, key, 0); s == STATUS_SUCCESS;
         s = handle.op(next, record, sizeof record, key, 0)) {
      EXPECT_EQ(std::memcmp(key, record, c.width), 0) << "key buffer holds the raw field";
      int64_t value = 0;
      std::memcpy(&value, record, c.width);
      if (c.type == KeyType::Signed && c.width < 8 && (record[c.width - 1] & 0x80)) {
        value -= int64_t{1} << (8 * c.width);  // sign-extend
      }
      seen.push_back(value);
    }
    return seen;
  };
  std::vector<int64_t> ascending = c.values;
  if (c.type == KeyType::Unsigned) {
    std::sort(ascending.begin(), ascending.end(),
              [](int64_t a, int64_t b) { return static_cast<uint64_t>(a) < static_cast<uint64_t>(b); });
  } else {
    std::sort(ascending.begin(), ascending.end());
  }
  EXPECT_EQ(walk(OP_GET_FIRST, OP_GET_NEXT), ascending);
  std::reverse(ascending.begin(), ascending.end());
  EXPECT_EQ(walk(OP_GET_LAST, OP_GET_PREVIOUS), ascending);
  handle.close();
}

INSTANTIATE_TEST_SUITE_P(
    Types, KeyOrderTest,
    ::testing::Values(
        OrderCase{"Signed1", KeyType::Signed, 1, {-128, -1, 0, 1, 127, -2}},
        OrderCase{"Signed2", KeyType::Signed, 2, {-32768, -256, -255, -1, 0, 1, 255, 256, 32767}},
        OrderCase{"Signed4", KeyType::Signed, 4,
                  {INT32_MIN, -65536, -1000, -1, 0, 1, 3, 256, 65536, 16777216, INT32_MAX}},
        OrderCase{"Signed8", KeyType::Signed, 8, {INT64_MIN, -4294967296, -1, 0, 1, 4294967296, INT64_MAX}},
        // Unsigned values with the top bit set are the largest, not negative.
        OrderCase{"Unsigned2", KeyType::Unsigned, 2, {0, 1, 255, 256, 0x7FFF, 0x8000, 0xFFFF}},
        OrderCase{"Unsigned4", KeyType::Unsigned, 4, {0, 1, 256, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}},
        OrderCase{"Unsigned8", KeyType::Unsigned, 8, {0, 1, INT64_MAX, -1 /* 2^64-1 */, INT64_MIN}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Strings compare as unsigned bytes: 0x00 first, 0xFF last, a shorter text padded with spaces
// before one padded with letters. Segments compare in segment order, not record order.
TEST_F(TableTest, StringAndTwoSegmentKeysOrderByteBySegment) {
  insert(testRecord(2, 1, "b"));
  insert(testRecord(-1, 2, "b"));
  insert(testRecord(0, 3, "a"));
  TestRecord high = testRecord(0, 4, "");
  std::memset(high.name, 0xFF, sizeof high.name);
  insert(high);
  insert(testRecord(9, 5, "\x01"));
  std::vector<uint16_t> serials;
  TestRecord record;
  uint8_t key[10];
  for (int32_t s = main_.op(OP_GET_FIRST, &record, sizeof record, key, 2); s == STATUS_SUCCESS;
       s = main_.op(OP_GET_NEXT, &record, sizeof record, key, 2)) {
    serials.push_back(record.serial);
  }
  EXPECT_EQ(serials, (std::vector<uint16_t>{5, 3, 2, 1, 4}));
}

TEST(KeyCodec, EncodingIsAsLongAsTheValueAndLeavesStringsAlone) {
  const recman::KeyDefinition key{{{2, 3, KeyType::String}, {0, 2, KeyType::Signed}}, true};
  const uint8_t record[5] = {0x01, 0x80, 'a', 'b', 'c'};  // int16 -32767 at 0, "abc" at 2
  uint8_t value[5], encoded[5];
  ASSERT_EQ(recman::keyLength(key), 5u);
  recman::extractKeyValue(key, record, value);
  EXPECT_EQ(std::memcmp(value, "abc\x01\x80", 5), 0);
  recman::encodeKeyValue(key, value, encoded);
  EXPECT_EQ(std::memcmp(encoded, "abc\x00\x01", 5), 0);  // big-endian, sign bit flipped
  uint8_t fromRecord[5];
  recman::encodeRecordKey(key, record, fromRecord);
  EXPECT_EQ(std::memcmp(fromRecord, encoded, 5), 0);
}

}  // namespace
}  // namespace recman_test
