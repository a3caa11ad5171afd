// The site information syntax the example modules read their folders from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include "site_info.h"
}

namespace {

// Holds std::string copies, so the results outlive the locals of parse() and EXPECT_EQ compares
// text, not addresses.
struct Result {
  int status;
  std::string outbox, quarantine, transfer, error;
};

// Lays the text out as the fixed 100-byte block the modules receive. Shorter text is followed by
// zeros; text of exactly 100 bytes fills the block and leaves no terminator, which one case relies
// on (8 + 92 characters). Anything longer would be cut without notice.
Result parse(const std::string& info) {
  char block[100] = {};
  std::memcpy(block, info.data(), std::min(info.size(), sizeof block));
  SiteFolders folders;
  char error[160] = "";
  Result result;
  result.status = parseSiteInfo(block, &folders, error, sizeof error);
  // Copied whatever the status, so parseSiteInfo must leave terminated strings in the folders even
  // when it refuses the text.
  result.outbox = folders.outbox;
  result.quarantine = folders.quarantine;
  result.transfer = folders.transfer;
  result.error = error;
  return result;
}

// An absolute path stands as given, a relative one is joined to dir=, and a folder not named
// becomes its default name under dir=. So with dir=/a, outbox=out gives /a/out and the missing
// transfer gives /a/transfer. Without dir= a folder not named stays empty. Blanks around names and
// values, and empty pairs, are skipped.
TEST(SiteInfo, FoldersComeFromTheirNamesOrFromDir) {
  const struct Case {
    std::string info, outbox, quarantine, transfer;
  } cases[] = {
      {"dir=/srv/north", "/srv/north/outbox", "/srv/north/quarantine", "/srv/north/transfer"},
      {"dir=/a;outbox=out;quarantine=/q", "/a/out", "/q", "/a/transfer"},
      {" outbox = /o ; ;transfer=/t ", "/o", "", "/t"},
      {"", "", "", ""},
      // All 100 bytes and no terminator: read as 100 characters, nothing beyond.
      {"outbox=/" + std::string(92, 'x'), "/" + std::string(92, 'x'), "", ""},
  };
  for (const Case& c : cases) {
    Result result = parse(c.info);
    EXPECT_EQ(result.status, 0) << c.info << ": " << result.error;
    EXPECT_EQ(result.outbox, c.outbox) << c.info;
    EXPECT_EQ(result.quarantine, c.quarantine) << c.info;
    EXPECT_EQ(result.transfer, c.transfer) << c.info;
  }
}

TEST(SiteInfo, FlushIsPerItemUnlessTheSiteAsksForPerSite) {
  for (const auto& [info, perSite] : {std::pair<const char*, int>{"dir=/a", 0},
                                      {"dir=/a;flush=item", 0},
                                      {"dir=/a; flush = site", 1}}) {
    char block[100] = {};  // the SiteInfo block
    std::memcpy(block, info, std::strlen(info));
    SiteFolders folders;
    char error[160];
    // Stops the test at a refusal, as the flag checked next means something only after a
    // successful parse.
    ASSERT_EQ(parseSiteInfo(block, &folders, error, sizeof error), 0) << info << ": " << error;
    EXPECT_EQ(folders.flushPerSite, perSite) << info;
  }
}

// Type n is bit n of requestTypes, so "5 , 1" gives 32 + 2 = 34, in whatever order the types are
// listed. Numbers are decimal even with a leading zero: 011 is type 11, not octal 9.
TEST(SiteInfo, RequestsListTheTypesAReceivedItemMayAskFor) {
  const struct Case {
    const char* info;
    int allowed;
    uint32_t types;
  } cases[] = {
      {"dir=/a", 0, 0},
      {"dir=/a;requests=5", 1, 1u << 5},
      {"dir=/a; requests = 5 , 1 ", 1, (1u << 5) | (1u << 1)},
      {"requests=1,3,4,5,8,11,13;dir=/a",
       1, (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 11) | (1u << 13)},
      {"dir=/a;requests=011", 1, 1u << 11},
  };
  for (const Case& c : cases) {
    char block[100] = {};
    std::memcpy(block, c.info, std::strlen(c.info));
    SiteFolders folders;
    char error[160];
    ASSERT_EQ(parseSiteInfo(block, &folders, error, sizeof error), 0) << c.info << ": " << error;
    EXPECT_EQ(folders.requestsAllowed, c.allowed) << c.info;
    EXPECT_EQ(folders.requestTypes, c.types) << c.info;
    // Holds for each row because dir=/a is in all of them, before or after requests=.
    EXPECT_EQ(folders.outbox, std::string("/a/outbox")) << c.info;
  }
}

// Each text must fail with exactly this message. 4294967301 is 2^32 + 5 and would pass as type 5
// if it wrapped to 32 bits; 37 lies beyond the 32 bits of the type mask.
TEST(SiteInfo, RefusesTextItCannotBeSureOf) {
  const struct Case {
    std::string info, error;
  } cases[] = {
      {"outbox=out", "outbox=out is relative and no dir= is given"},
      {"dir=srv", "dir=srv is relative and no dir= is given"},
      {"outbx=/o", "unknown name \"outbx\""},
      {"dir=/a;dir=/b", "dir given twice"},
      {"outbox", "\"outbox\" is not NAME=PATH"},
      {"outbox= ", "outbox has no path"},
      {"dir=/a;flush=sometimes", "flush is item or site, not \"sometimes\""},
      {"dir=/a;requests=", "requests lists no type"},
      {"dir=/a;requests=5;requests=1", "requests given twice"},
      {"dir=/a;requests=5,", "requests: \"\" is not an item type"},
      {"dir=/a;requests=5 1", "requests: \"5 1\" is not an item type"},
      {"dir=/a;requests=-5", "requests: \"-5\" is not an item type"},
      {"dir=/a;requests=4294967301", "requests: \"4294967301\" is not an item type"},
      {"dir=/a;requests=all", "requests: \"all\" is not an item type"},
      {"dir=/a;requests=9", "requests: type 9 cannot be asked for: the queue keeps no key of it"},
      {"dir=/a;requests=12", "requests: type 12 cannot be asked for: the queue keeps no key of it"},
      {"dir=/a;requests=10", "requests: type 10 has no text form"},
      {"dir=/a;requests=0", "requests: type 0 has no text form"},
      {"dir=/a;requests=37", "requests: type 37 has no text form"},
      {"dir=/a;requests=1,3,1", "requests: type 1 given twice"},
  };
  for (const Case& c : cases) {
    Result result = parse(c.info);
    EXPECT_NE(result.status, 0) << c.info;
    EXPECT_EQ(result.error, c.error) << c.info;
  }
}

}  // namespace
