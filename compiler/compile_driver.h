// The compile driver of qxdk-cc: command line, log, front end, conversion, model check, compile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "march/interface/compiler_options.h"

namespace qxdk {

class Inst;
namespace qxir {
class Layer;
}

using InstList = std::vector<std::shared_ptr<Inst>>;
using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

/// The stages the driver calls: the front ends, the conversion, the model check and the
/// compilation. RunCompileDriver gives the production stages; a test gives its own.
struct CompileDriverSteps {
  /// The MXNet road: fills the instruction graph and the layer list.
  std::function<void(CompilerCommandLine&, InstList&, LayerList&)> mxnet_road;
  std::function<LayerList(CompilerCommandLine&)> tensorflow_front_end;
  std::function<LayerList(const std::string& path)> read_qxir_file;
  std::function<InstList(const LayerList&)> convert_qxir_model;
  /// The second generation's model check; its result, 0 when the model passes.
  std::function<int32_t(const CompilerCommandLine&, const LayerList&)> check_model;
  /// Makes the Compiler over copies of the options and the graph, gives it the output order and
  /// compiles; the result of Compile.
  std::function<int(const CompilerOptions&, const InstList&, const std::vector<std::string>& output_order)> compile;
};

CompileDriverSteps ProductionDriverSteps();

/// A model read as the compile reads it, before its check.
struct DriverModel {
  /// The layers the front end made (a layer-IR model's order layer taken out).
  LayerList layers;
  /// The instruction graph converted from them, its model inputs marked and numbered.
  InstList insts;
  /// The output names of a layer-IR model's order layer; empty without one.
  std::vector<std::string> output_order;
};

/// Reads the model of `options` through the front end its framework names (MXNet symbol and
/// parameter files, TensorFlow GraphDef, or a layer-IR file) and converts it into the instruction
/// graph with its inputs numbered (by --input-name, else the order layer, else first use). A
/// layer-IR model without --input-name takes its order layer's input names into
/// `options.input_names`. A reader or conversion that fails ends the run with its text.
DriverModel ReadDriverModel(CompilerCommandLine& options, const CompileDriverSteps& steps);

/// What a driver run asks its program to do.
enum class DriverOutcome {
  kCompiled,     ///< the model was compiled
  kTextOnly,     ///< help or version text only: end at once with status 0
  kCheckFailed,  ///< the model check failed and printed its findings: end with its status
};

struct DriverResult {
  DriverOutcome outcome = DriverOutcome::kCompiled;
  int status = 0;  ///< with kCheckFailed, the check's result
};

/// Runs one whole compilation. Every other failure is raised as a user or internal error.
DriverResult RunCompileDriver(int argc, char** argv);
/// The same with chosen stages.
DriverResult RunCompileDriver(int argc, char** argv, const CompileDriverSteps& steps);

}  // namespace qxdk
