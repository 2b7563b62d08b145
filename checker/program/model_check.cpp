// qxdk-model-check: the readers of both march families, the check-and-compile flow and the
// dispatch on march and framework.
#include "checker/program/model_check.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "checker/checker_manager.h"
#include "checker/program/model_check_options.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/convert/convert_qxir.h"
#include "compiler/model_input_indices.h"
#include "compiler/mxnet_front_end.h"
#include "frontend/tensorflow/tf_front_end.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/model_legality.h"
#include "qxir/layer_archive.h"

namespace qxdk {
namespace {

// Checks a copy of `layers` with `manager`; a passing model is converted, its inputs numbered,
// and compiled. `compile_error` opens the line of a failed compile.
int32_t CheckAndCompile(checker::CheckerManager& manager, const ModelCheckLayers& layers,
                        const CompilerCommandLine& options, const CompileStep& compile, const char* compile_error) {
  // This copies the list, not the layers: the pointers are shared, so taking an entry out of
  // `checked` leaves the caller's list whole, while a change to a layer itself shows in both.
  ModelCheckLayers checked = layers;
  std::vector<std::string> input_order;
  std::vector<std::string> output_order;
  // Has to precede the check and the conversion, which then work on a list without the order
  // layer. With no such layer both orders stay empty.
  TakeOrderLayer(checked, input_order, output_order);
  // The manager has printed its findings; its status is the verdict.
  if (const int32_t status = manager.Check(checked); status != 0) return status;

  int result = 0;
  {
    // The inner block ends the life of the converted graph before the result is judged; `result`
    // is declared outside to outlive it.
    ModelCheckInsts insts;
    // As in qxdk-cc, a conversion that throws ends the run with its text.
    try {
      // Works on layers, so it has to run before the conversion; the second generation skips it.
      if (!IsSecondGenerationMarch(options.march)) pass::CheckFirstGenerationLayerElementTypes(checked);
      insts = ConvertQxirModel(checked);
      RefuseModelWithoutLayers(options.model_file, insts);
      MarkModelInputs(insts);
      // Names from --input-name win over the order layer, which wins over first use. With a used
      // before b, an order layer of b, a gives b=0 and a=1; adding --input-name a,b gives a=0 and
      // b=1.
      AssignModelInputIndices(insts, options, input_order);
    } catch (const UserError&) {
      // Listed ahead of the general handler so that a user error leaves with its own text and
      // status.
      throw;
    } catch (const std::exception& e) {
      ReportErrorAndExit(e.what());
    }
    // Stands outside the try, so an exception from the compile step is not turned into an error
    // line here.
    result = compile(options, insts, output_order);
  }
  // Negative results count as failures too: -5 on a second-generation march ends the text with
  // "compile error code -5".
  if (result != 0) ReportErrorAndExit(compile_error, result);
  std::cout << "This model is supported!" << std::endl;
  return 0;
}

// Ends the run with `heading`, a line end and the exception's text, status 2.
[[noreturn]] void ReportReadFailure(const char* heading, const std::exception& e) {
  // The empty first argument keeps "ERROR: " off the line; the heading brings its own wording.
  RaiseUserError("", std::string(heading) + "\n" + e.what(), 2);
}

using Flow = int32_t (*)(const ModelCheckLayers&, const CompilerCommandLine&, bool, const CompileStep&);

int32_t CheckQxirFile(CompilerCommandLine& options, bool variant, const CompileStep& compile, Flow flow) {
  ModelCheckLayers layers;
  try {
    qxir::LoadQxirModelFile(options.model_file, layers);
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    ReportReadFailure("Error: read from qxir file failed.", e);
  }
  // The flow is called outside the try, so an exception from the check or the compile is not
  // reported as a failed read.
  return flow(layers, options, variant, compile);
}

int32_t CheckTfFile(CompilerCommandLine& options, bool variant, const CompileStep& compile, Flow flow) {
  ModelCheckLayers layers;
  try {
    // The reader takes the options as mutable and may fill their input lists, so the flow must be
    // handed the options after this call.
    layers = ConvertTensorFlowGraph(options);
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    ReportReadFailure("Error: read from tf file failed.", e);
  }
  return flow(layers, options, variant, compile);
}

int32_t CheckMxnetFile(CompilerCommandLine& options, bool variant, const CompileStep& compile, Flow flow) {
  ModelCheckInsts insts;
  try {
    // MXNet models take two stages: import to instructions, then conversion to layers, which is
    // the form the flow checks. The flow later converts the layers to instructions again. A
    // failure here reads "ERROR: " and the text; one in the second stage goes under its own
    // heading.
    insts = ImportMxnetModel(options);
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    ReportErrorAndExit(e.what());
  }
  ModelCheckLayers layers;
  try {
    layers = ConvertMxnetGraphToLayers(insts);
  } catch (const UserError&) {
    throw;
  } catch (const std::exception& e) {
    ReportReadFailure("Convert qxir failed!", e);
  }
  return flow(layers, options, variant, compile);
}

}  // namespace

CompileStep ProductionCompileStep() {
  return
      [](const CompilerOptions& options, const ModelCheckInsts& insts, const std::vector<std::string>& output_order) {
        std::unique_ptr<Compiler> compiler = MakeCompiler(options, insts);
        // The output order must be set before Compile runs; it is empty for a model without an
        // order layer.
        compiler->output_names = output_order;
        return compiler->Compile();
      };
}

int32_t CheckAndCompileQ7(const ModelCheckLayers& layers, const CompilerCommandLine& options, bool variant,
                          const CompileStep& compile) {
  // This manager gets neither input names nor the quantization switch, so
  // --skip-check-quanti-param changes nothing in the first generation's check.
  checker::Q7Q7ACheckerManager manager(options.input_sources, variant);
  return CheckAndCompile(manager, layers, options, compile, "compiler error code ");
}

int32_t CheckAndCompileV31(const ModelCheckLayers& layers, const CompilerCommandLine& options, bool variant,
                           const CompileStep& compile) {
  // The sources are given in the order of the input names, which the compile numbers the inputs
  // by: the manager pairs them the same way (in order of first use without names).
  checker::V31CheckerManager manager(options.input_sources, options.input_names, options.check_quanti_param != 0,
                                     variant);
  return CheckAndCompile(manager, layers, options, compile, "compile error code ");
}

// This and the five functions below bind a reader to the flow of one march family, which gives
// them the common ModelReader signature.
int32_t CheckMxnetFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckMxnetFile(options, variant, compile, &CheckAndCompileQ7);
}
int32_t CheckTfFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckTfFile(options, variant, compile, &CheckAndCompileQ7);
}
int32_t CheckQxirFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckQxirFile(options, variant, compile, &CheckAndCompileQ7);
}
int32_t CheckMxnetFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckMxnetFile(options, variant, compile, &CheckAndCompileV31);
}
int32_t CheckTfFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckTfFile(options, variant, compile, &CheckAndCompileV31);
}
int32_t CheckQxirFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile) {
  return CheckQxirFile(options, variant, compile, &CheckAndCompileV31);
}

int32_t RunCheckForFramework(ModelReader mxnet, ModelReader tensorflow, ModelReader qxir, CompilerCommandLine& options,
                             bool variant, const CompileStep& compile) {
  switch (options.framework) {
    case kFrameworkMxnet:
      return mxnet(options, variant, compile);
    case kFrameworkTensorflow:
      return tensorflow(options, variant, compile);
    case kFrameworkQxir:
      return qxir(options, variant, compile);
  }
  // Reached by a framework value that matches no case, since the switch has no default. The cast
  // prints the value as a number.
  ReportErrorAndExit("framework ", static_cast<uint32_t>(options.framework), " is not supported");
}

int32_t ModelCheckMain(int argc, char** argv) { return ModelCheckMain(argc, argv, ProductionCompileStep()); }

int32_t ModelCheckMain(int argc, char** argv, const CompileStep& compile) {
  std::optional<CompilerCommandLine> parsed = ParseModelCheckOptions(argc, argv);
  // No record means that the parser has already written the help, version text or listing that was
  // asked for.
  if (!parsed) return 0;
  CompilerCommandLine& options = *parsed;
  switch (options.march) {
    case kMarchQ7:
    case kMarchQ7A:
      return RunCheckForFramework(&CheckMxnetFileQ7, &CheckTfFileQ7, &CheckQxirFileQ7, options,
                                  options.march == kMarchQ7A, compile);
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      // The variant flag is true for V3E alone; V3S is checked with the same false as V31.
      return RunCheckForFramework(&CheckMxnetFileV31, &CheckTfFileV31, &CheckQxirFileV31, options,
                                  options.march == kMarchV3E, compile);
    default:
      ReportErrorAndExit("march not supported: ", MarchDisplayName(options.march));
  }
}

}  // namespace qxdk
