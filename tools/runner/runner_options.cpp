// The model runners' command line: the option table, the usage text and parseCmdOptions.
#include "tools/runner/runner_options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tools/runner/runner_files.h"

namespace qxdk {
namespace {

// Turns argv into a filled cmdOptions or ends the run. parseCmdOptions derives both getopt tables
// from kOptions and passes each option to HandleOption, which checks and stores that option alone;
// CompleteAndCheck then fills defaults and applies the rules that span several options. As a rule
// a refused value prints its reason and leaves through runnerExit with a status tied to the rule,
// but a bad --yuv-stride is only reported. runnerExit first calls the replaceable function kept
// here, which is process-wide, so a host program can throw instead of losing its process.
runnerExitFunction g_exit_function = nullptr;

// Codes of the options that have only a long name.
enum : int {
  // These codes start above 255 so that they cannot meet a character code. usageText and
  // parseCmdOptions both take a code up to 255 as a sign that the option has a short form.
  kOptDevDumpLiveDdr = 1000,
  kOptDevDumpSram = 1001,
  kOptDevDumpAlloc = 1002,
  kOptDevRestoreLiveDdr = 1004,
  kOptDevRestoreSram = 1005,
  kOptDevRestoreAlloc = 1006,
  kOptDevStopBefore = 1009,
  kOptDevStartSince = 1010,
  kOptDevLocateProblematicInsts = 1011,
  kOptDevLocateVminFailInst = 1012,
  kOptDevLocateTempDir = 1013,
  kOptDevMaxFcTime = 1014,
  kOptDevFcTimeoutThreshold = 1015,
  kOptDevZeroMalloc = 1020,
  kOptDevDisableMemPool = 1021,
  kOptDevCheckConsistency = 1022,
  kOptDevDisableDriverFcTime = 1031,
  kOptDevEmptyEveryOtherInput = 1043,
  kOptMemory = 1062,
  kOptRandomInput = 1063,
  kOptDevFcSubmitDelayUs = 1069,
};

// One option as getopt_long and the usage text need it. The code is what HandleOption switches on,
// and up to 255 it is also the option's short letter, so it must be unique within the table.
struct OptionEntry {
  const char* name;
  bool takesArgument;
  int code;
  const char* help;
};

// One table drives getopt_long and the usage text; its order is the usage order.
const OptionEntry kOptions[] = {
#ifdef QXDK_VARIANT_HOST
    {"memory", true, kOptMemory, "Memory size (unit: MiB) usable by Tnx in simulator. Default is 1GB"},
#endif
    {"random-input", false, kOptRandomInput, "Use random input instead of input from file"},
    {"output-path", true, 'o', "path to store output files"},
    {"qxm", true, 'f', "qxm containing model to simulate"},
    {"input-binary", true, 'i', "binary input file(s), separated by comma, or colon for multi models"},
    {"model-name", true, 'n', "name of models(s) to simulate, separated by ','"},
    {"core-mask", true, 'c', "bit mask(s) of core(s), separated by ','"},
    {"yuv-img-size", true, 's', "size of yuv input image. [HxW]"},
    {"yuv-roi-coord", true, 'd', "coordinate of resizer ROI. [HxW]"},
    {"yuv-roi-size", true, 'z', "size of resizer ROI. [HxW]"},
    {"yuv-stride", true, 'q', "YUV stride. Default to W from --yuv-img-size"},
    {"camio-config", true, 'v', "camio configuration file path"},
    {"pyramid-ds-factor", true, 'p', "layer index for pyramid input, separated by comma"},
    {"dev-times", true, 't', "Number of execution times. 0 for infinite"},
    {"dev-fc-times", true, 'y', "Number of times to repeat fc. 0 for infinite"},
    {"check-consistency", false, 'b', "Check if the output is stable across different runs"},
    {"keep-going", false, 'k', "Do not quit even if --check-consistency fails"},
    {"no-dump-output", false, 'u', "Disable dump output"},
    {"reboot-tnx", false, 'm', "Reboot tnx before running any model"},
    {"dev-locate-problematic-insts", false, kOptDevLocateProblematicInsts,
     "Automatically locate problematic insts. (To find the instruction causing TNX exception or no interrupt"},
    {"dev-locate-vmin-fail-inst", false, kOptDevLocateVminFailInst, "Automatically locate first VMIN fail inst."},
    {"dev-locate-temp-dir", true, kOptDevLocateTempDir, "Temp directory for locating bad inst. Default to ."},
    {"dev-dump-inst", true, 'a', "The filename prefix of instructions to dump"},
    {"dev-max-fc-time", true, kOptDevMaxFcTime, "The maximum time to wait for funccall to complete"},
    {"dev-fc-timeout-threshold", true, kOptDevFcTimeoutThreshold, "The maximum time to consider funccall as timeout"},
    {"dev-clear-tnx-ddr", false, 'x', "Zero out tnx ddr before running model"},
    {"dev-dump-live-ddr", true, kOptDevDumpLiveDdr, "The filename to dump tnx ddr that alive"},
    {"dev-dump-sram", true, kOptDevDumpSram, "The filename to dump tnx sram"},
    {"dev-dump-alloc", true, kOptDevDumpAlloc, "The filename to dump tnx ddr allocation information"},
    {"dev-restore-live-ddr", true, kOptDevRestoreLiveDdr, "The filename to restore tnx ddr that alive"},
    {"dev-restore-sram", true, kOptDevRestoreSram, "The filename to restore tnx sram"},
    {"dev-restore-alloc", true, kOptDevRestoreAlloc, "The filename to restore buu ddr allocation"},
    {"dev-stop-before-fc-inst-index", true, kOptDevStopBefore,
     "The end fc and inst index of tnx insts. Tnx insts at or after this index will not be executed. "
     "[FC_INDEX,INST_INDEX]"},
    {"dev-start-since-fc-inst-index", true, kOptDevStartSince,
     "The start fc and inst index of tnx insts. Tnx insts before this index will not be executed. "
     "[FC_INDEX,INST_INDEX]"},
    {"dev-zero-malloc", false, kOptDevZeroMalloc,
     "Zero out the memory allocated by malloc/tnx_mem_alloc/tnx_cpumem_alloc before use"},
    {"dev-disable-mem-pool", false, kOptDevDisableMemPool, "Disable QXRT memory pool"},
    {"dev-check-consistency", false, kOptDevCheckConsistency,
     "Check if the tnx sram and ddr is consistency across model runs"},
    {"dev-disable-driver-fc-time", false, kOptDevDisableDriverFcTime, "Do not use TNX drivier to measure fc time"},
    {"dev-empty-every-other-input", false, kOptDevEmptyEveryOtherInput,
     "Use empty(all zero) for every other input. Only effective when dev-times > 1. Model execution times will be "
     "doubled"},
    {"dev-fc-submit-delay-us", true, kOptDevFcSubmitDelayUs,
     "Number of microsecond(us) of delay between fc submission"},
    {"help", false, 'h', "Show help message and quit"},
};

[[noreturn]] void Usage(int status) {
  std::cout << usageText();
  // Flushed here because the installed exit function may throw, in which case std::exit never gets
  // to flush the text.
  std::cout.flush();
  runnerExit(status);
}

// Every piece between commas, empty pieces included.
std::vector<std::string> SplitCommas(const std::string& text) {
  // "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The result therefore
  // has at least one element, which the pyramid option relies on when it calls front().
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

// Keeps the low 32 bits of the 64-bit reading, so "4294967297" gives 1; a text without digits
// gives 0.
int32_t Lenient32(const std::string& text) { return static_cast<int32_t>(readLenientDecimal(text.c_str())); }

// The strict readings: std::stoi and its unsigned twins, whose failures carry the texts "stoi",
// "stoul" and "stoull".
template <typename Convert>
bool ReadStrict(const char* text, Convert convert, std::string* error) {
  try {
    // The callback stores the number in the caller's variable. When the conversion throws, that
    // assignment is not reached and the variable keeps its starting value. Strict covers missing
    // digits and range only: the std::sto functions stop at the first character that does not fit,
    // so "12abc" is accepted as 12.
    convert(std::string(text));
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// Adds one group of files per model: "a,b:c" gives the groups {a, b} and {c}. A second -i starts
// another group rather than extending the last one, so repeating the option works like a colon.
void AddInputFiles(cmdOptions& options, const std::string& argument) {
  options.inputFiles.emplace_back();
  size_t start = 0;
  for (;;) {
    const size_t end = argument.find_first_of(",:", start);
    const std::string piece = argument.substr(start, end == std::string::npos ? std::string::npos : end - start);
    options.inputFiles.back().push_back(piece);
    // An empty piece, as in "a,,b", is checked like any other name; it cannot be opened, so it
    // ends the run with status 9.
    if (!checkPathExists(piece.c_str(), false)) {
      std::cerr << "input file " << piece << "does not exist!" << std::endl;
      runnerExit(9);
    }
    if (end == std::string::npos) return;
    // A colon opens the next model's group, while a comma stays in the current one.
    if (argument[end] == ':') options.inputFiles.emplace_back();
    start = end + 1;
  }
}

// Appends to a flat list in which pair i sits at 2i and 2i + 1, first number first:
// "224x320,,100x50" adds 224, 320, -1, -1, 100, 50.
void AddPairs(std::vector<int32_t>& list, const std::string& argument, const char* illegal_message) {
  for (const std::string& piece : SplitCommas(argument)) {
    if (piece.empty()) {
      // An empty piece still takes up a pair, so that the pairs after it keep their positions.
      list.push_back(-1);
      list.push_back(-1);
      continue;
    }
    // Only the first 'x' divides the piece. The lenient reading drops what follows the digits, so
    // "1x2x3" gives 1 and 2, and a half without digits gives 0.
    const size_t x = piece.find('x');
    if (x == std::string::npos) {
      std::cerr << illegal_message << std::endl;
      runnerExit(255);
    }
    // Both halves are read unsigned and kept as their low 32 bits.
    list.push_back(static_cast<int32_t>(static_cast<uint32_t>(readLenientDecimal(piece.substr(0, x).c_str()))));
    list.push_back(static_cast<int32_t>(static_cast<uint32_t>(readLenientDecimal(piece.substr(x + 1).c_str()))));
  }
}

// A failed strict reading of an option without a status of its own ends with status 255.
int32_t ReadSignedOrExit255(const char* option, const char* argument) {
  // Negative numbers pass, since only a text that std::stoi cannot read or that overflows an int
  // is refused.
  int32_t value = 0;
  std::string error;
  if (!ReadStrict(
          argument, [&](const std::string& t) { value = std::stoi(t); }, &error)) {
    std::cerr << "Illegal argument to " << option << " " << argument << " " << error << std::endl;
    runnerExit(255);
  }
  return value;
}

// Applies one option as it is met. When an option is repeated, single values, model names and core
// masks take the last one given, while input files, sizes, coordinates, strides and pyramid
// factors add up. The argument is null for options that take none, so only cases whose table entry
// takes an argument may read it.
void HandleOption(cmdOptions& options, int code, const char* argument) {
  std::string error;
  switch (code) {
    case kOptMemory: {
      uint64_t mib = 0;
      if (!ReadStrict(
              argument, [&](const std::string& t) { mib = std::stoull(t); }, &error)) {
        std::cerr << "Illegal argument to --memory " << argument << " " << error << std::endl;
        runnerExit(19);
      }
      if (mib == 0) {
        std::cerr << "Illegal argument to --memory " << argument << " Must be positive" << std::endl;
        runnerExit(20);
      }
      // A size whose byte count does not fit 64 bits is out of range, not a wrapped small size.
      if (mib > UINT64_MAX / 1048576) {
        std::cerr << "Illegal argument to --memory " << argument << " stoull" << std::endl;
        runnerExit(19);
      }
      // MiB to bytes: 512 becomes 536870912. The test above keeps the product within 64 bits, with
      // 17592186044415 as the largest accepted value.
      options.memorySize = mib * 1048576;
      return;
    }
    case kOptRandomInput:
      options.randomInput = true;
      return;
    case 'o':
      if (!checkPathExists(argument, true)) {
        std::cerr << "output path does not exist." << std::endl;
        runnerExit(14);
      }
      options.outputPath = argument;
      return;
    case 'f': {
      const std::string name(argument);
      // Shorter than four characters: std::out_of_range, for main's general error path.
      if (name.substr(name.size() - 4) != ".qxm") {
        std::cerr << "qxm file name must end with .qxm" << std::endl;
        runnerExit(12);
      }
      if (!checkPathExists(argument, false)) {
        std::cerr << "qxm does not exist." << std::endl;
        runnerExit(13);
      }
      // Only the pointer into argv is kept, also in the copies made for each run, so argv must
      // outlive them all.
      options.qxmFile = argument;
      return;
    }
    case 'i':
      AddInputFiles(options, argument);
      return;
    case 'n':
      // An empty piece counts as a name too: "a," names two models, which then need two input
      // groups and, if masks are given, two masks.
      options.modelNames = SplitCommas(argument);
      return;
    case 'c':
      // Cleared first, so a repeated -c replaces the earlier masks and the count check sees the
      // last list alone.
      options.coreMasks.clear();
      for (const std::string& piece : SplitCommas(argument)) {
        // A piece without digits reads as 0 and is refused by the range test. The special masks of
        // runModel, 0 and 0xFFFFFFFF, therefore cannot be given on the command line.
        const int32_t mask = Lenient32(piece);
        if (mask < 1 || mask > 3) {
          std::cerr << "Illegal core mask. core mask must be in range [1," << 4 << "]." << std::endl;
          runnerExit(15);
        }
        options.coreMasks.push_back(mask);
      }
      return;
    case 's':
      AddPairs(options.yuvImgSizes, argument, "Illegal yuv image size. coordinate must be in format [HxW].");
      return;
    case 'd':
      AddPairs(options.yuvRoiCoords, argument, "Illegal yuv ROI coordinate. coordinate must be in format [HxW].");
      return;
    case 'z':
      AddPairs(options.yuvRoiSizes, argument, "Illegal yuv ROI coordinate. coordinate must be in format [HxW].");
      return;
    case 'q': {
      int32_t stride = 0;
      if (!ReadStrict(
              argument, [&](const std::string& t) { stride = std::stoi(t); }, &error)) {
        std::cerr << "Invalid yuv stride " << argument << "\n";
        // A bad stride does not end the run. The list stays as it was, and if it is still empty
        // after parsing, the strides come from the image widths.
        return;
      }
      options.yuvStrides.push_back(stride);
      // Tells a stride given by the user from one that CompleteAndCheck derives, since both end up
      // in yuvStrides.
      options.yuvStrideGiven = true;
      return;
    }
    case 'v':
      options.camioConfig = argument;
      return;
    case 'p':
      std::cout << "pym ds factor arg string = " << argument << std::endl;
      for (const std::string& piece : SplitCommas(argument)) options.pyramidDsFactors.push_back(Lenient32(piece));
      // Shows the first factor of the whole list, so after a repeated -p it is still the one from
      // the first option.
      std::cout << "pyramid ds factor = " << options.pyramidDsFactors.front() << std::endl;
      return;
    case 't': {
      int32_t times = 0;
      if (!ReadStrict(
              argument, [&](const std::string& t) { times = std::stoi(t); }, &error)) {
        std::cerr << "Illegal argument to -t/--dev-times " << argument << " " << error << std::endl;
        runnerExit(19);
      }
      // Zero passes, because it asks for endless runs.
      if (times < 0) {
        std::cerr << "Illegal argument to -t/--dev-times " << argument << " Negative value is not allowed" << std::endl;
        runnerExit(20);
      }
      options.devTimes = times;
      return;
    }
    case 'y': {
      int32_t times = 0;
      if (!ReadStrict(
              argument, [&](const std::string& t) { times = std::stoi(t); }, &error)) {
        std::cerr << "Illegal argument to -y/--dev-fc-times " << argument << " " << error << std::endl;
        runnerExit(19);
      }
      if (times <= 0) {
        std::cerr << "Illegal argument to -y/--dev-fc-times " << argument << " Non positive value is not allowed"
                  << std::endl;
        runnerExit(20);
      }
      options.devFcTimes = times;
      return;
    }
    case 'b':
      options.checkConsistency = true;
      return;
    case 'k':
      options.keepGoing = true;
      return;
    case 'u':
      options.noDumpOutput = true;
      return;
    case 'm':
      options.rebootTnx = true;
      return;
    case kOptDevLocateProblematicInsts:
    case kOptDevLocateTempDir:
    case 'a':
      return;  // accepted, no effect
    case kOptDevLocateVminFailInst:
      options.locateVminFailInst = true;
      return;
    case kOptDevMaxFcTime:
      options.maxFcTime = ReadSignedOrExit255("--dev-max-fc-time", argument);
      return;
    case kOptDevFcTimeoutThreshold:
      options.fcTimeoutThreshold = ReadSignedOrExit255("--dev-fc-timeout-threshold", argument);
      return;
    case kOptDevFcSubmitDelayUs: {
      unsigned long delay = 0;
      if (!ReadStrict(
              argument, [&](const std::string& t) { delay = std::stoul(t); }, &error)) {
        std::cerr << "Illegal argument to --dev-fc-submit-delay-us " << argument << " " << error << std::endl;
        runnerExit(255);
      }
      options.fcSubmitDelayUs = static_cast<uint32_t>(delay);
      return;
    }
    case kOptDevZeroMalloc:
      options.zeroMalloc = true;
      return;
    case kOptDevDisableMemPool:
      options.disableMemPool = true;
      return;
    case kOptDevCheckConsistency:
      options.devCheckConsistency = true;
      return;
    case kOptDevDisableDriverFcTime:
      options.disableDriverFcTime = true;
      return;
    case kOptDevEmptyEveryOtherInput:
      options.emptyEveryOtherInput = true;
      return;
    case 'h':
      // Usage does not return, so control cannot fall through into the default case.
      Usage(0);
    default:
      // The options listed but not available, and what getopt_long did not recognise.
      Usage(1);
  }
}

// Runs once, after the last option, so the order of options on the command line does not matter to
// these rules. The first broken rule ends the run. Afterwards outputPath is set, coreMasks has one
// entry per model, and runRunner relies on that when it indexes the masks.
void CompleteAndCheck(cmdOptions& options) {
  if (options.yuvStrides.empty()) {
    // Sizes are stored as height and width in turn, so the odd indices are the widths:
    // "224x320,480x640" gives the strides 320 and 640. An empty size piece passes its -1 on as the
    // stride.
    for (size_t i = 1; i < options.yuvImgSizes.size(); i += 2) options.yuvStrides.push_back(options.yuvImgSizes[i]);
  }
  if (options.outputPath == nullptr) options.outputPath = "./";
  const size_t models = modelCount(options);
  // Random input needs neither files nor names, only the packed model; the checks on groups and
  // names apply to file input alone.
  if (options.randomInput) {
    if (options.qxmFile == nullptr) {
      std::cerr << "qxm is not provided!" << std::endl;
      runnerExit(25);
    }
  } else {
    // Tested before the packed model, so a command line that gives neither ends with 22 rather
    // than 25.
    if (options.inputFiles.empty()) {
      std::cerr << "model input is not provided!" << std::endl;
      runnerExit(22);
    }
    if (options.qxmFile == nullptr) {
      std::cerr << "qxm is not provided!" << std::endl;
      runnerExit(25);
    }
    // File inputs need -n: the groups are matched against the names given, not the model count.
    // Without any name the count message would send the user to the colons, not to -n.
    if (options.modelNames.empty()) {
      std::cerr << "input files are given, but no model name: name the model they feed with -n (--model-name); "
                   "the inputs of several models are separated by colon ':', their names by comma"
                << std::endl;
      runnerExit(23);
    }
    // Compares groups with names, not single files: "a,b:c" is two groups and needs two names.
    if (options.inputFiles.size() != options.modelNames.size()) {
      std::cerr << "Model inputs does not match number of models. Please separate inputs filenames by colon ':' for "
                   "different models";
      runnerExit(23);
    }
  }
  if (options.coreMasks.empty()) {
    // -1 turns into 0xFFFFFFFF when runRunner casts it for runModel, which leaves the choice of
    // core open.
    options.coreMasks.assign(models, -1);
  } else if (options.coreMasks.size() != models) {
    std::cerr << "Number of core masks does not match number of models. You should separate core masks by comma";
    runnerExit(24);
  }
  if (options.locateVminFailInst && !options.devCheckConsistency) {
    std::cerr << "--locate-vmin-fail-inst requires --dev-check-consistency" << std::endl;
    runnerExit(28);
  }
  // The messages in this block only warn, and the run goes on.
  if (options.devCheckConsistency) {
    std::cerr << "WARNING: Use --dev-check-consistency without --dev-zero-sram. Check may not be reliable" << std::endl;
    if (!options.zeroMalloc) {
      std::cerr << "WARNING: Use --dev-check-consistency without --dev-zero-malloc. Check may not be reliable"
                << std::endl;
    }
    if (!options.disableMemPool) {
      std::cerr << "WARNING: Use --dev-check-consistency without --dev-disable-mem-pool. Check may not be reliable"
                << std::endl;
    }
    // Looks at the first model's mask only. A mask of 3 or the default -1 does not pin the run to
    // one core, so both bring the warning.
    if (options.coreMasks.front() != 1 && options.coreMasks.front() != 2) {
      std::cerr << "WARNING: Use --dev-check-consistency without specifying core mask. Check may not be reliable"
                << std::endl;
    }
  }
}

}  // namespace

void runnerExit(int status) {
  // A replacement may throw to end only the current run. If it returns, std::exit still ends the
  // process, so callers can count on control not coming back.
  if (g_exit_function != nullptr) g_exit_function(status);
  std::exit(status);
}

// Hands back the previous function so that the caller can put it back later; null restores plain
// std::exit.
runnerExitFunction setRunnerExitFunction(runnerExitFunction function) {
  const runnerExitFunction previous = g_exit_function;
  g_exit_function = function;
  return previous;
}

// Without names a single model runs, so the count is at least 1 and the default list of core masks
// is never empty.
size_t modelCount(const cmdOptions& options) { return options.modelNames.empty() ? 1 : options.modelNames.size(); }

std::string usageText() {
  std::string text = "QXDK TNX Simulator. Lite version.\nUsage:\n";
  for (const OptionEntry& entry : kOptions) {
    // An option with a short letter reads "-o/--output-path ... ", then a tab and its help text;
    // one without starts at the two dashes.
    if (entry.code <= 255) {
      text += '-';
      text += static_cast<char>(entry.code);
      text += '/';
    }
    text += "--";
    text += entry.name;
    if (entry.takesArgument) text += " ... ";
    text += '\t';
    // Matches "dev" anywhere in the long name, so a new option whose name contains these letters
    // gets the tag as well.
    if (std::strstr(entry.name, "dev") != nullptr) text += "[DEV] ";
    text += entry.help;
    text += '\n';
  }
  return text;
}

void parseCmdOptions(cmdOptions& options, int argc, char** argv) {
  // Only the input groups are reset here. The other lists grow from what the caller passes in, so
  // each parse should start with a fresh cmdOptions.
  options.inputFiles.clear();
  std::vector<option> long_options;
  std::string short_options;
  for (const OptionEntry& entry : kOptions) {
    // With a null flag pointer getopt_long returns the code itself, which is how long and short
    // forms reach the same case in HandleOption.
    long_options.push_back({entry.name, entry.takesArgument ? required_argument : no_argument, nullptr, entry.code});
    if (entry.code <= 255) {
      short_options += static_cast<char>(entry.code);
      // The colon tells getopt_long that the letter takes an argument, so the string begins
      // "o:f:i:".
      if (entry.takesArgument) short_options += ':';
    }
  }
  // getopt_long finds the end of the array by this all-zero entry and would read past the vector
  // without it.
  long_options.push_back({nullptr, 0, nullptr, 0});
  // 0 makes getopt_long start afresh, whatever an earlier parse left behind.
  optind = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
    // -1 means that no options are left; remaining words that are not options are ignored.
    if (code == -1) break;
    HandleOption(options, code, optarg);
  }
  // Must come after the loop, because its defaults and count checks need the complete set of
  // options.
  CompleteAndCheck(options);
}

}  // namespace qxdk
