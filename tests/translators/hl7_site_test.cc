// The site information the HL7 modules read: folders, peer, parties, wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include "hl7_site.h"
}

namespace {

// The outcome of one parse, returned by value. Nothing fills site beforehand, so its fields mean
// something only after status is known to be 0. The refusal tests read only status and error.
struct Parsed {
  int status;
  Hl7Site site;
  std::string error;
};

// The parser gets a fixed block of 100 bytes, not a C string. Shorter text is followed by zeros.
// Text of 100 bytes or more is cut at 100 and has no zero after it.
Parsed parse(const std::string& info) {
  char block[100] = {};
  std::memcpy(block, info.data(), std::min(info.size(), sizeof block));
  Parsed parsed;
  // Starts as an empty string, so the copy below is well defined even when a parse writes no
  // message.
  char error[160] = "";
  parsed.status = parseHl7SiteInfo(block, &parsed.site, error, sizeof error);
  parsed.error = error;
  return parsed;
}

TEST(Hl7Site, KeysAndDefaults) {
  // Blanks around a name or value are dropped, so "2575 " gives port "2575", but the blank inside
  // "WARD 4" stays. The single dir= yields all three folders.
  Parsed p = parse("dir=/srv/his; peer=his.example:2575 ;from=LAB^MAIN;to=HIS^WARD 4;wait=5");
  ASSERT_EQ(p.status, 0) << p.error;
  EXPECT_STREQ(p.site.folders.outbox, "/srv/his/outbox");
  EXPECT_STREQ(p.site.folders.quarantine, "/srv/his/quarantine");
  EXPECT_STREQ(p.site.rejected, "/srv/his/rejected");
  EXPECT_STREQ(p.site.host, "his.example");
  EXPECT_STREQ(p.site.port, "2575");
  EXPECT_STREQ(p.site.sendingApplication, "LAB");
  EXPECT_STREQ(p.site.sendingFacility, "MAIN");
  EXPECT_STREQ(p.site.receivingApplication, "HIS");
  EXPECT_STREQ(p.site.receivingFacility, "WARD 4");
  EXPECT_EQ(p.site.waitSeconds, 5);

  // Without dir= each folder is given as a full path. The brackets keep the colons of an IPv6 host
  // apart from the one before the port: "[::1]:104" gives "::1". The names left out show the
  // defaults: QUEUE, empty strings and 30 seconds.
  p = parse("outbox=/o;quarantine=/q;peer=[::1]:104;rejected=/r");
  ASSERT_EQ(p.status, 0) << p.error;
  EXPECT_STREQ(p.site.host, "::1");
  EXPECT_STREQ(p.site.rejected, "/r");
  EXPECT_STREQ(p.site.sendingApplication, "QUEUE");
  EXPECT_STREQ(p.site.sendingFacility, "");
  EXPECT_STREQ(p.site.receivingApplication, "");
  EXPECT_EQ(p.site.waitSeconds, 30);

  // A relative folder is joined to dir, so "bad" becomes "/d/bad". The part before the caret may
  // be empty.
  p = parse("dir=/d;rejected=bad;to=^WARD");
  ASSERT_EQ(p.status, 0) << p.error;
  EXPECT_STREQ(p.site.rejected, "/d/bad");
  EXPECT_STREQ(p.site.receivingApplication, "");
  EXPECT_STREQ(p.site.receivingFacility, "WARD");
}

TEST(Hl7Site, WhatIsRefused) {
  const struct Case {
    std::string info, error;
  } cases[] = {
      {"dir=/d;peer=host", "peer=host: give HOST:PORT"},
      {"dir=/d;peer=host:0", "peer=host:0: the port is not a number from 1 to 65535"},
      {"dir=/d;peer=host:25x", "peer=host:25x: the port is not a number from 1 to 65535"},
      {"dir=/d;peer=:25", "peer=:25: give HOST:PORT"},
      {"dir=/d;wait=0", "wait=0: give seconds from 1 to 600"},
      {"dir=/d;from=A^B^C", "from=A^B^C: give APP^FACILITY"},
      {"dir=/d;peer=a:1;peer=b:2", "peer given twice"},
      {"dir=/d;to=", "to has no value"},
      {"rejected=r", "rejected=r is relative and no dir= is given"},
      {"dir=/d;colour=blue", "unknown name \"colour\""},
      {"dir=/d;from=" + std::string(48, 'x'), "from is longer than 47 characters"},
      {"dir=/d;later=AA", "later=AA: give AE, CE, AR or CR, ','-separated, or none"},
      {"dir=/d;later=AE,", "later=AE,: give AE, CE, AR or CR, ','-separated, or none"},
      {"dir=/d;later=AEX", "later=AEX: give AE, CE, AR or CR, ','-separated, or none"},
      {"dir=/d;later=ae", "later=ae: give AE, CE, AR or CR, ','-separated, or none"},
      {"dir=/d;later=AE;later=AR", "later given twice"},
      {"dir=/d;order=fifo", "order is in-order or go-on, not \"fifo\""},
  };
  // Messages are compared whole, so rewording one in the parser breaks its row here. EXPECT lets
  // the remaining rows run after a failure.
  for (const Case& c : cases) {
    Parsed p = parse(c.info);
    EXPECT_NE(p.status, 0) << c.info;
    EXPECT_EQ(p.error, c.error) << c.info;
  }
}

// Which answers leave a message ready for a later pass, and whether the stage goes on past it.
TEST(Hl7Site, LaterAndOrder) {
  // The codes are bits joined with OR. Giving later= replaces the default AE and CE instead of
  // adding to it: "later=CR" leaves CR alone, and "none" leaves 0.
  const int AE = HL7_LATER_AE, CE = HL7_LATER_CE, AR = HL7_LATER_AR, CR = HL7_LATER_CR;
  const struct Case {
    std::string info;
    int later, goOn;
  } cases[] = {
      {"dir=/d", AE | CE, 0},
      {"dir=/d;later=AE,CE,AR", AE | CE | AR, 0},
      {"dir=/d;later=CR", CR, 0},
      {"dir=/d;later=AR,AE", AE | AR, 0},
      {"dir=/d;later=none", 0, 0},
      {"dir=/d; order = go-on ", AE | CE, 1},
      {"dir=/d;order=in-order;later=AE", AE, 0},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.info);
    ASSERT_EQ(p.status, 0) << c.info << ": " << p.error;
    EXPECT_EQ(p.site.laterCodes, c.later) << c.info;
    EXPECT_EQ(p.site.goOn, c.goOn) << c.info;
    // The folders still come through: the new names are taken out before them.
    EXPECT_STREQ(p.site.folders.outbox, "/d/outbox") << c.info;
  }
}

}  // namespace
