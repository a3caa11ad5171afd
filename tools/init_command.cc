// queuectl init DIR: creates the five standard tables in a new or empty data directory.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "command.h"
#include "recman/standard_tables.h"

namespace queuectl {
namespace {

int runInit(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::cerr << "queuectl init: cannot create directory " << directory << ": " << error.message() << "\n";
    return 1;
  }
  const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  std::string reason;
  if (recman::createStandardTables(prefix, &reason) != 0) {
    std::cerr << "queuectl init: " << reason << "\n";
    return 1;
  }
  for (const recman::StandardTable& table : recman::standardTables()) {
    std::cout << "created " << prefix << table.fileName << " (" << table.definition.recordLength
              << "-byte records, " << table.definition.keys.size()
              << (table.definition.keys.size() == 1 ? " key)\n" : " keys)\n");
  }
  return 0;
}

std::function<int()> configureInit(CLI::App& app) {
  auto directory = std::make_shared<std::string>();
  app.add_option("DIR", *directory, "data directory to create the tables in")->required();
  return [directory] { return runInit(*directory); };
}

const CommandRegistration registration{
    {"init", "create the five standard tables (QHEAD, QREP, SAMPLES, PATIENT, DEFAULTS) in DIR", configureInit}};

}  // namespace
}  // namespace queuectl
