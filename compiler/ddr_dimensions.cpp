// The DDR-side decisions of the data-layout step: the concat/split view choice and the advice
// on layers that alignment made slower.
#include "compiler/ddr_dimensions.h"

#include <ostream>
#include <sstream>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/performance_advice.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

using U4 = T4<uint32_t>;

bool HasInput(const Inst& inst, const Tensor* t) {
  for (const auto& in : inst.inputs) {
    if (in.get() == t) return true;
  }
  return false;
}

// The block of the layout row as the table stores it: no PE spreading, no space-to-depth doubling.
U4 StoredLayoutBlock(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return U4(info->block_n, info->block_h, info->block_w, info->block_c);
}

void CheckRealDimsSet(const Tensor& t) {
  if (t.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

U4 NonZeroDdrBlock(const Tensor& t) {
  const U4 block = t.GetDdrBlockDim();
  if (block.n == 0 || block.h == 0 || block.w == 0 || block.c == 0) {
    QXDK_INTERNAL_ERROR("rhs of T4 % operation has 0 element. ", block.ToShapeString());
  }
  return block;
}

bool IsMultipleOf(const U4& value, const U4& block) { return value % block == U4(0, 0, 0, 0); }

// Whether the ConcatSplit's pieces can sit in the joined tensor's DDR image; sets view_mode when
// one piece decides it and leaves it as it was when none does.
void DecideConcatSplitView(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                           ConcatSplitInst& concat) {
  const bool second_generation = IsSecondGenerationMarch(march.march);
  const bool first_generation = IsFirstGenerationMarch(march.march);
  const int32_t axis = concat.direction;
  if (axis < 0 || axis > 3) QXDK_INTERNAL_ERROR(concat.name, " has the invalid axis ", axis);
  const size_t n = concat.inputs.size();
  std::vector<Tensor*> pieces;
  for (const auto& in : concat.inputs) pieces.push_back(in.get());
  for (const auto& out : concat.outputs) pieces.push_back(out.get());
  bool aligned = true;
  U4 offset(0, 0, 0, 0);
  for (size_t k = 0; k < pieces.size(); ++k) {
    Tensor& t = *pieces[k];
    const bool join = n >= 2;
    if (!join && k < n) continue;
    bool has_readers = false;
    for (const auto& inst : insts) {
      if (HasInput(*inst, &t)) {
        has_readers = true;
        break;
      }
    }
    if (join ? k + 1 < n : k == n) {
      CheckRealDimsSet(t);
      aligned &= t.real_dim.dim(axis) % StoredLayoutBlock(t.GetLayout()).dim(axis) == 0;
    }
    if (join) {
      CheckRealDimsSet(t);
      aligned &= IsMultipleOf(offset, NonZeroDdrBlock(t));
      offset = offset + t.real_dim;
    } else if (k > n) {
      CheckRealDimsSet(t);
      aligned &= IsMultipleOf(t.real_dim, NonZeroDdrBlock(t));
    }
    const uint32_t region = t.attributes->region;
    bool layout_rule = false;
    if (region == kFeatureModelInput || (region == kFeatureModelOutput && !has_readers)) {
      if (second_generation) {
        if (aligned) concat.view_mode = 1;
        return;
      }
      if (first_generation) {
        if ((axis != 1 && axis != 2) || aligned) concat.view_mode = 1;
        return;
      }
    } else {
      layout_rule = first_generation;
    }
    if (layout_rule && (march.non_view_concat_layouts.count(t.GetLayout()) == 0 || axis == 0)) {
      concat.view_mode = 1;
      return;
    }
  }
}

}  // namespace

void DecideConcatSplitViews(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    auto* concat = dynamic_cast<ConcatSplitInst*>(inst.get());
    if (concat == nullptr || (concat->inputs.empty() && concat->outputs.empty())) continue;
    DecideConcatSplitView(march, insts, *concat);
  }
}

namespace {

// One note when alignment to the layout grew the tensor by more than 10 percent.
void AppendAlignmentNote(std::ostream& os, const Tensor& tensor, const char* label) {
  if (tensor.attributes->real_dim_vector.empty()) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, " has no dimension vector");
  }
  const T4<uint32_t> aligned = tensor.real_dim.AlignCeil(tensor.attributes->min_sram_layout_alignment);
  const uint32_t ratio = aligned.reduceMultiply() * 100 / tensor.real_dim.reduceMultiply();
  if (ratio < 111) return;
  os << label << " is aligned from " << tensor.real_dim.ToShapeString() << " to " << aligned.ToShapeString() << " (+"
     << ratio - 100 << "%). ";
}

}  // namespace

void AdviseAlignedLayers(Compiler& compiler, const std::map<int32_t, uint64_t>& cycles_before) {
  for (const auto& inst : compiler.insts) {
    const auto before = cycles_before.find(inst->id);
    if (before == cycles_before.end()) continue;
    std::ostringstream text;
    for (const auto& output : inst->outputs) AppendAlignmentNote(text, *output, "Output");
    if (inst->GetType() == CONV && inst->inputs.at(0)->attributes->region != kFeatureModelInput) {
      AppendAlignmentNote(text, *inst->inputs.at(1), "Kernel");
    }
    if (text.str().empty()) continue;
    pass::PrintPerformanceAdvice(*compiler.march_config, compiler.options, *inst, before->second, text.str());
  }
}

}  // namespace qxdk
