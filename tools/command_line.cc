/*
 * Forwards option declarations to the CLI11 parser, which keeps references to the caller's
 * variables and fills them during its parse. Each declaration returns a thin handle whose checks
 * can be chained, and parseOptionLine runs the same declarations against a parser of its own for a
 * single line of text.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

namespace queuectl {

CommandLine::Option& CommandLine::Option::required() {
  option_->required();
  return *this;
}

CommandLine::Option& CommandLine::Option::range(double minimum, double maximum) {
  // CLI11 applies the check while parsing, so an out-of-range number is refused before the command
  // runs.
  option_->check(CLI::Range(minimum, maximum));
  return *this;
}

CommandLine::Option CommandLine::option(const std::string& name, std::string& value,
                                        const std::string& description) {
  return Option(app_.add_option(name, value, description));
}

CommandLine::Option CommandLine::option(const std::string& name, std::vector<std::string>& values,
                                        const std::string& description) {
  return Option(app_.add_option(name, values, description));
}

CommandLine::Option CommandLine::option(const std::string& name, double& value,
                                        const std::string& description) {
  return Option(app_.add_option(name, value, description));
}

CommandLine::Option CommandLine::flag(const std::string& name, bool& value,
                                      const std::string& description) {
  return Option(app_.add_flag(name, value, description));
}

std::string parseOptionLine(const std::string& text,
                            const std::function<void(CommandLine&)>& declare) {
  CLI::App app;
  app.set_help_flag();  // a line of items asks for no help: -h in it is an option it does not take
  CommandLine line(app);
  declare(line);
  try {
    // The false says that the text starts with the first option and not with a program name.
    app.parse(text, false);
  } catch (const CLI::ParseError& error) {
    return error.what();
  }
  return "";
}

}  // namespace queuectl
