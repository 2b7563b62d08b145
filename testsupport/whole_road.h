// The whole road of one layer-IR model: compiled by qxdk-cc's compile driver for one march, run by
// qxdk-sim on its inputs, and every output element it dumped compared with the model's values as
// the reference library evaluates its layers.
//
// A table of rows calls it once per row and march:
//
//   for (const Row& row : kRows) {
//     for (const char* march : row.marches) {
//       const whole_road::Result result = whole_road::RunRoad({row.name, row.build(), march}, dir.path());
//       EXPECT_EQ(result.outcome, whole_road::Outcome::kSame) << row.name << " on " << march << "\n"
//                                                            << result.report;
//     }
//   }
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qxir/layer.h"
#include "reference/evaluate.h"

namespace qxdk::whole_road {

using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

/// How a road ended, in the order of its stages.
enum class Outcome {
  kSame,          ///< every output the run dumped holds its reference's values
  kNotEvaluated,  ///< the reference library cannot evaluate the model (its user error)
  kUnsupported,   ///< the compile refused the model: an unsupported-model message or a failed model check
  kCompileError,  ///< the compile ended otherwise: a user error, a stage not built yet, an internal error, a crash
  kSimError,      ///< qxdk-sim ended with an error or a crash
  kDiffers,       ///< an output differs from its reference, has no reference, or a model output has no dump
};

/// "same", "not evaluated", "unsupported", "compile error", "simulator error", "differs".
const char* OutcomeName(Outcome outcome);
std::ostream& operator<<(std::ostream& out, Outcome outcome);

/// One road: a model, the march it is compiled for and how.
struct Road {
  Road() = default;
  Road(std::string road_name, LayerList model, std::string march_name)
      : name(std::move(road_name)), layers(std::move(model)), march(std::move(march_name)) {}

  /// Names the road's folder, its files and the packed model's model (characters other than
  /// letters, digits, '-', '_' and '.' become '_').
  std::string name;
  /// The model as built through the API; the road saves it as a .qxir file, as qxdk-cc reads it.
  LayerList layers;
  /// A model file qxdk-cc compiles instead of `layers` saved as a .qxir file, with its
  /// --framework ("tensorflow" for a GraphDef): `layers` are then the same model as layer IR, which
  /// the road evaluates and whose outputs the run must give. Empty: the road compiles `layers`.
  std::string model_file;
  std::string framework = "qxir";
  /// The march name of qxdk-cc's command line: "velna", "velna2", "doraq", "doraq-e", "doraq-k317-03".
  std::string march;
  /// qxdk-cc's arguments after the model, the march and the output (one worker thread by default:
  /// no output depends on the count, and tables of roads run side by side); the road adds
  /// --input-name with the model inputs in their first-use order, which is the order of the input
  /// files.
  std::vector<std::string> options = {"--input-layout", "NHWC", "-O3", "-j", "1"};
  /// Values of model inputs by name (a model input's element type and element count); every other
  /// model input gets pseudo-random values from `seed`.
  reference::TensorValues inputs;
  std::uint32_t seed = 1;
  /// The pseudo-random integer values of the inputs not given lie in [input_low, input_high]
  /// (PseudoRandomValuesIn); over the element type's whole range when input_high < input_low.
  std::int64_t input_low = 0;
  std::int64_t input_high = -1;
  /// Model inputs fed by the resizer, by name: the height and width of the image the road makes
  /// for each (pseudo-random pixels from `seed`; NV12 for an input of 3 channels, gray for one).
  /// qxdk-sim reads the image (a ".yuv" or ".y" file) with the whole image as the region; the
  /// evaluation reads the image as qxdk-resize resizes it to the input's extent for the march,
  /// each channel's byte less 128. The options must give these inputs the resizer as their source.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> resizer_images;
  /// The inputs of `resizer_images` come from the pyramid instead (the options give them that
  /// source): the evaluation reads them as qxdk-pred does with `--input-source pyramid`.
  bool images_from_pyramid = false;
};

/// What a road ended with.
struct Result {
  Outcome outcome = Outcome::kSame;
  /// Empty for kSame. For kDiffers one line per output at fault: its index and name, how many of
  /// its elements differ, and the first of them with its (n, h, w, c) and both values. For a stop,
  /// the stage, its status and the tail of what it printed.
  std::string report;
  /// The warnings of a compile that wrote its packed model ("WARNING: ..." lines, in the order
  /// printed): a lowering that computes a layer only approximately says so there.
  std::vector<std::string> warnings = {};
};

/// Runs `road` with its files in a folder of `dir` named after the road and the march (emptied
/// first): the evaluation in this process, with user errors as exceptions, in the road's march's
/// arithmetic where it computes a layer only approximately (reference::EvaluateOptions::march); the compile
/// (RunCompileDriver) and the run (SimulatorMain) each in a forked child process, so that an
/// internal error or a crash ends the child and becomes the road's outcome.
Result RunRoad(const Road& road, const std::string& dir);

/// The road compiled once per entry of `level_options` (qxdk-cc's options after the road's own,
/// such as {"-O0"} and {"-O3"}), each packed model run and compared; the inputs and the evaluation
/// are made once. Each level's packed model and dumps stay in a folder of the road's folder named
/// after its options ("O0" for {"-O0"}), where the commands of its report find them. A model the
/// reference library cannot evaluate is still compiled: a compile that refuses it ends as that
/// refusal, one that writes a packed model as kNotEvaluated.
std::vector<Result> RunRoadAtLevels(const Road& road, const std::vector<std::vector<std::string>>& level_options,
                                    const std::string& dir);

/// The same road in this process, for a fuzz target: user errors must already be exceptions
/// (the reporting function's throwing handler); an internal error, a crash or a failed runtime
/// call of the compile or the run ends the process. The runtime's current march becomes the
/// road's, as in a process of its own, so that roads of several marches can follow each other.
Result RunRoadInProcess(const Road& road, const std::string& dir);

/// The last step of both: every output dump "qxdk_output<k>_feature_<name>_elem_int.txt" (and its
/// "_elem_float.txt" for a float output) in `output_dir`, compared element by element with the
/// evaluation's tensor of the output's name (tried as qxdk-sim -r tries it: name +
/// "_inhardwarelayout", name, name + "0"), over the first "#dynamic_n" batches; and every model
/// output of `layers` must have a dump. kSame or kDiffers.
Result CompareOutputDumps(const reference::Evaluation& evaluation, const LayerList& layers,
                          const std::string& output_dir);

/// The values a road gives a model input it was not given: pseudo-random elements of `input`'s
/// element type and shape from `seed` and the input's position `index` (integers over the type's
/// whole range, floating-point values in steps of 1/16 within [-8, 8)).
qxir::Tensor PseudoRandomValues(const qxir::Tensor& input, std::uint32_t seed, std::size_t index);

/// PseudoRandomValues with every integer element v folded into [low, high] (low <= high within the
/// type's range): low + (v - the type's lowest value) mod (high - low + 1). Floating-point values
/// are left as they are.
qxir::Tensor PseudoRandomValuesIn(const qxir::Tensor& input, std::uint32_t seed, std::size_t index, std::int64_t low,
                                  std::int64_t high);

}  // namespace qxdk::whole_road
