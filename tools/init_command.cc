// queuectl init [DIR]: creates the five standard tables and a commented site file to start from in
// a new or empty data directory.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "data_dir.h"
#include "module_folder.h"
#include "recman/standard_tables.h"

namespace queuectl {
namespace {

// The examples name the translators where this queuectl's installation keeps them.
std::string siteFileTemplate() {
  const std::string folder = translatorFolder();
  return "# The sites of this data directory. The queue task reads this file when it starts; reload\n"
         "# taskhost after a change (SIGHUP, or systemctl reload taskhost). Add a site with\n"
         "# `queuectl site add`, or write one by hand:\n"
         "#\n"
         "# [[site]]\n"
         "# reference = 1              # the number the site's queue head carries; unique\n"
         "# name = \"North clinic\"\n"
         "# first_module = \"" + folder + "/libtext_translator.so\"\n"
         "#                            # first stage and received files; relative paths are taken\n"
         "#                            # from this file's folder\n"
         "# second_module = \"" + folder + "/libfile_delivery.so\"   # optional second stage\n"
         "# info = \"dir=/srv/queue/north\"\n"
         "#                            # at most 99 bytes, handed to the modules when they open; the\n"
         "#                            # example modules read their folders from it\n";
}

int runInit(const std::string& given) {
  const std::string directory = chosenDirectory(given);
  if (directory.empty()) return fail("init", "no data directory: give DIR, --data DIR or set QUEUE_DATA");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail("init", "cannot create directory " + directory + ": " + error.message());
  std::string reason;
  if (recman::createStandardTables(directory + "/", &reason) != 0) return fail("init", reason);
  for (const recman::StandardTable& table : recman::standardTables()) {
    std::cout << "created " << directory << "/" << table.fileName << " ("
              << table.definition.recordLength << "-byte records, "
              << table.definition.keys.size()
              << (table.definition.keys.size() == 1 ? " key)\n" : " keys)\n");
  }
  const std::string siteFile = siteFilePath(directory);
  if (std::filesystem::exists(siteFile, error)) {
    std::cout << "kept " << siteFile << " as it was\n";
    return 0;
  }
  std::ofstream out(siteFile, std::ios::binary);
  out << siteFileTemplate();
  out.flush();
  if (!out) return fail("init", "cannot write " + siteFile);
  std::cout << "created " << siteFile << " (no site yet; see its comments)\n";
  return 0;
}

std::function<int()> configureInit(CLI::App& app) {
  auto directory = std::make_shared<std::string>();
  app.add_option("DIR", *directory, "the data directory (default: --data or $QUEUE_DATA)");
  return [directory] { return runInit(*directory); };
}

const CommandRegistration registration{
    {"init",
     "create the five tables (QHEAD, QREP, SAMPLES, PATIENT, DEFAULTS) and a commented SITES.toml "
     "in a new data directory",
     configureInit}};

}  // namespace
}  // namespace queuectl
