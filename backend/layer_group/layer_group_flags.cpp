// The flags of a layer group and its preparation; the instruction predicates the flags read.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/inst.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// The bit is cleared as well as set, so when several calls write the same flag the last one
// decides; the other bits of the byte keep their values.
void SetBit(uint8_t& byte, uint8_t bit, bool on) { byte = static_cast<uint8_t>(on ? (byte | bit) : (byte & ~bit)); }

// The type tag and the C++ class must agree, otherwise this is an internal error. The result
// refers to the instruction itself, so it is valid only as long as that is.
const DetectionPostProcessInst& AsDetectionPostProcess(const Inst& inst) {
  const auto* dpp = dynamic_cast<const DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr) QXDK_INTERNAL_ERROR();
  return *dpp;
}

// A RESHAPE of these modes changes the view of its data.
bool IsViewChangingReshape(const Inst& inst) {
  if (inst.GetType() != RESHAPE) return false;
  const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
  if (reshape == nullptr) QXDK_INTERNAL_ERROR();
  return reshape->reshape_mode_ == 11 || reshape->reshape_mode_ == 12;
}

// The SRAM bytes of the constant tensors an instruction touches, once per use.
uint64_t ConstantSramBytes(const Inst& inst) {
  uint64_t bytes = 0;
  for (const auto* operands : {&inst.inputs, &inst.outputs}) {
    for (const std::shared_ptr<Tensor>& tensor : *operands) {
      if (tensor->GetTensorType() != kTensorFeature && tensor->IsSramNeeded()) bytes += tensor->GetBypeSizeInSram();
    }
  }
  return bytes;
}

// Whether the tensor analysis may run: no mixed views, no second filter, constants that fit and
// no view change beside overlapping windows.
bool PassesPreparationGate(const LayerGroup& group) {
  // These are the same four bits GetPrepareStatus tests, so the gate passes exactly when that
  // method would return SUCCESS. A new refusal has to be added in both places.
  return (group.flags_ & (kLgFlagMixedConcatSplit | kLgFlagMixedChangeView)) == 0 &&
         (group.flags2_ & (kLgFlag2MultipleFilter | kLgFlag2TooLargeConstants)) == 0;
}

}  // namespace

// ---- Flags ----

void LayerGroup::ComputeFlags(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  // The last detection post-process before the group decides whether its result is finished.
  for (uint32_t i = 0; i < first_index_ && i < all_insts.size(); ++i) {
    const Inst& inst = *all_insts[i];
    if (inst.GetType() == DETECTION_POST_PROCESS) {
      // Later instructions overwrite earlier ones: a flag_c of 0 followed by a flag_c of 1 leaves
      // the bit clear. With no such instruction before the group, the bit keeps the value it had.
      SetBit(flags_, kLgFlagDetectionPostProcess, AsDetectionPostProcess(inst).flag_c == 0);
    }
  }
  // Both bits start set and the loop clears them at the first counterexample, so an empty group
  // keeps them.
  flags2_ |= kLgFlag2AllSupported | kLgFlag2NoChangeView;
  if (insts_.empty()) {
    // An empty group has no counts to derive these bits from, so they are cleared here. The bits
    // that only the loop writes, such as kLgFlagGlobalPooling, are left as they were.
    flags_ &= static_cast<uint8_t>(
        ~(kLgFlagDdrLayer | kLgFlagChangesView | kLgFlagMixedConcatSplit | kLgFlagMixedChangeView));
    flags2_ &= static_cast<uint8_t>(~(kLgFlag2TooLargeConstants | kLgFlag2Cleared | kLgFlag2BroadcastEligible));
    return;
  }

  uint64_t views = 0;
  uint64_t disjoint = 0;
  uint64_t changes = 0;
  uint64_t convs = 0;
  uint64_t constant_bytes = 0;
  for (const std::shared_ptr<Inst>& inst_ptr : insts_) {
    const Inst& inst = *inst_ptr;
    if (!inst.IsSupportedByMarch(*march_config_)) flags2_ &= static_cast<uint8_t>(~kLgFlag2AllSupported);
    // The first rule that applies classifies the instruction.
    const int32_t type = inst.GetType();
    // The order of this chain matters: a CONV in view mode counts as a view and not towards
    // `convs`, so it does not help reach the limit of four below.
    if (inst.GetViewMode()) {
      ++views;
    } else if (inst.IsGlobalPooling()) {
      flags_ |= kLgFlagGlobalPooling;
    } else if (type == FILTER) {
      // The test must come before the next line sets the bit. The first FILTER finds
      // kLgFlagNotSplittable clear, the second finds it set and marks the group. This relies on
      // the bit being clear when the loop starts, as nothing here resets it.
      SetBit(flags2_, kLgFlag2MultipleFilter, (flags_ & kLgFlagNotSplittable) != 0);
      flags_ |= kLgFlagNotSplittable;
    } else if (type == DETECTION_POST_PROCESS) {
      flags_ |= kLgFlagHoldsDetectionPostProcess;
    } else if (type == CONV) {
      ++convs;
    } else if (type == CHANGE_VIEW || IsViewChangingReshape(inst)) {
      flags2_ &= static_cast<uint8_t>(~kLgFlag2NoChangeView);
      ++changes;
    }
    // Windows and constants are counted outside the chain, for every instruction whichever rule
    // classified it.
    if (HasDisjointWindows(inst)) ++disjoint;
    constant_bytes += ConstantSramBytes(inst);
  }

  const uint64_t count = insts_.size();
  SetBit(flags_, kLgFlagDdrLayer, views > 0);
  // Views are accepted only when they make up the whole group: 1 of 3 instructions sets the bit, 3
  // of 3 does not.
  SetBit(flags_, kLgFlagMixedConcatSplit, views > 0 && views != count);
  SetBit(flags_, kLgFlagChangesView, changes > 0);
  // One instruction without disjoint windows is enough: a CHANGE_VIEW beside a POOLING gives
  // changes = 1, disjoint = 1 and count = 2, so the bit is set.
  SetBit(flags_, kLgFlagMixedChangeView, changes > 0 && disjoint != count);
  // Both conditions are needed: three convolutions never set the bit, however large their
  // constants. Constants exactly as large as the SRAM already count as too large.
  SetBit(flags2_, kLgFlag2TooLargeConstants, convs >= 4 && constant_bytes >= march_config_->GetSramByteSize());
  flags2_ &= static_cast<uint8_t>(~(kLgFlag2Cleared | kLgFlag2BroadcastEligible));
}

LayerGroup::status_t LayerGroup::GetPrepareStatus() const {
  // Several bits can be set at once; the order of the tests decides which reason is reported.
  if ((flags_ & kLgFlagMixedConcatSplit) != 0) return MIXED_CONCAT_SPLIT;
  if ((flags2_ & kLgFlag2MultipleFilter) != 0) return MULTIPLE_FILTER;
  if ((flags2_ & kLgFlag2TooLargeConstants) != 0) return TOO_LARGE_CONSTANTS;
  if ((flags_ & kLgFlagMixedChangeView) != 0) return MIXED_CHANGEVIEW;
  return SUCCESS;
}

// ---- Preparation ----

void LayerGroup::Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  // The flags must be computed first, because the gate reads them.
  ComputeFlags(all_insts);
  if (PassesPreparationGate(*this)) PrepareTensors(all_insts);
}

void Q7LayerGroup::Prepare(const std::vector<std::shared_ptr<Inst>>& all_insts) {
  LayerGroup::Prepare(all_insts);
  // The march's own per-group facts are asked for even when the gate skipped the analysis.
  linked_tensor_sets_ = march_config_->ExpandInt8Uint8Conversion(insts_);
  for (const std::shared_ptr<Inst>& inst : insts_) {
    for (const ScratchBuffer& buffer : march_config_->GetScratchBuffers(*inst)) {
      // A tensor listed more than once keeps the size and alignment of its last listing.
      scratch_buffers_[buffer.tensor.get()] = {buffer.size, buffer.alignment};
      fixed_tensors_.insert(buffer.tensor.get());
    }
  }
  // Each listed tensor overruns its region by one; tensors sharing its buffer overrun as much.
  constexpr uint32_t kOverrun = 1;
  for (const std::shared_ptr<Inst>& inst : insts_) {
    for (const std::shared_ptr<Tensor>& listed : march_config_->GetRoiWorkaroundTensors(*inst)) {
      const Tensor* tensor = listed.get();
      // A first listing creates the entry at zero and raises it to 1; listing the tensor again
      // changes nothing.
      uint32_t& amount = roi_overrun_[tensor];
      amount = std::max(amount, kOverrun);
      const LgTensorList* shared = FindInPlaceTensorGroup(tensor, in_place_groups_);
      if (shared == nullptr) continue;
      // The largest amount is found before any is written, so all members end up equal. If one
      // member has 1 and two have no entry, all three get 1.
      uint32_t largest = amount;
      for (const Tensor* member : *shared) {
        const auto found = roi_overrun_.find(member);
        if (found != roi_overrun_.end()) largest = std::max(largest, found->second);
      }
      for (const Tensor* member : *shared) roi_overrun_[member] = largest;
    }
  }
  SetPrefreeTensor(nullptr);
  SetKeepInSramTensor(nullptr);
}

void Q7LayerGroup::MarkTensorFields() {
  for (const std::shared_ptr<Inst>& inst_ptr : insts_) {
    const Inst& inst = *inst_ptr;
    for (const auto* operands : {&inst.inputs, &inst.outputs}) {
      for (const std::shared_ptr<Tensor>& tensor : *operands) {
        // This pass must run before the tensors' fields are marked. It does not set the mark
        // itself, it only collects consecutive_tensors_.
        if (tensor->attributes->field_marked) QXDK_INTERNAL_ERROR("this filed should not be mark now");
        if (tensor->GetElementType() == ELEMENT_TYPE_INT32) consecutive_tensors_.insert(tensor.get());
      }
    }
    switch (inst.GetType()) {
      case CHANNEL_MAX:
        consecutive_tensors_.insert(inst.OutputAt());
        break;
      case SPLIT_CHANNEL_MAX:
        consecutive_tensors_.insert(inst.GetInput(0));
        break;
      case DETECTION_POST_PROCESS: {
        const DetectionPostProcessInst& dpp = AsDetectionPostProcess(inst);
        if (dpp.flag_d == 0) QXDK_INTERNAL_ERROR();
        consecutive_tensors_.insert(dpp.GetInput(dpp.GetInputNumber() - 1));
        consecutive_tensors_.insert(dpp.OutputAt());
        // flag_d is non-zero here, so GetDppSelectedOutput picks the input just before the last
        // one inserted above. It rejects a non-zero flag_a, hence the condition.
        if (dpp.flag_a == 0) consecutive_tensors_.insert(GetDppSelectedOutput(dpp).get());
        break;
      }
      case CONVERT_GRADIENT:
        consecutive_tensors_.insert(inst.OutputAt());
        break;
      default:
        break;
    }
  }
}

// ---- Instruction predicates ----

bool HasDisjointWindows(const Inst& inst) {
  switch (inst.GetType()) {
    case CONV: {
      const auto* stencil = dynamic_cast<const Stencil2DInst*>(&inst);
      if (stencil == nullptr) QXDK_INTERNAL_ERROR();
      // A 1x1 kernel passes whatever its stride. Otherwise both axes must fit: kernel 2x2 with
      // stride 2x2 is disjoint, kernel 3x1 with stride 2x1 is not.
      if (stencil->kernel[0] == 1 && stencil->kernel[1] == 1) return true;
      return stencil->kernel[0] <= stencil->stride[0] && stencil->kernel[1] <= stencil->stride[1];
    }
    // These kinds are accepted by type alone, without a look at their attributes.
    case QUANTI_INPUT:
    case REORDER:
    case FOLD:
    case ELEMENTWISE:
    case CHANNEL_MAX:
    case ELEMENT_TYPE_CONVERSION:
    case CONCAT_SPLIT:
    case CONCAT_YUV:
    case SPLIT_YUV:
    case MOVE_TENSOR:
    case BROADCAST:
    case CHANGE_VIEW:
    case CHANNELSUM:
    case SLICE_FILL:
    case LUT:
    case RESHAPE:
    case COMPOSITE:
    case PAD_TENSOR:
    case SET_CONSTANT:
    case CPU_COPY_FILL:
    case SCALE_RELU:
    case RELU_X:
    case SHUFFLE:
    case CONVERT_ENDIAN:
    case SPLIT_CHANNEL_MAX:
    case CHANNEL_MAX_POST_PROCESS:
    case CONVERT_BETWEEN_INT8_AND_UINT8:
    case STEPWISE_FIT:
    case MIN_MAX:
    case RESCALE:
    case MATRIX_MULTIPLY:
    case TILE:
    case TRANSPOSE:
    case CROP:
    case SPACE_TO_BATCH:
    case BATCH_TO_SPACE:
      return true;
    case NOP:
    case RETURN:
    case POOLING:
    case ROI_RESIZE:
    case ROI_ALIGN:
    case RCNN_POST_PROCESS:
    case DETECTION_POST_PROCESS:
    case LOAD:
    case STORE:
    case FETCH_ROI:
    case CHECK:
    case SOFTMAX_OUTPUT:
    case WARPING:
    case POST_PROCESS_DPP_RESULT:
    case QUANTIFLATTEN:
    case FILTER:
    case FILTER_POST_PROCESS:
    case DPP_STABLE_SORT:
    case DECONV:
    case LINEAR_POLYNOMIAL:
    case CONVERT_GRADIENT:
    case OPTICAL_PYRAMID:
    case CORRELATION:
    case BORDER_INTERPOLATE:
    case DILATE:
    case MEAN:
    case FOLD_ARGMAX_RESULT:
    case SOFTMAX_DIV_SUM:
    case GEMM:
    case HEATMAP_POST_PROCESS:
    case SUM:
    case LAYERNORM:
    case RESIZE_INPUT:
    case CONV3D:
    case SCATTER:
    case BUNDLE:
      return false;
    // ComputeFlags asks this of every instruction in a group, so a new kind must join one of the
    // two lists before a group can hold it.
    default:  // ROLL, GATHER, CLAMP, RLE and the kinds after BATCH_TO_SPACE
      QXDK_UNREACHABLE("invalid inst type.");
  }
}

std::shared_ptr<Tensor> GetDppSelectedOutput(const DetectionPostProcessInst& dpp) {
  if (dpp.flag_a != 0) QXDK_INTERNAL_ERROR();
  // Counted from the end: the image-information input, then one, two or three tables.
  const size_t from_end = dpp.flag_d != 0 ? 2 : (dpp.attributes.image_size_fixed ? 3 : 4);
  // The subtraction below is unsigned and would wrap to a huge index with too few inputs.
  if (dpp.inputs.size() < from_end) throw std::out_of_range("GetDppSelectedOutput: too few inputs");
  return dpp.inputs[dpp.inputs.size() - from_end];
}

}  // namespace qxdk
