// Building and reading HL7 messages in their ER7 text form.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "er7.h"
#include "mllp.h"
}

namespace {

std::string escaped(const std::string& text) {
  char buffer[256];
  Er7Writer writer;
  er7Start(&writer, buffer, sizeof buffer);
  er7Text(&writer, text.c_str());
  EXPECT_FALSE(writer.overflow);
  return std::string(buffer, writer.length);
}

struct Read {
  int opened;
  Er7Message message;
  std::string text;
};

std::string unescaped(const Er7Message& message, Er7Span span) {
  char out[256];
  size_t length = er7Unescape(&message, span, out, sizeof out);
  return std::string(out, length);
}

// Field `field`, component `component` (0: the whole field) of the first segment named `name`.
std::string valueOf(const std::string& text, const char* name, int field, int component = 0) {
  Er7Message message;
  EXPECT_EQ(er7Open(&message, text.data(), text.size()), 0) << text;
  Er7Span segment = {nullptr, 0};
  if (!er7FindSegment(&message, name, &segment)) return "<no segment>";
  Er7Span span = er7GetField(&message, segment, field);
  if (component > 0) span = er7GetComponent(&message, span, component);
  return unescaped(message, span);
}

TEST(Er7, DataIsEscapedSoThatNoDelimiterSurvives) {
  EXPECT_EQ(escaped("a|b^c~d\\e&f"), "a\\F\\b\\S\\c\\R\\d\\E\\e\\T\\f");
  EXPECT_EQ(escaped("line\rbreak\n\x7f"), "line\\X0D\\break\\X0A\\\\X7F\\");
  EXPECT_EQ(escaped("plain text"), "plain text");
}

TEST(Er7, AMessageThatDoesNotFitIsMarkedNotCut) {
  char buffer[8];
  Er7Writer writer;
  er7Start(&writer, buffer, sizeof buffer);
  er7Raw(&writer, "MSH|");
  er7Text(&writer, "a|b");  // 4 + 5 characters and the terminator do not fit in 8
  er7Raw(&writer, "x");      // would fit, but the message is lost already
  EXPECT_TRUE(writer.overflow);
  EXPECT_EQ(std::string(buffer).find('x'), std::string::npos) << buffer;
  EXPECT_LT(std::strlen(buffer), sizeof buffer);
}

TEST(Er7, FieldsAreNumberedAsHl7NumbersThem) {
  const std::string text =
      "MSH|^~\\&|APP|FAC|||20261218||ORU^R01^ORU_R01|Q1-5|P|2.5.1\r"
      "PID|1||P\\F\\7^^^^MR||O\\S\\Brien^Jo\\T\\e^Q\n"  // a line feed ends a segment too
      "\r\r"
      "OBR|1||S-1|||\\X0D0A\\\r";
  const struct Case {
    const char* segment;
    int field, component;
    std::string expected;
  } cases[] = {
      {"MSH", 1, 0, "|"},          {"MSH", 2, 0, "^~\\&"},     {"MSH", 3, 0, "APP"},
      {"MSH", 9, 2, "R01"},        {"MSH", 10, 0, "Q1-5"},     {"MSH", 12, 0, "2.5.1"},
      {"MSH", 30, 0, ""},          {"PID", 3, 1, "P|7"},       {"PID", 3, 5, "MR"},
      {"PID", 5, 1, "O^Brien"},    {"PID", 5, 2, "Jo&e"},      {"PID", 5, 4, ""},
      {"OBR", 3, 0, "S-1"},        {"OBR", 6, 0, "\r\n"},      {"ORC", 1, 0, "<no segment>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueOf(text, c.segment, c.field, c.component), c.expected)
        << c.segment << "-" << c.field << "." << c.component;
  }
}

TEST(Er7, TheDelimitersAreTheOnesTheMessageDeclares) {
  const std::string text = "MSH#$*!@#A#B\rPID#1##X!F!Y$Z*W#N@M\r";
  EXPECT_EQ(valueOf(text, "MSH", 3), "A");
  EXPECT_EQ(valueOf(text, "PID", 3, 1), "X#Y");
  EXPECT_EQ(valueOf(text, "PID", 3, 2), "Z");  // the first repetition only
  EXPECT_EQ(valueOf(text, "PID", 4), "N@M");   // subcomponents are not split
}

TEST(Er7, AVersion27HeaderWithATruncationCharacterIsRead) {
  EXPECT_EQ(valueOf("MSH|^~\\&#|APP|FAC|||2026||ADT^A08|X9|P|2.7\r", "MSH", 10), "X9");
  EXPECT_EQ(valueOf("MSH|^~\\&#|APP|FAC|||2026||ADT^A08|X9|P|2.7\r", "MSH", 2), "^~\\&#");
}

TEST(Er7, WhatIsNotAnHl7MessageIsRefused) {
  for (const std::string text :
       {"", "MSH", "MSH|^~\\", "PID|^~\\&|", "MSH|^^\\&|", "MSH|^~\\&A|", "MSH|^~\\&##|",
        "MSH|^~\\&^|", "MSH ^~\\&|", "hello there"}) {
    Er7Message message;
    EXPECT_NE(er7Open(&message, text.data(), text.size()), 0) << text;
  }
}

TEST(Mllp, FramesAreTakenWholeFromAnyPieces) {
  MllpFramer framer;
  mllpFramerInit(&framer, 100);
  const std::string stream = std::string("noise\x0b") + "MSH|a\r" + "\x1c\r" + "\x0b" + "B" +
                             "\x1c\r" + "\x0b\x1c\r";
  std::vector<std::string> frames;
  // Byte by byte: every split point of the stream is a read boundary once.
  for (char c : stream) {
    size_t used = 0;
    long result = mllpFramerPush(&framer, &c, 1, &used);
    EXPECT_EQ(used, 1u);
    if (result >= 0) frames.emplace_back(framer.data, static_cast<size_t>(result));
    EXPECT_TRUE(result >= 0 || result == MLLP_MORE) << result;
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"MSH|a\r", "B", ""}));
  // Everything at once: the first frame, and the rest left for the next push.
  mllpFramerReset(&framer);
  size_t used = 0;
  EXPECT_EQ(mllpFramerPush(&framer, stream.data(), stream.size(), &used), 6);
  EXPECT_EQ(stream.substr(used), std::string("\x0b") + "B" + "\x1c\r" + "\x0b\x1c\r");
  mllpFramerFree(&framer);
}

std::string named(long result) { return "=" + std::to_string(result); }

// What successive receives on one connection give: each answer whole, and what came after it in
// the same write kept for the next receive, so a repeated answer cannot swallow the one after it.
TEST(Mllp, EachReceiveTakesOneFrameAndLeavesTheRest) {
  const struct Case {
    std::string written;
    bool closeAfter;
    std::vector<std::string> got;  // a frame's content, or named(result)
  } cases[] = {
      {"\x0b" "A\x1c\r\x0b" "B\x1c\r", false, {"A", "B", named(MLLP_TIMEOUT)}},
      {"\x0b" "A\x1c\rnoise\x0b" "B\x1c\r\x0b", false, {"A", "B", named(MLLP_TIMEOUT)}},
      {"\x0b" "A\x1c\r\x0b" "B", true, {"A", named(MLLP_CLOSED)}},
      {"\x0b" "A\x1c\r", true, {"A", named(MLLP_CLOSED)}},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(write(ends[1], c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    if (c.closeAfter) close(ends[1]);
    MllpFramer framer;
    mllpFramerInit(&framer, 100);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.got.size(); ++i) {
      long result = mllpReceive(ends[0], &framer, 50);
      got.push_back(result >= 0 ? std::string(framer.data, static_cast<size_t>(result))
                                : named(result));
    }
    EXPECT_EQ(got, c.got) << c.written;
    mllpFramerFree(&framer);
    close(ends[0]);
    if (!c.closeAfter) close(ends[1]);
  }
}

TEST(Mllp, BrokenAndOverlongFramesAreNamed) {
  const struct Case {
    std::string bytes;
    long result;
  } cases[] = {
      {"\x0b" "abc\x1cX", MLLP_BROKEN},   // the end byte without its carriage return
      {"\x0b" "ab\x0b" "cd", MLLP_BROKEN},  // a start inside a frame
      {"\x0b" "0123456789", MLLP_TOO_LONG},
      {"\x0b" "012345678\x1c\r", 9},   // exactly at the limit is taken
  };
  for (const Case& c : cases) {
    MllpFramer framer;
    mllpFramerInit(&framer, 9);
    size_t used = 0;
    EXPECT_EQ(mllpFramerPush(&framer, c.bytes.data(), c.bytes.size(), &used), c.result)
        << c.bytes;
    mllpFramerFree(&framer);
  }
}

}  // namespace
