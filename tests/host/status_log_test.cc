// The status log and the watch stream: exact texts for every layer.
#include "host/status_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "host/retry_keeper.h"
#include "vantor.h"

namespace {

// Both message builders stamp this time, so the expected lines can hold a fixed date and the JSON
// can be compared with the same number in "seconds".
constexpr uint32_t kTime = 1797602531u;  // 2026-12-18 14:02:11 UTC

// Pins the time zone for the tests here. The derived fixtures inherit it, and one with its own
// SetUp has to call this one first.
class StatusLog : public ::testing::Test {
 protected:
  // The expected texts show UTC, so the zone must not come from the machine. The tzset call makes
  // the C library take up the changed TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Builds a status record of 148 bytes: the task name in bytes 2 to 9, the code in 12 to 15, the
// text from 20 on. The name must have at least 8 characters, since 8 are copied whatever its
// length. The topic stays empty, unlike in topic() below.
host::SentMessage status(uint32_t code, const std::string& text, const char* name = "QUEUE_S ") {
  host::SentMessage message;
  // Filled with spaces, not zeros: a short text arrives padded to the end of the record, and the
  // expected lines show it without the padding.
  message.payload.assign(148, ' ');
  message.payload[0] = 5;
  message.payload[1] = 0;
  std::memcpy(message.payload.data() + 2, name, 8);
  std::memcpy(message.payload.data() + 12, &code, 4);
  // 128 is what remains of the 148 bytes after offset 20; a longer text is cut there instead of
  // running past the payload.
  std::memcpy(message.payload.data() + 20, text.data(), std::min<size_t>(text.size(), 128));
  message.envelope.assign(sizeof(MessageEnvelope), 0);
  message.time = kTime;
  return message;
}

// Builds a topic message with the event in payload bytes 4 to 7 and the site in 8 to 11. The
// sender stands in the envelope, not in the payload as in a status record.
host::SentMessage topic(const char* from, int32_t event, int32_t site, size_t length = 136) {
  host::SentMessage message;
  message.payload.assign(length, 0);
  // Twelve bytes are the least that hold both numbers. A shorter payload stays all zeros, so the
  // copies do not write past its end; the tests use lengths 5 and 3 for this.
  if (length >= 12) {
    std::memcpy(message.payload.data() + 4, &event, 4);
    std::memcpy(message.payload.data() + 8, &site, 4);
  }
  message.envelope.assign(sizeof(MessageEnvelope), 0);
  std::memcpy(message.envelope.data() + offsetof(MessageEnvelope, sender), from, 8);
  message.topic = "queue   ";
  message.time = kTime;
  return message;
}

struct LineCase {
  uint32_t code;
  const char* text;
  const char* line;
};
// GoogleTest finds this by its name and prints the expected line for a parameter instead of its
// raw bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.line; }

class StatusLine : public StatusLog, public ::testing::WithParamInterface<LineCase> {};

TEST_P(StatusLine, DecodesTheFailingLayer) {
  EXPECT_EQ(host::statusLine(status(GetParam().code, GetParam().text)), GetParam().line);
}

// The high bit marks an error and is taken off before the code is shown; the range of the rest
// picks the layer, and the distance from the start of that range is the layer's own number. So
// 40084 gives record manager status 84, and 300000001 gives task error 1. 123 lies below the
// ranges and is shown with its whole code, 0x8000007b. Codes without the bit are shown bare, and
// spaces around a text are dropped.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusLine,
    ::testing::Values(
        LineCase{4000, "", "2026-12-18 14:02:11 QUEUE_S  4000"},
        LineCase{0, "", "2026-12-18 14:02:11 QUEUE_S  0"},
        LineCase{1001, "  North clinic  ", "2026-12-18 14:02:11 QUEUE_S  1001: North clinic"},
        LineCase{0x80000000u | 40084, "QHEAD.DBF",
                 "2026-12-18 14:02:11 QUEUE_S  error 40084 (record manager status 84): QHEAD.DBF"},
        LineCase{0x80000000u | 40000, "QREP.DBF",
                 "2026-12-18 14:02:11 QUEUE_S  error 40000 (record manager status 0): QREP.DBF"},
        LineCase{0x80000000u | 100000126, "can't load <a.so>: <No such file> North",
                 "2026-12-18 14:02:11 QUEUE_S  error 100000126 (module loader error 126): "
                 "can't load <a.so>: <No such file> North"},
        LineCase{0x80000000u | 200000127, "can't run <xlate> in a.so North",
                 "2026-12-18 14:02:11 QUEUE_S  error 200000127 (entry point lookup error 127): "
                 "can't run <xlate> in a.so North"},
        LineCase{0x80000000u | 123, "odd",
                 "2026-12-18 14:02:11 QUEUE_S  error 123 (unknown layer, code 0x8000007b): odd"},
        LineCase{0x80000000u | 300000001, "",
                 "2026-12-18 14:02:11 QUEUE_S  error 300000001 (task error 1)"},
        // One record, one line: a newline in a text cannot start a forged record.
        LineCase{9000, "bad\ntext", "2026-12-18 14:02:11 QUEUE_S  9000: bad?text"}));

// A payload too short for event and site is described by its length. The plain form of the watch
// stream has the same layout as the log line.
TEST_F(StatusLog, TopicLineShowsEventAndSite) {
  EXPECT_EQ(host::topicLine(topic("QUEUE_S ", 2, 7)),
            "2026-12-18 14:02:11 topic \"queue   \" from QUEUE_S : event 2 site 7");
  EXPECT_EQ(host::topicLine(topic("QUEUE_S ", 0, 0, 5)),
            "2026-12-18 14:02:11 topic \"queue   \" from QUEUE_S : 5 bytes");
  EXPECT_EQ(host::watchLine(topic("OTHER   ", 1, 0), false),
            "2026-12-18 14:02:11 topic \"queue   \" from OTHER   : event 1 site 0");
}

// The lines are compared as parsed values, so the order of the keys does not matter. The error bit
// becomes the "error" field and "code" holds the number without it; a routine record still has
// "layer" and "text", both empty.
TEST_F(StatusLog, JsonWatchLines) {
  auto error = nlohmann::json::parse(host::watchLine(status(0x80000000u | 40084, "QHEAD.DBF"), true));
  EXPECT_EQ(error, nlohmann::json::parse(R"({"kind":"status","time":"2026-12-18 14:02:11",
      "seconds":1797602531,"task":"QUEUE_S ","code":40084,"error":true,
      "layer":"record manager status 84","text":"QHEAD.DBF"})"));
  auto plain = nlohmann::json::parse(host::watchLine(status(4000, ""), true));
  EXPECT_EQ(plain["code"], 4000);
  EXPECT_EQ(plain["error"], false);
  EXPECT_EQ(plain["layer"], "");
  EXPECT_EQ(plain["text"], "");

  auto notify = nlohmann::json::parse(host::watchLine(topic("QUEUE_S ", 2, 7), true));
  EXPECT_EQ(notify, nlohmann::json::parse(R"({"kind":"topic","time":"2026-12-18 14:02:11",
      "seconds":1797602531,"topic":"queue   ","from":"QUEUE_S ","event":2,"site":7})"));
  // Three bytes end before the event at offset 4, so the event is null and not a made-up 0.
  auto shortPayload = nlohmann::json::parse(host::watchLine(topic("QUEUE_S ", 0, 0, 3), true));
  EXPECT_TRUE(shortPayload["event"].is_null());

  // Texts are 8-bit characters; a byte that is not UTF-8 must not break the stream.
  std::string line = host::watchLine(status(4000, "Z\xfcrich"), true);
  // The parser throws on bytes that are not valid UTF-8, so parsing without an exception shows
  // that the lone 0xfc was converted.
  EXPECT_NO_THROW(nlohmann::json::parse(line));
  // A reader splits the stream at newlines, so one record must stay on one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Under systemd the journal is the stream when JOURNAL_STREAM names the device and inode of the
// file the line goes to; then each line carries its priority, else it is written as it was.
class JournalPriority : public StatusLog {
 protected:
  // Two temporary files have different inodes, so other_ can supply a well-formed identity that
  // does not match stream_.
  void SetUp() override {
    StatusLog::SetUp();
    stream_ = std::tmpfile();
    other_ = std::tmpfile();
    ASSERT_NE(stream_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  // TearDown also runs after a failed SetUp, hence the null checks. JOURNAL_STREAM belongs to the
  // whole process and would otherwise reach later tests.
  void TearDown() override {
    unsetenv("JOURNAL_STREAM");
    if (stream_) std::fclose(stream_);
    if (other_) std::fclose(other_);
  }
  // Gives "DEVICE:INODE" in decimal, the form systemd uses in JOURNAL_STREAM.
  static std::string identity(std::FILE* file) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  }
  // The rewind writes out what is still buffered and is also required between writing and reading
  // on one stream. Afterwards the position is at the end of the file.
  std::string written() {
    std::rewind(stream_);
    std::string text;
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) text.append(buffer, got);
    return text;
  }
  std::FILE* stream_ = nullptr;
  std::FILE* other_ = nullptr;
};

TEST_F(JournalPriority, EachLineCarriesItsPriorityOnlyWhenTheJournalIsTheStream) {
  struct Case {
    const char* what;
    std::string line;
    host::LogPriority priority;
    const char* prefix;
  };
  // Takes line and priority from the same message, so the cases also check which priority
  // statusPriority gives a record.
  auto record = [](const char* what, uint32_t code, const char* text, const char* prefix) {
    const host::SentMessage message = status(code, text);
    return Case{what, host::statusLine(message), host::statusPriority(message), prefix};
  };
  const uint32_t gaveUp = 0x80000000u | (host::kHostErrorBase + host::kHostRetryGaveUp);
  const Case cases[] = {
      record("an error record", 0x80000000u | 40084, "QHEAD.DBF", "<3>"),
      record("the retry keeper's give-up record", gaveUp, "site 3: no more retries", "<3>"),
      record("a routine record", 4000, "", "<6>"),
      record("a routine record with text", 1001, "North", "<6>"),
      {"a refusal", "taskhost: refusing to start: /srv/q is writable by others",
       host::LogPriority::kError, "<3>"},
      {"a warning", "taskhost: warning: recman.toml is readable by others",
       host::LogPriority::kWarning, "<4>"},
      {"a routine line", "taskhost: running QUEUE_S on /srv/q/", host::LogPriority::kInfo, "<6>"},
  };
  const struct Stream {
    const char* what;
    // The empty string is a case of its own, so "-" has to stand for an unset variable.
    std::string journal;  // JOURNAL_STREAM; "-": unset
    bool prefixed;
  } streams[] = {
      {"the journal is the stream", identity(stream_), true},
      {"no JOURNAL_STREAM", "-", false},
      {"JOURNAL_STREAM names another file", identity(other_), false},
      {"JOURNAL_STREAM is no DEVICE:INODE", identity(stream_) + "x", false},
      {"JOURNAL_STREAM is empty", "", false},
  };
  // The variable changes within one process and the result must follow it, so a decision kept from
  // the first call would fail here.
  for (const Stream& stream : streams) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stream.what) + ", " + c.what);
      if (stream.journal == "-") unsetenv("JOURNAL_STREAM");
      else setenv("JOURNAL_STREAM", stream.journal.c_str(), 1);
      const std::string expected = (stream.prefixed ? c.prefix : "") + c.line;
      EXPECT_EQ(host::logText(fileno(stream_), c.priority, c.line), expected);
      // Empties the file between cases. Without the rewind after it, the next write would start at
      // the old offset and leave zero bytes in front.
      ASSERT_EQ(ftruncate(fileno(stream_), 0), 0);
      std::rewind(stream_);
      host::logPrintf(stream_, c.priority, "%s\n", c.line.c_str());
      EXPECT_EQ(written(), expected + "\n");
    }
  }
}

// A prefix goes before each line that has content to start: the newline at the end of "one\ntwo\n"
// does not open a third line, and an empty text gets no prefix.
TEST_F(JournalPriority, EveryLineOfAText) {
  setenv("JOURNAL_STREAM", identity(stream_).c_str(), 1);
  EXPECT_EQ(host::logText(fileno(stream_), host::LogPriority::kError, "one\ntwo\n"),
            "<3>one\n<3>two\n");
  EXPECT_EQ(host::logText(fileno(stream_), host::LogPriority::kWarning, "one\ntwo"),
            "<4>one\n<4>two");
  EXPECT_EQ(host::logText(fileno(stream_), host::LogPriority::kError, ""), "");
}

}  // namespace
