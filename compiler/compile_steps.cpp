// The production stages of a compile.
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "inst/split_by_input_dims.h"
#include "pass/graph/inst_graph_dump.h"
#include "pass/legalize/model_legality.h"
#include "pass/lowering/conv3d_conversions.h"

namespace qxdk {
namespace {

// Mode 0 is the trial allocation with plain sizes, mode 1 the final one with compressed sizes.
DdrAllocation AllocateDdr(Compiler& compiler, uint32_t mode) { return AllocateDdrSpace(compiler, mode == 1); }

}  // namespace

// Fills the stage table a Compiler runs on. No lambda here captures anything: each works on the
// Compiler, pass manager or march configuration passed to it, so one table holds no state of a
// particular compile and can be moved into any Compiler.
CompileSteps ProductionCompileSteps() {
  CompileSteps steps;
// The header expands the same .def list to declare these members and the Compiler methods, so one
// entry there gives member, method and binding together. A stage outside the list needs its own
// assignment below; an unassigned std::function throws std::bad_function_call when called.
#define QXDK_COMPILE_STEP(member, Name) steps.member = [](Compiler& compiler) { compiler.Name(); };
#include "compiler/compile_steps.def"
  steps.bundle_convolutions = [](Compiler& compiler, bool flag) { compiler.BundleConvolutions(flag); };
  steps.split_bundle_insts = [](Compiler& compiler, bool first) { compiler.SplitBundleInsts(first); };
  steps.collect_layer_summary = [](Compiler& compiler, const std::string& label) {
    compiler.CollectLayerSummary(label);
  };
  steps.dump_inst_graph_to_dot = &DumpInstGraphToDot;
  // The table's signature has no room for the last argument of RunPasses, which is fixed to null
  // here.
  steps.run_passes = [](pass::PassManager& pm, uint32_t flags, pass::PassList& passes,
                        const pass::TensorMap* tensor_map) { pm.RunPasses(flags, passes, tensor_map, nullptr); };
  steps.check_model_restrictions = [](pass::PassManager& pm, uint32_t phase) { pass::CheckModelLegality(pm, phase); };
  steps.split_by_input_dims = &SplitByInputDims;
  steps.allocate_ddr = &AllocateDdr;
  steps.create_reordered_weight = [](const MarchConfig& march, const std::shared_ptr<Tensor>& weight, uint32_t layout,
                                     bool feature_4bit, bool depthwise) {
    return march.CreateReorderedWeightTensor(weight, layout, feature_4bit, depthwise);
  };
  steps.build_conv3d_sumin_conversion = &pass::ConvertConv3dSuminToPaddedFormat;
  return steps;
}

}  // namespace qxdk
