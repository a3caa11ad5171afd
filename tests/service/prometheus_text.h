// A reader of the Prometheus text exposition format (version 0.0.4), strict enough to refuse what
// a scraper would: malformed names, labels or values, a TYPE after its samples or given twice, a
// family's samples not together, the same series twice.
#ifndef TESTS_SERVICE_PROMETHEUS_TEXT_H
#define TESTS_SERVICE_PROMETHEUS_TEXT_H

#include <map>
#include <string>
#include <vector>

namespace prometheus_text {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family -> counter, gauge, summary, histogram, untyped
  std::map<std::string, std::string> help;
  std::vector<Sample> samples;

  // The samples named `name` whose labels include every one of `labels`.
  std::vector<Sample> find(const std::string& name,
                           const std::map<std::string, std::string>& labels = {}) const;
  // The value of the one such sample; NaN when there is none or more than one.
  double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

// False with *error ("line N: why") on the first fault.
bool parse(const std::string& text, Exposition* exposition, std::string* error);

}  // namespace prometheus_text

#endif
