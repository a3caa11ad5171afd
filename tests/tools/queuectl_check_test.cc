// Checks before the task runs: `queuectl check` on the site file and each site, `site add` with
// the same checks and adopting a site the site file already lists, and the settings' rules.
#include <nlohmann/json.hpp>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using nlohmann::json;

// Runs queuectl through q() against the fixture's data_ and judges the exit status, what was
// printed and what the site file and tables then hold. A site is listed with addSite and gets its
// head separately, from putHead or from a successful site add. Tests use that gap: check reports a
// listed site without a head, and site add adopts one.
class QueuectlCheck : public QueuectlTest {};

TEST_F(QueuectlCheck, FindsWhatWouldMakeEachSiteFail) {
  const std::string good = "dir=" + data_.file("n");
  const std::string notAModule = data_.file("junk.so");
  queue_run::writeFile(notAModule, "not a module");
  // The folder is 65 characters, 66 with a slash after it, which leaves 13 of the 79 for a file
  // name: the folder alone would fit, longer names in it would not.
  const std::string deep = "dir=/tmp/" + std::string(60, 'd');
  data_.addSite(1, "Good", kTextModule, "", good);
  // Sites 2 to 8 each differ from site 1 in a module or in the info, so the message expected for a
  // site comes from that difference.
  data_.addSite(2, "Passwd", "/etc/passwd", "", good);
  data_.addSite(3, "Junk", notAModule, "", good);
  data_.addSite(4, "Second as first", kDeliveryModule, "", good);
  data_.addSite(5, "First as second", kTextModule, kTextModule, good);
  data_.addSite(6, "Bad info", kTextModule, "", "colour=blue");
  data_.addSite(7, "Deep", kTextModule, "", deep);
  data_.addSite(8, "No file", data_.file("gone.so"), "", good);
  // Only site 1 gets a head; the message about reference 2 further down depends on the others
  // having none.
  data_.putHead(1, 0, 1, 0);

  Outcome run = q({"check", "--json"});
  // One failing site is enough for status 1, even though site 1 passes.
  EXPECT_EQ(run.status, 1) << run;
  json report = json::parse(run.out);
  EXPECT_FALSE(report["ok"]);
  const struct Expected {
    int reference;
    bool ok;
    std::string text;
  } expected[] = {
      {1, true, "first module " + kTextModule + " loads and opens"},
      {2, false, "first module /etc/passwd does not load"},
      {3, false, "does not load"},
      {4, false, "is no first-stage translator: it lacks xlate (the site would get state 6)"},
      {5, false, "second module " + kTextModule +
                     " is no second-stage translator: it lacks xlate2 or xlate2i (the site would "
                     "get state 6)"},
      {6, false, "dll_open_ refuses the site's info (result 1; the site would get state 4)"},
      {7, false, "characters and more) would not fit the queue's 79"},
      {8, false, data_.file("gone.so") + ": no such file"},
  };
  // Stops here on a wrong count, because the loop pairs entries by index: the report must list the
  // sites in the order of the table above.
  ASSERT_EQ(report["sites"].size(), std::size(expected)) << run;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& site = report["sites"][i];
    SCOPED_TRACE(site.dump());
    EXPECT_EQ(site["reference"], expected[i].reference);
    EXPECT_EQ(site["ok"], expected[i].ok);
    // The text is compared in its JSON form, as the site is searched as dumped JSON. Taking the
    // substring from 1 drops the opening quote: "does not load" dumps to 15 characters, of which
    // the 13 inside the quotes are kept.
    EXPECT_NE(site.dump().find(json(expected[i].text).dump().substr(1, expected[i].text.size())),
              std::string::npos);
  }
  // The second stage of a site without unxlate_file says received files would fail; a site
  // without a head says site add adopts it.
  EXPECT_NE(report["sites"][3].dump().find("lacks unxlate_file"), std::string::npos);
  EXPECT_NE(report["sites"][1].dump().find("no head in QHEAD.DBF carries reference 2"),
            std::string::npos);

  // With a reference given, the status depends on that site alone: 0 here, on the same site file
  // that gave 1 above.
  Outcome one = q({"check", "1"});
  EXPECT_EQ(one.status, 0) << one;
  EXPECT_NE(one.out.find("site reference 1 \"Good\" (site 1): ok"), std::string::npos) << one;
  expectRefused(q({"check", "9"}), "no site with reference 9");

  // Comes last because it replaces the whole site file, and with it the eight sites the checks
  // above need.
  queue_run::writeFile(data_.file("SITES.toml"), "[[site]]\nreference = 1\n");
  expectRefused(q({"check"}), "(the queue task will not start)");
}

TEST_F(QueuectlCheck, SiteAddRefusesANonTranslatorUnlessToldNotToCheck) {
  Outcome refused = q({"site", "add", "1", "Passwd", "/etc/passwd"});
  expectRefused(refused, "first module /etc/passwd does not load");
  EXPECT_NE(refused.err.find("(--no-check adds it all the same)"), std::string::npos);
  // Unlike /etc/passwd this module loads, so the refusal comes from the missing function.
  expectRefused(q({"site", "add", "2", "Delivery", kDeliveryModule, "--info", "dir=/tmp/x"}),
                "it lacks xlate");
  // Neither refusal may leave half a site behind: no head in the table and no entry in the site
  // file.
  EXPECT_TRUE(data_.heads().empty());
  EXPECT_EQ(queue_run::readFile(data_.file("SITES.toml")).find("[[site]]"), std::string::npos);

  // The same arguments as the first refusal, so only --no-check makes the difference.
  Outcome forced = q({"site", "add", "1", "Passwd", "/etc/passwd", "--no-check"});
  EXPECT_EQ(forced.status, 0) << forced;
  // Without --site the head takes the reference as its site number. The unary plus makes a copy,
  // since a packed field cannot be bound to the reference EXPECT_EQ takes.
  EXPECT_EQ(+data_.head(1).siteReference, 1);

  // Folders and path lengths are the module's business in the end: added, with a warning.
  Outcome deep = q({"site", "add", "3", "Deep", kTextModule, "--info", "dir=/tmp/" + std::string(60, 'd')});
  EXPECT_EQ(deep.status, 0) << deep;
  EXPECT_NE(deep.err.find("queuectl site add: warning: outbox folder /tmp/ddd"), std::string::npos) << deep;
  EXPECT_NE(deep.err.find("would not fit the queue's 79"), std::string::npos) << deep;
}

TEST_F(QueuectlCheck, SiteAddAdoptsASiteTheSiteFileAlreadyLists) {
  data_.addSite(4, "Listed", kTextModule, "", "dir=" + data_.file("l"));
  const std::string before = queue_run::readFile(data_.file("SITES.toml"));
  // The name differs from the listed one to show which is kept, and site 40 differs from reference
  // 4 so that the two numbers cannot be mixed up unnoticed.
  Outcome run = q({"site", "add", "4", "Other name", kTextModule, "--site", "40"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("adopted site 40 (reference 4, \"Listed\")"), std::string::npos) << run;
  EXPECT_NE(run.out.find("the site file's name, modules and info were kept"), std::string::npos);
  // Adoption adds only the head; the site file stays the same to the byte.
  EXPECT_EQ(queue_run::readFile(data_.file("SITES.toml")), before);
  QueueHeadRecord head = data_.head(40);
  EXPECT_EQ(+head.siteReference, 4);
  EXPECT_EQ(head.state, 0);
  // NAME and FIRST_MODULE may be left out for a listed reference, so this gets as far as the head
  // that already exists. Reference 5 below is not listed and is refused for lacking them.
  expectRefused(q({"site", "add", "4", "--site", "40"}), "site 40 already has a head in QHEAD.DBF");
  expectRefused(q({"site", "add", "5"}),
                "NAME and FIRST_MODULE are needed: " + data_.file("SITES.toml") +
                    " lists no site with reference 5");
}

TEST_F(QueuectlCheck, SettingsFollowTheRulesTheTaskReadsThemBy) {
  const struct Case {
    std::vector<std::string> arguments;
    std::string message;  // empty: accepted
  } cases[] = {
      {{"queue:parms1", "abc"}, "queue:parms1 is the purge's retention in whole days (such as 7); \"abc\" is not one"},
      {{"queue:parms1", "-3"}, "\"-3\" is not one"},
      {{"queue:parms1", "7 days"}, "\"7 days\" is not one"},
      {{"queue:parms1", "99999"}, "reaches back before 1970"},
      {{"queue:parms1", "0"}, "a retention of 0 days purges every site"},
      {{"queue:parms2", "1"}, "\"queue:parms2\" is no setting the queue task reads"},
      {{"queue:parms1", "0", "--force"}, ""},
      {{"queue:parms2", "1", "--force"}, ""},
      {{"queue:parms1", "12"}, ""},
  };
  // The cases share one data directory and run in order: the forced 0 is overwritten by 12, and
  // the list below expects those last accepted values.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"setting", "set"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Outcome run = q(arguments);
    if (c.message.empty()) EXPECT_EQ(run.status, 0) << run;
    else expectRefused(run, c.message);
  }
  Outcome list = q({"setting", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list;
  // Comparing parsed JSON ignores spacing and the order of fields, but not the order of the
  // settings. It also shows that no refused value was stored.
  EXPECT_EQ(json::parse(list.out),
            json::parse(R"([{"name":"queue:parms1","value":"12"},{"name":"queue:parms2","value":"1"}])"));
  Outcome text = q({"setting", "list"});
  EXPECT_NE(text.out.find("queue:parms1             12\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace queuectl_test
