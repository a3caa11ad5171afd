// The text field helpers on buffers of exactly the stated sizes, allocated on the heap so that the
// address sanitizer catches any read or write outside them.
#include "describe/text_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace std::string_literals;

// A heap buffer holding exactly `bytes` (which may contain NULs), at least `size` bytes long; the
// rest is filled with '#', so that writes past a terminator show.
std::unique_ptr<char[]> exactBuffer(const std::string &bytes, size_t size) {
  size = std::max(size, bytes.size());
  auto buffer = std::make_unique<char[]>(size ? size : 1);
  std::memset(buffer.get(), '#', size ? size : 1);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return buffer;
}

struct CopyCase {
  const char *name;
  std::string field;  // exactly width bytes (nothing for a width of 0 or less)
  int32_t width;
  std::string text;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CopyTrimmed : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTrimmed, GivesTheFieldsTextWithoutOuterSpaces) {
  const CopyCase &c = GetParam();
  ASSERT_EQ(c.field.size(), static_cast<size_t>(std::max(c.width, 0)));
  auto src = exactBuffer(c.field, c.field.size());
  size_t dstSize = static_cast<size_t>(std::max(c.width, 0)) + 1;
  auto dst = exactBuffer("", dstSize);

  EXPECT_EQ(copyTrimmed(src.get(), dst.get(), c.width), static_cast<int32_t>(c.text.size()));
  EXPECT_EQ(std::string(dst.get(), c.text.size()), c.text);
  EXPECT_EQ(dst[c.text.size()], '\0');
  // Nothing behind the terminator is written.
  for (size_t i = c.text.size() + 1; i < dstSize; ++i) EXPECT_EQ(dst[i], '#') << "byte " << i;
  EXPECT_EQ(std::string(src.get(), c.field.size()), c.field) << "the field is read only";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyTrimmed,
    ::testing::Values(
        CopyCase{"InnerSpaceStays", "  AB D  ", 8, "AB D"},
        CopyCase{"SpacesOnly", "      ", 6, ""},
        CopyCase{"LeadingNul", "\0ABC"s, 4, ""},
        CopyCase{"SpacesThenNul", "   \0AB"s, 6, ""},
        CopyCase{"WidthZero", "", 0, ""},
        CopyCase{"WidthNegative", "", -3, ""},
        CopyCase{"FullWidthNoNul", "ABCDEFGH", 8, "ABCDEFGH"},
        CopyCase{"TextBeyondWidth", "     ", 5, ""},
        CopyCase{"StopsAtNul", "AB\0CD"s, 5, "AB"},
        CopyCase{"SpacesBeforeNulTrimmed", " AB \0 CD"s, 8, "AB"},
        CopyCase{"TrailingTabKept", " A\t ", 4, "A\t"},
        CopyCase{"SingleCharacter", "X", 1, "X"}),
    [](const auto &info) { return std::string(info.param.name); });

// With an X behind the field the result is still empty: nothing at or behind src[width] is text.
TEST(CopyTrimmedWidth, IgnoresWhatFollowsTheField) {
  auto src = exactBuffer("     X", 6);
  auto dst = exactBuffer("", 6);
  EXPECT_EQ(copyTrimmed(src.get(), dst.get(), 5), 0);
  EXPECT_EQ(dst[0], '\0');
}

struct PadCase {
  const char *name;
  std::string field;  // exactly width bytes
  std::string padded;
};
void PrintTo(const PadCase& c, std::ostream* out) { *out << c.name; }

class PadField : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadField, LeftJustifiesAndFillsWithSpaces) {
  const PadCase &c = GetParam();
  ASSERT_EQ(c.padded.size(), c.field.size());
  auto buffer = exactBuffer(c.field, c.field.size());
  padField(buffer.get(), static_cast<int32_t>(c.field.size()));
  EXPECT_EQ(std::string(buffer.get(), c.field.size()), c.padded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PadField,
    ::testing::Values(
        PadCase{"NulEndsTheText", "  AB\0xyz"s, "AB      "},
        PadCase{"NoNul", "  ABCDEF", "ABCDEF  "},
        PadCase{"SpacesUnchanged", "     ", "     "},
        PadCase{"LeadingNulAllSpaces", "\0ABCD"s, "     "},
        PadCase{"AlreadyJustified", "ABC  ", "ABC  "},
        PadCase{"FullWidthText", "ABCDEFGH", "ABCDEFGH"},
        PadCase{"InnerSpaceStays", " A B\0Z"s, "A B   "},
        PadCase{"TabIsText", "\tA", "\tA"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PadFieldWidth, WidthOfZeroOrLessChangesNothing) {
  for (int32_t width : {0, -1}) {
    auto buffer = exactBuffer("  A\0"s, 4);
    padField(buffer.get(), width);
    EXPECT_EQ(std::string(buffer.get(), 4), "  A\0"s) << "width " << width;
  }
}

struct AppendCase {
  const char *name;
  std::string dst;  // the text in dst at the start
  std::string src;
  int32_t capacity;
  std::string result;
};
void PrintTo(const AppendCase& c, std::ostream* out) { *out << c.name; }

class AppendBounded : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendBounded, AppendsWithinTheCapacity) {
  const AppendCase &c = GetParam();
  // dst is exactly capacity bytes, unless its text is already longer than that.
  size_t dstSize = std::max(static_cast<size_t>(c.capacity), c.dst.size() + 1);
  auto dst = exactBuffer(c.dst + '\0', dstSize);
  auto src = exactBuffer(c.src + '\0', c.src.size() + 1);

  EXPECT_EQ(appendBounded(dst.get(), src.get(), c.capacity), static_cast<int32_t>(c.result.size()));
  EXPECT_EQ(std::string(dst.get()), c.result);
  // Behind the capacity nothing changes, not even the rest of an over-long text.
  std::string before = c.dst + '\0' + std::string(dstSize - c.dst.size() - 1, '#');
  for (size_t i = c.capacity; i < dstSize; ++i) EXPECT_EQ(dst[i], before[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendBounded,
    ::testing::Values(
        AppendCase{"Fits", "ABC", "DEF", 10, "ABCDEF"},
        AppendCase{"ExactFit", "ABC", "DEF", 7, "ABCDEF"},
        AppendCase{"CutAtCapacity", "ABC", "DEFGHIJ", 6, "ABCDE"},
        AppendCase{"DstAlreadyTooLong", "ABCDEFG", "XYZ", 5, "ABCD"},
        AppendCase{"DstAlreadyTooLongEmptySrc", "ABCDEFG", "", 5, "ABCD"},
        AppendCase{"CapacityOne", "", "ABC", 1, ""},
        AppendCase{"EmptySrc", "AB", "", 5, "AB"},
        AppendCase{"EmptyBoth", "", "", 3, ""},
        AppendCase{"DstFull", "ABCD", "E", 5, "ABCD"}),
    [](const auto &info) { return std::string(info.param.name); });

// No caller gives a capacity below 1; the helper then has no room for a terminator and writes
// nothing.
TEST(AppendBoundedCapacity, BelowOneTouchesNothing) {
  for (int32_t capacity : {0, -5}) {
    auto dst = exactBuffer("AB\0"s, 3);
    auto src = exactBuffer("CD\0"s, 3);
    EXPECT_EQ(appendBounded(dst.get(), src.get(), capacity), 0);
    EXPECT_EQ(std::string(dst.get(), 3), "AB\0"s) << "capacity " << capacity;
  }
}

}  // namespace
