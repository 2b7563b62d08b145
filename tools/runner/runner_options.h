// The model runners' command line: the options record cmdOptions and its parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// The options of one runner process, default-constructed by main, filled once by parseCmdOptions
/// and copied into every model run. File and directory names point into the argument vector.
struct cmdOptions {
  const char* outputPath = nullptr;  ///< -o; "./" after parsing when not given
  const char* qxmFile = nullptr;     ///< -f
  bool randomInput = false;          ///< --random-input
  /// -i: one inner list per model, its input files in input order.
  std::vector<std::vector<std::string>> inputFiles;
  std::vector<std::string> modelNames;  ///< -n
  /// -c: each 1, 2 or 3; after parsing one -1 per model when not given (the run chooses).
  std::vector<int32_t> coreMasks;
  std::vector<int32_t> yuvImgSizes;       ///< -s, (height, width) pairs; (-1, -1) for an empty piece
  std::vector<int32_t> yuvRoiCoords;      ///< -d, (row, column) pairs
  std::vector<int32_t> yuvRoiSizes;       ///< -z, (height, width) pairs
  const char* camioConfig = nullptr;      ///< -v
  std::vector<int32_t> pyramidDsFactors;  ///< -p
  /// -q; after parsing the width of every yuvImgSizes pair when not given.
  std::vector<int32_t> yuvStrides;
  bool yuvStrideGiven = false;  ///< a -q value was converted
  int32_t devTimes = 1;         ///< -t; 0 runs endlessly
  int32_t devFcTimes = 1;       ///< -y
  bool checkConsistency = false;
  bool devCheckConsistency = false;
  bool emptyEveryOtherInput = false;
  uint32_t fcSubmitDelayUs = 0;
  bool keepGoing = false;
  bool noDumpOutput = false;
  bool rebootTnx = false;
  bool locateVminFailInst = false;
  bool zeroMalloc = false;
  bool disableMemPool = false;
  int32_t maxFcTime = 9999;
  int32_t fcTimeoutThreshold = 2000;
  bool disableDriverFcTime = false;
  uint64_t memorySize = 1073741824;  ///< --memory (host twin only), bytes
};

/// Number of models of a run: the model names given, or 1 when none.
size_t modelCount(const cmdOptions& options);

/// Fills `options` from the command line (clearing inputFiles first) and checks it; returns only
/// when it is valid. Every error writes its message on standard error and ends through
/// runnerExit with the status that names it; usage goes to standard output (status 0 for -h, 1
/// otherwise). A packed-model name shorter than four characters throws std::out_of_range, which
/// main's general error path turns into status 255.
void parseCmdOptions(cmdOptions& options, int argc, char** argv);

/// The one way the parser ends the process: the installed exit function (std::exit by default).
/// A replacement may throw; should it return, the process exits all the same.
[[noreturn]] void runnerExit(int status);
using runnerExitFunction = void (*)(int status);
/// Installs `function` (null: std::exit) and returns the one it replaces.
runnerExitFunction setRunnerExitFunction(runnerExitFunction function);

/// The usage text ("QXDK TNX Simulator. Lite version.", "Usage:", one line per option).
std::string usageText();

}  // namespace qxdk
