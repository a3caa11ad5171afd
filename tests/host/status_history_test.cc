// The host's memory of status records: the last ones, and the errors apart, so that the records
// of a busy site do not push an error out before anyone asked for it.
#include <gtest/gtest.h>

#include <cstring>

#include "host/status_history.h"

namespace {

host::SentMessage status(int32_t code) {
  host::SentMessage message;
  message.payload.assign(148, 0);
  std::memcpy(message.payload.data() + host::kStatusCodeOffset, &code, sizeof code);
  return message;
}

int32_t errorCode(int32_t base) { return static_cast<int32_t>(host::kErrorBit | static_cast<uint32_t>(base)); }

TEST(StatusHistory, KeepsTheLastRecordsAndTheErrorsApart) {
  host::StatusHistory history;
  history.add(status(errorCode(40084)));
  history.add(status(errorCode(100000126)));
  for (int i = 0; i < 50; ++i) history.add(status(i % 2 ? 4000 : 1001));
  host::SentMessage topic = status(2);
  topic.topic = "queue   ";
  history.add(topic);

  std::vector<host::SentMessage> records = history.records();
  ASSERT_EQ(records.size(), host::StatusHistory::kRecords);
  EXPECT_EQ(records.back().code(), 4000) << "the newest last; the topic message is not kept";
  EXPECT_EQ(records.front().code(), 1001);
  std::vector<host::SentMessage> errors = history.errors();
  ASSERT_EQ(errors.size(), 2u) << "pushed out of the records, not out of the errors";
  EXPECT_EQ(errors[0].code(), errorCode(40084));
  EXPECT_EQ(errors[1].code(), errorCode(100000126));

  for (int i = 0; i < 20; ++i) history.add(status(errorCode(40000 + i)));
  errors = history.errors();
  ASSERT_EQ(errors.size(), host::StatusHistory::kErrors);
  EXPECT_EQ(errors.front().code(), errorCode(40004));
  EXPECT_EQ(errors.back().code(), errorCode(40019));
}

}  // namespace
