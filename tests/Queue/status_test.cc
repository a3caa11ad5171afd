// Status records and "queue   " notifications, byte for byte as the host receives them.
#include "task/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "queue_fixture.h"
#include "task/task_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

MessageEnvelope envelopeOf(const host::SentMessage &message) {
  MessageEnvelope envelope;
  EXPECT_EQ(message.envelope.size(), sizeof envelope);
  // The smaller size bounds the copy, because the EXPECT above records a wrong size without
  // stopping the function.
  std::memcpy(&envelope, message.envelope.data(), std::min(message.envelope.size(), sizeof envelope));
  return envelope;
}

template <size_t N>
bool allZero(const uint8_t (&bytes)[N]) {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// Every field of the envelope that the task does not set stays zero.
void expectEnvelope(const host::SentMessage &message, const void *payload, uint16_t length,
                    const char *topic, const char *sender) {
  // Sender and topic are compared as exactly eight bytes, so null bytes inside them count. The
  // payload is compared as an address, and word44 must be -1 rather than zero.
  MessageEnvelope envelope = envelopeOf(message);
  EXPECT_TRUE(allZero(envelope.reserved0));
  EXPECT_EQ(std::string(envelope.sender, 8), std::string(sender, 8));
  EXPECT_EQ(envelope.word12, 0);
  EXPECT_TRUE(allZero(envelope.reserved14));
  EXPECT_EQ(envelope.payload, payload);
  EXPECT_EQ(envelope.payloadLength, length);
  EXPECT_EQ(std::string(envelope.topic, 8), std::string(topic, 8));
  EXPECT_TRUE(allZero(envelope.reserved30));
  EXPECT_EQ(envelope.word44, -1);
  EXPECT_TRUE(allZero(envelope.reserved46));
  EXPECT_EQ(message.payload.size(), length);
}

// The 148 bytes of a status record.
Bytes statusRecord(const std::string &name8, int32_t code, const std::string &text128) {
  EXPECT_EQ(name8.size(), 8u);
  EXPECT_EQ(text128.size(), 128u);
  // The layout by offset: 5 and 0 at 0, the name at 2, two zero bytes at 10, the code at 12, four
  // spaces at 16 and the text at 20, which ends the record at 148.
  Bytes bytes = {5, 0};
  bytes.insert(bytes.end(), name8.begin(), name8.end());
  bytes.insert(bytes.end(), {0, 0});
  // The code goes out low byte first: 4000 (0x0FA0) becomes A0 0F 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(code) >> shift));
  bytes.insert(bytes.end(), 4, ' ');
  bytes.insert(bytes.end(), text128.begin(), text128.end());
  return bytes;
}

std::string padded(const std::string &text, size_t width) {
  std::string field = text;
  field.resize(width, ' ');
  return field;
}

// 200 distinct characters: the cut is visible.
std::string longText(size_t length) {
  // The characters run from '!' to 'z' and start again after 90. Of 200 characters, the last 128
  // begin at index 72 with 'i' and the first 128 with '!', so the two possible cuts cannot be
  // confused.
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('!' + i % 90);
  return text;
}

struct StatusCase {
  const char *name;
  const char *taskName;
  int32_t code;
  bool nullText;
  std::string text;
  std::string nameField;  // 8 characters
  std::string textField;  // 128 characters
};
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class PostStatus : public QueueFixture, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PostStatus, SendsTheRecordByteForByte) {
  const StatusCase &c = GetParam();
  // Whatever an earlier post left in the record must not show through.
  postStatus("XXXXXXXX", 77, longText(128).c_str());
  // Drops the first message but leaves its contents in taskState.status, which is what the second
  // post has to overwrite completely.
  harness->clearSent();

  postStatus(c.taskName, c.code, c.nullText ? nullptr : c.text.c_str());

  auto sent = harness->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isStatus());
  // The envelope must point at the task-wide record itself. Its sender is kTaskName even in the
  // ShortName case, where the record inside carries "AB": the two names come from different
  // sources.
  expectEnvelope(sent[0], &taskState.status, 148, "\0\0\0\0\0\0\0\0", kTaskName);
  Bytes expected = statusRecord(c.nameField, c.code, c.textField);
  EXPECT_EQ(sent[0].payload, expected);
  EXPECT_EQ(std::memcmp(&taskState.status, expected.data(), expected.size()), 0)
      << "the task-wide record keeps what was sent";
}

const std::string k128 = longText(128);
const std::string k200 = longText(200);

// A text over 128 characters loses its beginning: 200 - 128 = 72, hence substr(72). In ErrorCode
// the value 40084 is 0x9C94, so with bit 31 set the record holds 94 9C 00 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostStatus,
    ::testing::Values(
        StatusCase{"EmptyText", kTaskName, 4000, false, "", kTaskName, padded("", 128)},
        StatusCase{"NullText", kTaskName, 9000, true, "", kTaskName, padded("", 128)},
        StatusCase{"Exactly128", kTaskName, 0, false, k128, kTaskName, k128},
        StatusCase{"Text200KeepsItsEnd", kTaskName, 0, false, k200, kTaskName, k200.substr(72)},
        StatusCase{"LeadingSpacesDropped", kTaskName, 1001, false, "   QREP.DBF", kTaskName,
                   padded("QREP.DBF", 128)},
        StatusCase{"ShortName", "AB", 4000, false, "x", "AB      ", padded("x", 128)},
        StatusCase{"ErrorCode", kTaskName, static_cast<int32_t>(0x80000000u + 40084), false,
                   "QHEAD.DBF", kTaskName, padded("QHEAD.DBF", 128)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueueFixture, NotificationCarriesEventAndSiteOnTheQueueTopic) {
  notifyQueue(kEventOutputReady, 4242);

  auto sent = harness->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "queue   ");
  MessageEnvelope envelope = envelopeOf(sent[0]);
  // The expected payload address is taken from the envelope itself, so this call leaves the
  // address open and checks the length, topic, sender and fixed fields.
  expectEnvelope(sent[0], envelope.payload, 136, "queue   ", kTaskName);
  Bytes expected(136, 0);
  expected[0] = 10;
  expected[4] = 2;
  // The site number is also stored low byte first: 4242 is 0x1092, giving 0x92 at byte 8 and 0x10
  // at byte 9.
  expected[8] = 4242 & 0xFF;
  expected[9] = 4242 >> 8;
  EXPECT_EQ(sent[0].payload, expected);
}

// A task without a name (hostTaskName() null) sends with a zero sender.
TEST_F(QueueFixture, SenderIsZeroWhenTheTaskHasNoName) {
  // Destroyed before its replacement is built; a plain assignment would construct the new harness
  // while the old one still existed.
  harness.reset();
  harness = std::make_unique<host::TaskHarness>(dataDir, clock.get(), nullptr);
  ASSERT_EQ(hostTaskName(), nullptr);

  postStatus(kTaskName, 4000, "");
  notifyQueue(kEventOutputReady, 1);

  auto sent = harness->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto &message : sent)
    EXPECT_EQ(std::string(envelopeOf(message).sender, 8), std::string(8, '\0'));
  // The name in the record comes from the argument of postStatus, so a missing host name empties
  // the envelope's sender alone.
  EXPECT_EQ(sent[0].taskName(), kTaskName) << "the record still names the task";
}

}  // namespace
