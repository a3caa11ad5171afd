// The SiteLine and the item texts, on a real site file, the real date library and real SAMPLES.DBF
// and PATIENT.DBF lookups through the task's own handles and record buffers.
#include "describe/description_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "queue_fixture.h"
#include "sites.h"

namespace {

// Exactly 30 characters, the longest site name the full line shows; the 35-character one below
// shares that prefix, so cutting it to 30 must give this same text.
const std::string kName30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
const std::string kName35 = kName30 + "45678";

// The date and time piece as the local clock shows it, independent of the date library.
std::string localDateTime(uint32_t seconds) {
  // Widens the unsigned count. 4294967295, used further down, needs a time_t of more than 32 bits
  // to stay positive.
  time_t t = seconds;
  struct tm local;
  localtime_r(&t, &local);
  char text[32];
  // Each field is two digits, so the text is 8 + 1 + 5 = 14 characters whatever the date, which
  // the capacity cases rely on.
  std::strftime(text, sizeof text, "%m/%d/%y %H:%M", &local);
  return text;
}

// Gives each test the site file and one builder. siteLine and itemText make the call under test
// and check the buffer's bounds, so the tests themselves only compare text.
class DescriptionTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    // The raw string is closed and reopened to splice in the two long names. Sites 2 and 6 differ
    // only in the spaces around the name: the full line trims them, while the short form shows
    // them.
    writeSites(R"([[site]]
reference = 1
name = "Central Lab"
first_module = "none.so"

[[site]]
reference = 2
name = "  North  "
first_module = "none.so"

[[site]]
reference = 3
name = ")" + kName30 + R"("
first_module = "none.so"

[[site]]
reference = 4
name = ")" + kName35 + R"("
first_module = "none.so"

[[site]]
reference = 5
name = ""
first_module = "none.so"

[[site]]
reference = 6
name = "North"
first_module = "none.so"
)");
  }

  // Builds into a buffer of exactly `capacity` bytes followed by guard bytes, which must stay.
  std::string siteLine(int32_t reference, const char *taskName, int32_t capacity) {
    // describeSite receives the site context as well as the head, so the wanted site has to be
    // selected first; a failed selection would describe the wrong site.
    EXPECT_EQ(sitesSelect(taskState.siteContext, reference), 0);
    QueueHeadRecord head = makeHead(10, SITE_OUTBOUND_PENDING, reference);
    // Copies 8 bytes without a terminator, so a shorter literal would be read past its end. Pad
    // task names with spaces.
    std::memcpy(head.taskName, taskName, 8);
    std::vector<char> buffer(capacity + 16, '#');
    char *out = describer.describeSite(head, taskState.siteContext, buffer.data(), capacity);
    EXPECT_EQ(out, buffer.data());
    // Strictly less, because the terminator has to lie within the capacity too.
    EXPECT_LT(std::strlen(out), static_cast<size_t>(capacity));
    for (int32_t i = capacity; i < capacity + 16; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    return out;
  }

  // Hands over the task's own patient and sample buffers, which the lookups fill, so a record has
  // to be in its table before this is called.
  std::string itemText(const QueueItemRecord &item, int32_t capacity) {
    std::vector<char> buffer(capacity + 16, '#');
    char *out = describer.describeItem(item, taskState.patient, taskState.sample, buffer.data(),
                                       capacity);
    EXPECT_EQ(out, buffer.data());
    for (int32_t i = capacity; i < capacity + 16; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
    return out;
  }

  DescriptionBuilder describer;
};

// ---- SiteLine --------------------------------------------------------------------------------------

struct SiteCase {
  // Also becomes the suffix of the test's name, so it has to be unique in the suite and made of
  // letters, digits or underscores.
  const char *name;
  int32_t reference;
  const char *taskName;  // 8 characters
  // Counts the terminator: a capacity of 36 leaves room for 35 characters.
  int32_t capacity;
  std::string expected;  // "@" stands for the date and time piece
};
// googletest finds this by argument type and prints the case's name in messages instead of dumping
// the bytes of the struct.
void PrintTo(const SiteCase& c, std::ostream* out) { *out << c.name; }

// The fixture already brings the googletest base class, so the parameter comes in through
// WithParamInterface, which adds no second one.
class SiteLineTest : public DescriptionTest, public ::testing::WithParamInterface<SiteCase> {};

TEST_P(SiteLineTest, HasEachPieceThatFits) {
  const SiteCase &c = GetParam();
  std::string expected = c.expected;
  size_t at = expected.find('@');
  // siteLine leaves lastActivity as makeHead set it, so the piece has to show one hour before the
  // fixture's start time.
  if (at != std::string::npos)
    expected.replace(at, 1, localDateTime(QueueFixture::kStartSeconds - 3600));

  EXPECT_EQ(siteLine(c.reference, c.taskName, c.capacity), expected);
}

// Up to capacity 35 the line is "Site=" and the untrimmed name cut to capacity - 6, so 20 gives 14
// characters. From 36 on, a piece is added only if its longest form fits. "Site=North" is 10
// characters and the date piece 15 with its space, making 25. The task piece is reserved at "
// Task=" plus 8, or 14, so 39 characters and a terminator need 40; at 39 it is left out although
// "LAB" would have fitted.
INSTANTIATE_TEST_SUITE_P(
    Sites, SiteLineTest,
    ::testing::Values(
        SiteCase{"AllFourPieces", 1, "LAB     ", 260, "Site=Central Lab @ Task=LAB"},
        SiteCase{"LongestLine", 3, "TASKNAME", 260, "Site=" + kName30 + " @ Task=TASKNAME"},
        SiteCase{"PaddedNamesTrimmed", 2, " LAB2   ", 260, "Site=North @ Task=LAB2"},
        SiteCase{"NameCutAt30", 4, "LAB     ", 260, "Site=" + kName30 + " @ Task=LAB"},
        SiteCase{"EmptyName", 5, "LAB     ", 260, "Site= @ Task=LAB"},
        SiteCase{"BlankTaskName", 1, "        ", 260, "Site=Central Lab @ Task="},
        SiteCase{"Capacity36With30CharacterName", 3, "LAB     ", 36, "Site=" + kName30},
        SiteCase{"DateFitsTaskDoesNot", 6, "LAB     ", 36, "Site=North @"},
        SiteCase{"TaskPieceNeedsItsLongestForm", 6, "LAB     ", 39, "Site=North @"},
        SiteCase{"TaskPieceFits", 6, "LAB     ", 40, "Site=North @ Task=LAB"},
        SiteCase{"ShortFormAt35", 3, "LAB     ", 35, "Site=" + kName30.substr(0, 29)},
        SiteCase{"ShortFormKeepsSpaces", 2, "LAB     ", 35, "Site=  North  "},
        SiteCase{"ShortFormSmall", 4, "LAB     ", 20, "Site=" + kName35.substr(0, 14)},
        SiteCase{"SmallestCapacity", 1, "LAB     ", 6, "Site="}),
    [](const auto &info) { return std::string(info.param.name); });

// Takes the smallest and largest 32-bit times and 946684799, the last second of 1999 in UTC. The
// task name is the one makeHead supplies.
TEST_F(DescriptionTest, DateAndTimeAreTheDateLibrarysFullWidthTexts) {
  // Around the turn of a year and on single-digit fields, the piece is always 8 and 5 wide.
  for (uint32_t seconds : {0u, 946684799u, 1800000000u, 4294967295u}) {
    SCOPED_TRACE(seconds);
    ASSERT_EQ(sitesSelect(taskState.siteContext, 6), 0);
    QueueHeadRecord head = makeHead(10, SITE_OUTBOUND_PENDING, 6);
    head.lastActivity = seconds;
    char out[260];
    describer.describeSite(head, taskState.siteContext, out, sizeof out);
    EXPECT_EQ(std::string(out), "Site=North " + localDateTime(seconds) + " Task=LAB");
  }
}

// ---- Item texts ------------------------------------------------------------------------------------

QueueItemRecord item(uint16_t type) {
  QueueItemRecord record;
  // Zeroes the payload as well, so a text copied into it later is followed by a terminator as long
  // as it doesn't fill the payload.
  std::memset(&record, 0, sizeof record);
  record.siteNumber = 10;
  record.type = type;
  record.state = ITEM_QUEUED;
  return record;
}

// Lays the payload out as a 4-byte key followed by a 2-byte kind. The cases show kind 1 as
// interim, 2 as inquiry and 3 as final; with 0 or 7 the label is dropped.
QueueItemRecord report(uint16_t type, int32_t key, int16_t kind) {
  QueueItemRecord record = item(type);
  std::memcpy(record.payload, &key, 4);
  std::memcpy(record.payload + 4, &kind, 2);
  return record;
}

QueueItemRecord keyed(uint16_t type, int32_t key) { return report(type, key, 0); }

// The order is reversed here: the kind is in bytes 0-1 and the key in bytes 2-5. The key is
// therefore not on a 4-byte boundary of the payload, and memcpy avoids a misaligned write.
QueueItemRecord acknowledgement(int16_t kind, int32_t key) {
  QueueItemRecord record = item(ITEM_ACKNOWLEDGEMENT);
  std::memcpy(record.payload, &kind, 2);
  std::memcpy(record.payload + 2, &key, 4);
  return record;
}

// Copies without a bounds check, so offset plus text length must stay within the payload.
QueueItemRecord withText(uint16_t type, size_t offset, const std::string &text) {
  QueueItemRecord record = item(type);
  std::memcpy(record.payload + offset, text.data(), text.size());
  return record;
}

// The first 128 characters are the x's and the 8 spaces. Trimming leaves 120 x's, and a y in the
// result would show that more than 128 were read.
const std::string kLongText = std::string(120, 'x') + std::string(8, ' ') + std::string(72, 'y');
// Begins with a space because it directly follows the colon of a label.
const std::string kDoe = " PID=P-77 NAME=Doe, Jane Q.";

struct ItemCase {
  const char *name;
  QueueItemRecord record;
  int32_t capacity;
  std::string expected;
  int lookups;  // record operations on SAMPLES.DBF and PATIENT.DBF together
};
void PrintTo(const ItemCase& c, std::ostream* out) { *out << c.name; }

class ItemTextTest : public DescriptionTest, public ::testing::WithParamInterface<ItemCase> {
 protected:
  void SetUp() override {
    DescriptionTest::SetUp();
    insertSample(101, "S-0001");
    insertSample(102, "  S 2  ");
    insertPatient(201, "P-77", "Doe", "Jane", 'Q');
    insertPatient(202, "P-HIDDEN", "Hidden", "Person", 'H', kPatientHiddenFlag);
    insertPatient(203, "P-203", "", "", 'Q');
    // Restarts the operation counts, so that nothing from the set-up is counted among the lookups
    // of the text under test.
    injector->clear();
  }
};

TEST_P(ItemTextTest, ReadsAsExpected) {
  const ItemCase &c = GetParam();

  EXPECT_EQ(itemText(c.record, c.capacity), c.expected);

  // A lookup that finds no record counts too: key 999 still expects 1. Types that need no record,
  // and capacities too small for a text, expect 0.
  EXPECT_EQ(injector->operations("SAMPLES.DBF") + injector->operations("PATIENT.DBF"), c.lookups);
}

// A missing or hidden record leaves just the label, and when nothing is left the text is a single
// space. Below capacity 47 that space is returned without a lookup. The name is reserved at its
// full 30 characters: "Patient (dwnl): PID=P-77" is 24, " NAME=" adds 6 and the field 30, so 60
// characters need a capacity of 61. At capacity 50, the 15-character file label leaves 49 - 15 =
// 34 for the text.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemTextTest,
    ::testing::Values(
        ItemCase{"SampleReportInterim", report(1, 101, 1), 260, "SamRpt (interim): SID=S-0001", 1},
        ItemCase{"SampleReportInquiry", report(1, 101, 2), 260, "SamRpt (inquiry): SID=S-0001", 1},
        ItemCase{"SampleReportFinal", report(1, 101, 3), 260, "SamRpt (final): SID=S-0001", 1},
        ItemCase{"SampleReportMissingSample", report(1, 999, 3), 260, "SamRpt (final):", 1},
        ItemCase{"SecondFormWithoutKind", report(11, 101, 0), 260, " SID=S-0001", 1},
        ItemCase{"SecondFormFinal", report(11, 101, 3), 260, "Sam2Rpt (final): SID=S-0001", 1},
        ItemCase{"UnknownKindMissingSample", report(11, 999, 7), 260, " ", 1},
        ItemCase{"CumulativeReport", report(2, 201, 1), 260, "CumRpt (interim):" + kDoe, 1},
        ItemCase{"CumulativeReportHiddenPatient", report(2, 202, 3), 260, "CumRpt (final):", 1},
        ItemCase{"CumulativeSecondForm", report(12, 201, 2), 260, "Cum2Rpt (inquiry):" + kDoe, 1},
        ItemCase{"HiddenPatientWithoutKind", report(12, 202, 0), 260, " ", 1},
        ItemCase{"SampleDownload", keyed(3, 101), 260, "Sample (dwnl): SID=S-0001", 1},
        ItemCase{"SampleIdTrimmed", keyed(3, 102), 260, "Sample (dwnl): SID=S 2", 1},
        ItemCase{"PatientDownload", keyed(5, 201), 260, "Patient (dwnl):" + kDoe, 1},
        ItemCase{"PatientWithoutNames", keyed(5, 203), 260, "Patient (dwnl): PID=P-203 NAME=", 1},
        ItemCase{"PatientMissing", keyed(5, 999), 260, "Patient (dwnl):", 1},
        ItemCase{"NameNeedsItsWholeWidth", keyed(5, 201), 60, "Patient (dwnl): PID=P-77", 1},
        ItemCase{"NameFits", keyed(5, 201), 61, "Patient (dwnl):" + kDoe, 1},
        ItemCase{"TokenFileShowsTheTextAt80",
                 withText(4, 80, "  shown text  "), 260, "TokenFile: shown text", 0},
        ItemCase{"TokenFileNotThePathAt0", withText(4, 0, "/var/token/file"), 260, "TokenFile: ", 0},
        ItemCase{"TranslatedFileFirst128", withText(8, 0, kLongText), 260,
                 "File (xlated): " + std::string(120, 'x'), 0},
        ItemCase{"TranslatedFileWithinCapacity", withText(8, 0, kLongText), 50,
                 "File (xlated): " + std::string(34, 'x'), 0},
        ItemCase{"PatientAcknowledgement", acknowledgement(1, 201), 260, "Patient (ack):" + kDoe, 1},
        ItemCase{"SampleAcknowledgement", acknowledgement(2, 101), 260, "Sample (ack): SID=S-0001", 1},
        ItemCase{"UnknownAcknowledgement", acknowledgement(3, 101), 260, " ", 0},
        ItemCase{"FileRequest", keyed(10, 101), 260, "File (request)", 0},
        ItemCase{"TestFile", keyed(13, 101), 260, "File (test)", 0},
        ItemCase{"Type0", keyed(0, 101), 260, " ", 0},
        ItemCase{"Type6", keyed(6, 101), 260, " ", 0},
        ItemCase{"Type7", keyed(7, 101), 260, " ", 0},
        ItemCase{"Type14", keyed(14, 101), 260, " ", 0},
        ItemCase{"Type15", keyed(15, 101), 260, " ", 0},
        ItemCase{"Type65535", keyed(65535, 101), 260, " ", 0},
        ItemCase{"Capacity46", report(1, 101, 3), 46, " ", 0},
        ItemCase{"Capacity47", report(1, 101, 3), 47, "SamRpt (final): SID=S-0001", 1},
        ItemCase{"SmallestCapacity", report(1, 101, 3), 2, " ", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Uses the parameterized fixture for its records only; GetParam must not be called here, as a
// TEST_F has no parameter.
TEST_F(ItemTextTest, LongestIdentifiedTextHas79Characters) {
  // The longest label, a 20-character identifier and a name that fills its 30 characters.
  insertPatient(301, std::string(20, 'I'), std::string(14, 'L'), std::string(11, 'F'), 'M');

  std::string text = itemText(report(12, 301, 1), 260);

  EXPECT_EQ(text, "Cum2Rpt (interim): PID=" + std::string(20, 'I') + " NAME=" +
                      std::string(14, 'L') + ", " + std::string(11, 'F') + " M.");
  // 18 for the label, 5 for " PID=", 20 for the identifier, 6 for " NAME=" and 30 for the name, of
  // which 14 + 2 + 11 + 3 are last name, comma and space, first name and initial.
  EXPECT_EQ(text.size(), 79u);
}

// ---- Patient names ---------------------------------------------------------------------------------

struct NameCase {
  const char *name;
  std::string last, first;
  char initial;
  int32_t width;
  std::string expected;  // the field without its trailing spaces
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

// Needs no tables or site file: formatPatientName takes its input from the global patient record,
// which each case overwrites.
class PatientNameTest : public ::testing::TestWithParam<NameCase> {};

// Imitates a fixed-width record field: padded with spaces, unterminated, and cut when the text is
// longer than the field.
void fill(char *field, size_t width, const std::string &text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

TEST_P(PatientNameTest, IsLaidOutInTheField) {
  const NameCase &c = GetParam();
  std::memset(&taskState.patient, ' ', sizeof taskState.patient);
  fill(taskState.patient.lastName, 30, c.last);
  fill(taskState.patient.firstName, 30, c.first);
  taskState.patient.middleInitial = c.initial;
  std::string out(c.width + 8, '#');

  formatPatientName(out.data(), c.width);

  // An expected text longer than the width would make this unsigned subtraction wrap to a huge
  // count, so keep each expectation within its width.
  std::string expected = c.expected + std::string(c.width - c.expected.size(), ' ');
  EXPECT_EQ(out.substr(0, c.width), expected);
  EXPECT_EQ(out.substr(c.width), std::string(8, '#')) << "no terminator, nothing behind the field";
}

// These two lie on either side of the comma rule: 27 + 2 leaves one place of 30 for the "J", while
// 28 + 2 leaves none and the comma is dropped as well.
const std::string kLast27(27, 'L');
const std::string kLast28(28, 'L');

// The comma appears only if at least one character of the first name fits after it, hence "Doe, J"
// at width 6 but "Doe" at 5. An empty first name keeps its separators when there is a last name,
// giving two spaces before the initial, but an initial alone gives a blank field. The NUL case
// passes explicit lengths, 4 and 13, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, PatientNameTest,
    ::testing::Values(
        NameCase{"Full", "Doe", "Jane", 'Q', 30, "Doe, Jane Q."},
        NameCase{"NoInitial", "Doe", "Jane", ' ', 30, "Doe, Jane"},
        NameCase{"NoFirstName", "Doe", "", 'Q', 30, "Doe,  Q."},
        NameCase{"NoLastName", "", "Jane", 'Q', 30, ", Jane Q."},
        NameCase{"NoNames", "", "", 'Q', 30, ""},
        NameCase{"InnerSpacesKept", "Van Der Berg", "Anna Maria", 'X', 30,
                 "Van Der Berg, Anna Maria X."},
        NameCase{"LastName27", kLast27, "Jane", 'Q', 30, kLast27 + ", J"},
        NameCase{"LastName28", kLast28, "Jane", 'Q', 30, kLast28},
        NameCase{"LastName30", std::string(30, 'L'), "Jane", 'Q', 30, std::string(30, 'L')},
        NameCase{"FirstNameCut", "Doe", std::string(30, 'F'), 'Q', 30,
                 "Doe, " + std::string(25, 'F')},
        NameCase{"NulCountsAsACharacter", std::string("Doe\0", 4), "Jane", 'Q', 30,
                 std::string("Doe\0, Jane Q.", 13)},
        NameCase{"Width12", "Doe", "Jane", 'Q', 12, "Doe, Jane Q."},
        NameCase{"Width11", "Doe", "Jane", 'Q', 11, "Doe, Jane Q"},
        NameCase{"Width10", "Doe", "Jane", 'Q', 10, "Doe, Jane"},
        NameCase{"Width6", "Doe", "Jane", 'Q', 6, "Doe, J"},
        NameCase{"Width5", "Doe", "Jane", 'Q', 5, "Doe"},
        NameCase{"Width2", "Doe", "Jane", 'Q', 2, "Do"},
        NameCase{"Width0", "Doe", "Jane", 'Q', 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
