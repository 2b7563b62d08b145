// The first generation's composite lowering: the output, an NHCW_8W4C_S2D tensor, is built from
// 1 x 2 or 2 x 2 neighbourhoods, each taking one element of every input (mode 0) or the one input
// repeated (mode 1), so both modes are depth-to-space fetches of input regions into the output's
// SRAM rows.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"
#include "march/q7_depth_to_space.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformComposite(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != COMPOSITE) QXDK_INTERNAL_ERROR();
  const auto& composite = dynamic_cast<const CompositeInst&>(*inst);
  // A negative first factor is no grid either.
  if (composite.factor_w != 2 || static_cast<uint32_t>(composite.factor_h) > 2) {
    // The hardware builds no other neighbourhood: a model that asks for one cannot run. The
    // message names the layer the composite was made for.
    const Inst* layer = &composite;
    while (layer->original_inst != nullptr && layer->original_inst.get() != layer) layer = layer->original_inst.get();
    RefuseByRule(SupportRuleId::kFirstGenerationUpsamplingFactor, "factor of ", layer->name,
                 " must be 1x2 or 2x2, not ", composite.factor_h, "x", composite.factor_w);
  }
  const bool grid_2x2 = composite.factor_h == 2;
  (void)composite.OutputAt();  // exactly one output
  const std::shared_ptr<Tensor>& out = composite.outputs[0];
  const uint32_t tensors = composite.GetInputNumber() + composite.GetOutputNumber();

  if (composite.mode == 1) {
    // The one input fills every position of the neighbourhood.
    if (composite.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor>& in = composite.inputs[0];
    Roi region = composite.GetOutputWrittenRoi();
    const Roi input_region = composite.InferInputRoisBackward({region}).at(0);
    if (grid_2x2) {
      return UnfoldByFetches2x2(*this, out, {in, in, in, in}, region,
                                {input_region, input_region, input_region, input_region});
    }
    return UnfoldByFetches1x2(*this, out, {in, in}, region, {input_region, input_region});
  }
  if (composite.mode == 0) {
    // Input k fills row offset k / 2 and column offset k mod 2 of the neighbourhood.
    Roi region = composite.GetOutputWrittenRoi();
    const std::vector<Roi> rois = composite.InferInputRoisBackward({region});
    if (grid_2x2) {
      if (rois.size() != 5) QXDK_INTERNAL_ERROR();
      if (tensors != 5) QXDK_INTERNAL_ERROR();
      const auto& in = composite.inputs;
      return UnfoldByFetches2x2(*this, out, {in[0], in[1], in[2], in[3]}, region, {rois[0], rois[1], rois[2], rois[3]});
    }
    if (rois.size() != 3) QXDK_INTERNAL_ERROR();
    if (tensors != 3) QXDK_INTERNAL_ERROR();
    return UnfoldByFetches1x2(*this, out, {composite.inputs[0], composite.inputs[1]}, region, {rois[0], rois[1]});
  }
  QXDK_NOT_IMPLEMENTED("composite mode");
}

}  // namespace qxdk
