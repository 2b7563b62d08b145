// ParseModelCheckOptions: the arguments of qxdk-model-check turned into a checked
// CompilerCommandLine, and RequireOptionGroup, which its checks share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "march/interface/compiler_options.h"

namespace cxxopts {
class Options;
}  // namespace cxxopts

namespace qxdk {

class ParsedOptions;

/// One row of a small option table: the one-letter short name (may be empty), the long name and
/// the help text.
struct ModelCheckOptionRow {
  std::string short_name;
  std::string long_name;
  std::string help;
};

/// The rows of the option group `group` ("required", "mxnet required", "mxnet/tensorflow
/// required"), in registration order; every other group gives no rows.
const std::vector<ModelCheckOptionRow>& ModelCheckRequiredRows(const std::string& group);

/// Ends the run unless every row of `rows` was given: "ERROR: must specify '--<long name>'", a
/// newline, the help text of `group` alone and a newline, status 2.
void RequireOptionGroup(const std::string& group, const std::vector<ModelCheckOptionRow>& rows,
                        const ParsedOptions& parsed, const cxxopts::Options& table);

/// Parses and checks the arguments of qxdk-model-check (argument 0 is the program name). The
/// record returned has passed every check; `parsed` is 3, the model checker's program kind. No
/// record: the arguments asked for help, version text or a restriction listing, which has been
/// written to standard output, and the program ends with status 0. Errors are raised here with
/// status 2; the two-core refusals of the second generation with status 1.
std::optional<CompilerCommandLine> ParseModelCheckOptions(int argc, char** argv);

}  // namespace qxdk
