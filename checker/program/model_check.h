// qxdk-model-check: the dispatch on march and framework, the three model readers of each march
// family and the check-and-compile flow that gives the verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "march/interface/compiler_options.h"

namespace qxdk {

class Inst;
namespace qxir {
class Layer;
}  // namespace qxir

using ModelCheckLayers = std::vector<std::shared_ptr<qxir::Layer>>;
using ModelCheckInsts = std::vector<std::shared_ptr<Inst>>;

/// The compile step of the flow: builds the Compiler over copies of the options and the graph,
/// gives it the output order and returns the result of Compile (0: compiled).
using CompileStep = std::function<int(const CompilerOptions& options, const ModelCheckInsts& insts,
                                      const std::vector<std::string>& output_order)>;

/// MakeCompiler and Compile; the options' program kind keeps the packed model unwritten.
CompileStep ProductionCompileStep();

/// The first-generation flow ("Q7 ", "Q7A"; `variant` for "Q7A"): checks the layers with the
/// first-generation manager and, when they pass, converts and compiles them. The result is the
/// manager's status when the check fails (1, or -1 when its march-independent stage fails), else
/// 0 after "This model is supported!" went to standard output. A failed compile ends the run with
/// "ERROR: compiler error code <n>", status 2.
int32_t CheckAndCompileQ7(const ModelCheckLayers& layers, const CompilerCommandLine& options, bool variant,
                          const CompileStep& compile);
/// The same flow for the second generation ("V31", "V3E", "V3S"; `variant` for "V3E"); a failed
/// compile reads "ERROR: compile error code <n>".
int32_t CheckAndCompileV31(const ModelCheckLayers& layers, const CompilerCommandLine& options, bool variant,
                           const CompileStep& compile);

/// A model reader with the flow of its march family: reads the model that `options` names into
/// layers (filling the input lists of the options where the format decides them) and returns the
/// flow's result. A model that cannot be read ends the run with status 2.
using ModelReader = int32_t (*)(CompilerCommandLine& options, bool variant, const CompileStep& compile);

int32_t CheckMxnetFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile);
int32_t CheckTfFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile);
int32_t CheckQxirFileQ7(CompilerCommandLine& options, bool variant, const CompileStep& compile);
int32_t CheckMxnetFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile);
int32_t CheckTfFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile);
int32_t CheckQxirFileV31(CompilerCommandLine& options, bool variant, const CompileStep& compile);

/// Calls the reader of the options' framework; any other framework ends the run with "ERROR:
/// framework <n> is not supported", status 2.
int32_t RunCheckForFramework(ModelReader mxnet, ModelReader tensorflow, ModelReader qxir, CompilerCommandLine& options,
                             bool variant, const CompileStep& compile);

/// The whole run after start-up: the command line, the readers of the march and the flow.
/// Returns the status the process ends with (0 also after help, version text or a restriction
/// listing); user errors end the run through the reporting function.
int32_t ModelCheckMain(int argc, char** argv);
/// The same with a chosen compile step.
int32_t ModelCheckMain(int argc, char** argv, const CompileStep& compile);

}  // namespace qxdk
