// The item text format of text_translator: writing each type, reading it back, and the files it
// refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "item_text.h"
}

namespace {

// Gives a refusal back as "error N" with the negative code, so a test can compare text and refusal
// alike as one string. The length comes from the return value, not from a terminator.
std::string format(uint32_t type, const uint8_t* payload, const char* comment = nullptr) {
  char text[2048];
  int length = formatItemText(text, sizeof text, type, payload, comment);
  return length < 0 ? "error " + std::to_string(length) : std::string(text, length);
}

struct Parsed {
  int status;
  std::vector<ParsedItem> items;
  std::string error;
};

// Copies the items into a vector only when the status is 0, but frees the array on both paths,
// which is why the pointer starts as null: freeing null does nothing. The error buffer starts
// empty, so a parse that writes no message gives an empty string.
Parsed parse(const std::string& text) {
  ParsedItem* items = nullptr;
  size_t count = 0;
  char error[200] = "";
  Parsed parsed;
  parsed.status = parseItemText(text.data(), text.size(), &items, &count, error, sizeof error);
  if (parsed.status == 0) parsed.items.assign(items, items + count);
  std::free(items);
  parsed.error = error;
  return parsed;
}

// All bytes start at zero, so a text placed with textAt is terminated by the zeros after it and
// untouched bytes compare equal. The setters check no bounds: offset plus size must stay within
// ITEM_PAYLOAD_SIZE.
struct Payload {
  uint8_t bytes[ITEM_PAYLOAD_SIZE] = {};
  Payload& at(size_t offset, const void* value, size_t size) {
    // A byte copy works at unaligned offsets too, such as the 32-bit key of type 9 at offset 2.
    std::memcpy(bytes + offset, value, size);
    return *this;
  }
  Payload& int32At(size_t offset, int32_t value) { return at(offset, &value, 4); }
  Payload& int16At(size_t offset, int16_t value) { return at(offset, &value, 2); }
  Payload& textAt(size_t offset, const std::string& text) { return at(offset, text.data(), text.size()); }
};

TEST(ItemText, EveryTypeWithATextFormReadsBackToTheSamePayload) {
  const struct Case {
    uint32_t type;
    Payload payload;
    const char* fields;  // the lines between "type N" and "end"
  } cases[] = {
      {1, Payload().int32At(0, 1001).int16At(4, 3), "key 1001\nreport-kind 3\n"},
      {2, Payload().int32At(0, -7).int16At(4, 1), "key -7\nreport-kind 1\n"},
      {3, Payload().int32At(0, INT32_MIN), "key -2147483648\n"},
      {4, Payload().textAt(0, "/srv/token.dat").textAt(80, "a token, with spaces  "),
       "path /srv/token.dat\ntext a token, with spaces  \n"},
      {5, Payload().int32At(0, 8), "key 8\n"},
      {8, Payload().textAt(0, std::string(399, 'x')), nullptr},
      {9, Payload().int16At(0, 2).int32At(2, 77), "ack-kind 2\nkey 77\n"},
      {11, Payload().int32At(0, 5).int16At(4, -1), "key 5\nreport-kind -1\n"},
      {12, Payload().int32At(0, 6).int16At(4, 2), "key 6\nreport-kind 2\n"},
      {13, Payload(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string text = format(c.type, c.payload.bytes);
    // Type 8 gives null here, so its 399-character text is checked only by reading it back.
    if (c.fields != nullptr) {
      // Searched for rather than compared whole, because comment lines come before the "format"
      // line.
      EXPECT_NE(text.find("format queue-item 1\nitem\ntype " + std::to_string(c.type) + "\n" +
                          c.fields + "end\n"),
                std::string::npos)
          << text;
    }
    Parsed parsed = parse(text);
    // These two must stop the test: the checks below index items[0].
    ASSERT_EQ(parsed.status, 0) << parsed.error << "\n" << text;
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].type, static_cast<int32_t>(c.type));
    EXPECT_EQ(parsed.items[0].state, ITEM_RECEIVED) << "not sent back unless the file says so";
    EXPECT_EQ(parsed.items[0].value, 0);
    // Compares the whole payload, so the reader must also leave zeros where no field was given.
    // For type 5 that is everything after the four bytes of the key.
    EXPECT_EQ(std::memcmp(parsed.items[0].payload, c.payload.bytes, ITEM_PAYLOAD_SIZE), 0);
  }
}

TEST(ItemText, WritingRefusesTypesWithoutAFormAndPayloadTextsItCannotCarry) {
  Payload empty;
  for (uint32_t type : {0u, 6u, 7u, 10u, 14u, 15u, 65535u}) {
    EXPECT_EQ(format(type, empty.bytes), "error " + std::to_string(ITEM_TEXT_UNKNOWN_TYPE)) << type;
  }
  Payload unterminated;
  // Fills bytes 0 to 79, the whole path field of type 4, and so leaves no room for its terminating
  // zero.
  std::memset(unterminated.bytes, 'p', 80);
  EXPECT_EQ(format(4, unterminated.bytes), "error " + std::to_string(ITEM_TEXT_BAD_PAYLOAD));
  // The format holds one field per line, so a text with a line feed would read back as two lines.
  EXPECT_EQ(format(8, Payload().textAt(0, "two\nlines").bytes),
            "error " + std::to_string(ITEM_TEXT_BAD_PAYLOAD));
  char small[40];
  // From "format" to "end" an item of type 13 takes 20 + 5 + 8 + 4 = 37 bytes, which would fit in
  // 40; the comment line written ahead of them is what makes the buffer too small.
  EXPECT_EQ(formatItemText(small, sizeof small, 13, empty.bytes, nullptr), ITEM_TEXT_NO_ROOM);
}

TEST(ItemText, TheDescriptionBecomesOneCommentLine) {
  // Each control character becomes one space and runs of spaces are kept: the line feed and the
  // two spaces after it give three spaces. Left as it was, the line feed would put "Site=North" on
  // a line of its own, outside the comment.
  std::string text = format(13, Payload().bytes, "Test file\n  Site=North\t1");
  EXPECT_EQ(text.substr(0, text.find("format")),
            "# queue item written by text_translator\n# Test file   Site=North 1\n");
}

TEST(ItemText, ReadingTakesCommentsLineEndsStatesValuesAndSeveralItems) {
  // The input mixes both kinds of line end, has blank lines and comments before and between items,
  // and finishes without a line end after the last "end".
  Parsed parsed = parse(
      "\r\n# a comment\r\nformat queue-item 1\r\n\r\nitem\r\ntype 5\r\nstate 7\r\nvalue -3\r\n"
      "key 12\r\nend\r\n# between\nitem\ntype 13\nend");
  ASSERT_EQ(parsed.status, 0) << parsed.error;
  ASSERT_EQ(parsed.items.size(), 2u);
  EXPECT_EQ(parsed.items[0].type, 5);
  EXPECT_EQ(parsed.items[0].state, 7);
  EXPECT_EQ(parsed.items[0].value, -3);
  int32_t key;
  std::memcpy(&key, parsed.items[0].payload, sizeof key);
  EXPECT_EQ(key, 12);
  EXPECT_EQ(parsed.items[1].type, 13);
}

TEST(ItemText, ReadingRefusesAnyFileThatIsNotExactlyTheFormat) {
  const std::string head = "format queue-item 1\n";
  const struct Case {
    // A std::string rather than a char pointer, so that the last case can carry a NUL byte inside
    // its length.
    std::string text;
    // Only a part of the message has to match. The number cases sit just past the limits:
    // 2147483648 is one more than an int32_t holds, and 32768 one more than an int16_t.
    std::string error;
  } cases[] = {
      {"", "line 0: no \"format queue-item 1\" line"},
      {"item\ntype 13\nend\n", "line 1: expected \"format queue-item 1\""},
      {"format queue-item 2\n", "line 1: expected \"format queue-item 1\""},
      {head, "the file holds no item"},
      {head + "item\nkey 5\nend\n", "line 3: \"key\" before the item's type"},
      {head + "item\ntype 7\nend\n", "line 3: type 7 has no text form"},
      {head + "item\ntype 13\nkey 1\nend\n", "line 4: type 13 has no key"},
      {head + "item\ntype 3\ncolour blue\nend\n", "line 4: unknown field \"colour\""},
      {head + "item\ntype 3\nkey 1\nkey 2\nend\n", "line 5: key given twice"},
      {head + "item\ntype 3\ntype 3\nend\n", "line 4: type given twice"},
      {head + "item\ntype 1\nkey 1\nend\n", "line 5: item of type 1 lacks a field"},
      {head + "item\ntype 3\nkey 2147483648\nend\n", "line 4: key \"2147483648\" is not a number"},
      {head + "item\ntype 3\nkey 12abc\nend\n", "is not a number"},
      {head + "item\ntype 3\nkey  5\nend\n", "is not a number"},
      {head + "item\ntype 13\nstate 32768\nend\n", "line 4: state \"32768\" is not a number"},
      {head + "item\ntype 8\ntext " + std::string(400, 't') + "\nend\n",
       "line 4: text is 400 characters; at most 399 fit"},
      {head + "item\ntype 4\npath " + std::string(80, 'p') + "\ntext t\nend\n",
       "line 4: path is 80 characters; at most 79 fit"},
      {head + "item\ntype 8\ntext a\tb\nend\n", "line 4: text holds a control character"},
      {head + "item\ntype 13\n", "the last item has no end"},
      {head + "item\ntype 13\nitem\n", "line 4: item inside an item"},
      {head + "end\n", "line 2: end without item"},
      {head + "type 13\n", "line 2: \"type\" outside an item"},
      {head + std::string(600, 'x') + "\n", "line 2: line longer than 511 characters"},
      {head + "item\ntype 13\nend\n" + std::string("\0", 1), "NUL byte"},
  };
  for (const Case& c : cases) {
    Parsed parsed = parse(c.text);
    EXPECT_NE(parsed.status, 0) << c.text;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos)
        << "expected \"" << c.error << "\", got \"" << parsed.error << "\" for\n" << c.text;
  }
}

}  // namespace
