// ParseCommandLine: the option table of qxdk-cc on the command-line parser, and the checks and
// conversions that turn the parsed options into a CompilerCommandLine.
#include "compiler/command_line.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cxxopts.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/report.h"
#include "common/startup.h"
#include "compiler/command_line_steps.h"
#include "compiler/time_record.h"
#include "march/make_march_config.h"
#include "runtime/base/crc32.h"

namespace qxdk {

// The vector keeps the options in command-line order, and that order is the sole record of which
// repeat came later: All returns the values in it and Last picks the latest. Sorting or merging
// the entries would change which value wins.
ParsedOptions::ParsedOptions(std::vector<OptionOccurrence> occurrences) : occurrences_(std::move(occurrences)) {}

// Presence goes by the name alone, so an option recorded with an empty value, such as a bare
// --time, still counts as given.
bool ParsedOptions::Has(const std::string& name) const { return Count(name) > 0; }

// Names are compared exactly, and the callers here pass the long name without dashes: "model", not
// "m" or "--model".
std::size_t ParsedOptions::Count(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(occurrences_.begin(), occurrences_.end(),
                                                [&](const OptionOccurrence& o) { return o.name == name; }));
}

std::vector<std::string> ParsedOptions::All(const std::string& name) const {
  std::vector<std::string> texts;
  for (const OptionOccurrence& o : occurrences_) {
    if (o.name == name) texts.push_back(o.value);
  }
  return texts;
}

// Searches from the back, so the latest occurrence wins. The option must have been given: callers
// test Has first or run after CheckRequiredGroup, since a missing name is an internal error and
// not a user error. The reference points into occurrences_ and lives as long as this object.
const std::string& ParsedOptions::Last(const std::string& name) const {
  for (auto it = occurrences_.rbegin(); it != occurrences_.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  QXDK_INTERNAL_ERROR("option --", name, " was not given");
}

// Uses the option library's own number parser, so text that is no 32-bit unsigned number raises
// the library's exception, which ParseCommandLine turns into a user error.
uint32_t ParsedOptions::ToUnsigned32(const std::string& text) {
  uint32_t value = 0;
  cxxopts::values::parse_value(text, value);
  return value;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(separator, start)) != std::string::npos; start = pos + 1) {
    pieces.push_back(text.substr(start, pos - start));
  }
  // The rest after the last separator, or the whole text when there was none; it is empty when the
  // text ends in a separator.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string LowerCase(std::string text) {
  // The step through unsigned char is needed because tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

namespace {

const char kUsageText[] =
    "\n\nUsage of help for more related information:\n"
    "      -h, --help arg           supported arg: 'mxnet', 'tensorflow', 'optimization' and 'optional'\n";

// Shared by --input-layout and --output-layout; the latter appends its sentence on ROIALIGN to it.
const char kLayoutDescription[] =
    "\"NHWC\" or \"NCHW\" or \"TNX_RAW\", default is \"NHWC\" for velna, \"NHWC\" for velna2, \"NCHW\" for "
    "doraq/doraq-e.\"NCHW\" for doraq-k317-03.";

}  // namespace

// The hex digits in this text repeat kMagicValue, once in the example name and once as the value,
// and the inverse is spelt out too (0xfe becomes 0x01). A change of kMagicValue has to be carried
// over to all three by hand.
const char kMagicOutputDescription[] =
    "Add a output for the model."
    "This output will be the first output of the model and its valid byte size and aligned byte size are 16."
    "The output will has a name begins with magic_output_, plus its value"
    "For example, magic_output_feefdccdbaab98897667544532231001"
    "For two core models, there will be one additional output with same values, and the names of two outputs are "
    "begins with magic_output_core0_ or magic_output_core1_"
    "The value of the output is 0xfeefdccdbaab98897667544532231001."
    "Note that these values are stored in memory in big-endian order (first number in the lowest memory address)"
    "This output is allocated at page aligned memory address."
    "The result of qxrtGetFeatureOperatorType of this output is OUTPUT_BY_MAGIC."
    "When any tnx segment of this model completes, the value of the output is the same as the specified value"
    "When any tnx segment of this model is running, but not finished,the value of the output will be the bitwise "
    "inverse of the magic (0x01102332455467768998abbacddceffe)"
    "It is suggested to manually zero out the magic output memory before running a TNX segment";

namespace {

// The prefix and 32 digits: MagicOutputBytes drops the first two characters and reads the rest in
// pairs, which gives the 16 bytes the description promises.
const char kMagicValue[] = "0xfeefdccdbaab98897667544532231001";

// The option table, in declaration order (the order of the help output inside each group).
std::unique_ptr<cxxopts::Options> DeclareOptions() {
  auto options = std::make_unique<cxxopts::Options>("qxdk-cc", "QXDK compiler for neural network models");
  cxxopts::Options& o = *options;
  using cxxopts::value;
  // The group strings are keys: HandleHelp and CheckRequiredGroup ask for help by the same text,
  // so a group renamed here has to be renamed there. Options in a group that no help call names
  // still parse but stay unlisted. infile collects stray words so that ParseAndCheck can refuse
  // them.
  o.add_options("hidden")("infile", "Input binary file", value<std::vector<std::string>>());
  o.add_options("required")("m,model", "one of mxnet model (*.json), tensorflow model (*.pb) and QXDK IR (*.qxir)",
                            value<std::string>())("o,output", "Output file name (*.qxm)", value<std::string>())(
      "march", "Target TNX micro architecture. Supported march: " + GetSupportedMarchNames(), value<std::string>());
  o.add_options("mxnet required")("p,param", "mxnet parameters (*.params)", value<std::string>());
  o.add_options("mxnet/tensorflow required")("s,shape", "NHWC shape for input features, separated by comma",
                                             value<std::string>());
  // help is declared with a value and no implicit one, so a bare -h at the end of the line is a
  // missing argument to the parser; ParseArguments handles that case.
  o.add_options("optional")("h,help", "Display this help and exit", value<std::string>())(
      "input-name", "Model input names, separated by comma", value<std::string>())("input-layout", kLayoutDescription,
                                                                                   value<std::string>())(
      "output-layout",
      std::string(kLayoutDescription) +
          " Use \"ROIALIGN\" for output tensors which will be used as input of another model's roialign layer.",
      value<std::string>());
  // Options declared without a value are switches, and the code below reads them by presence
  // through ParsedOptions::Has.
  o.add_options("optional")("v,version", "Display version info and exit")("skip-check-quanti-param",
                                                                          "Skip checking quantization parameters")(
      "keep-filter-order", "Set filter output by order")("progressbar", "Enable progressbar when compiling")(
      "g,debug", "Enable debugging info in qxm")(
      "deprecated-big-endian", "Int32 output data is stored in big endian, only supported in velna and velna2")(
      "rle", "Use Run Length Encoding on channel_max output")("skip-check", "Skip check model before compiling model");
  o.add_options("optional")("vmin-workaround",
                            "Pad risky instruction sequences with dummy work against low-voltage faults (velna2 only)");
  // Both deprecated switches stay declared so that command lines using them still parse;
  // ParseAndCheck answers them with a warning and sets nothing in the record for them.
  o.add_options("hidden")("input-native-tensor", "deprecated, use \"--input-layout NHWC\" instead")(
      "output-native-tensor", "deprecated, use \"--output-layout NHWC\" instead");
  o.add_options("develop")("dev-convert-qxir", "Convert between QXIR and internal IR")(
      "dev-remove-extra-output-cpu-op",
      "Remove output cpu operators which are not directly specified in the model file")(
      "dev-dump-graph", "Dump the graph representing the IR of QXDK");
  o.add_options("hidden")("help-split-by-input-dims", "Print the help message to --split-by-input-dims")(
      "dev-magic-output", kMagicOutputDescription);
  o.add_options("optional")("f,framework",
                            "Neural network model framework ( mxnet(mx)/tensorflow(tf)/qxir ), default mxnet",
                            value<std::string>())(
      "i,input-source", "Specify input features' sources (ddr/resizer/pyramid), separated by comma",
      value<std::string>())("n,name", "Specify the model name", value<std::string>())(
      "dump-layer-output", "Dump specified feature to ddr, separated by comma", value<std::string>())(
      "pyramid-stride",
      "Specify stride for input feature from pyramid, separated by comma. Valid range is [0, 4095]. When "
      "unspecified, use corresponding input feature width by default. (available for velna)",
      value<std::string>())("description", "Specify a file containing model's description", value<std::string>())(
      "cache",
      "Specify a cache file (named like \"*.json\") for generate and use cache when compiling, support only O3 "
      "and DORAQ for now",
      value<std::string>());
  o.add_options("hidden")(
      "split-by-input-dims",
      "Split the model into extra segments. Each segment increasing requires a portion of inputs.This allows you "
      "to begin TNX computation earlier when only a portion of ROI of input is available.Use "
      "--help-split-by-input-dims to print the help message of this commandline argument.",
      value<std::string>());
  o.add_options("optional")("core-num", "Specify the number of TNX cores. (1 by default)", value<uint32_t>())(
      "advice", "Print advice if a layer is slowed down by more than the specified time (in microseconds)",
      value<uint64_t>())(
      "j,jobs",
      "Specify number of jobs used by compiler. Specify \" 0 \" to use all cpu concurrency queried from operating "
      "system. The default is the minimum of 16 and all cpu cores.",
      value<uint32_t>());
  // The implicit empty value lets --time stand alone. It also means the parser does not take the
  // next word as the path, so a path has to be attached, as in --time=file.
  o.add_options("hidden")("time", "Time individual commands", value<std::string>()->implicit_value(""))(
      "dev-dynamic-segment-time-threshold",
      "Only segment with execution time longer than this number will be marked as dynamic. Unit is us.",
      value<uint32_t>())(
      "dev-single-conv",
      "For architectures with more than one conv module, only enable the first one. This option can also be "
      "enabled with environment variable QXDK_CC_SINGLE_CONV=1")(
      "sram-size",
      "the SRAM size in MB (2, 4 or 6) of the second generation, which must be the march's own: doraq 6, doraq-e 2, "
      "doraq-k317-03 as QXDK_V313_SRAM_CFG sets it (4 unset).",
      value<int32_t>());
  o.add_options("optional")(
      "max-time-per-fc",
      "Specify the max execution time (in microseconds) per function call to enable qxrtRiEnablePreemption. The "
      "Max execution time must be greater or equal to 1000us and Specify 0 for unlimited execution time",
      value<double>());
  o.add_options("hidden")(
      "dev-enforce-stepwise-on-tnx-percentage",
      "Enforce some percentage of stepwise_fit operators to be run on TNX instead of CPU.Expecte value between 0 "
      "and 1This is for workload balance between CPU and TNX",
      value<double>());
  o.add_options("tensorflow optional")("tf-output-node-names", "TensorFlow model output node names, separated by comma",
                                       value<std::string>());
  // Carries JSON text from a calling tool. JoinOriginCommand leaves it out of the recorded
  // command, and ReadOriginFiles takes the names of the original model and command from it.
  o.add_options("hidden")("args_json_", "hidden args in json string format", value<std::string>());
  o.add_options("optimization")("fast", "Optimize for minimal cycles (default, same as --balance 100)")(
      "ddr", "Optimize for minimal DDR access (same as --balance 0)")(
      "balance",
      "Specify an integer (recommend 2) for balanced cycles and DDR access. The integer should be between 0 "
      "(minimal DDR access) and 100 (minimal cycles)",
      value<uint32_t>())("O0", "(-O0) Optimization level 0 (default, no optimization)")(
      "O1", "(-O1) Optimization level 1")("O2", "(-O2) Optimization level 2")("O3", "(-O3) Optimization level 3")(
      "Om",
      "(-Om) ml advised optimization for faster compiling, trained on O3, all options same as O3, support only "
      "DORAQ for now");
  // A group of its own keeps this option out of the "optimization" help topic, which lists the O0
  // to O3 switches.
  o.add_options("optimization-hide")("O,opt-level", "Optimization level, default is 0", value<std::string>());

  const std::vector<DetailedOptimization> rows = DefaultDetailedOptimizations();
  auto adder = o.add_options("detailed optimization hidden");
  // Going level by level groups the switches in the help while rows of one level keep their table
  // order. A row whose level is not in this list would get no switch, and the parser would then
  // reject its name.
  for (int level : {0, 1, 2, 3, 9}) {
    for (const DetailedOptimization& row : rows) {
      if (row.level != level) continue;
      const std::string on_description =
          row.level <= 3 ? FormatToString("(>=O", level, ") ", row.description) : "(manu) " + row.description;
      // Each row yields two independent options: a row "x" of level 2 gives --fx, described as
      // "(>=O2) ...", and --fno-x. The parser does not know that they oppose each other.
      adder("f" + row.name, on_description);
      adder("fno-" + row.name, "Disable " + row.description);
    }
  }
  // Sends words that belong to no option to infile; otherwise the parser would set them aside as
  // unmatched and a mistyped argument would pass unnoticed.
  o.parse_positional({"infile"});
  return options;
}

// Joins the arguments after the program name with single spaces and no quoting, so the text is a
// record to read: an argument that itself holds a space cannot be told apart from two.
std::string JoinOriginCommand(int argc, char** argv) {
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--args_json_") {
      ++i;  // the JSON text is recorded on its own
      continue;
    }
    // Tests the text and not the index, because --args_json_ and its value may come first and be
    // skipped, which would otherwise leave a leading space.
    if (!command.empty()) command += ' ';
    command += argv[i];
  }
  return command;
}

}  // namespace

// Flattens the build text to one line for the record: "a\nb\n" becomes "a; b; ". Empty lines, such
// as the piece after a final newline, are dropped.
std::string VersionInfo() {
  std::string info;
  for (const std::string& line : SplitText(BuildVersionText(), '\n')) {
    if (!line.empty()) info += line + "; ";
  }
  return info;
}

namespace {

// Writes the help text that `--help` asks for; true when it did, and the run stops there.
bool HandleHelp(const ParsedOptions& parsed, const cxxopts::Options& table) {
  if (!parsed.Has("help")) return false;
  const std::string& topic = parsed.Last("help");
  std::vector<std::string> groups;
  // The empty topic comes from a bare -h or --help, for which ParseArguments supplies an empty
  // value.
  if (topic.empty()) {
    std::cout << table.help({"required", "mxnet required", "mxnet/tensorflow required", "optional",
                             "tensorflow optional", "optimization"})
              << kUsageText;
    return true;
  }
  // Topics are matched as typed, case included. The group that mxnet and tensorflow share is
  // listed under both, so an option needed by the two is declared once.
  if (topic == "mxnet") {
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
    // Control must not get past this point: the library prints every group, hidden ones included,
    // when it is given an empty group list.
    ReportErrorAndExit("Invalid name: ", topic);
  }
  std::cout << table.help(groups);
  return true;
}

// Without --framework a model is read as mxnet; a model whose name says it is of another kind is
// refused with the option that reads it, before the mxnet options are asked for.
void CheckModelOfTheDefaultFramework(const ParsedOptions& parsed) {
  // ReadFramework may be called without the check for required options having run, and Last would
  // stop with an internal error on a missing model.
  if (!parsed.Has("model")) return;
  const std::string& model = parsed.Last("model");
  // The lower-case copy is for comparing; the messages show the name as the user typed it.
  // "Net.PB" is thus recognised as a tensorflow model.
  const std::string name = LowerCase(model);
  const auto ends_with = [&](const std::string& tail) {
    // The size test keeps the subtraction from wrapping on short names. For "net.pb" and ".pb" the
    // comparison starts at 6 - 3 = 3.
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  const char* kind = nullptr;
  const char* value = nullptr;
  if (ends_with(".qxir")) {
    kind = "a QXDK IR model";
    value = "qxir";
  } else if (ends_with(".pb")) {
    kind = "a tensorflow model";
    value = "tensorflow";
  } else if (ends_with(".qxm")) {
    // Handled apart from the other endings because no --framework value reads a packed model, so
    // there is no option to suggest.
    ReportErrorAndExit("model file \"", model,
                       "\" is a packed model (.qxm), the output of qxdk-cc; give the model it was compiled from");
  }
  // Other endings, .json among them, are accepted as mxnet without a word.
  if (kind == nullptr) return;
  ReportErrorAndExit("model file \"", model, "\" is ", kind,
                     ", but without --framework the model is read as mxnet: give -f ", value, " (--framework ", value,
                     ")");
}

}  // namespace

// Sets record.framework from the last --framework, or leaves the record's default when there is
// none. It has to run before CheckFrameworkGroups, ReadOriginFiles and whatever else branches on
// the framework.
void ReadFramework(const ParsedOptions& parsed, CompilerCommandLine& record) {
  if (!parsed.Has("framework")) {
    CheckModelOfTheDefaultFramework(parsed);
    return;
  }
  const std::string& given = parsed.Last("framework");
  const std::string value = LowerCase(given);
  if (value == "mxnet" || value == "mx") {
    record.framework = kFrameworkMxnet;
  } else if (value == "tensorflow" || value == "tf") {
    record.framework = kFrameworkTensorflow;
  } else if (value == "qxir") {
    record.framework = kFrameworkQxir;
  } else if (value == "caffe") {
    // A known name without support gets its own message, so the user does not take it for a
    // spelling mistake.
    QXDK_NOT_BUILT_YET("qxdk3 not support caffe currently");
  } else {
    ReportErrorAndExit("unrecognized framework ", given);
  }
  // With repeats, the last value has already set the framework; this pass looks at the earlier
  // ones too, so a wrong name is reported even though a later one overrides it.
  if (parsed.Count("framework") < 2) return;
  for (const std::string& occurrence : parsed.All("framework")) {
    if (occurrence == "mxnet" || occurrence == "mx" || occurrence == "qxir" || occurrence == "tensorflow" ||
        occurrence == "tf") {
      continue;
    }
    if (occurrence == "caffe") QXDK_NOT_BUILT_YET("qxdk3 not support caffe currently");
    ReportErrorAndExit("unrecognized framework \"", occurrence, "\"");
  }
}

// Stops at the first missing name and adds the help of its group, so the user sees the related
// options at once. Presence is what counts: an empty value passes here.
void CheckRequiredGroup(const ParsedOptions& parsed, const cxxopts::Options& table, const std::string& group,
                        const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!parsed.Has(name)) ReportErrorAndExit("must specify '--", name, "'\n", table.help({group}));
  }
}

// Options that do not fit the framework are refused and not ignored. mxnet needs --param and
// --shape, tensorflow needs --shape and rejects --param, and qxir rejects both. ReadOriginFiles
// relies on the first of these when it records the parameter file.
void CheckFrameworkGroups(const ParsedOptions& parsed, const cxxopts::Options& table,
                          const CompilerCommandLine& record) {
  switch (record.framework) {
    case kFrameworkMxnet:
      CheckRequiredGroup(parsed, table, "mxnet required", {"param"});
      CheckRequiredGroup(parsed, table, "mxnet/tensorflow required", {"shape"});
      break;
    case kFrameworkTensorflow:
      if (parsed.Has("param")) {
        ReportErrorAndExit("should not specify --param to compile tensorflow model, its mxnet required");
      }
      CheckRequiredGroup(parsed, table, "mxnet/tensorflow required", {"shape"});
      break;
    case kFrameworkQxir:
      if (parsed.Has("param"))
        ReportErrorAndExit("should not specify --param to compile qxir model, its mxnet required");
      if (parsed.Has("shape")) ReportErrorAndExit("should not specify --shape to compile qxir model.");
      break;
  }
}

namespace {

// The system's text for an error number (the GNU strerror_r returns a stable text).
std::string SystemErrorText(int error_number) {
  // The returned pointer has to be used, not the buffer: GNU strerror_r may return a fixed string
  // and leave the buffer untouched.
  char buffer[256] = {};
  return strerror_r(error_number, buffer, sizeof(buffer));
}

}  // namespace

// Whether `path` can be read; when not, `reason` says why. The open does not block: a FIFO
// without a writer would otherwise stop the compiler here for good. Such a pipe (nothing in it
// and nobody to write more) is refused; one with a writer is left to the reader.
bool CanOpenForReading(const std::string& path, std::string& reason) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = SystemErrorText(errno);
    return false;
  }
  struct stat info {};
  // Asks about the open descriptor and not the path, so the answer concerns the very file that was
  // opened even if the path is replaced meanwhile.
  bool readable = fstat(fd, &info) == 0;
  if (!readable) {
    // errno has to be read before another system call can overwrite it; the close below comes
    // after.
    reason = SystemErrorText(errno);
  } else if (S_ISDIR(info.st_mode)) {
    // Opening a directory for reading succeeds and the failure would come at the first read, so it
    // is caught here with the text the system would give.
    reason = SystemErrorText(EISDIR);
    readable = false;
  } else if (S_ISFIFO(info.st_mode)) {
    // tee copies from the pipe without consuming: 0 means empty with no writer left.
    int probe[2];
    // If the helper pipe cannot be created, the test is skipped and the FIFO counts as readable:
    // failing to probe is no reason to refuse the model.
    if (pipe2(probe, O_NONBLOCK | O_CLOEXEC) == 0) {
      // A result of 1 means data is waiting and -1 with EAGAIN means empty but with a writer; both
      // leave the path readable. The copied byte is dropped with the helper pipe and stays in the
      // FIFO for the real reader.
      if (tee(fd, probe[1], 1, SPLICE_F_NONBLOCK) == 0) {
        reason = "No process writes to this pipe";
        readable = false;
      }
      close(probe[0]);
      close(probe[1]);
    }
  }
  close(fd);
  return readable;
}

namespace {

// Tries the files early, so that a wrong path is reported before the remaining options are worked
// through. Each --model path is tested, and the last one stays in the record.
void ReadModelAndParamFiles(const ParsedOptions& parsed, CompilerCommandLine& record) {
  std::string reason;
  for (const std::string& path : parsed.All("model")) {
    record.model_file = path;
    if (!CanOpenForReading(path, reason)) ReportErrorAndExit("cannot open model file \"", path, "\" ", reason);
  }
  // Past this line the framework is mxnet, since CheckFrameworkGroups has refused --param for the
  // other two.
  if (!parsed.Has("param")) return;
  record.param_file = parsed.Last("param");
  for (std::size_t i = 0; i < parsed.Count("param"); ++i) {
    if (!CanOpenForReading(record.param_file, reason)) {
      ReportErrorAndExit("cannot open parameter file\"", record.param_file, "\" ", reason);
    }
  }
}

// Derives three fields from the last --output: "out/net.qxm" gives the directory "out/" and the
// model name "net", while "net.qxm" gives "./" and "net". The name is provisional, as --name may
// replace it later.
void ReadOutput(const ParsedOptions& parsed, CompilerCommandLine& record) {
  for (const std::string& path : parsed.All("output")) {
    // The size test comes first because path.size() - 4 would wrap around on a shorter name. The
    // ending has to be lower case.
    const bool qxm = path.size() >= 4 && path.compare(path.size() - 4, 4, ".qxm") == 0;
    if (!qxm) ReportErrorAndExit("output file name should end with \".qxm\"");
  }
  const std::string& path = parsed.Last("output");
  record.output_file = path;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    record.output_dir = "./";
    record.model_name = path.substr(0, path.size() - 4);
  } else {
    // The slash is kept, so a file name can be appended directly, and "/net.qxm" yields "/" and
    // not an empty directory.
    record.output_dir = path.substr(0, slash + 1);
    const std::string file = path.substr(slash + 1);
    // Cutting four bytes cannot underflow: the path ends in ".qxm", which holds no slash, so the
    // part after the last slash is at least that long.
    record.model_name = file.substr(0, file.size() - 4);
  }
}

// Has to run before MakeMarchConfig and ReadCores, which depend on the code it sets. Names are
// matched without regard to case; an unknown one is refused even if a later --march is valid.
void ReadMarch(const ParsedOptions& parsed, CompilerCommandLine& record) {
  struct Spelling {
    const char* name;
    uint32_t code;
  };
  static const Spelling kSpellings[] = {
      {"velna", kMarchQ7},    {"velna2", kMarchQ7A},        {"doraq", kMarchV31},
      {"doraq-e", kMarchV3E}, {"doraq-k317-03", kMarchV3S},
  };
  for (const std::string& occurrence : parsed.All("march")) {
    const std::string name = LowerCase(occurrence);
    const Spelling* found = nullptr;
    for (const Spelling& s : kSpellings) {
      if (name == s.name) found = &s;
    }
    if (found == nullptr) ReportErrorAndExit("march '", name, "' is not supported");
    // Both fields get the same code, so a change to how the march is set has to keep the two in
    // step.
    record.march = found->code;
    record.march_copy = found->code;
  }
}

// Needs record.march. Each given count is checked by itself, but the pairing with the march is
// checked once, for the value that stays: the last one, or the record's default without
// --core-num.
void ReadCores(const ParsedOptions& parsed, CompilerCommandLine& record) {
  for (const std::string& text : parsed.All("core-num")) {
    const uint32_t cores = ParsedOptions::ToUnsigned32(text);
    CheckCoreCount(cores);
    record.core_num = cores;
  }
  const bool first_generation = record.march == kMarchQ7 || record.march == kMarchQ7A;
  CheckCoresOfMarch(record.core_num, record.march);
  if (parsed.Has("keep-filter-order") && first_generation) {
    ReportUnsupportedModel("Current march not support keep filter order now.");
  }
  if (record.core_num == 2 && first_generation && parsed.Has("split-by-input-dims")) {
    ReportErrorAndExit("--split-by-input-dims is not supported with --core-num 2");
  }
}

// The cores this process may run on: its affinity mask, which a container or `taskset` narrows
// below the machine's count; the machine's count only when the mask cannot be read.
uint32_t ProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The call fails when the kernel's mask is larger than cpu_set_t, as on machines with very many
  // processors; the count below then takes over.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<uint32_t>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell; 1 keeps the compiler from being left
  // without a thread.
  return count == 0 ? 1 : count;
}

// Without --jobs the count is capped at 16: 64 usable processors give 16 and 4 give 4. With -j 0
// the same machines give 64 and 4, and an explicit number is taken as it is, even above the
// processor count.
void ReadJobs(const ParsedOptions& parsed, CompilerCommandLine& record) {
  for (const std::string& text : parsed.All("jobs")) record.jobs = ParsedOptions::ToUnsigned32(text);
  // Presence is tested before the value, because a 0 in record.jobs means "use all" solely when
  // the user gave it.
  if (!parsed.Has("jobs")) {
    record.jobs = std::min<uint32_t>(16, ProcessorCount());
    QXDK_INFO("\"-j\" or \"--jobs\" is not specified, launch ", record.jobs, " threads for optimization");
  } else if (record.jobs == 0) {
    record.jobs = ProcessorCount();
    QXDK_INFO("\"-j 0\" or \"--jobs 0\" specified, use all available cpu threads (", record.jobs, ") for optimization");
  } else {
    QXDK_INFO("launch ", record.jobs, " threads for optimization");
  }
}

// Takes the parse result and not ParsedOptions because the value is a double that the library has
// already converted.
void ReadMaxTimePerFunctionCall(const cxxopts::ParseResult& result, CompilerCommandLine& record) {
  if (!result.count("max-time-per-fc")) return;
  const double us = result["max-time-per-fc"].as<double>();
  // Zero stands for unlimited and is stored as the largest 64-bit value, so a comparison against
  // the limit needs no special case.
  if (us == 0) {
    record.max_time_per_fc_ns = ~uint64_t{0};
    return;
  }
  // Written as a negated comparison so that NaN, for which us < 1000 would be false, is refused as
  // well.
  if (!(us >= 1000)) ReportErrorAndExit("max-time-per-fc must be greater or equal to 1000us");
  // Rounds a fraction of a nanosecond up: 1000.0001 us becomes 1000001 ns, so the limit does not
  // fall below what was asked for.
  const double ns = std::ceil(us * 1000);
  // A limit beyond what 64 bits of nanoseconds hold is no limit at all.
  record.max_time_per_fc_ns = ns >= 18446744073709551615.0 ? ~uint64_t{0} : static_cast<uint64_t>(ns);
}

void ReadDescription(const ParsedOptions& parsed, CompilerCommandLine& record) {
  if (!parsed.Has("description")) return;
  const std::string& path = parsed.Last("description");
  record.model_description = ReadFileToString(path);
  // A zero byte draws a warning and nothing more: the description is kept at full length, but code
  // that treats it as a C string would stop at that byte.
  if (record.model_description.find('\0') != std::string::npos) {
    QXDK_WARN("'\\0' exists in model description file ", path);
  }
}

// The environment variable and the option can each switch this on, and neither can switch off what
// the other set. The variable counts solely when it is exactly "1".
void ReadSingleConv(const ParsedOptions& parsed, CompilerCommandLine& record) {
  const char* env = std::getenv("QXDK_CC_SINGLE_CONV");
  if (env != nullptr && std::string(env) == "1") {
    record.single_conv = 1;
    QXDK_INFO("Only enable one conv module in TNX (Set by environment variable)");
  }
  if (parsed.Has("dev-single-conv")) {
    record.single_conv = 1;
    QXDK_INFO("Only enable one conv module in TNX (Set by commandline argument)");
  }
}

std::vector<uint8_t> MagicOutputBytes() {
  std::vector<uint8_t> bytes;
  const std::string hex = std::string(kMagicValue).substr(2);
  // Two digits make one byte, in the order written, so the first pair becomes the byte at the
  // lowest address, as the option's description states. A pair is at most 255, so the cast loses
  // nothing.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Records which files the model came from. For mxnet these are the given files themselves; for the
// other frameworks the JSON arguments may name an earlier model and command, which then replace
// the defaults set first.
void ReadOriginFiles(const ParsedOptions& parsed, CompilerCommandLine& record) {
  (void)parsed;
  record.origin_model_file = record.model_file;
  record.origin_model_crc = qxrtInternalCrc32ForFile(record.model_file.c_str());
  if (record.framework == kFrameworkMxnet) {
    record.origin_param_file = record.param_file;
    record.origin_param_crc = qxrtInternalCrc32ForFile(record.param_file.c_str());
    return;
  }
  // This runs even without --args_json_, so the text the record starts with has to be valid JSON
  // too.
  const nlohmann::json args = nlohmann::json::parse(record.args_json);
  // Valid JSON of another kind, such as an array or a number, carries no names and leaves the
  // defaults in place.
  if (!args.is_object()) return;
  if (args.contains("origin-model-file-name")) {
    // The name and the checksum change together, so that both describe the same file.
    record.origin_model_file = args.at("origin-model-file-name").get<std::string>();
    record.origin_model_crc = qxrtInternalCrc32ForFile(record.origin_model_file.c_str());
  }
  // Replaces the command line that ParseCommandLine recorded at the start.
  if (args.contains("origin-cmd-option-str")) record.origin_cmd = args.at("origin-cmd-option-str").get<std::string>();
}

}  // namespace

void WarnRepeatedOptions(const ParsedOptions& parsed) {
  // Names in the order of their first occurrence, so the warnings come out the same every run.
  std::vector<std::string> names;
  for (const OptionOccurrence& o : parsed.occurrences()) {
    if (std::find(names.begin(), names.end(), o.name) == names.end()) names.push_back(o.name);
  }
  for (const std::string& name : names) {
    if (parsed.Count(name) < 2) continue;
    const std::string& value = parsed.Last(name);
    // An option whose last value is empty is named alone, as "name=" with nothing after it would
    // tell the user little.
    if (value.empty()) {
      QXDK_WARN("specify --", name, " multi times");
    } else {
      QXDK_WARN("specify --", name, " multi times, use \"", name, "=", value, "\"");
    }
  }
}

namespace {

// The option library matches every argument with regular expressions whose matcher recurses
// once per character: an argument of some tens of thousands of bytes exhausts the stack. Values
// are bounded before the library sees them; a path may not exceed what the system opens.
constexpr std::size_t kMaxOptionValueBytes = 4096;
// With PATH_MAX at 4096, as on Linux, this is 4095, one less than the limit for other values.
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;  // PATH_MAX counts the terminating null

// Asked with the option as typed, dashes included, since the lengths are checked before the
// library maps short names to long ones. A new path option has to be added here in both spellings.
bool IsPathOption(const std::string& option) {
  static const std::set<std::string> kPathOptions = {"-m", "--model", "-o",     "--output",
                                                     "-p", "--param", "--time", "--description"};
  return kPathOptions.count(option) != 0;
}

// The option an overlong argument belongs to, as the user wrote it; an argument that is no
// option's value is named by its beginning.
[[noreturn]] void ReportArgumentTooLong(const std::string& option) {
  constexpr std::size_t kShownBytes = 32;
  ReportErrorAndExit("argument too long: ",
                     option.size() <= kShownBytes ? option : option.substr(0, kShownBytes) + "...");
}

}  // namespace

// Has to run before the library parses anything. It follows the arguments with one piece of state,
// the option still waiting for a value: "-m" followed by a path holds that path to the path limit,
// while an unattached word gets the general one.
void CheckArgumentLengths(int argc, char** argv) {
  std::string option;  // the option that the next argument may be the value of
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A lone "-" is treated as a value, not as an option.
    if (argument.size() > 1 && argument[0] == '-') {
      // An equals sign separates a value in long options alone. In a short option it is part of
      // the text, so there the whole argument is measured as the option.
      const std::size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
      option = argument.substr(0, equals);
      if (option.size() > kMaxOptionValueBytes) ReportArgumentTooLong(option);
      if (equals == std::string::npos) continue;
      // For "--model=a.pb" the sign is at index 7 of 12 bytes, which leaves 12 - 7 - 1 = 4 bytes
      // of value.
      const std::size_t value_bytes = argument.size() - equals - 1;
      if (value_bytes > (IsPathOption(option) ? kMaxPathBytes : kMaxOptionValueBytes)) ReportArgumentTooLong(option);
      // The value was attached, so the next word does not belong to this option and must not be
      // measured or reported under its name.
      option.clear();
      continue;
    }
    const std::size_t limit = IsPathOption(option) ? kMaxPathBytes : kMaxOptionValueBytes;
    if (argument.size() > limit) ReportArgumentTooLong(option.empty() ? argument : option);
    option.clear();
  }
}

namespace {

// `-h` or `--help` as the last argument (alone or ending a group of short options) finds no
// topic after it; the parser reports exactly that, and the help then takes the empty topic.
bool IsHelpWithoutTopic(const cxxopts::exceptions::missing_argument& error) {
  // The exception offers the option's name solely inside its message, so the text is compared with
  // that of freshly built exceptions. This keeps the test independent of how the library words it.
  const std::string text = error.what();
  return text == cxxopts::exceptions::missing_argument("h").what() ||
         text == cxxopts::exceptions::missing_argument("help").what();
}

}  // namespace

// Parses once as given. If that fails because help lacks its topic, it parses again with an empty
// argument added: "qxdk-cc -h" is read as "qxdk-cc -h ''", and HandleHelp sees the empty topic.
cxxopts::ParseResult ParseArguments(cxxopts::Options& table, int argc, char** argv) {
  try {
    return table.parse(argc, argv);
  } catch (const cxxopts::exceptions::missing_argument& error) {
    // A missing value of another option goes on unchanged to ParseCommandLine, which reports it.
    if (!IsHelpWithoutTopic(error)) throw;
  }
  static char empty_topic[] = "";
  // Works on a copy of the pointers, so the caller's argv keeps its length and contents.
  std::vector<char*> with_topic(argv, argv + argc);
  with_topic.push_back(empty_topic);
  // Keeps the convention that argv ends in a null pointer. It is not counted: two arguments become
  // three, in a vector of four.
  with_topic.push_back(nullptr);
  return table.parse(argc + 1, with_topic.data());
}

namespace {

// Runs the readers in an order that matters, since later ones use fields that earlier ones set. An
// empty result means that help or version text was printed and there is nothing to compile; errors
// leave by other ways.
std::optional<CompilerCommandLine> ParseAndCheck(int argc, char** argv, cxxopts::Options& table,
                                                 CompilerCommandLine record) {
  const cxxopts::ParseResult result = ParseArguments(table, argc, argv);
  std::vector<OptionOccurrence> occurrences;
  // Copies the given options in command-line order. The readers mostly use this text view; result
  // stays in use where a converted number is wanted.
  for (const cxxopts::KeyValue& kv : result.arguments()) occurrences.push_back({kv.key(), kv.value()});
  const ParsedOptions parsed(std::move(occurrences));

  // Help and version are answered before the required options are checked, so they work without a
  // model, an output or a march.
  if (parsed.Has("help-split-by-input-dims")) {
    PrintSplitByInputDimsHelp();
    return std::nullopt;
  }
  if (HandleHelp(parsed, table)) return std::nullopt;
  if (parsed.Has("version")) {
    std::cout << BuildVersionText() << '\n';
    return std::nullopt;
  }
  if (result.count("infile")) {
    std::string message = "invalid option :";
    for (const std::string& arg : result["infile"].as<std::vector<std::string>>()) message += " \"" + arg + "\"";
    ReportErrorAndExit(message);
  }
  if (parsed.Has("time")) {
    // The request goes into the object that GetTimeRecordRequest returns and not into the record,
    // and it is made before the checks below can end the run.
    TimeRecordRequest& request = GetTimeRecordRequest();
    request.requested = true;
    request.path = parsed.Last("time").substr(0, 4095);  // the path buffer holds 4096 bytes with its end
  }
  // Parsing and writing back checks the JSON at once and stores it in compact form; malformed text
  // raises the exception that ParseCommandLine catches.
  if (parsed.Has("args_json_")) record.args_json = nlohmann::json::parse(parsed.Last("args_json_")).dump();

  // Has to come before the readers of the model, output and march: ReadOutput, for one, calls Last
  // without testing Has.
  CheckRequiredGroup(parsed, table, "required", {"model", "output", "march"});
  ReadFramework(parsed, record);
  CheckFrameworkGroups(parsed, table, record);
  ReadModelAndParamFiles(parsed, record);
  ReadOutput(parsed, record);
  ReadInputNames(parsed, record);
  if (parsed.Has("deprecated-big-endian")) record.output_big_endian = 1;
  ReadTfOutputNodes(parsed, record);
  ReadInputShapes(parsed, record);
  ReadMarch(parsed, record);
  // Needs the code from ReadMarch. The configuration then serves the readers of splits, layouts,
  // optimisation settings and pyramid strides.
  const std::unique_ptr<MarchConfig> config = MakeMarchConfig(record.march);
  record.pe_num = config->pe_num;
  ReadCores(parsed, record);
  if (result.count("advice")) record.advice_us = result["advice"].as<uint64_t>();
  ReadJobs(parsed, record);
  ReadSplitSpecification(parsed, *config, record);
  ReadMaxTimePerFunctionCall(result, record);
  if (result.count("dev-enforce-stepwise-on-tnx-percentage")) {
    const double ratio = result["dev-enforce-stepwise-on-tnx-percentage"].as<double>();
    // The negated form refuses NaN too; both ends are allowed, so 0 and 1 are valid shares.
    if (!(ratio >= 0 && ratio <= 1)) ReportErrorAndExit("Expected value between 0 and 1");
    record.stepwise_on_tnx_ratio = ratio;
  }
  ReadInputSources(parsed, record);
  CheckSplitSpecification(parsed);
  // This field is a check to perform, cleared by its switch, while skip_model_check further down
  // is set by its own; the two have opposite senses.
  if (parsed.Has("skip-check-quanti-param")) record.check_quanti_param = 0;
  ReadLayouts(parsed, *config, record);
  if (parsed.Has("input-native-tensor")) {
    QXDK_WARN("--input-native-tensor has been deprecated. Use \"--input-layout NHWC\" instead");
  }
  if (parsed.Has("output-native-tensor")) {
    QXDK_WARN("--output-native-tensor has been deprecated. Use \"--output-layout NHWC\" instead");
  }
  if (parsed.Has("debug")) record.debug_info = 1;
  if (parsed.Has("dev-convert-qxir")) record.dev_convert_qxir = 1;
  ReadDescription(parsed, record);
  if (parsed.Has("dev-remove-extra-output-cpu-op")) record.remove_extra_output_cpu_op = 1;
  if (parsed.Has("dev-dump-graph")) record.dev_dump_graph = 1;
  if (result.count("dev-dynamic-segment-time-threshold")) {
    record.dynamic_segment_threshold_us = result["dev-dynamic-segment-time-threshold"].as<uint32_t>();
  }
  ReadSingleConv(parsed, record);
  if (parsed.Has("dev-magic-output")) record.magic_output = MagicOutputBytes();
  if (parsed.Has("progressbar")) record.progressbar = 1;
  if (parsed.Has("keep-filter-order")) record.keep_filter_order = 1;
  // Has to follow ReadOutput, which would otherwise overwrite the given name with the one from the
  // output file.
  if (parsed.Has("name")) record.model_name = parsed.Last("name");
  if (parsed.Has("dump-layer-output")) record.dump_layer_outputs = SplitText(parsed.Last("dump-layer-output"), ',');
  if (parsed.Has("rle")) record.channel_max_rle = 1;
  if (parsed.Has("skip-check")) record.skip_model_check = 1;
  if (parsed.Has("vmin-workaround")) record.vmin_workaround = 1;
  if (result.count("sram-size")) {
    const int32_t mb = result["sram-size"].as<int32_t>();
    // Checks the three possible sizes, not whether the size is the one of the chosen march.
    if (mb != 2 && mb != 4 && mb != 6) ReportErrorAndExit("sram-size configuration only support 2, 4, 6M");
    record.sram_size_mb = mb;
  }
  ResolveOptimizationSettings(parsed, *config, record);
  ReadPyramidStrides(parsed, *config, record);
  // Reads the model and parameter files, the framework and the JSON arguments from the record, so
  // it has to follow the steps that set them.
  ReadOriginFiles(parsed, record);
  // Comes near the end so that a command line refused above gets its error without a list of
  // repeats beside it.
  WarnRepeatedOptions(parsed);
  WarnRepeatedOptimizationLevels(parsed, record);
  return record;
}

}  // namespace

// Returns the filled record, or nothing when the run ends with printed help or version text. The
// original command and the version are recorded first, from the untouched arguments.
std::optional<CompilerCommandLine> ParseCommandLine(int argc, char** argv) {
  CompilerCommandLine record;
  record.origin_cmd = JoinOriginCommand(argc, argv);
  record.version_info = VersionInfo();
  const std::unique_ptr<cxxopts::Options> table = DeclareOptions();
  record.parsed = 1;
  if (argc <= 1) {
    std::cout << table->help({"required", "mxnet required", "mxnet/tensorflow required"}) << kUsageText;
    return std::nullopt;
  }
  // Stands outside the try block, as it raises its own errors and has to finish before the library
  // sees an argument.
  CheckArgumentLengths(argc, argv);
  // The parser's own text is the whole line, with no "ERROR: " before it.
  try {
    // The record is moved away here, so nothing after this line may use it.
    return ParseAndCheck(argc, argv, *table, std::move(record));
  } catch (const cxxopts::exceptions::exception& e) {
    // Covers what the library rejects, such as an unknown option or a --jobs value that is no
    // number; the handler below does the same for bad JSON. Neither path returns a value, so
    // RaiseUserError must not return.
    RaiseUserError("", e.what(), 2);
  } catch (const nlohmann::json::exception& e) {
    RaiseUserError("", e.what(), 2);
  }
}

}  // namespace qxdk
