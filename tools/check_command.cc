// queuectl check [REFERENCE]: the site file and every site in it, checked the way the queue task
// will meet them, before it runs.
#include <iostream>
#include <memory>
#include <string>

#include "arguments.h"
#include "command.h"
#include "data_dir.h"
#include "quarantine_view.h"
#include "queue_read.h"
#include "record_view.h"
#include "site_check.h"
#include "sites/site_file.h"
#include "table.h"

namespace queuectl {
namespace {

// Used for the JSON and the plain output alike. A kind without a case of its own reads as
// "problem", so one added to Finding needs a case here if it is milder.
const char* kindText(Finding::Kind kind) {
  switch (kind) {
    case Finding::kOk: return "ok";
    case Finding::kWarning: return "warning";
    default: return "problem";
  }
}

int runCheck(const std::string& referenceText, bool json) {
  const char* command = "check";
  std::string directory;
  if (!findDataDirectory(command, &directory)) return 1;
  std::string error;
  // Whether a single site was asked for is decided by referenceText being empty and not by this 0,
  // so reference 0 can be asked for too.
  int32_t only = 0;
  if (!referenceText.empty() && !parseInt32(referenceText, "REFERENCE", &only, &error)) {
    return fail(command, error);
  }
  std::vector<sites::Site> known;
  // With --json this failure still gives one object on standard output, with "ok" false, so a
  // program reading it has something to parse. The failures before this point are told through
  // fail() in both modes.
  if (!sites::readSiteFile(siteFilePath(directory), &known, &error)) {
    if (json) {
      std::cout << jsonLine({{"siteFile", siteFilePath(directory)}, {"ok", false}, {"error", error}})
                << "\n";
      return 1;
    }
    return fail(command, error + " (the queue task will not start)");
  }
  std::vector<QueueHeadRecord> heads;
  {
    Table table(directory, "QHEAD.DBF");
    if (table.openStatus() == STATUS_SUCCESS) readHeads(table, &heads, &error);
  }
  // A reference the site file does not list is an error; otherwise the loop would skip every site
  // and report success.
  if (!referenceText.empty()) {
    bool listed = false;
    for (const sites::Site& site : known) listed |= site.reference == only;
    if (!listed) {
      return fail(command, "no site with reference " + referenceText + " in " + siteFilePath(directory));
    }
  }
  bool problems = false;
  nlohmann::json report = nlohmann::json::array();
  if (!json) std::cout << siteFilePath(directory) << ": " << known.size() << " sites, parses\n";
  for (const sites::Site& site : known) {
    if (!referenceText.empty() && site.reference != only) continue;
    // The site file knows a site by reference, the queue by site number, and the head links the
    // two. Reference 12 with a head for site 3 is checked as site 3; without a head it is checked
    // as site 12.
    int32_t siteNumber = site.reference;
    bool hasHead = false;
    for (const QueueHeadRecord& head : heads) {
      if (head.siteReference == site.reference) {
        siteNumber = head.siteNumber;
        hasHead = true;
      }
    }
    std::vector<Finding> findings = checkSite(site, siteNumber, directory, true);
    if (!hasHead) {
      findings.push_back({Finding::kWarning, "no head in QHEAD.DBF carries reference " +
                                                 std::to_string(site.reference) +
                                                 " (queuectl site add adopts the site)"});
    }
    // Gathered over all sites, so a later site without problems cannot hide an earlier one's from
    // the exit status.
    problems |= hasProblem(findings);
    // JSON entries are collected and printed after the loop as one object, while the plain text is
    // printed site by site.
    if (json) {
      nlohmann::json entry = {{"reference", site.reference}, {"name", site.name},
                              {"site", siteNumber}, {"ok", !hasProblem(findings)}};
      nlohmann::json list = nlohmann::json::array();
      for (const Finding& finding : findings) {
        list.push_back({{"kind", kindText(finding.kind)}, {"text", finding.text}});
      }
      entry["findings"] = list;
      report.push_back(entry);
      continue;
    }
    std::cout << "site reference " << site.reference << " \"" << site.name << "\" (site "
              << siteNumber << "): " << (hasProblem(findings) ? "PROBLEMS" : "ok") << "\n";
    for (const Finding& finding : findings) {
      std::cout << "  " << kindText(finding.kind) << ": " << finding.text << "\n";
    }
  }
  // A quarantined module is refused at its next load, whatever the checks above say of it.
  if (!json) printQuarantine(directory, std::cout);
  if (json) {
    std::cout << jsonLine({{"siteFile", siteFilePath(directory)}, {"ok", !problems}, {"sites", report}})
              << "\n";
  }
  // Both modes exit with 1. The line on standard error is left out with --json, where "ok" already
  // says it.
  if (problems) {
    if (!json) std::cerr << "queuectl check: problems found; the sites above would fail\n";
    return 1;
  }
  return 0;
}

// The command line keeps references to these variables and fills them in after this function has
// returned. The shared pointers in the returned function keep them alive until then, and they are
// read only when it runs.
std::function<int()> configureCheck(CommandLine& line) {
  auto reference = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  line.option("REFERENCE", *reference, "only the site with this reference");
  line.flag("--json", *json, "one JSON object");
  return [reference, json] { return runCheck(*reference, *json); };
}

// Constructing this object at start-up is what adds the command to the registry; nothing else here
// refers to it.
const CommandRegistration registration{
    {"check",
     "check the site file and each site's modules, info, folders and path lengths before the "
     "task meets them",
     configureCheck}};

}  // namespace
}  // namespace queuectl
