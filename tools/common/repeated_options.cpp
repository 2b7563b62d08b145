// The repeated-option warning of the host tools.
#include "tools/common/repeated_options.h"

#include "common/report.h"

namespace qxdk {

// Collects the distinct option names in order of first appearance, then scans all occurrences
// again for each name to count it and keep its latest value. Given a=1, b, a=2, only a is
// reported, with a=2.
void WarnRepeatedOptions(const std::vector<std::pair<std::string, std::string>>& occurrences,
                         const std::string& positional) {
  std::vector<std::string> names;
  for (const auto& [name, value] : occurrences) {
    if (name == positional) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.push_back(name);
  }
  for (const std::string& name : names) {
    size_t count = 0;
    std::string last;
    for (const auto& [n, value] : occurrences) {
      if (n != name) continue;
      ++count;
      last = value;
    }
    if (count < 2) continue;
    // The last occurrence alone decides the form: a=1 followed by a with an empty value gets the
    // short one.
    if (!last.empty()) {
      WarnOnce("WARNING: ", "specify --", name, " multi times, use \"", name, "=", last, "\"");
    } else {
      WarnOnce("WARNING: ", "specify --", name, " multi times");
    }
  }
}

}  // namespace qxdk
