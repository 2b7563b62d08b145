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
