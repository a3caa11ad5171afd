// `queuectl heads` and `items`: every field decoded, as text and as JSON.
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using nlohmann::json;

// 365 days of 1970 plus 165 days of 1971 give 15 June 1971, 00:00 UTC. The middle of a month lets
// the tests look for "1971-06-" in any time zone, since no offset moves the date out of June.
constexpr uint32_t kMidJune1971 = (365 + 165) * 86400;

// Adds nothing to QueuectlTest but a suite name of its own; data_ and q() come from the base.
class QueuectlInspect : public QueuectlTest {};

// Site 3 has its fields filled with recognisable values. Site 4 covers the other side: a state
// without a name and a last activity of zero, printed as "never (0)".
TEST_F(QueuectlInspect, HeadsShowEveryFieldDecoded) {
  QueueHeadRecord head = {};
  head.siteNumber = 3;
  head.state = SITE_NO_UNXLATE;
  head.siteReference = 30;
  head.headerInfo[0] = 0xAB;
  // Eight bytes with a trailing blank and no terminator. The JSON check below expects "LABTASK",
  // so the padding has to be dropped on output.
  std::memcpy(head.taskName, "LABTASK ", 8);
  head.lastActivity = kMidJune1971;
  head.queueInfo[1] = 0x01;
  data_.putHeadRecord(head);
  data_.putHead(4, 99, 40, 0);

  Outcome text = q({"heads"});
  ASSERT_EQ(text.status, 0) << text;
  // The newline after "state 99" is part of the match: it proves that no name follows a number
  // that has none. In the queue info the leading zero byte must stay, because it gives the
  // position of the 01 after it; just the zeros behind the last set byte are folded into "(then
  // zero)".
  for (const char* line :
       {"site 3: state 21 no-unxlate-file", "  reference      30", "  task           LABTASK",
        "  last activity  1971-06-", "  header info    ab (then zero)",
        "  queue info     0001 (then zero)", "site 4: state 99\n", "  last activity  never (0)"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text;
  }

  Outcome listed = q({"heads", "--json"});
  ASSERT_EQ(listed.status, 0) << listed;
  json heads = json::parse(listed.out);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0]["site"], 3);
  EXPECT_EQ(heads[0]["state"], 21);
  EXPECT_EQ(heads[0]["stateName"], "no-unxlate-file");
  EXPECT_EQ(heads[0]["reference"], 30);
  EXPECT_EQ(heads[0]["taskName"], "LABTASK");
  EXPECT_EQ(heads[0]["lastActivity"], kMidJune1971);
  // JSON writes the field at full length where the text folds the zeros: 2 + 30 hex digits are 16
  // bytes here, and 4 + 76 digits are 40 bytes for the queue info.
  EXPECT_EQ(heads[0]["headerInfo"], "ab" + std::string(30, '0'));
  EXPECT_EQ(heads[0]["queueInfo"], "0001" + std::string(76, '0'));
  // A state without a name leaves the key out, so a reader must test for it before using it.
  EXPECT_FALSE(heads[1].contains("stateName"));
}

TEST_F(QueuectlInspect, ItemsDecodeThePayloadOfTheirType) {
  // The heads are needed as well as the items: `items --site` refuses a site that has no head.
  data_.putHead(1, SITE_OUTBOUND_PENDING, 1, 0);
  data_.putHead(2, SITE_OUTBOUND_PENDING, 2, 0);
  QueueItemRecord report = queue_run::reportItem(1, ITEM_CUMULATIVE_REPORT_2, 12, REPORT_INQUIRY);
  report.state = ITEM_READY;
  report.created = kMidJune1971;
  std::strcpy(report.filePath, "/srv/out/a.txt");
  report.value = -4;
  QueueItemRecord ack = queue_run::outboundItem(1, ITEM_ACKNOWLEDGEMENT);
  AcknowledgementPayload ackPayload = {ACK_SAMPLE, 99};
  std::memcpy(ack.payload, &ackPayload, sizeof ackPayload);
  QueueItemRecord token = queue_run::outboundItem(1, ITEM_TOKEN_FILE);
  // The byte 0xff never occurs in UTF-8. The hex escape ends at the blank, which is not a hex
  // digit. Text output must pass the byte through unchanged, while JSON must replace it to stay
  // parseable.
  TokenFilePayload tokenPayload = {"/srv/t.dat", "token \xff text"};  // not UTF-8
  std::memcpy(token.payload, &tokenPayload, sizeof tokenPayload);
  // Type 200 has no name and no known payload layout, so its payload is expected as raw hex. With
  // byte 2 set to 7f and the two before it zero, that is 00007f.
  QueueItemRecord odd = queue_run::outboundItem(2, 200);
  odd.state = 35;
  odd.payload[2] = 0x7f;
  uint32_t positions[] = {data_.putItem(report), data_.putItem(ack), data_.putItem(token),
                          data_.putItem(odd)};

  Outcome text = q({"items", "--long"});
  ASSERT_EQ(text.status, 0) << text;
  const std::string p = std::to_string(positions[0]);
  for (const std::string& line : std::vector<std::string>{
           "item " + p + ": site 1, type 12 cumulative-report-2, state 6 ready",
           "  created  1971-06-", "  file     /srv/out/a.txt", "  value    -4",
           "  payload  key 12, report kind 2 (inquiry)", "  payload  ack kind 2 (sample), key 99",
           "  payload  path \"/srv/t.dat\", text \"token \xff text\"",
           ": site 2, type 200, state 35\n", "  payload  00007f (then zero)"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text;
  }

  Outcome one = q({"items", "--site", "2", "--json"});
  ASSERT_EQ(one.status, 0) << one;
  json items = json::parse(one.out);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["position"], positions[3]);
  EXPECT_EQ(items[0]["type"], 200);
  EXPECT_FALSE(items[0].contains("typeName"));
  // Unlike the header info of a head, this hex stops at the last byte that is not zero. The
  // decoded payload is still present, as an empty object.
  EXPECT_EQ(items[0]["payloadHex"], "00007f");
  EXPECT_EQ(items[0]["payload"], json::object());

  Outcome all = q({"items", "--json"});
  ASSERT_EQ(all.status, 0) << all;
  items = json::parse(all.out);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["typeName"], "cumulative-report-2");
  EXPECT_EQ(items[0]["stateName"], "ready");
  EXPECT_EQ(items[0]["created"], kMidJune1971);
  EXPECT_EQ(items[0]["filePath"], "/srv/out/a.txt");
  EXPECT_EQ(items[0]["value"], -4);
  // Each inner pair starts with a string, so the json constructor builds an object, and the
  // comparison does not depend on the order of the keys.
  EXPECT_EQ(items[0]["payload"], json({{"key", 12}, {"reportKind", 2}, {"reportKindName", "inquiry"}}));
  EXPECT_EQ(items[1]["payload"], json({{"ackKind", 2}, {"ackKindName", "sample"}, {"key", 99}}));
  EXPECT_EQ(items[2]["payload"]["path"], "/srv/t.dat");
  EXPECT_EQ(items[2]["payload"]["text"], "token \xEF\xBF\xBD text");  // replaced, still JSON
}

TEST_F(QueuectlInspect, ItemsPrintOneLineEachAndFilter) {
  data_.putHead(1, SITE_OUTPUT_READY, 1, 0);
  data_.putHead(2, SITE_OUTPUT_READY, 2, 0);
  // Ages are counted back from the current time, as the tool measures them against its own clock.
  // The few seconds until it runs do not change 3d, 2h, 5h or 10m.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  auto item = [&](int32_t site, uint16_t type, int16_t state, uint32_t age, const char* file) {
    QueueItemRecord record = queue_run::outboundItem(site, type);
    record.state = state;
    record.created = now - age;
    std::strcpy(record.filePath, file);
    return data_.putItem(record);
  };
  const uint32_t ready = item(1, ITEM_SAMPLE_REPORT, ITEM_READY, 3 * 86400, "/srv/out/a.txt");
  const uint32_t failed = item(1, ITEM_TOKEN_FILE, 32, 2 * 3600, "");
  const uint32_t queued = item(2, 200, ITEM_QUEUED, 5 * 3600, "");
  const uint32_t other = item(2, ITEM_SAMPLE_REPORT, 31, 600, "");

  Outcome all = q({"items"});
  ASSERT_EQ(all.status, 0) << all;
  const std::string p = std::to_string(ready);
  // The position column is 7 wide, so the row is padded by the length of the number: position 12
  // gets five blanks. The other rows are matched from their type column on, which spares them the
  // padding.
  const std::string lines[] = {
      "POS    SITE  TYPE                 STATE                 AGE   FILE\n",
      std::string(p + std::string(7 - p.size(), ' ') +
                  "1     sample-report        ready                 3d    /srv/out/a.txt\n"),
      "token-file           translator state 32   2h    -\n",
      "type 200             queued                5h    -\n",
      "translator state 31   10m   -\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(all.out.find(line), std::string::npos) << line << "\n" << all;
  }
  EXPECT_EQ(all.out.find("payload"), std::string::npos) << "the long form only with --long";

  // Returns the positions in the order printed, so the comparisons below check order as well as
  // selection. EXPECT is used because ASSERT returns without a value and would not compile in a
  // lambda that returns one.
  auto positionsOf = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"items", "--json"});
    Outcome run = q(arguments);
    EXPECT_EQ(run.status, 0) << run;
    std::vector<uint32_t> found;
    for (const json& entry : json::parse(run.out)) found.push_back(entry["position"]);
    return found;
  };
  // States 31 and 32 count as failed; ready and queued do not. The cases below show how filters
  // combine: a repeated --state widens the choice, by name or by number, while different options
  // narrow it. With --site 2 --limit 1 the first of that site's two items remains.
  EXPECT_EQ(positionsOf({"--failed"}), (std::vector<uint32_t>{failed, other}));
  EXPECT_EQ(positionsOf({"--state", "ready", "--state", "31"}), (std::vector<uint32_t>{ready, other}));
  EXPECT_EQ(positionsOf({"--type", "sample-report"}), (std::vector<uint32_t>{ready, other}));
  EXPECT_EQ(positionsOf({"--site", "2", "--limit", "1"}), (std::vector<uint32_t>{queued}));
  EXPECT_EQ(positionsOf({"--failed", "--site", "1"}), (std::vector<uint32_t>{failed}));
  EXPECT_EQ(q({"items", "--state", "6", "--site", "2"}).out,
            "no item for site 2 matches in " + data_.path() + "/QREP.DBF\n");
  expectRefused(q({"items", "--state", "done"}), "--state \"done\" is not an item state");
  expectRefused(q({"items", "--limit", "0"}), "--limit \"0\" is not a whole number above 0");
  expectRefused(q({"items", "--type", "report"}), "unknown type \"report\"");
}

// The block of `heads` text that belongs to one site.
std::string headBlock(const std::string& text, int32_t site) {
  // The colon after the number keeps site 1 from matching the block of site 12.
  const std::string start = "site " + std::to_string(site) + ": state";
  size_t at = text.find(start);
  if (at == std::string::npos) return "";
  // Detail lines are indented, so "site " directly after a newline can only open the next block.
  // The + 1 below keeps the newline that ends this block; the last block runs to the end of the
  // text. An unknown site gives an empty string, which the caller asserts against.
  size_t end = text.find("\nsite ", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// Joins positions as the tool prints them: 4, 7 and 9 become "4, 7, 9", and an empty list becomes
// an empty string.
std::string positionsText(const std::vector<uint32_t>& positions) {
  std::string text;
  for (uint32_t position : positions) text += (text.empty() ? "" : ", ") + std::to_string(position);
  return text;
}

// Works out the expected time from the stored records. The site's stored items are paired with
// site.items by index, so both must have the same order and length. Zero stands for "none found
// yet".
uint32_t oldestCreated(queue_run::DataDir& data, const WorkSite& site) {
  uint32_t oldest = 0;
  size_t i = 0;
  for (const queue_run::StoredItem& stored : data.items(site.site)) {
    // The index advances in the first operand, before && can cut the test short, so delivered
    // items are counted too and the pairing holds.
    if (site.items[i++].undelivered && (oldest == 0 || stored.record.created < oldest)) {
      oldest = stored.record.created;
    }
  }
  return oldest;
}

TEST_F(QueuectlInspect, HeadsCountTheWorkASiteHasNotDeliveredWhateverItsState) {
  const auto positions = putWorkSites(data_, kMidJune1971);
  Outcome text = q({"heads"});
  ASSERT_EQ(text.status, 0) << text;
  Outcome listed = q({"heads", "--json"});
  ASSERT_EQ(listed.status, 0) << listed;
  const json heads = json::parse(listed.out);
  ASSERT_EQ(heads.size(), workSites().size());
  // Index i links three lists: the work sites, the positions stored for them and the heads in the
  // output. All must keep the same order.
  for (size_t i = 0; i < workSites().size(); ++i) {
    const WorkSite& site = workSites()[i];
    SCOPED_TRACE(site.what);
    const std::string block = headBlock(text.out, site.site);
    ASSERT_FALSE(block.empty()) << text;
    const std::vector<uint32_t> undelivered = undeliveredOf(site, positions[i]);
    EXPECT_EQ(heads[i]["site"], site.site);
    EXPECT_EQ(heads[i]["undelivered"], undelivered.size());
    // A null oldest marks a site with nothing undelivered: the text has no such line at all, while
    // JSON keeps the key with null.
    if (site.oldest == nullptr) {
      EXPECT_EQ(block.find("undelivered"), std::string::npos) << block;
      EXPECT_TRUE(heads[i]["oldestUndelivered"].is_null()) << heads[i];
      continue;
    }
    // One item at position 4 reads "1 item (position 4)", two read "2 items (positions 4, 7)". The
    // match stops before the creation time.
    const std::string line = "  undelivered    " + std::to_string(undelivered.size()) +
                             (undelivered.size() == 1 ? " item (position " : " items (positions ") +
                             positionsText(undelivered) + "), oldest " + site.oldest + " (created ";
    EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
    EXPECT_EQ(heads[i]["oldestUndelivered"], oldestCreated(data_, site));
    // Just a lower bound, since the exact age depends on when the test runs.
    EXPECT_GE(heads[i]["oldestUndeliveredAgeSeconds"].get<uint32_t>(), 60u);
  }
}

TEST_F(QueuectlInspect, PurgeDryRunNamesTheUndeliveredItemsThatWouldGo) {
  // Every site fell silent in 1971: the next purge removes them all, delivered or not.
  const auto positions = putWorkSites(data_, kMidJune1971);
  Outcome text = q({"purge", "--dry-run"});
  ASSERT_EQ(text.status, 0) << text;
  Outcome listed = q({"purge", "--dry-run", "--json"});
  ASSERT_EQ(listed.status, 0) << listed;
  const json out = json::parse(listed.out);
  ASSERT_EQ(out["sites"].size(), workSites().size()) << out;
  size_t total = 0;
  for (size_t i = 0; i < workSites().size(); ++i) {
    const WorkSite& site = workSites()[i];
    SCOPED_TRACE(site.what);
    const std::vector<uint32_t> undelivered = undeliveredOf(site, positions[i]);
    total += undelivered.size();
    const json& entry = out["sites"][i];
    EXPECT_EQ(entry["site"], site.site);
    // Here "undelivered" is the list of positions, whereas `heads` gives a count under the same
    // key.
    EXPECT_EQ(entry["undelivered"], json(undelivered));
    const std::string label = std::string("  site ") + std::to_string(site.site) + " (" + site.name + "): ";
    // JSON lists every site that would go, but the text names just those that would lose
    // undelivered work.
    if (undelivered.empty()) {
      EXPECT_EQ(text.out.find(label), std::string::npos) << "nothing new for a site whose work is done\n" << text;
      EXPECT_TRUE(entry["oldestUndelivered"].is_null()) << entry;
      continue;
    }
    const bool one = undelivered.size() == 1;
    const std::string line = label + std::to_string(undelivered.size()) +
                             (one ? " undelivered item would be removed: position "
                                  : " undelivered items would be removed: positions ") +
                             positionsText(undelivered) + (one ? " (queued since " : " (the oldest queued since ");
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(entry["oldestUndelivered"], oldestCreated(data_, site));
  }
  EXPECT_EQ(out["undeliveredItems"], total);
  // The 5 is written out while the total is computed, so adding a site to workSites() means
  // changing this line too.
  EXPECT_NE(text.out.find("the next purge removes 5 sites (retention 4 days, queue:parms1), with " +
                          std::to_string(total) + " undelivered items\n"),
            std::string::npos) << text;
}

TEST_F(QueuectlInspect, ARefusedReceivedFileIsListedAsFailed) {
  const auto positions = putWorkSites(data_, kMidJune1971);
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < workSites().size(); ++i) {
    // In a site marked as failed, the first item is the one expected in the list.
    if (workSites()[i].failed) expected.push_back(positions[i][0]);
  }
  // Without this, a set of sites with no failed one would let two empty lists compare equal and
  // prove nothing.
  ASSERT_FALSE(expected.empty());
  Outcome run = q({"items", "--failed", "--json"});
  ASSERT_EQ(run.status, 0) << run;
  std::vector<uint32_t> found;
  for (const json& entry : json::parse(run.out)) found.push_back(entry["position"]);
  EXPECT_EQ(found, expected) << run;
}

TEST_F(QueuectlInspect, EmptyTablesAndAnUnknownSite) {
  Outcome heads = q({"heads"});
  EXPECT_EQ(heads.status, 0);
  EXPECT_EQ(heads.out, "no site in " + data_.path() + "/QHEAD.DBF\n");
  EXPECT_EQ(q({"heads", "--json"}).out, "[]\n");
  // With a head but no items, site 1 gets a plain "no item" answer; site 8 has no head and is
  // refused.
  data_.putHead(1, 0, 1, 0);
  EXPECT_EQ(q({"items", "--site", "1"}).out, "no item for site 1 in " + data_.path() + "/QREP.DBF\n");
  expectRefused(q({"items", "--site", "8"}), "no site 8 in QHEAD.DBF");
}

}  // namespace
}  // namespace queuectl_test
