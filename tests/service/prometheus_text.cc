/*
 * Turns exposition text into an Exposition and answers lookups over its samples. parse makes one
 * pass over the lines: HELP and TYPE lines fill the two maps, other lines starting with '#' are
 * skipped, and the remaining non-empty lines become samples. The types declared so far decide,
 * through familyOf, which family a sample counts towards, so a TYPE line has to come before its
 * samples. The first fault ends the pass, and the output then holds what was read up to that
 * point. value builds on find and gives a number only for a single match.
 */
#include "prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

namespace prometheus_text {
namespace {

// Both patterns are used with regex_match, so they must cover the whole name. A colon is accepted
// in a metric name but not in a label name.
const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

bool parseValue(const std::string& text, double* value) {
  if (text == "+Inf" || text == "Inf") { *value = INFINITY; return true; }
  if (text == "-Inf") { *value = -INFINITY; return true; }
  if (text == "NaN") { *value = NAN; return true; }
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  // strtod has to consume the whole text, so "1.5s" is refused. It would also read hexadecimal
  // such as "0x1p3", which the search for x and p turns away.
  return end == text.c_str() + text.size() && text.find_first_of("xXpP") == std::string::npos;
}

// The family a sample name belongs to, given the declared types.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // A suffix is dropped only when what remains was declared with a type that has such samples.
  // With "x" declared a summary, "x_sum" belongs to "x", while "x_bucket" stays a family of its
  // own.
  for (const char* suffix : {"_sum", "_count", "_bucket"}) {
    std::string s = suffix;
    // The strict comparison keeps the base from being empty when the name is nothing but a suffix.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      std::string base = name.substr(0, name.size() - s.size());
      auto type = types.find(base);
      if (type != types.end() &&
          (type->second == "histogram" || (type->second == "summary" && s != "_bucket")))
        return base;
    }
  }
  return name;
}

}  // namespace

std::vector<Sample> Exposition::find(const std::string& name,
                                     const std::map<std::string, std::string>& labels) const {
  std::vector<Sample> found;
  for (const Sample& sample : samples) {
    if (sample.name != name) continue;
    bool match = true;
    // With no labels asked for, the loop does nothing and the name alone decides.
    for (const auto& [key, value] : labels) {
      auto label = sample.labels.find(key);
      if (label == sample.labels.end() || label->second != value) match = false;
    }
    if (match) found.push_back(sample);
  }
  return found;
}

double Exposition::value(const std::string& name,
                         const std::map<std::string, std::string>& labels) const {
  std::vector<Sample> found = find(name, labels);
  // A single sample whose own value is NaN gives the same answer as no match.
  return found.size() == 1 ? found[0].value : NAN;
}

bool parse(const std::string& text, Exposition* out, std::string* error) {
  *out = Exposition{};
  // Checked before the loop because getline returns an unterminated last line just like a complete
  // one. Empty text passes and yields no samples.
  if (!text.empty() && text.back() != '\n') {
    *error = "the last line does not end in a newline";
    return false;
  }
  std::set<std::string> sampledFamilies, seriesSeen;
  std::string currentFamily;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Captures by reference, so the message carries the number and text of the line being read at
  // the time of the call.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why + ": " + line;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, keyword, name;
      words >> hash >> keyword >> name;
      // The keyword must be a word of its own: "#HELP x" puts "#HELP" into hash and "x" into
      // keyword, and so counts as a comment.
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
      if (!std::regex_match(name, kMetricName)) return fail("bad metric name");
      std::string rest;
      std::getline(words, rest);
      // Only one separating space is removed. Further spaces stay in the help text, and before a
      // type they make it unknown.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (keyword == "HELP") {
        if (out->help.count(name)) return fail("HELP given twice");
        out->help[name] = rest;
        continue;
      }
      static const std::set<std::string> kTypes = {"counter", "gauge", "summary", "histogram",
                                                    "untyped"};
      if (!kTypes.count(rest)) return fail("unknown type");
      if (out->types.count(name)) return fail("TYPE given twice");
      if (sampledFamilies.count(name)) return fail("TYPE after the family's samples");
      out->types[name] = rest;
      continue;
    }
    Sample sample;
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    sample.name = line.substr(0, at);
    if (!std::regex_match(sample.name, kMetricName)) return fail("bad metric name");
    std::string series = sample.name + "{";
    if (at < line.size() && line[at] == '{') {
      ++at;
      // A comma directly before the closing brace is accepted, because the loop then ends on the
      // brace.
      while (at < line.size() && line[at] != '}') {
        size_t equals = line.find('=', at);
        if (equals == std::string::npos) return fail("label without a value");
        std::string key = line.substr(at, equals - at);
        if (!std::regex_match(key, kLabelName)) return fail("bad label name");
        if (equals + 1 >= line.size() || line[equals + 1] != '"') return fail("unquoted label value");
        std::string value;
        size_t i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          // A backslash may be followed only by n, a backslash or a quote, so an escaped quote
          // does not end the value.
          if (line[i] != '\\') { value += line[i]; continue; }
          if (++i >= line.size()) return fail("escape at the end");
          if (line[i] == 'n') value += '\n';
          else if (line[i] == '\\' || line[i] == '"') value += line[i];
          else return fail("unknown escape");
        }
        if (i >= line.size()) return fail("unterminated label value");
        if (sample.labels.count(key)) return fail("label given twice");
        sample.labels[key] = value;
        at = i + 1;
        if (at < line.size() && line[at] == ',') ++at;
        else if (at < line.size() && line[at] != '}') return fail("labels not separated by ','");
      }
      if (at >= line.size()) return fail("unterminated label set");
      ++at;
    }
    // The map iterates in key order, so x{b="1",a="2"} and x{a="2",b="1"} both become "x{a=2,b=1,"
    // and count as the same series.
    for (const auto& [key, value] : sample.labels) series += key + "=" + value + ",";
    if (at >= line.size() || line[at] != ' ') return fail("no value");
    std::istringstream rest(line.substr(at + 1));
    std::string valueText, timestamp, extra;
    rest >> valueText >> timestamp >> extra;
    if (!parseValue(valueText, &sample.value)) return fail("bad value");
    if (!timestamp.empty() && timestamp.find_first_not_of("-0123456789") != std::string::npos)
      return fail("bad timestamp");
    if (!extra.empty()) return fail("text after the timestamp");
    std::string family = familyOf(sample.name, out->types);
    // Samples in the family order a, b, a fail at the third: a was sampled before but is no longer
    // the current family.
    if (family != currentFamily && sampledFamilies.count(family))
      return fail("the family's samples are not together");
    currentFamily = family;
    sampledFamilies.insert(family);
    if (!seriesSeen.insert(series).second) return fail("the same series twice");
    out->samples.push_back(std::move(sample));
  }
  return true;
}

}  // namespace prometheus_text
