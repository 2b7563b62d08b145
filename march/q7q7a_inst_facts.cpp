// Per-instruction hardware facts of the first generation: the post-process scales a convolution
// uses, where an Inst runs, which modules it occupies, the registers and scratch buffers it needs,
// and whether it may be cut.
#include <algorithm>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/dpp_selected_input.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/lut_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Both ends count, so modes 8, 9, 10 and 11 qualify. GetExecutionTarget and GetTnxModuleId share
// this test, which keeps them in step: a mode that passes gets target 1 and a module list, while
// mode 7 gets target 2 and never reaches that list.
bool IsMultiplyMode(int32_t mode) { return mode >= 8 && mode <= 11; }

// Picks the base modules from the layouts and the input count, then adds module 3 by input layout
// alone. For example, NHCW_16W16C to NHWC_32C with two inputs gives {11, 5, 3}; with one input it
// gives {5, 3}.
std::vector<uint32_t> ReorderModules(const Inst& inst) {
  const uint32_t in = inst.inputs.at(0)->GetLayout();
  const uint32_t out = inst.outputs.at(0)->GetLayout();
  std::vector<uint32_t> modules;
  // Tested first because it overrides the NHWC_32C rule: an NHWC_32C input going to this layout
  // still takes {11, 13}, not module 5.
  if (out == LAYOUT_NHCW_16W32C) {
    modules = {11, 13};
  } else if (in != LAYOUT_NHWC_32C && out != LAYOUT_NHWC_32C) {
    modules = {13};
  } else if (inst.inputs.size() == 1) {
    modules = {5};
  } else {
    modules = {11, 5};
  }
  if (in == LAYOUT_NHCW_16W16C || in == LAYOUT_NHCW_16W16C_S2D) modules.push_back(3);
  return modules;
}

}  // namespace

// Only the second chip's post-process has the sum-in and output scale stages, and it scales only
// outputs of up to 16 bits.
bool Q7Q7AConfig::EnableSuminScale(const Inst& /*conv*/) const { return march == kMarchQ7A; }

bool Q7Q7AConfig::EnableOutputScale(const Inst& conv) const {
  // GetConvPostProcess asserts the same split while deriving shifts: 32-bit float and integer
  // outputs must get false here, and other output types on the second chip must get true.
  return march == kMarchQ7A && conv.GetOutput()->GetElementBitSize() <= 16;
}

// GetTnxModuleId accepts only instructions given target 1 here, so moving a type to that target
// also requires a case in its switch.
uint32_t Q7Q7AConfig::GetExecutionTarget(const Inst& inst) const {
  switch (inst.GetType()) {
    case ELEMENTWISE:
      return IsMultiplyMode(static_cast<const ElementwiseInst&>(inst).mode) ? 1 : 2;
    case STEPWISE_FIT: {
      const uint32_t mode = static_cast<const StepwiseFitInst&>(inst).fit_mode_;
      if (mode == 1) return 1;
      if (mode == 0) return 2;
      // No return follows, so the case relies on this macro not coming back; otherwise control
      // would run into the group below and yield 2.
      QXDK_UNREACHABLE("is there a new mode?");
    }
    case ELEMENT_TYPE_CONVERSION:
    case SOFTMAX_DIV_SUM:
    case SCATTER:
      return 2;
    case RESIZE_INPUT:
      QXDK_UNREACHABLE("resize input should not be used for this march.");
    default:
      return MarchConfigCommon::GetExecutionTarget(inst);
  }
}

bool Q7Q7AConfig::IsListedInstType(const Inst& inst) const {
  const int32_t type = inst.GetType();
  return type == NOP || type == ROI_RESIZE || type == REORDER;
}

std::vector<uint32_t> Q7Q7AConfig::GetUsedRegisters(const Inst& inst) const {
  if (inst.GetType() == DETECTION_POST_PROCESS) return {0};
  // The emptiness test must precede inputs[0]. The same mark also adds module 8 for a store in
  // GetTnxModuleId.
  if (inst.GetType() == STORE && !inst.inputs.empty() && inst.inputs[0]->attributes->dpp_marked) return {0};
  return {};
}

std::vector<ScratchBuffer> Q7Q7AConfig::GetScratchBuffers(const Inst& inst) const {
  if (inst.GetType() == CHANNEL_MAX) return {{inst.outputs.at(0), 144, 16}};
  if (inst.GetType() != DETECTION_POST_PROCESS) return {};
  const auto* dpp = dynamic_cast<const DetectionPostProcessInst*>(&inst);
  // The type tag alone does not prove the class, so a mismatch stops here before the pointer is
  // dereferenced.
  if (dpp == nullptr) QXDK_INTERNAL_ERROR();
  std::vector<ScratchBuffer> buffers = {{inst.outputs.at(0), 144, 16}};
  // Zero adds a second buffer, tied to the selected input; any other value leaves just the one
  // tied to the first output.
  if (dpp->attributes.image_size_fixed == 0) buffers.push_back({GetDppSelectedInput(*dpp), 144, 16});
  return buffers;
}

// An empty result means the instruction occupies no module, as for views; unsupported types raise
// an error instead.
std::vector<uint32_t> Q7Q7AConfig::GetTnxModuleId(const Inst& inst) const {
  if (GetExecutionTarget(inst) != 1) {
    QXDK_INTERNAL_ERROR("heterogeneous layer should not be scheduled, so should not call this");
  }
  const int32_t type = inst.GetType();
  if (type > 80) QXDK_UNREACHABLE("Unknown inst type");
  switch (type) {
    case RETURN:
    case QUANTI_INPUT:
    case CHECK:
    case DPP_STABLE_SORT:
    case SET_CONSTANT:
    case CPU_COPY_FILL:
    case SCALE_RELU:
    case RELU_X:
    case OPTICAL_PYRAMID:
    case DILATE:
    case GEMM:
    case TRANSPOSE:
    case RESIZE_INPUT:
    case RLE:
    case 80:
      QXDK_UNREACHABLE("inst type should not appear in scheduling");
    case NOP:
    case CHANGE_VIEW:
      return {};
    case CONV:
    case POOLING:
      // The enumerator's own value serves as the module id, so renumbering CONV or POOLING would
      // change the module reported.
      return {static_cast<uint32_t>(type)};
    case ROI_RESIZE:
    case ROI_ALIGN:
      return {5};
    case DETECTION_POST_PROCESS:
      return {9};
    case CHANNEL_MAX:
      return {8};
    case LOAD: {
      // One matching input is enough to add module 8; a load without inputs gets {9}.
      const bool special = std::any_of(inst.inputs.begin(), inst.inputs.end(),
                                       [](const auto& t) { return t->attributes->special_region_id == 0; });
      return special ? std::vector<uint32_t>{8, 9} : std::vector<uint32_t>{9};
    }
    case STORE:
      if (!inst.inputs.empty() && inst.inputs[0]->attributes->dpp_marked) return {10, 8};
      return {10};
    case FETCH_ROI:
    case MOVE_TENSOR:
    case COMPOSITE:
    case FOLD_ARGMAX_RESULT:
    case SPACE_TO_BATCH:
    case BATCH_TO_SPACE:
    case TILE:
    case CROP:
    case ROLL:
      return {11};
    case REORDER:
      return ReorderModules(inst);
    case ELEMENTWISE:
      if (!IsMultiplyMode(static_cast<const ElementwiseInst&>(inst).mode)) {
        QXDK_INTERNAL_ERROR("here elementwise must be Q7_BROADCAST_MUL/Q7_MUL/Q7A_BROADCAST_SMUL/Q7A_SMUL mode");
      }
      return {3, 5, 11, 9};
    case CONCAT_SPLIT:
      return inst.GetViewMode() ? std::vector<uint32_t>{} : std::vector<uint32_t>{11};
    case SLICE_FILL:
      if (static_cast<const SliceFillInst&>(inst).work_mode_ == 3) return {11};
      QXDK_UNREACHABLE("fix here when you implement a new slice_fill work mode");
    case RESHAPE:
      // View mode is checked before reshape_mode_, so a view occupies nothing whatever its reshape
      // mode.
      if (inst.GetViewMode()) return {};
      return static_cast<const ReshapeInst&>(inst).reshape_mode_ != 0 ? std::vector<uint32_t>{11}
                                                                      : std::vector<uint32_t>{5};
    case PAD_TENSOR:
      if (static_cast<const PadInst&>(inst).pad_mode_ != 0) return {5};
      return {9, 11, 5};
    case SHUFFLE:
      return inst.inputs.size() == 1 ? std::vector<uint32_t>{11} : std::vector<uint32_t>{3, 11};
    case CONVERT_ENDIAN:
    case CONVERT_GRADIENT:
    case SPLIT_CHANNEL_MAX:
    case CONVERT_BETWEEN_INT8_AND_UINT8:
    case MATRIX_MULTIPLY:
      return {3};
    case BORDER_INTERPOLATE:
      return {5, 3, 11};
    case STEPWISE_FIT:
      if (static_cast<const StepwiseFitInst&>(inst).fit_mode_ == 1) return {3};
      QXDK_INTERNAL_ERROR("here stepwise fit must be Q7CONV mode");
    default:
      QXDK_UNREACHABLE("this inst type is not supported by TNX, so should not come here");
  }
}

bool Q7Q7AConfig::CanSplitInst(const Inst& inst) const {
  const int32_t type = inst.GetType();
  // Types above 45 return before the switch, so a case added below for such a type would have no
  // effect.
  if (type > 45) return true;
  switch (type) {
    case DETECTION_POST_PROCESS:
    case CHANNEL_MAX:
    case CONVERT_GRADIENT:
      return false;
    case LOAD:
    case STORE: {
      // The SRAM-side tensor decides for both directions: it must be in SRAM, unmarked, not a
      // filter output, and a feature or literal feature.
      const TensorAttributes& a = *static_cast<const LoadStoreInst&>(inst).GetSramTensor()->attributes;
      if (!a.in_sram || a.dpp_marked || a.is_filter_output) return false;
      if (a.tensor_type != kTensorFeature && a.tensor_type != kTensorLiteralFeature) return false;
      // An uncompressed tensor may be cut; a compressed one only when its compression direction is
      // nonzero.
      return !a.compressed || a.compression_direction != 0;
    }
    case CONV:
      return inst.outputs.at(0)->attributes->element_type != ELEMENT_TYPE_INT32;
    default:
      return true;
  }
}

}  // namespace qxdk
