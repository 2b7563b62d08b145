// The warning the host tools give for an option that appears more than once on the command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qxdk {

/// For every option (`occurrences`: name and value in command-line order) given twice or more,
/// other than `positional`, in the order of its first appearance, warns once: "specify --<name>
/// multi times, use \"<name>=<last value>\"", or without a value "specify --<name> multi times".
void WarnRepeatedOptions(const std::vector<std::pair<std::string, std::string>>& occurrences,
                         const std::string& positional);

}  // namespace qxdk
