// ParseModelCheckOptions: the option table of qxdk-model-check on the command-line parser, its
// help topics, version text and restriction listings, and the checks that fill the record.
#include "checker/program/model_check_options.h"

#include <cstdint>
#include <cxxopts.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checker/checker_manager.h"
#include "common/report.h"
#include "common/startup.h"
#include "compiler/command_line_steps.h"
#include "compiler/time_record.h"
#include "march/interface/march_name.h"
#include "march/make_march_config.h"

// QXDK_LIMITATION_DOC_ADDRESS, the documentation address that an unknown --display-limitation
// name is referred to, is a build setting (checker/program/CMakeLists.txt).

namespace qxdk {
namespace {

/// The program kind of a record filled by the model checker (qxdk-cc's is 1).
constexpr int32_t kModelCheckProgramKind = 3;

/// How the options of one table take their value.
enum class ValueKind {
  kStringList,   ///< the positional arguments
  kString,       ///< the next argument, or the text after "="
  kFlag,         ///< no value: presence means true
  kUnsigned32,   ///< an unsigned 32-bit number
  kSigned32,     ///< a signed 32-bit number
  kOptionalPath  ///< the text after "=" only; alone it stands for ""
};

/// Options of one group and value kind, registered together.
struct OptionTable {
  std::string group;
  ValueKind kind;
  std::vector<ModelCheckOptionRow> rows;
};

// Every option, table by table, in registration order (the order of the help output inside
// each group). The groups "hidden" and "develop" are never printed.
const std::vector<OptionTable>& OptionTables() {
  static const std::vector<OptionTable> kTables = {
      {"hidden", ValueKind::kStringList, {{"", "infile", "Input binary file"}}},
      {"required",
       ValueKind::kString,
       {{"m", "model", "one of mxnet model (*.json), tensorflow model (*.pb) and QXDK IR (*.qxir)"},
        {"", "march", "Target TNX micro architecture. Supported march: " + GetSupportedMarchNames()}}},
      {"mxnet required", ValueKind::kString, {{"p", "param", "mxnet parameters (*.params)"}}},
      {"mxnet/tensorflow required",
       ValueKind::kString,
       {{"s", "shape", "NHWC shape for input features, separated by comma"}}},
      {"optional",
       ValueKind::kString,
       {{"h", "help", "Display this help and exit"}, {"", "input-name", "Model input names, separated by comma"}}},
      {"optional",
       ValueKind::kFlag,
       {{"v", "version", "Display version info and exit"},
        {"", "skip-check-quanti-param", "Skip checking quantization parameters"},
        {"", "keep-filter-order", "Set filter output by order"}}},
      {"hidden",
       ValueKind::kFlag,
       {{"", "input-native-tensor", "deprecated, use \"--input-layout NHWC\" instead"},
        {"", "output-native-tensor", "deprecated, use \"--output-layout NHWC\" instead"}}},
      {"develop",
       ValueKind::kFlag,
       {{"", "dev-convert-qxir", "Convert between QXIR and internal IR"},
        {"", "dev-remove-extra-output-cpu-op",
         "Remove output cpu operators which are not directly specified in the model file"}}},
      {"hidden", ValueKind::kFlag, {{"", "dev-magic-output", kMagicOutputDescription}}},
      {"optional",
       ValueKind::kString,
       {{"f", "framework", "Neural network model framework ( mxnet(mx)/tensorflow(tf)/qxir ), default mxnet"},
        {"i", "input-source", "Specify input features' sources (ddr/resizer/pyramid), separated by comma"}}},
      {"optional",
       ValueKind::kUnsigned32,
       {{"", "core-num", "Specify the number of TNX cores. (1 by default)"},
        {"", "advice", "Print advice if a layer is slowed down by more than the specified time (in microseconds)"}}},
      {"hidden", ValueKind::kOptionalPath, {{"", "time", "Time individual commands"}}},
      {"hidden",
       ValueKind::kUnsigned32,
       {{"", "dev-dynamic-segment-time-threshold",
         "Only segment with execution time longer than this number will be marked as dynamic. Unit is us."}}},
      {"hidden",
       ValueKind::kFlag,
       {{"", "dev-single-conv",
         "For architectures with more than one conv module, only enable the first one. This option can also be "
         "enabled with environment variable QXDK_CC_SINGLE_CONV=1"}}},
      {"hidden",
       ValueKind::kSigned32,
       {{"", "sram-size",
         "the SRAM size in MB (2, 4 or 6) of the second generation, which must be the march's own: doraq 6, doraq-e 2, "
         "doraq-k317-03 as QXDK_V313_SRAM_CFG sets it (4 unset)."}}},
      {"tensorflow optional",
       ValueKind::kString,
       {{"", "tf-output-node-names", "TensorFlow model output node names, separated by comma"}}},
      {"hidden", ValueKind::kString, {{"", "args_json_", "hidden args in json string format"}}},
      {"optional",
       ValueKind::kString,
       {{"", "display-limitation",
         "Display the limitation of the model and exit, specify the march name after --display-limitation"}}},
  };
  return kTables;
}

std::shared_ptr<const cxxopts::Value> MakeValue(ValueKind kind) {
  switch (kind) {
    case ValueKind::kStringList:
      return cxxopts::value<std::vector<std::string>>();
    case ValueKind::kString:
      return cxxopts::value<std::string>();
    case ValueKind::kFlag:
      return cxxopts::value<bool>();
    case ValueKind::kUnsigned32:
      return cxxopts::value<uint32_t>();
    case ValueKind::kSigned32:
      return cxxopts::value<int32_t>();
    case ValueKind::kOptionalPath:
      return cxxopts::value<std::string>()->implicit_value("");
  }
  QXDK_UNREACHABLE("unknown option value kind");
}

std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>("qxdk-model-check", "QXDK model checker for neural network models");
  options->custom_help("[OPTION...]");
  options->positional_help("positional parameters");
  for (const OptionTable& table : OptionTables()) {
    auto adder = options->add_options(table.group);
    for (const ModelCheckOptionRow& row : table.rows) {
      const std::string names = row.short_name.empty() ? row.long_name : row.short_name + "," + row.long_name;
      adder(names, row.help, MakeValue(table.kind));
    }
  }
  options->parse_positional({"infile"});
  return options;
}

// The arguments after the program name joined by blanks, without any "--args-json_" and the
// argument after it.
std::string JoinCommandLine(int argc, char** argv) {
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--args-json_") {
      ++i;
      continue;
    }
    if (!command.empty()) command += ' ';
    command += argv[i];
  }
  return command;
}

// Writes the help text that `--help` asks for; true when it did, and the run stops there.
bool HandleHelp(const ParsedOptions& parsed, const cxxopts::Options& table) {
  if (!parsed.Has("help")) return false;
  const std::string& topic = parsed.Last("help");
  std::vector<std::string> groups;
  if (topic.empty()) {
    groups = {"required", "mxnet required",      "mxnet/tensorflow required",
              "optional", "tensorflow optional", "optimization"};
  } else if (topic == "mxnet") {
    groups = {"required", "mxnet required", "mxnet/tensorflow required"};
  } else if (topic == "tensorflow") {
    groups = {"required", "mxnet/tensorflow required", "tensorflow optional"};
  } else if (topic == "qxir") {
    groups = {"required"};
  } else if (topic == "optimization") {
    groups = {"optimization"};
  } else if (topic == "optional") {
    groups = {"optional"};
  } else {
    ReportErrorAndExit("Invalid name: ", topic);
  }
  std::cout << table.help(groups);
  return true;
}

// Prints the restriction listing of the march `--display-limitation` names.
void DisplayLimitation(const std::string& name) {
  switch (GetMarchFromName(name.c_str())) {
    case kMarchQ7:
      checker::MakeQ7Q7ACheckerManager({}, false)->PrintRestrictions();
      return;
    case kMarchQ7A:
      checker::MakeQ7Q7ACheckerManager({}, true)->PrintRestrictions();
      return;
    case kMarchV31:
      checker::MakeV31CheckerManager({}, {}, true, false)->PrintRestrictions();
      return;
    case kMarchV3E:
      QXDK_INFO("Doraq-e does not generate documentation. You can view the operator list (constraints) documentation.");
      return;
    case kMarchV3S:
      QXDK_INFO(
          "Doraq-K317-03 does not generate documentation. You can view the operator list (constraints) "
          "documentation.");
      return;
    default:
      ReportErrorAndExit("display doc not implemented for march: ", name, ". Please refer to ",
                         QXDK_LIMITATION_DOC_ADDRESS, " or contact support team.");
  }
}

// The options each framework needs, and those it must not be given.
void CheckFrameworkOptions(const ParsedOptions& parsed, const cxxopts::Options& table,
                           const CompilerCommandLine& record) {
  const std::vector<ModelCheckOptionRow>& mxnet_rows = ModelCheckRequiredRows("mxnet required");
  const std::vector<ModelCheckOptionRow>& shape_rows = ModelCheckRequiredRows("mxnet/tensorflow required");
  switch (record.framework) {
    case kFrameworkMxnet:
      RequireOptionGroup("mxnet required", mxnet_rows, parsed, table);
      RequireOptionGroup("mxnet/tensorflow required", shape_rows, parsed, table);
      break;
    case kFrameworkTensorflow:
      for (const ModelCheckOptionRow& row : mxnet_rows) {
        if (parsed.Has(row.long_name)) {
          ReportErrorAndExit("should not specify --", row.long_name,
                             " to compile tensorflow model, its mxnet required");
        }
      }
      RequireOptionGroup("mxnet/tensorflow required", shape_rows, parsed, table);
      break;
    case kFrameworkQxir:
      for (const ModelCheckOptionRow& row : mxnet_rows) {
        if (parsed.Has(row.long_name)) {
          ReportErrorAndExit("should not specify --", row.long_name, " to compile qxir model, its mxnet required");
        }
      }
      for (const ModelCheckOptionRow& row : shape_rows) {
        if (parsed.Has(row.long_name))
          ReportErrorAndExit("should not specify --", row.long_name, " to compile qxir model.");
      }
      break;
  }
}

void ReadModelAndParamFiles(const ParsedOptions& parsed, CompilerCommandLine& record) {
  std::string reason;
  for (const std::string& path : parsed.All("model")) {
    record.model_file = path;
    if (!CanOpenForReading(path, reason)) ReportErrorAndExit("cannot open model file \"", path, "\" ", reason);
  }
  if (!parsed.Has("param")) return;
  record.param_file = parsed.Last("param");
  for (std::size_t i = 0; i < parsed.Count("param"); ++i) {
    if (!CanOpenForReading(record.param_file, reason)) {
      ReportErrorAndExit("cannot open parameter file\"", record.param_file, "\" ", reason);
    }
  }
}

void ReadMarch(const ParsedOptions& parsed, CompilerCommandLine& record) {
  for (const std::string& occurrence : parsed.All("march")) {
    const std::string name = LowerCase(occurrence);
    const uint32_t code = GetMarchFromName(name.c_str());
    if (code == kMarchUnset) ReportErrorAndExit("march '", name, "' is not supported");
    record.march = code;
    record.march_copy = code;
  }
}

void ReadCores(const ParsedOptions& parsed, CompilerCommandLine& record) {
  for (const std::string& text : parsed.All("core-num")) {
    const uint32_t cores = ParsedOptions::ToUnsigned32(text);
    CheckCoreCount(cores);
    record.core_num = cores;
  }
  CheckCoresOfMarch(record.core_num, record.march);
}

// Per input, the width (dimension 2 of NHWC) of a pyramid input, else 0. A TensorFlow model's
// reader matches sources to placeholders itself and leaves the list empty.
void ReadPyramidWidths(CompilerCommandLine& record) {
  if (record.framework == kFrameworkTensorflow) return;
  for (std::size_t i = 0; i < record.input_shapes.size(); ++i) {
    // A pyramid input of fewer than three dimensions ends the run with the failed access's text.
    const bool pyramid = record.input_sources.at(i) == "pyramid";
    record.pyramid_strides.push_back(pyramid ? static_cast<uint32_t>(record.input_shapes[i].at(2)) : 0);
  }
}

std::optional<CompilerCommandLine> ParseAndCheck(int argc, char** argv, cxxopts::Options& table,
                                                 CompilerCommandLine record) {
  const cxxopts::ParseResult result = ParseArguments(table, argc, argv);
  std::vector<OptionOccurrence> occurrences;
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.push_back({kv.key(), kv.value()});
  const ParsedOptions parsed(std::move(occurrences));

  // Help, version text and restriction listing, in this order, before any check.
  if (HandleHelp(parsed, table)) return std::nullopt;
  if (parsed.Has("version")) {
    std::cout << BuildVersionText() << '\n';
    return std::nullopt;
  }
  if (parsed.Has("display-limitation")) {
    DisplayLimitation(parsed.Last("display-limitation"));
    return std::nullopt;
  }
  if (result.count("infile")) {
    std::string message = "invalid option :";
    for (const std::string& arg : result["infile"].as<std::vector<std::string>>()) message += " \"" + arg + "\"";
    ReportErrorAndExit(message);
  }
  if (parsed.Has("time")) {
    // The path is kept as qxdk-cc keeps it; the model checker writes no time record.
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = parsed.Last("time").substr(0, 4095);
  }
  if (parsed.Has("args_json_")) record.args_json = nlohmann::json::parse(parsed.Last("args_json_")).dump();

  RequireOptionGroup("required", ModelCheckRequiredRows("required"), parsed, table);
  ReadFramework(parsed, record);
  CheckFrameworkOptions(parsed, table, record);
  ReadModelAndParamFiles(parsed, record);
  ReadInputNames(parsed, record);
  ReadTfOutputNodes(parsed, record);
  ReadInputShapes(parsed, record);
  ReadMarch(parsed, record);
  {
    const std::unique_ptr<MarchConfig> config = MakeMarchConfig(record.march);
    record.pe_num = config->pe_num;
    // The model checker has no layout options: every input and output keeps the march's default
    // layout, as in qxdk-cc without them.
    ReadLayouts(parsed, *config, record);
  }
  ReadCores(parsed, record);
  if (result.count("advice")) record.advice_us = result["advice"].as<uint32_t>();
  ReadInputSources(parsed, record);
  if (parsed.Has("skip-check-quanti-param")) record.check_quanti_param = 0;
  ReadPyramidWidths(record);
  WarnRepeatedOptions(parsed);
  return record;
}

}  // namespace

const std::vector<ModelCheckOptionRow>& ModelCheckRequiredRows(const std::string& group) {
  static const std::vector<ModelCheckOptionRow> kNone;
  if (group != "required" && group != "mxnet required" && group != "mxnet/tensorflow required") return kNone;
  for (const OptionTable& table : OptionTables()) {
    if (table.group == group) return table.rows;
  }
  return kNone;
}

void RequireOptionGroup(const std::string& group, const std::vector<ModelCheckOptionRow>& rows,
                        const ParsedOptions& parsed, const cxxopts::Options& table) {
  for (const ModelCheckOptionRow& row : rows) {
    // Only registered options are ever given, so one test covers both.
    if (!parsed.Has(row.long_name)) ReportErrorAndExit("must specify '--", row.long_name, "'\n", table.help({group}));
  }
}

std::optional<CompilerCommandLine> ParseModelCheckOptions(int argc, char** argv) {
  CompilerCommandLine record;
  record.parsed = kModelCheckProgramKind;
  record.origin_cmd = JoinCommandLine(argc, argv);
  record.version_info = VersionInfo();
  const std::unique_ptr<cxxopts::Options> table = DeclareOptions();
  if (argc <= 1) {
    std::cout << table->help({"required", "mxnet required", "mxnet/tensorflow required"});
    return std::nullopt;
  }
  CheckArgumentLengths(argc, argv);
  // The parser's and every other exception's own text is the whole line, with no "ERROR: ".
  try {
    return ParseAndCheck(argc, argv, *table, std::move(record));
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
}

}  // namespace qxdk
