// The first-generation transform registry (Q7Q7AConfig::TransformInsts), the image-info split of
// a detection post-process and the channel-slice region of the reshape lowering.
#include "march/q7_transforms.h"

#include <algorithm>
#include <string>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Lets a rule match on the instruction type alone, while keeping the signature that the rule
// table's condition pointers need.
bool Always(const Inst&, const InstList&) { return true; }

bool IsUnfoldReshape(const Inst& inst, const InstList&) {
  // Mode 5: FROM_1x1x4C_TO_1x4xC_interleaved.
  return dynamic_cast<const ReshapeInst&>(inst).reshape_mode_ == 5;
}

// Tests layouts only, so each caller below is one direction of one pair; element types and
// dimensions play no part.
bool IsReorderBetween(const Inst& inst, uint32_t from, uint32_t to) {
  return inst.InputAt(0)->GetLayout() == from && inst.OutputAt()->GetLayout() == to;
}

bool Is16W16CTo16W32C(const Inst& inst, const InstList&) {
  return IsReorderBetween(inst, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W32C);
}
bool Is8W4CTo32C(const Inst& inst, const InstList&) {
  return IsReorderBetween(inst, LAYOUT_NHCW_8W4C, LAYOUT_NHWC_32C);
}
bool Is32CTo8W4C(const Inst& inst, const InstList&) {
  return IsReorderBetween(inst, LAYOUT_NHWC_32C, LAYOUT_NHCW_8W4C);
}
bool Is8CTo8W(const Inst& inst, const InstList&) { return IsReorderBetween(inst, LAYOUT_NCHW_8C, LAYOUT_NCHW_8W); }

// The reorders between a layout and its space-to-depth form are done by the hardware as they are.
bool IsSpaceToDepthToggle(const Inst& inst, const InstList&) {
  return IsReorderBetween(inst, LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D) ||
         IsReorderBetween(inst, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_8W4C) ||
         IsReorderBetween(inst, LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D) ||
         IsReorderBetween(inst, LAYOUT_NHCW_16W16C_S2D, LAYOUT_NHCW_16W16C);
}

// The gradient lowering rewrites the producer side of its input: nothing else may read it.
bool HasOneGradientReader(const Inst& inst, const InstList& insts) {
  // Readers are matched by pointer, so a different Tensor object over the same data is not
  // counted. An instruction that lists the gradient twice counts once, and `inst` itself counts
  // when it is in `insts`, so a result of 1 then means no other reader.
  const Tensor* gradient = inst.InputAt(0);
  const auto readers = std::count_if(insts.begin(), insts.end(), [gradient](const std::shared_ptr<Inst>& other) {
    return std::any_of(other->inputs.begin(), other->inputs.end(),
                       [gradient](const std::shared_ptr<Tensor>& t) { return t.get() == gradient; });
  });
  return readers == 1;
}

// Clearing bit 1 folds two modes into one: 8 and 10 both give 8, while 9 and 11 both give 9.
int32_t ElementwiseModeWithoutBit1(const Inst& inst) { return dynamic_cast<const ElementwiseInst&>(inst).mode & ~2; }
bool IsBroadcastMulMode(const Inst& inst, const InstList&) { return ElementwiseModeWithoutBit1(inst) == 8; }
bool IsMulMode(const Inst& inst, const InstList&) { return ElementwiseModeWithoutBit1(inst) == 9; }

// TransformStepwiseFit raises an internal error for every other mode, so this must hold before
// that lowering is chosen.
bool IsConvStepwiseFit(const Inst& inst, const InstList&) {
  return dynamic_cast<const StepwiseFitInst&>(inst).fit_mode_ == 1;
}

// Both sides must be int32. Layouts are not tested here; TransformSliceFillInt32 itself insists on
// LAYOUT_NCHW_8C for input and output.
bool IsInt32SliceFill(const Inst& inst, const InstList&) {
  return inst.InputAt(0)->GetElementType() == ELEMENT_TYPE_INT32 &&
         inst.OutputAt(0)->GetElementType() == ELEMENT_TYPE_INT32;
}

// One side above 7 is enough: a 7 x 7 input does not match, an 8 x 1 input does.
bool IsLargeGlobalPooling(const Inst& inst, const InstList&) {
  if (!inst.IsGlobalPooling()) return false;
  const T4<uint32_t>& dims = inst.InputAt(0)->GetRealDim();
  return dims.h > 7 || dims.w > 7;
}

// The included rule list is expanded once through the three macros, each giving one kind of
// action. Its line order becomes the array order and so the matching priority; the `order` field
// is not consulted by the lookup below.
constexpr Q7TransformRule kRules[] = {
#define QXDK_Q7_LOWER(order, type, condition, transform) \
  {order, type, #condition, &condition, Q7TransformRule::kLower, &Q7Q7AConfig::transform, #transform},
#define QXDK_Q7_KEEP(order, type, condition) {order, type, #condition, &condition, Q7TransformRule::kKeep, nullptr, ""},
#define QXDK_Q7_FAIL(order, type, condition) {order, type, #condition, &condition, Q7TransformRule::kFail, nullptr, ""},
#include "march/q7_transform_rules.def"
#undef QXDK_Q7_LOWER
#undef QXDK_Q7_KEEP
#undef QXDK_Q7_FAIL
};

}  // namespace

std::span<const Q7TransformRule> Q7TransformRules() { return kRules; }

// The first matching rule wins, so a narrow condition must stand before a broader one of the same
// type. Null means that no rule applies, which TransformInsts treats like kKeep.
const Q7TransformRule* FindQ7TransformRule(const Inst& inst, const InstList& insts) {
  const int32_t type = inst.GetType();
  for (const Q7TransformRule& rule : kRules) {
    // The type is tested before the condition because several conditions cast by reference, which
    // throws std::bad_cast on another instruction class. A kAnyInstType rule skips this filter, so
    // its condition must cope with every type.
    if (rule.inst_type != kAnyInstType && rule.inst_type != type) continue;
    if (rule.condition(inst, insts)) return &rule;
  }
  return nullptr;
}

void ApplyInstTransform(const Q7Q7AConfig& march, Q7Transform transform, const std::shared_ptr<Inst>& inst,
                        InstList* result) {
  // If `inst` came from an earlier lowering, its own origin is used, so repeated lowerings do not
  // build up a chain of intermediates.
  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& replacement : (march.*transform)(inst)) {
    // These four fields are set after the transform has run and override whatever it stored in its
    // instructions.
    replacement->core_id = inst->core_id;
    replacement->pe_number = inst->pe_number;
    replacement->layer_group_id = inst->layer_group_id;
    replacement->segment_id = inst->segment_id;
    // A lowering may have linked its Insts to `inst` already; the chain always ends at the root.
    replacement->ClearOriginalInst();
    replacement->SetOriginalInst(root);
    result->push_back(replacement);
  }
}

InstList Q7Q7AConfig::TransformInsts(const InstList& insts) const {
  InstList result;
  result.reserve(insts.size());
  for (const std::shared_ptr<Inst>& inst : insts) {
    // Conditions see the list as passed in, not the partly built result, and replacements are not
    // matched again within this call.
    const Q7TransformRule* rule = FindQ7TransformRule(*inst, insts);
    if (rule == nullptr || rule->action == Q7TransformRule::kKeep) {
      // The same instruction object is passed on, not a copy.
      result.push_back(inst);
    } else if (rule->action == Q7TransformRule::kFail) {
      QXDK_INTERNAL_ERROR();
    } else {
      ApplyInstTransform(*this, rule->transform, inst, &result);
    }
  }
  return result;
}

void FailNotSingleTensor() { QXDK_INTERNAL_ERROR(); }

// Slice `index` covers channels [index * channels, (index + 1) * channels) over the full n, h and
// w: 16 channels at index 2 start at channel 32. The product is formed in 64 bits so that
// CheckedCast sees the true value, not a wrapped one.
Roi MakeChannelSliceRoi(const Tensor& tensor, uint32_t channels, uint32_t index) {
  T4<uint32_t> extent = tensor.GetRealDim();
  extent.c = channels;
  return Roi(T4<int32_t>(0, 0, 0, CheckedCast<int32_t>(static_cast<uint64_t>(index) * channels)), extent);
}

// Changes `inst` as well as returning an instruction: the post-process then reads a new table
// tensor that only the returned fill writes, so the fill has to run before it.
std::shared_ptr<CpuCopyFillInst> Q7Q7AConfig::SplitDppImInfo(Inst& inst, uint32_t batch,
                                                             const std::shared_ptr<Tensor>& im_info) const {
  auto& dpp = dynamic_cast<DetectionPostProcessInst&>(inst);
  QXDK_ASSERT(!dpp.attributes.image_size_fixed);
  QXDK_ASSERT(dpp.flag_d != 0);  // the table is encoded
  std::vector<std::shared_ptr<Tensor>> inputs = dpp.inputs;
  const std::shared_ptr<Tensor> table = inputs.back();

  auto copy = Tensor::CreateFeature(table->name + "_not_fixed_image_size_batch_" + std::to_string(batch),
                                    table->GetElementType());
  const std::vector<uint32_t>& dim_vector = table->GetRealDimVector();  // refuses a child
  copy->SetDimVectorMapper(table->attributes->real_dim_mapper);
  copy->SetRealDimVector(dim_vector);

  const Tensor* root = im_info->IsRoot() ? im_info.get() : im_info->GetParent();
  // The batch is checked against the root because `im_info` may be a child with a smaller extent
  // of its own.
  QXDK_ASSERT(batch < root->GetRealDim().n);

  if (table->GetElementType() != ELEMENT_TYPE_UINT16) QXDK_INTERNAL_ERROR();
  // The last eight entries are the table's tail; its first two hold the image size.
  const int32_t offset = CheckedCast<int32_t>(static_cast<int64_t>(table->GetData<uint16_t>().size()) - 8);

  auto fill = std::make_shared<CpuCopyFillInst>(dpp.name + "_copy_iminfo_batch_" + std::to_string(batch),
                                                std::vector<std::shared_ptr<Tensor>>{im_info, table},
                                                std::vector<std::shared_ptr<Tensor>>{copy});
  QXDK_ASSERT(copy->GetElementType() == table->GetElementType());
  // For batch 2 and a table of 1000 entries, two values are taken from (2, 0, 0, 0) and go to
  // entries 992 and 993.
  fill->src_coord = T4<int32_t>(CheckedCast<int32_t>(batch), 0, 0, 0);
  fill->dst_coord = T4<int32_t>(0, 0, 0, offset);
  fill->copy_size = T4<uint32_t>(1, 1, 1, 2);
  fill->fill_value = -1;
  copy->attributes->shift_scale_axes = table->attributes->shift_scale_axes;
  copy->SetShifts(table->GetShifts());
  fill->SetOriginalInst(dpp.original_inst != nullptr ? dpp.original_inst.get() : &dpp);

  // Only the post-process is redirected; the fill keeps the original table as its second input.
  inputs.back() = copy;
  dpp.inputs = inputs;
  return fill;
}

}  // namespace qxdk
