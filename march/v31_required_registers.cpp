// The registers of the second generation: besides the DDR bases of model inputs and outputs, a
// filter's extra register, the loop count of a slice fill that steps along N, and the run-time
// batch count of a tensor with a dynamic N.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/sram_slots.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {

namespace {

// The batch mark read as the 32-bit dynamic-N index: -1 (unset) is all ones, -2 (the batch is
// looped over by a register) all ones minus one, any other value a source index.
constexpr uint32_t kNoDynamicN = 0xFFFFFFFFu;
constexpr uint32_t kLoopedDynamicN = 0xFFFFFFFEu;

uint32_t DynamicNIndex(const Tensor& t) { return static_cast<uint32_t>(t.attributes->batch_mark); }

RegisterRequirement Requirement(int32_t kind, uint32_t index) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = index;
  return r;
}

// The model input or output index of `tensor`, read from the tensor whose data it shares when
// there is one; 0 outside the model input and output regions.
uint32_t ModelIndex(const Tensor& tensor) {
  const Tensor* source = &tensor;
  const std::shared_ptr<Tensor> shared = tensor.attributes->shared_data.lock();
  if (shared != nullptr) {
    if (shared->attributes->located_region != tensor.attributes->located_region) {
      QXDK_INTERNAL_ERROR("input/output ddr region is different from the ddr region of its sharing tensor");
    }
    source = shared.get();
  }
  int32_t index = 0;
  if (source->attributes->located_region == 1) index = source->attributes->input_index;
  if (source->attributes->located_region == 2) index = source->attributes->output_index;
  if (index == -1) QXDK_INTERNAL_ERROR("uninitialized input/output index");
  return static_cast<uint32_t>(index);
}

bool HasDims(const Tensor& tensor) { return !tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty(); }

}  // namespace

void AddV31RegisterRequirements(const V31Config& config, std::set<RegisterRequirement>* set, const Inst& inst) {
  std::vector<std::shared_ptr<Tensor>> tensors = inst.outputs;
  if (inst.GetType() == STORE) tensors.insert(tensors.end(), inst.inputs.begin(), inst.inputs.end());

  if (inst.GetType() == SLICE_FILL) {
    const auto& slice_fill = static_cast<const SliceFillInst&>(inst);
    const T4<int32_t>& out_step = slice_fill.output_step_;
    if (out_step != T4<int32_t>(1, 1, 1, 1)) {
      if (slice_fill.step_ != T4<int32_t>(1, 1, 1, 1)) {
        QXDK_INTERNAL_ERROR("slice fill in step must be 1 if out step is non 1");
      }
      const Tensor& output = *inst.GetOutput();
      if (DynamicNIndex(output) != kLoopedDynamicN) QXDK_INTERNAL_ERROR();
      const T4<uint32_t> block = output.GetAlignmentDim();
      const uint32_t n = DivExactly<uint32_t>(inst.GetOutputWrittenRoi().size.n, block.n);
      set->insert(Requirement(16, (n + static_cast<uint32_t>(out_step.n) - 1) / static_cast<uint32_t>(out_step.n)));
    }
  }
  // A load that fills a second SRAM place repeats its transfer once more from the same DDR data.
  if (const auto* load = dynamic_cast<const LoadInst*>(&inst); load != nullptr && load->second_copy != nullptr) {
    set->insert(Requirement(16, 2));
  }
  if (inst.GetType() == FILTER) {
    const Tensor& output = *inst.GetOutput(0);
    const int32_t region = output.attributes->located_region;
    const uint32_t index = (region == 1 || region == 2) ? ModelIndex(output) : 0;
    set->insert(Requirement(DdrRegionKind(output), index));
    set->insert(Requirement(12, 0));
  }

  for (const std::shared_ptr<Tensor>& tensor : tensors) {
    const int32_t kind = tensor->GetTensorType();
    if (kind != kTensorFeature && kind != kTensorLiteral && kind != kTensorLiteralFeature) continue;
    const T4<uint32_t>& size = inst.written_roi.size;
    Roi region = inst.written_roi;
    if (!(size.n != 0 && size.h != 0 && size.w != 0 && size.c != 0) && !inst.outputs.empty()) {
      if (!HasDims(*inst.outputs[0])) FailRealDimNotSetInV31Config();
      region = Roi(T4<int32_t>(0, 0, 0, 0), inst.outputs[0]->GetRealDim());
    }
    const Tensor& root = *tensor->GetParentOrSelf();
    if (root.attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
    const Roi max_region = config.DetermineMaxOutputRoi(inst);
    const T4<uint32_t> block = tensor->GetAlignmentDim();
    if (!(root.GetRealDim().n > 1 && block.n < max_region.size.n)) continue;
    const T4<uint32_t> aligned = root.GetAlignedDim();
    for (uint32_t d = 0; d < 4; ++d) {
      const int64_t last = static_cast<int64_t>(region.coord.dim(d)) + region.size.dim(d) - 1;
      if (last >= static_cast<int64_t>(aligned.dim(d))) QXDK_INTERNAL_ERROR();
    }
    const uint32_t dynamic_n = DynamicNIndex(root);
    if (kind == kTensorFeature && dynamic_n == kNoDynamicN) QXDK_INTERNAL_ERROR();
    if (dynamic_n < kLoopedDynamicN) {
      RegisterRequirement r = Requirement(14, dynamic_n);
      r.values[2] = DivExactly<uint32_t>(aligned.n, block.n);
      r.values[3] = block.n;
      set->insert(r);
    } else {
      set->insert(Requirement(16, DivExactly<uint32_t>(region.size.n, block.n)));
    }
  }
}

std::set<RegisterRequirement> V31Config::GetRequiredRegisters(const Inst& inst) const {
  std::set<RegisterRequirement> result = MarchConfigCommon::GetRequiredRegisters(inst);
  if (inst.GetType() == BUNDLE) {
    for (const std::shared_ptr<Inst>& member : inst.inner_insts) AddV31RegisterRequirements(*this, &result, *member);
  } else {
    AddV31RegisterRequirements(*this, &result, inst);
  }
  return result;
}

}  // namespace qxdk
