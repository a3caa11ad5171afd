// The host services of vantor.h, run through the task harness on the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/environment.h"
#include "host/task_harness.h"
#include "host_test_support.h"
#include "vantor.h"

namespace {

// Handlers note what they receive in the shared vector seen, and the tests compare it with what
// they posted through the harness or sent with hostSend. A message reaches a handler only once a
// table is registered and the task then calls hostPause, so the tests look at seen after a pause.
// hostSend also leaves a copy in harness->sent(), whatever table is registered. A harness makes
// the thread that creates it a task for as long as it lives; the last tests call the services on a
// thread without one.
constexpr uint32_t kStart = 1800000000u;

// What the handlers saw, in order: the code, the thread, and for a topic the envelope copy.
struct Seen {
  int32_t code = 0;
  std::thread::id thread;
  int32_t stopValue = 0;
  bool nullArgument = false;
  std::string topic;
  std::vector<uint8_t> payload;
  // Kept apart from payload.size(), which stays 0 when the envelope carries a null payload
  // pointer.
  uint16_t payloadLength = 0;
};
// Global because a handler is a plain function with no context argument. It needs no lock:
// handlers run on the test thread, inside hostPause. SetUp empties it for each fixture test.
std::vector<Seen> seen;

Seen seenNow(int32_t code) {
  Seen s;
  s.code = code;
  s.thread = std::this_thread::get_id();
  return s;
}
void onStop(const void* argument) {
  Seen s = seenNow(MESSAGE_STOP);
  s.stopValue = *static_cast<const int32_t*>(argument);
  seen.push_back(s);
}
void onStatus(const void* argument) {
  Seen s = seenNow(MESSAGE_STATUS_REQUEST);
  s.nullArgument = argument == nullptr;
  seen.push_back(s);
}
void onTopic(const void* argument) {
  const auto* envelope = static_cast<const MessageEnvelope*>(argument);
  Seen s = seenNow(MESSAGE_TOPIC);
  // The topic field is eight characters, blank-padded, so the length is given rather than looked
  // for with a terminator.
  s.topic.assign(envelope->topic, 8);
  s.payloadLength = envelope->payloadLength;
  const auto* bytes = static_cast<const uint8_t*>(envelope->payload);
  if (bytes) s.payload.assign(bytes, bytes + envelope->payloadLength);
  seen.push_back(s);
}

// A table is passed without a length; the entry with code 0 ends it.
const HandlerEntry allCodes[] = {{MESSAGE_STOP, onStop}, {MESSAGE_STATUS_REQUEST, onStatus},
                                 {MESSAGE_TOPIC, onTopic}, {0, nullptr}};
const HandlerEntry stopOnly[] = {{MESSAGE_STOP, onStop}, {0, nullptr}};

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    harness = std::make_unique<host::TaskHarness>(dir.path(), &clock);
  }
  // The harness holds a pointer to clock, so it goes while the clock still exists.
  void TearDown() override { harness.reset(); }

  // Sends a status record of the frozen layout.
  static void sendStatus(int32_t code, const char* text) {
    // Blanks fill what is not set: the task name is at bytes 2 to 9, the code at 12 to 15 and the
    // text from 20 on. The text can be at most 128 bytes, and the calling thread must have a task
    // name.
    uint8_t record[148];
    std::memset(record, ' ', sizeof record);
    std::memcpy(record + 2, hostTaskName(), 8);
    std::memcpy(record + 12, &code, 4);
    std::memcpy(record + 20, text, std::strlen(text));
    // The zeroed topic is what makes the host take this for a status record.
    MessageEnvelope envelope{};
    envelope.payload = record;
    envelope.payloadLength = sizeof record;
    hostSend(&envelope);
    // Had hostSend kept the pointer, sent() would now show X in place of the name, code and text.
    std::memset(record, 'X', sizeof record);  // the envelope was temporary
  }
  static void sendTopic(const char* topic, int32_t event) {
    uint8_t record[136] = {};
    std::memcpy(record + 4, &event, 4);
    MessageEnvelope envelope{};
    std::memcpy(envelope.topic, topic, 8);
    envelope.payload = record;
    envelope.payloadLength = sizeof record;
    hostSend(&envelope);
    // The same check for topics: a kept pointer would give the event as 0xEEEEEEEE instead of the
    // number sent, and clearing the envelope does the same for the topic name.
    std::memset(record, 0xEE, sizeof record);
    std::memset(&envelope, 0, sizeof envelope);
  }

  hosttest::TempDir dir;
  host::VirtualClock clock{kStart};
  std::unique_ptr<host::TaskHarness> harness;
};

TEST_F(HostServices, EveryCodeReachesItsHandlerInsideAPauseOnTheTaskThread) {
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  EXPECT_TRUE(harness->handlersRegistered());
  const uint8_t payload[12] = {10, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  // Posted from another thread; nothing runs until the task pauses.
  std::thread other([&] {
    harness->deliverStop(5);
    harness->deliverStatusRequest();
    harness->deliverTopic("queue   ", payload, sizeof payload);
  });
  // Joined before the check, so all three messages are surely posted and seen is empty only
  // because no pause has run.
  other.join();
  EXPECT_TRUE(seen.empty());

  // Even a pause of no length delivers everything pending, in the order posted.
  hostPause(0);
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_EQ(seen[0].code, MESSAGE_STOP);
  EXPECT_EQ(seen[0].stopValue, 5);
  EXPECT_EQ(seen[1].code, MESSAGE_STATUS_REQUEST);
  EXPECT_TRUE(seen[1].nullArgument);
  EXPECT_EQ(seen[2].code, MESSAGE_TOPIC);
  EXPECT_EQ(seen[2].topic, "queue   ");
  EXPECT_EQ(seen[2].payloadLength, sizeof payload);
  EXPECT_EQ(seen[2].payload, std::vector<uint8_t>(payload, payload + sizeof payload));
}

TEST_F(HostServices, MessagesWaitForATableAndAreDroppedWhenTheTableLacksTheirCode) {
  harness->deliverStop(0);
  harness->deliverStatusRequest();
  hostPause(10);
  EXPECT_TRUE(seen.empty()) << "no table yet: the messages wait";

  ASSERT_EQ(hostRegisterHandlers(stopOnly), 0);
  // This pause takes both waiting messages off the queue, though only the stop has a handler.
  hostPause(10);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, MESSAGE_STOP);

  // The status request was dropped, not kept for a later table.
  ASSERT_EQ(hostUnregisterHandlers(stopOnly), 0);
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  hostPause(10);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HostServices, RegistrationAndEndTask) {
  EXPECT_NE(hostRegisterHandlers(nullptr), 0);
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  EXPECT_NE(hostUnregisterHandlers(stopOnly), 0) << "not the registered table";
  EXPECT_FALSE(harness->endTaskCalled());

  harness->deliverStop(0);
  hostEndTask();
  EXPECT_TRUE(harness->endTaskCalled());
  EXPECT_FALSE(harness->handlersRegistered());
  // With a table in place again, a stop that was still pending would be delivered by the next
  // pause, so an empty seen proves it was dropped.
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  hostPause(0);
  EXPECT_TRUE(seen.empty()) << "end of task drops what was pending";
}

TEST_F(HostServices, StatusRecordIsCopiedWithTheHostClock) {
  // 42000 ms move the clock 42 whole seconds, and the record's time must be the clock at the send,
  // kStart + 42.
  clock.advance(42000);
  sendStatus(static_cast<int32_t>(0x80000000u | 40084), "QREP.DBF");
  std::vector<host::SentMessage> sent = harness->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].isStatus());
  EXPECT_EQ(sent[0].topic, "");
  EXPECT_EQ(sent[0].envelope.size(), sizeof(MessageEnvelope));
  EXPECT_EQ(sent[0].payload.size(), 148u);
  // Compared as unsigned because the top bit makes the int32_t code negative.
  EXPECT_EQ(static_cast<uint32_t>(sent[0].code()), 0x80000000u | 40084);
  // The blanks after the text are cut off, while the task name below keeps its eighth character, a
  // blank.
  EXPECT_EQ(sent[0].text(), "QREP.DBF");
  EXPECT_EQ(sent[0].taskName(), "QUEUE_S ");
  EXPECT_EQ(sent[0].time, kStart + 42);
  harness->clearSent();
  EXPECT_TRUE(harness->sent().empty());
}

TEST_F(HostServices, TopicMessageReachesTheSenderOnlyThroughACode10Handler) {
  ASSERT_EQ(hostRegisterHandlers(stopOnly), 0);
  sendTopic("queue   ", 2);
  // Uses up the first topic message without a handler, so the single entry in seen further down
  // can only come from the second send.
  hostPause(0);
  EXPECT_TRUE(seen.empty());

  ASSERT_EQ(hostUnregisterHandlers(stopOnly), 0);
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  sendTopic("queue   ", 2);
  hostPause(0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].topic, "queue   ");
  ASSERT_EQ(seen[0].payload.size(), 136u);
  int32_t event;
  std::memcpy(&event, seen[0].payload.data() + 4, 4);
  EXPECT_EQ(event, 2) << "the copy, not the sender's buffer overwritten after the send";

  std::vector<host::SentMessage> sent = harness->sent();
  // Both sends are recorded, also the one that no handler took.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic, "queue   ");
  EXPECT_FALSE(sent[1].isStatus());
}

TEST_F(HostServices, PauseOnTheRealClockReturnsWhenAMessageArrives) {
  // The fixture's harness runs on the virtual clock; it goes first so that this thread has only
  // the real-clock task.
  harness.reset();
  host::TaskHarness real(dir.path(), nullptr);
  ASSERT_EQ(hostRegisterHandlers(allCodes), 0);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    real.deliverStatusRequest();
  });
  auto began = std::chrono::steady_clock::now();
  // The message comes after about 50 ms. The 20 s limit below leaves room for a slow machine, yet
  // is well short of the 30 s a pause that missed the wake-up would take.
  hostPause(30000);
  auto waited = std::chrono::steady_clock::now() - began;
  other.join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LT(waited, std::chrono::seconds(20)) << "the pause ran out instead of waking";
  hostUnregisterHandlers(allCodes);
}

struct DataDirectoryCase {
  const char* given;
  const char* served;
};
// GoogleTest finds this by argument-dependent lookup and shows the path in test output instead of
// the struct's raw bytes.
void PrintTo(const DataDirectoryCase& c, std::ostream* out) { *out << '"' << c.given << '"'; }

class DataDirectory : public ::testing::TestWithParam<DataDirectoryCase> {};

TEST_P(DataDirectory, HasExactlyOneTrailingSlash) {
  host::TaskHarness harness(GetParam().given, nullptr);
  EXPECT_STREQ(hostDataDirectory(), GetParam().served);
}

// Missing slashes are added and surplus ones removed: "/tmp/x///" loses two, "data" gains one, and
// "/" stays as it is rather than becoming "//".
INSTANTIATE_TEST_SUITE_P(Prefixes, DataDirectory,
                         ::testing::Values(DataDirectoryCase{"/tmp/x", "/tmp/x/"},
                                           DataDirectoryCase{"/tmp/x/", "/tmp/x/"},
                                           DataDirectoryCase{"/tmp/x///", "/tmp/x/"},
                                           DataDirectoryCase{"data", "data/"},
                                           DataDirectoryCase{"/", "/"},
                                           DataDirectoryCase{"", "./"}));

TEST(TaskName, IsEightCharactersOrNull) {
  {
    host::TaskHarness harness("/tmp", nullptr, "QUEUE_S ");
    ASSERT_NE(hostTaskName(), nullptr);
    EXPECT_EQ(std::string(hostTaskName(), 8), "QUEUE_S ");
  }
  {
    host::TaskHarness harness("/tmp", nullptr, "AB");
    // A short name is padded to eight characters, here with six blanks. The explicit length in the
    // comparison means no terminator is relied on.
    EXPECT_EQ(std::string(hostTaskName(), 8), "AB      ");
  }
  {
    host::TaskHarness harness("/tmp", nullptr, nullptr);
    EXPECT_EQ(hostTaskName(), nullptr);
  }
  // A thread that is no task.
  EXPECT_EQ(hostTaskName(), nullptr);
  EXPECT_STREQ(hostDataDirectory(), "./");
}

TEST(NoTask, ServicesAnswerWithoutATask) {
  EXPECT_NE(hostRegisterHandlers(allCodes), 0);
  MessageEnvelope envelope{};
  hostSend(&envelope);  // goes nowhere, and does not crash
  hostEndTask();
  uint32_t now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // The two clock readings are taken at different moments, so they may differ by up to five
  // seconds.
  EXPECT_NEAR(static_cast<double>(hostNow()), static_cast<double>(now), 5.0);
}

}  // namespace
