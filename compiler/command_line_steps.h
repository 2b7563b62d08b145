// The steps of ParseCommandLine and what they share: the parsed occurrences in command-line
// order and the conversions of the option parser. Included only by the command-line sources of
// qxdk-cc, qxdk-model-check and qxdk-pred.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace cxxopts {
class Options;
class ParseResult;
}  // namespace cxxopts

namespace qxdk {

/// One occurrence of an option: its long name and its text ("true" for a flag).
struct OptionOccurrence {
  std::string name;
  std::string value;
};

/// Every option occurrence of the command line, in command-line order.
class ParsedOptions {
 public:
  explicit ParsedOptions(std::vector<OptionOccurrence> occurrences);

  const std::vector<OptionOccurrence>& occurrences() const { return occurrences_; }
  bool Has(const std::string& name) const;
  std::size_t Count(const std::string& name) const;
  /// The texts of every occurrence of `name`, in order.
  std::vector<std::string> All(const std::string& name) const;
  /// The text of the last occurrence; `name` must have been given.
  const std::string& Last(const std::string& name) const;

  /// The option parser's conversion of an unsigned 32-bit value (the text was accepted by it).
  static uint32_t ToUnsigned32(const std::string& text);

 private:
  std::vector<OptionOccurrence> occurrences_;
};

/// Cuts `text` at every `separator`; empty pieces are kept and the last piece always exists.
std::vector<std::string> SplitText(const std::string& text, char separator);

/// `text` in lower case (ASCII).
std::string LowerCase(std::string text);

// ---- Optimisation settings ----
/// Balance, level, detailed switches and cache.
void ResolveOptimizationSettings(const ParsedOptions& options, const MarchConfig& config, CompilerOptions& record);
/// The warning for several distinct level flags.
void WarnRepeatedOptimizationLevels(const ParsedOptions& options, const CompilerOptions& record);

// ---- Model input options ----
void ReadInputNames(const ParsedOptions& options, CompilerCommandLine& record);
void ReadTfOutputNodes(const ParsedOptions& options, CompilerCommandLine& record);
void ReadInputShapes(const ParsedOptions& options, CompilerCommandLine& record);
void ReadSplitSpecification(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record);
void ReadInputSources(const ParsedOptions& options, CompilerCommandLine& record);
void CheckSplitSpecification(const ParsedOptions& options);
void ReadLayouts(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record);
void ReadPyramidStrides(const ParsedOptions& options, const MarchConfig& config, CompilerCommandLine& record);
/// The help text of `--help-split-by-input-dims`, on standard output.
void PrintSplitByInputDimsHelp();

// ---- Command-line pieces that qxdk-model-check shares ----
/// The help text of `--dev-magic-output`.
extern const char kMagicOutputDescription[];
/// The version text as one line: each of its lines followed by "; ".
std::string VersionInfo();
/// Whether `path` can be opened for reading, without blocking on a pipe; when not, `reason`
/// says why.
bool CanOpenForReading(const std::string& path, std::string& reason);
/// Reads --framework into `record.framework` (mxnet/mx, tensorflow/tf, qxir, any case); every
/// repeated occurrence must name one of them as typed. Others are user errors.
void ReadFramework(const ParsedOptions& parsed, CompilerCommandLine& record);
/// Ends the run with "must specify '--<name>'" and the help of `group` for the first of `names`
/// that was not given.
void CheckRequiredGroup(const ParsedOptions& parsed, const cxxopts::Options& table, const std::string& group,
                        const std::vector<std::string>& names);
/// The options each framework needs (MXNet: --param and --shape; TensorFlow: --shape) and those it
/// refuses (--param for TensorFlow, --param and --shape for a layer-IR model).
void CheckFrameworkGroups(const ParsedOptions& parsed, const cxxopts::Options& table,
                          const CompilerCommandLine& record);
/// Bounds every argument's length before the option parser sees it ("argument too long: ").
void CheckArgumentLengths(int argc, char** argv);

/// Parses the arguments; a help option given last takes the empty topic.
cxxopts::ParseResult ParseArguments(cxxopts::Options& table, int argc, char** argv);
/// The warnings for options given more than once, in the order of their first occurrence.
void WarnRepeatedOptions(const ParsedOptions& options);

/// Shapes of the inputs of a layer IR model file, in first-use order.
std::vector<std::vector<int32_t>> ReadQxirModelInputShapes(const std::string& model_file);

}  // namespace qxdk
