// Checks before the task runs: `queuectl check` on the site file and each site, `site add` with
// the same checks and adopting a site the site file already lists, and the settings' rules.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "queuectl_run.h"

namespace queuectl_test {
namespace {

using nlohmann::json;

class QueuectlCheck : public QueuectlTest {};

const std::string kHl7Module = std::string(BUILD_LIB_DIR) + "/libhl7_translator.so";
const std::string kMllpModule = std::string(BUILD_LIB_DIR) + "/libmllp_delivery.so";

// A TCP port on 127.0.0.1: listening (connections wait in its backlog) or, once closed, with
// nothing behind it.
class LocalPort {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. If a
  // call fails the constructor returns early with port_ still 0, so a test must check port()
  // before using it; a socket that was already open is then closed by the destructor.
  explicit LocalPort(bool listening) {
    // Close-on-exec keeps the socket out of the programs a test starts, so this object alone
    // decides how long the port is held.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && listen(fd_, 4) != 0))
      return;
    port_ = ntohs(address.sin_port);
    // The socket was bound but never listened, so once it is closed a connection to the port is
    // refused at once instead of hanging. Setting fd_ to -1 stops the destructor from closing the
    // same number again, which by then could belong to another file.
    if (!listening) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LocalPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A folder in which not even root can make a file: immutable for root, read-only for anyone
// else. Empty when this machine cannot make one.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const std::string& path) : path_(path) {
    // A path that already exists makes mkdir fail and leaves made_ false, so the caller must pass
    // a new one.
    if (mkdir(path.c_str(), 0700) != 0) return;
    // Permission bits do not stop root from writing, hence the immutable attribute, which some
    // file systems and containers refuse; made_ then stays false and the caller has to skip what
    // depends on it.
    made_ = geteuid() == 0 ? std::system(("chattr +i " + path + " 2>/dev/null").c_str()) == 0
                           : chmod(path.c_str(), 0500) == 0;
  }
  // Undoes the lock, because not even root can delete an immutable folder. As a local of the test
  // body this object goes before the fixture's data_, so the folder can be removed again by then.
  ~UnwritableFolder() {
    if (geteuid() == 0) std::system(("chattr -i " + path_ + " 2>/dev/null").c_str());
    else chmod(path_.c_str(), 0700);
  }
  bool made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

// One site file holds fifteen sites, and a single check run has to report on all of them.
// References 1 and 11 are sound and the others each carry a flaw, so one bad site must not hide
// the next. The sites are added in the order of the expected table, which is compared by position:
// a new site needs its row at the same place.
TEST_F(QueuectlCheck, FindsWhatWouldMakeEachSiteFail) {
  const std::string good = "dir=" + data_.file("n");
  const std::string notAModule = data_.file("junk.so");
  queue_run::writeFile(notAModule, "not a module");
  // The folder is 65 characters long and 72 with "/outbox" added, which leaves 7 of the queue's 79
  // for the slash and the file name.
  const std::string deep = "dir=/tmp/" + std::string(60, 'd');
  data_.addSite(1, "Good", kTextModule, "", good);
  data_.addSite(2, "Passwd", "/etc/passwd", "", good);
  data_.addSite(3, "Junk", notAModule, "", good);
  data_.addSite(4, "Second as first", kDeliveryModule, "", good);
  data_.addSite(5, "First as second", kTextModule, kTextModule, good);
  data_.addSite(6, "Bad info", kTextModule, "", "colour=blue");
  data_.addSite(7, "Deep", kTextModule, "", deep);
  data_.addSite(8, "No file", data_.file("gone.so"), "", good);
  const std::string plainFile = data_.file("plain");
  // A regular file as the parent makes creating a folder fail for root too, so sites 9 and 14 need
  // no special permissions.
  queue_run::writeFile(plainFile, "a file, not a folder");
  data_.addSite(9, "Under a file", kTextModule, "", "dir=" + plainFile + "/n");
  data_.addSite(10, "Bad key", kTextModule, "", good + ";outbox=o;color=blue");
  const LocalPort listening(true), closed(false);
  ASSERT_NE(listening.port(), 0);
  ASSERT_NE(closed.port(), 0);
  const std::string hl7 = "dir=" + data_.file("h") + ";peer=127.0.0.1:";
  data_.addSite(11, "HL7 good", kHl7Module, kMllpModule, hl7 + std::to_string(listening.port()));
  // The wait of 1 given here is the "within 1 s" of the expected message.
  data_.addSite(12, "HL7 peer down", kHl7Module, kMllpModule,
                hl7 + std::to_string(closed.port()) + ";wait=1");
  // The peer is the listening one, so the unknown key is the only thing wrong with this site.
  data_.addSite(13, "HL7 bad key", kHl7Module, kMllpModule,
                hl7 + std::to_string(listening.port()) + ";later=XX");
  data_.addSite(14, "HL7 outbox under a file", kHl7Module, "",
                "outbox=" + plainFile + "/o;quarantine=" + data_.file("hq"));
  const std::string locked = data_.file("ro");
  // Must stay in scope until the check has run, since its destructor makes the folder writable
  // again.
  const UnwritableFolder unwritable(locked);
  data_.addSite(15, "HL7 outbox not writable", kHl7Module, "",
                "outbox=" + locked + ";quarantine=" + data_.file("hq") + ";peer=127.0.0.1:" +
                    std::to_string(listening.port()));
  // Only reference 1 gets a head, so the report on reference 2 can be tested for the missing head
  // further down.
  data_.putHead(1, 0, 1, 0);

  Outcome run = q({"check", "--json"});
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
      {9, false, "outbox folder " + plainFile + "/n/outbox does not exist and cannot be created "
                     "in " + plainFile + " (" + plainFile + " is not a folder)"},
      {10, false, "info is refused by the text modules' keys: unknown name \"color\""},
      {11, true,
       "MLLP peer 127.0.0.1:" + std::to_string(listening.port()) + " accepts a connection"},
      {12, false, "MLLP peer 127.0.0.1:" + std::to_string(closed.port()) +
                      " does not accept a connection within 1 s (Connection refused; the second "
                      "stage would leave its messages ready)"},
      {13, false, "info is refused by the HL7 modules' keys: later=XX"},
      {14, false, "outbox folder " + plainFile + "/o does not exist and cannot be created in " +
                      plainFile},
      {15, false, "outbox folder " + locked + " is not writable"},
  };
  // An assertion that stops the test, because the loop indexes the report by the table's
  // positions.
  ASSERT_EQ(report["sites"].size(), std::size(expected)) << run;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& site = report["sites"][i];
    SCOPED_TRACE(site.dump());
    // Only the comparison is skipped: site 15 is still in the site file and in the count above.
    if (expected[i].reference == 15 && !unwritable.made()) {
      std::cout << "[  SKIPPED ] site 15: this machine cannot make a folder root cannot write in "
                   "(chattr +i refused)\n";
      continue;
    }
    EXPECT_EQ(site["reference"], expected[i].reference);
    EXPECT_EQ(site["ok"], expected[i].ok);
    // The text is searched for in the site's dumped JSON, where quotes appear as \", so it is
    // dumped the same way first; starting at 1 drops the opening quote that dump adds.
    EXPECT_NE(site.dump().find(json(expected[i].text).dump().substr(1, expected[i].text.size())),
              std::string::npos);
  }
  // The second stage of a site without unxlate_file says received files would fail; a site
  // without a head says site add adopts it.
  EXPECT_NE(report["sites"][3].dump().find("lacks unxlate_file"), std::string::npos);
  EXPECT_NE(report["sites"][1].dump().find("no head in QHEAD.DBF carries reference 2"),
            std::string::npos);

  // With a reference given, only that site decides the exit status: 0 here, although the same file
  // made the full check end in 1.
  Outcome one = q({"check", "1"});
  EXPECT_EQ(one.status, 0) << one;
  EXPECT_NE(one.out.find("site reference 1 \"Good\" (site 1): ok"), std::string::npos) << one;
  expectRefused(q({"check", "99"}), "no site with reference 99");

  // Replaces the whole site file with an entry that has nothing but a reference, so it has to come
  // after every step that uses the fifteen sites.
  queue_run::writeFile(data_.file("SITES.toml"), "[[site]]\nreference = 1\n");
  expectRefused(q({"check"}), "(the queue task will not start)");
}

TEST_F(QueuectlCheck, SiteAddRefusesANonTranslatorUnlessToldNotToCheck) {
  Outcome refused = q({"site", "add", "1", "Passwd", "/etc/passwd"});
  expectRefused(refused, "first module /etc/passwd does not load");
  EXPECT_NE(refused.err.find("(--no-check adds it all the same)"), std::string::npos);
  expectRefused(q({"site", "add", "2", "Delivery", kDeliveryModule, "--info", "dir=/tmp/x"}),
                "it lacks xlate");
  // A refused add leaves neither a head nor a site file entry behind.
  EXPECT_TRUE(data_.heads().empty());
  EXPECT_EQ(queue_run::readFile(data_.file("SITES.toml")).find("[[site]]"), std::string::npos);

  Outcome forced = q({"site", "add", "1", "Passwd", "/etc/passwd", "--no-check"});
  EXPECT_EQ(forced.status, 0) << forced;
  // The unary plus turns the packed field into a temporary, so EXPECT_EQ does not bind a reference
  // into the record. No --site was given, and the head is found under the reference's own number.
  EXPECT_EQ(+data_.head(1).siteReference, 1);

  // Folders and path lengths are the module's business in the end: added, with a warning.
  Outcome deep = q({"site", "add", "3", "Deep", kTextModule, "--info", "dir=/tmp/" + std::string(60, 'd')});
  // The same folder length fails site 7 in the check test, but here it only warns and the exit
  // status stays 0.
  EXPECT_EQ(deep.status, 0) << deep;
  EXPECT_NE(deep.err.find("queuectl site add: warning: outbox folder /tmp/ddd"), std::string::npos) << deep;
  EXPECT_NE(deep.err.find("would not fit the queue's 79"), std::string::npos) << deep;
}

TEST_F(QueuectlCheck, SiteAddAdoptsASiteTheSiteFileAlreadyLists) {
  // Puts the site in the site file only; it has no head until the add below.
  data_.addSite(4, "Listed", kTextModule, "", "dir=" + data_.file("l"));
  const std::string before = queue_run::readFile(data_.file("SITES.toml"));
  // The name differs from the listed one to show that the file's wins, and site 40 differs from
  // reference 4 so that a mix-up of the two numbers would show.
  Outcome run = q({"site", "add", "4", "Other name", kTextModule, "--site", "40"});
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_NE(run.out.find("adopted site 40 (reference 4, \"Listed\")"), std::string::npos) << run;
  EXPECT_NE(run.out.find("the site file's name, modules and info were kept"), std::string::npos);
  EXPECT_EQ(queue_run::readFile(data_.file("SITES.toml")), before);
  QueueHeadRecord head = data_.head(40);
  EXPECT_EQ(+head.siteReference, 4);
  EXPECT_EQ(head.state, 0);
  // Name and module can be left out for a listed reference, so this gets as far as the head that
  // the first add made; reference 5 is not listed and is refused for lacking them.
  expectRefused(q({"site", "add", "4", "--site", "40"}), "site 40 already has a head in QHEAD.DBF");
  expectRefused(q({"site", "add", "5"}),
                "NAME and FIRST_MODULE are needed: " + data_.file("SITES.toml") +
                    " lists no site with reference 5");
}

TEST_F(QueuectlCheck, SettingsFollowTheRulesTheTaskReadsThemBy) {
  // The cases run in order on the same tables, and the last accepted value of a name is the one
  // listed at the end: the forced 0 for queue:parms1 is replaced by 12. 99999 days is about 273
  // years, hence the refusal about 1970.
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
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"setting", "set"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Outcome run = q(arguments);
    if (c.message.empty()) EXPECT_EQ(run.status, 0) << run;
    else expectRefused(run, c.message);
  }
  Outcome list = q({"setting", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list;
  // Comparing parsed values ignores spacing, but the array's order counts: queue:parms1 comes
  // first, and once only although it was set twice.
  EXPECT_EQ(json::parse(list.out),
            json::parse(R"([{"name":"queue:parms1","value":"12"},{"name":"queue:parms2","value":"1"}])"));
  Outcome text = q({"setting", "list"});
  EXPECT_NE(text.out.find("queue:parms1             12\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace queuectl_test
