// How a subcommand declares its arguments: options, flags and positionals bound to its own
// variables, with the checks the parser makes before the command runs. The argument parser's
// header costs most of a file's compile time, so only command_line.cc and main.cc (which builds
// the parser) include it; the subcommands declare through this and compile without it.
#ifndef TOOLS_COMMAND_LINE_H
#define TOOLS_COMMAND_LINE_H

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace queuectl {

class CommandLine {
 public:
  // One declared option or positional, to add checks to.
  class Option {
   public:
    // The command line must give it.
    Option& required();
    // Its number must lie in [minimum, maximum].
    Option& range(double minimum, double maximum);

   private:
    friend class CommandLine;
    explicit Option(CLI::Option* option) : option_(option) {}
    CLI::Option* option_;
  };

  explicit CommandLine(CLI::App& app) : app_(app) {}

  // `name` as the parser takes it: "--site", "--dry-run,-n", or "FILE" for a positional. The
  // variables must outlive the parse; they keep their value when the option is not given.
  Option option(const std::string& name, std::string& value, const std::string& description);
  // Repeatable: every value given, in order.
  Option option(const std::string& name, std::vector<std::string>& values,
                const std::string& description);
  Option option(const std::string& name, double& value, const std::string& description);
  Option flag(const std::string& name, bool& value, const std::string& description);

 private:
  CLI::App& app_;
};

// Parses `text`, one line of options (words split at blanks, quotes grouping), against the options
// that `declare` puts on a command line of its own: empty, or the parser's message for what it
// refused.
std::string parseOptionLine(const std::string& text,
                            const std::function<void(CommandLine&)>& declare);

}  // namespace queuectl

#endif
