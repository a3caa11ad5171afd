// The date library: local and UTC conversion, and texts that always fill their width.
#include "datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Checks dateFromTime, dateText and timeText against known times, in zones set through the TZ
// variable. A test converts a time into a DateTime and formats it through date() or time(), which
// also verify the returned length and that no byte past the width changed. The zone belongs to the
// whole process, so each test starts and ends in UTC.
class DateLibrary : public ::testing::Test {
 protected:
  // POSIX zone rules, so that no time zone database is needed.
  void SetUp() override { useZone("UTC"); }
  void TearDown() override { useZone("UTC"); }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library take over the new TZ value; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
  }
  // Formats into a buffer of guard bytes; returns the written characters and checks the guard.
  static std::string date(const DateTime& dt, int32_t width) {
    // Widths passed in must not exceed these 32 bytes, since the result is read back from them.
    char out[32];
    std::memset(out, '#', sizeof out);
    int32_t written = dateText(&dt, 0, 0, out, width);
    int32_t expected = width < 0 ? 0 : width;
    EXPECT_EQ(written, expected);
    for (size_t i = static_cast<size_t>(expected); i < sizeof out; ++i)
      EXPECT_EQ(out[i], '#') << "byte " << i << " past width " << width << " was written";
    return std::string(out, static_cast<size_t>(expected));
  }
  static std::string time(const DateTime& dt, int32_t width) {
    char out[32];
    std::memset(out, '#', sizeof out);
    int32_t written = timeText(&dt, 0, out, width);
    int32_t expected = width < 0 ? 0 : width;
    EXPECT_EQ(written, expected);
    for (size_t i = static_cast<size_t>(expected); i < sizeof out; ++i)
      EXPECT_EQ(out[i], '#') << "byte " << i << " past width " << width << " was written";
    return std::string(out, static_cast<size_t>(expected));
  }
};

struct Conversion {
  uint32_t time;
  const char* zone;
  // 1 converts to the zone above, 0 to UTC whatever the zone is.
  int32_t local;
  const char* date;
  const char* timeOfDay;
  int16_t year, weekday, yearday;
};

class DateConversion : public DateLibrary, public ::testing::WithParamInterface<Conversion> {};

void PrintTo(const Conversion& c, std::ostream* out) { *out << c.time << " " << c.zone << " " << c.local; }

TEST_P(DateConversion, GivesTheFullWidthTexts) {
  useZone(GetParam().zone);
  DateTime dt;
  // Fills every field with an unlikely value, so that one left unset by the conversion shows up.
  std::memset(&dt, 0x7f, sizeof dt);
  ASSERT_EQ(dateFromTime(GetParam().time, GetParam().local, &dt), 0);
  EXPECT_EQ(date(dt, 8), GetParam().date);
  EXPECT_EQ(time(dt, 5), GetParam().timeOfDay);
  EXPECT_EQ(dt.year, GetParam().year);
  EXPECT_EQ(dt.weekday, GetParam().weekday);
  EXPECT_EQ(dt.yearday, GetParam().yearday);
}

// POSIX offsets count westward: EST5 turns 14:02 into 09:02, while JST-9 moves 23:26 on to 08:26
// of the next day. Weekdays count from Sunday as 0 and days of the year from 0, so February 29 is
// 31 + 28 = 59.
INSTANTIATE_TEST_SUITE_P(
    Times, DateConversion,
    ::testing::Values(
        Conversion{1797602531u, "UTC", 1, "12/18/26", "14:02", 2026, 5, 351},
        Conversion{1797602531u, "EST5EDT,M3.2.0,M11.1.0", 1, "12/18/26", "09:02", 2026, 5, 351},
        Conversion{1797602531u, "EST5EDT,M3.2.0,M11.1.0", 0, "12/18/26", "14:02", 2026, 5, 351},
        Conversion{1797550000u, "JST-9", 1, "12/18/26", "08:26", 2026, 5, 351},
        Conversion{1797550000u, "JST-9", 0, "12/17/26", "23:26", 2026, 4, 350},
        Conversion{0u, "UTC", 1, "01/01/70", "00:00", 1970, 4, 0},
        Conversion{0u, "EST5EDT,M3.2.0,M11.1.0", 1, "12/31/69", "19:00", 1969, 3, 364},
        Conversion{0xFFFFFFFFu, "UTC", 1, "02/07/06", "06:28", 2106, 0, 37},
        Conversion{951782400u, "UTC", 0, "02/29/00", "00:00", 2000, 2, 59}));

TEST_F(DateLibrary, OtherWidthsAreCutOrSpaceFilled) {
  DateTime dt;
  ASSERT_EQ(dateFromTime(1797602531u, 0, &dt), 0);
  EXPECT_EQ(date(dt, 5), "12/18");
  EXPECT_EQ(date(dt, 10), "12/18/26  ");
  EXPECT_EQ(date(dt, 0), "");
  EXPECT_EQ(date(dt, -3), "");
  EXPECT_EQ(time(dt, 2), "14");
  EXPECT_EQ(time(dt, 7), "14:02  ");
  EXPECT_EQ(time(dt, 0), "");
}

TEST_F(DateLibrary, OddFieldsStillFillTheWidth) {
  DateTime dt;
  std::memset(&dt, 0, sizeof dt);
  dt.year = -1;
  dt.month = 123;
  dt.day = -7;
  dt.hour = 250;
  dt.minute = 32767;
  // Each field gives the last two digits of its absolute value: 123 becomes 23, -7 becomes 07 and
  // -1 becomes 01.
  EXPECT_EQ(date(dt, 8), "23/07/01");
  EXPECT_EQ(time(dt, 5), "50:67");
  // Exactly the width, with no room for a terminator. A null DateTime gives zeros, a null output
  // buffer a length of 0.
  char out[8];
  EXPECT_EQ(dateText(nullptr, 0, 0, out, 8), 8);
  EXPECT_EQ(std::string(out, 8), "00/00/00");
  EXPECT_EQ(timeText(&dt, 0, nullptr, 5), 0);
}

}  // namespace
