// The compile driver of qxdk-cc.
#include "compiler/compile_driver.h"

#include <exception>
#include <optional>

#include "checker/checker_manager.h"
#include "common/report.h"
#include "compiler/command_line.h"
#include "compiler/compiler.h"
#include "compiler/compiler_log.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/model_input_indices.h"
#include "compiler/mxnet_front_end.h"
#include "frontend/tensorflow/tf_front_end.h"
#include "inst/tensor.h"
#include "pass/legalize/model_legality.h"
#include "qxir/layer_archive.h"

namespace qxdk {
namespace {

// Selects the check a model goes through: the first-generation element type check while reading,
// or the model checker before compiling.
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

// --dev-convert-qxir: the layers go through "qxir.bin" in the output directory and back, and
// the graph is rebuilt from what was read. Any failure on the way ends the run.
void RoundTripThroughLayerIr(CompilerCommandLine& options, const CompileDriverSteps& steps, InstList& insts,
                             const LayerList& layers) {
  try {
    // The directory and the file name are joined without a separator, so `output_dir` must already
    // end with one for the file to land inside it.
    const std::string path = options.output_dir + "qxir.bin";
    qxir::SaveQxirModelFile(path, layers);
    LayerList read_back;
    qxir::LoadQxirModelFile(path, read_back);
    // This replaces the whole graph, so the input marks and indices set on the old Insts are gone
    // and have to be assigned again below.
    insts = steps.convert_qxir_model(read_back);
    MarkModelInputs(insts);
    AssignModelInputIndices(insts, options, {});
  } catch (const UserError&) {
    // Caught ahead of the general handler so that a user error keeps its own text and status
    // instead of being wrapped as a conversion failure.
    throw;
  } catch (const std::exception& e) {
    RaiseUserError("", FormatToString("convert qxir failed! error message: ", e.what()), 2);
  }
}

}  // namespace

// Binds each step of the driver to its real implementation. The driver reaches them only through
// this record, so a caller can pass other steps to the second RunCompileDriver.
CompileDriverSteps ProductionDriverSteps() {
  CompileDriverSteps steps;
  // This road builds the Insts first and derives the layers from them, the reverse of the other
  // two, where layers are converted to Insts.
  steps.mxnet_road = [](CompilerCommandLine& options, InstList& insts, LayerList& layers) {
    insts = ImportMxnetModel(options);
    layers = ConvertMxnetGraphToLayers(insts);
  };
  steps.tensorflow_front_end = &ConvertTensorFlowGraph;
  steps.read_qxir_file = [](const std::string& path) {
    LayerList layers;
    qxir::LoadQxirModelFile(path, layers);
    return layers;
  };
  steps.convert_qxir_model = &ConvertQxirModel;
  steps.check_model = [](const CompilerCommandLine& options, const LayerList& layers) {
    const std::shared_ptr<checker::CheckerManager> manager = checker::MakeV31CheckerManager(
        options.input_sources, options.input_names, options.check_quanti_param != 0, options.march == kMarchV3E);
    return manager->Check(layers);
  };
  steps.compile = [](const CompilerOptions& options, const InstList& insts,
                     const std::vector<std::string>& output_order) {
    std::unique_ptr<Compiler> compiler = MakeCompiler(options, insts);
    // Must be set before Compile, which copies the names into its pass manager near the start.
    compiler->output_names = output_order;
    return compiler->Compile();
  };
  return steps;
}

// Fills the Insts, the layers and the output order for the chosen framework. `options` is not
// const because a layer-IR model may supply the input names.
DriverModel ReadDriverModel(CompilerCommandLine& options, const CompileDriverSteps& steps) {
  DriverModel model;
  InstList& insts = model.insts;
  LayerList& layers = model.layers;
  std::vector<std::string>& output_order = model.output_order;
  if (options.framework == kFrameworkMxnet) {
    // As on the other roads, a reader or conversion that throws ends the run with its text.
    try {
      steps.mxnet_road(options, insts, layers);
    } catch (const UserError&) {
      throw;
    } catch (const std::exception& e) {
      ReportErrorAndExit(e.what());
    }
    if (options.dev_convert_qxir) RoundTripThroughLayerIr(options, steps, insts, layers);
  } else if (options.framework == kFrameworkTensorflow || options.framework == kFrameworkQxir) {
    // A front end or conversion that throws leaves nothing worth compiling: the run ends with
    // its text as an error instead of compiling what is left.
    try {
      std::vector<std::string> name_order;
      if (options.framework == kFrameworkTensorflow) {
        layers = steps.tensorflow_front_end(options);
      } else {
        layers = steps.read_qxir_file(options.model_file);
        // Only this road passes the two order lists on to be filled; for TensorFlow both stay
        // empty.
        TakeOrderLayer(layers, name_order, output_order);
      }
      if (!IsSecondGeneration(options.march)) pass::CheckFirstGenerationLayerElementTypes(layers);
      insts = steps.convert_qxir_model(layers);
      // Placed before the inputs are marked and numbered, so a model without layers is refused
      // before that work starts.
      RefuseModelWithoutLayers(options.model_file, insts);
      MarkModelInputs(insts);
      AssignModelInputIndices(insts, options, name_order);
      // Names given on the command line win; those from the model file are taken over only when
      // there are none.
      if (options.framework == kFrameworkQxir && options.input_names.empty() && !name_order.empty()) {
        options.input_names = name_order;
      }
    } catch (const UserError&) {
      throw;  // a user error raised as an exception keeps its own text and status
    } catch (const std::exception& e) {
      ReportErrorAndExit(e.what());
    }
  } else {
    ReportErrorAndExit("framework ", static_cast<uint32_t>(options.framework), " is not supported");
  }
  return model;
}

DriverResult RunCompileDriver(int argc, char** argv) { return RunCompileDriver(argc, argv, ProductionDriverSteps()); }

// Parses, reads, checks and compiles in that order, and the outcome tells the caller how far the
// run came.
DriverResult RunCompileDriver(int argc, char** argv, const CompileDriverSteps& steps) {
  std::optional<CompilerCommandLine> parsed = ParseCommandLine(argc, argv);
  // No record means that help, version or usage text was printed, which counts as success.
  if (!parsed) return {DriverOutcome::kTextOnly, 0};
  CompilerCommandLine& options = *parsed;
  if (options.enable_logging) OpenCompilerLog(options);

  DriverModel model = ReadDriverModel(options, steps);
  LayerList& layers = model.layers;
  InstList& insts = model.insts;
  const std::vector<std::string>& output_order = model.output_order;

  if (IsSecondGeneration(options.march)) {
    if (options.skip_model_check) {
      QXDK_WARN(
          "Skip check model before compiling model, and unsupported models are not guaranteed to be correctly "
          "compiled.");
    } else if (const int32_t result = steps.check_model(options, layers); result != 0) {
      // A failed check is handed back with the checker's own result, and the compile step is not
      // reached.
      return {DriverOutcome::kCheckFailed, result};
    }
    // The checker was the last user of the layers, and compiling needs only the Insts, so their
    // memory can go before the long step.
    layers.clear();
  }

  // A nonzero status ends the run with an error instead of becoming a DriverOutcome.
  if (const int status = steps.compile(options, insts, output_order); status != 0) {
    ReportErrorAndExit("compile error code ", status);
  }
  return {DriverOutcome::kCompiled, 0};
}

}  // namespace qxdk
