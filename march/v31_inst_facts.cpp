// Per-instruction hardware facts of the second generation: where an Inst runs, which modules it
// occupies, which registers it reserves, whether it may be cut, the function-call index, and what
// a convolution may do directly (4-bit tensors, an output scale, a large kernel).
#include <algorithm>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/movement_insts.h"
#include "inst/squanti_inst.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "isa/v31/v31_binst.h"
#include "isa/v31/v31_funccall.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

// The module_selector_t numbers of the second-generation instruction set.
constexpr uint32_t ModuleNumber(isa::module_selector_t module) { return static_cast<uint32_t>(module); }
enum : uint32_t {
  kModuleCheck = ModuleNumber(isa::module_selector_t::CHECK),
  kModuleConvA = ModuleNumber(isa::module_selector_t::CONV_A),
  kModuleEltwise = ModuleNumber(isa::module_selector_t::ELTWISE),
  kModuleTransform = ModuleNumber(isa::module_selector_t::TRANSFORM),
  kModuleDsu = ModuleNumber(isa::module_selector_t::DSU),
  kModuleLoad = ModuleNumber(isa::module_selector_t::LOAD),
  kModuleStore = ModuleNumber(isa::module_selector_t::STORE),
  kModuleConvB = ModuleNumber(isa::module_selector_t::CONV_B),
  kModuleInterrupt = ModuleNumber(isa::module_selector_t::INTERRUPT),
  // A bundle of two convolutions has no single unit: the assembler reads its module as INVALID
  // and accepts the words of both convolution units for it.
  kModuleOfBundle = ModuleNumber(isa::module_selector_t::INVALID),
};

[[noreturn]] void FailConvSelector(int32_t selector) {
  switch (selector) {
    case CONV_ALL:
      QXDK_UNREACHABLE(
          "CONV_ALL should have been converted to CONV_A/B (bundled 2-conv) or CONV_ANY (1-conv) in SRAM allocation "
          "pass, so it should not exist at this time");
    case CONV_ANY:
      QXDK_UNREACHABLE(
          "CONV_ANY should have been converted to CONV_A/B in inst scheduling pass, so it should not exist at this "
          "time");
    default:
      QXDK_UNREACHABLE("invalid conv selector");
  }
}

// The store mode whose stores also occupy the load module.
constexpr uint8_t kStoreModeWithLoad = 3;

// The widest kernel extent that a convolution of the second generation runs without being
// treated as a large kernel by the layer grouping.
constexpr uint32_t kLargestSmallKernel = 5;

const ConvInst& AsConv(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR("expect a convolution, got ", inst.GetTypeName());
  return *conv;
}

// The convolution kinds that read and write 4-bit tensors when the march allows them at all.
bool IsInt4ConvKind(const Inst& inst) {
  const int32_t kind = AsConv(inst).conv_type;
  return kind == ConvKind::NORMAL || kind == ConvKind::GROUP_BY_SW;
}

}  // namespace

bool V31Config::EnableOutputScale(const Inst& inst) const {
  const auto* scaled = dynamic_cast<const SQuantiInst*>(&inst);
  if (scaled == nullptr || scaled->sq_param == nullptr) return false;
  // The output-scale stage shifts the sum right, then multiplies it: without either list there
  // is no such stage.
  const kernel::SQuantiParam& param = *scaled->sq_param;
  if (param.accu_right_shift.empty() && param.output_scale.empty()) return false;
  if (inst.outputs.size() != 1) QXDK_INTERNAL_ERROR();
  return inst.outputs[0]->GetElementBitSize() <= 16;
}

bool V31Config::SupportsInt4FeatureInput(const Inst& inst) const {
  const Tensor& second = *inst.inputs.at(1);
  if (!second.IsWeight() && !second.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  const bool kind_fits = conv_config.int4_conv_enabled && IsInt4ConvKind(inst);
  switch (second.GetElementType()) {
    case ELEMENT_TYPE_INT8: {
      // The weights are turned into int4 for such a convolution, so every one must fit.
      const std::vector<int8_t>& values = second.GetData<int8_t>();
      return kind_fits && std::all_of(values.begin(), values.end(), [](int8_t v) { return v >= -8 && v <= 7; });
    }
    case ELEMENT_TYPE_INT4:
      return kind_fits;
    default:
      return false;
  }
}

bool V31Config::SupportsInt4SuminInput(const Inst& inst) const {
  return AsConv(inst).GetSuminInputAndKind().first != nullptr && conv_config.int4_conv_enabled && IsInt4ConvKind(inst);
}

bool V31Config::SupportsInt4Output(const Inst& inst) const {
  return conv_config.int4_conv_enabled && IsInt4ConvKind(inst);
}

bool V31Config::IsLargeConvKernel(const Inst& inst) const {
  const ConvInst& conv = AsConv(inst);
  return conv.kernel[0] > kLargestSmallKernel || conv.kernel[1] > kLargestSmallKernel;
}

bool V31Config::IsLargeConv3dKernel(const Inst& inst) const {
  const auto* conv3d = dynamic_cast<const Conv3dInst*>(&inst);
  if (conv3d == nullptr) QXDK_INTERNAL_ERROR("expect a 3-d convolution, got ", inst.GetTypeName());
  return conv3d->kernel_w_ > kLargestSmallKernel || conv3d->kernel_h_ > kLargestSmallKernel;
}

uint32_t V31Config::GetExecutionTarget(const Inst& inst) const {
  switch (inst.GetType()) {
    case RESIZE_INPUT:
      return 3;
    case DETECTION_POST_PROCESS:
    case SCATTER:
      return 2;
    default:
      return MarchConfigCommon::GetExecutionTarget(inst);
  }
}

bool V31Config::IsDdrOnlyInst(const Inst& inst) const {
  switch (inst.GetType()) {
    case COMPOSITE:
    case DETECTION_POST_PROCESS:
      return true;
    case CONCAT_SPLIT:
      return inst.inputs.size() > 1;
    default:
      return false;
  }
}

uint32_t V31Config::GetTnxModule(const Inst& inst) const {
  switch (inst.GetType()) {
    case NOP:
    case RETURN:
      return kModuleInterrupt;
    case CONV: {
      const int32_t selector = static_cast<const ConvInst&>(inst).conv_selector;
      if (selector == CONV_A) return kModuleConvA;
      if (selector == CONV_B) return kModuleConvB;
      FailConvSelector(selector);
    }
    case MATRIX_MULTIPLY:
    case CONV3D:
      return kModuleConvA;
    case POOLING:
      return IsDsuPooling(inst) ? kModuleDsu : kModuleEltwise;
    case ROI_RESIZE:
    case WARPING:
    case SHUFFLE:
      return kModuleDsu;
    case LOAD:
      return kModuleLoad;
    case STORE:
    case FILTER:
      return kModuleStore;
    case FETCH_ROI:
    case REORDER:
    case CONCAT_SPLIT:
    case MOVE_TENSOR:
    case CHANGE_VIEW:
    case SLICE_FILL:
    case RESHAPE:
    case COMPOSITE:
    case PAD_TENSOR:
    case SET_CONSTANT:
    case TRANSPOSE:
    case SPACE_TO_BATCH:
    case BATCH_TO_SPACE:
      return kModuleTransform;
    case CHECK:
      return kModuleCheck;
    case ELEMENTWISE:
    case CHANNEL_MAX:
    case ELEMENT_TYPE_CONVERSION:
    case CHANNELSUM:
    case LUT:
    case CORRELATION:
    case MIN_MAX:
    case SUM:
      return kModuleEltwise;
    case BUNDLE: {
      const int32_t mode = static_cast<const BundleInst&>(inst).bundle_mode_;
      if (mode == 0 || mode == 1) return kModuleOfBundle;
      QXDK_UNREACHABLE("invalid bundle type.");
    }
    default:
      QXDK_UNREACHABLE("unsupported inst type to determine TNX module, add more cases above");
  }
}

std::vector<uint32_t> V31Config::GetTnxModuleId(const Inst& inst) const {
  if (GetExecutionTarget(inst) != 1) {
    QXDK_INTERNAL_ERROR("heterogeneous layer should not be scheduled, so should not call this");
  }
  switch (inst.GetType()) {
    case NOP:
      return {};
    case BUNDLE: {
      const int32_t mode = static_cast<const BundleInst&>(inst).bundle_mode_;
      if (mode < 0 || mode > 1) QXDK_UNREACHABLE("Invalid bundle type.");
      return {kModuleConvA, kModuleConvA};
    }
    case CONV: {
      const int32_t selector = static_cast<const ConvInst&>(inst).conv_selector;
      if (selector == CONV_ALL || selector < 0 || selector > 3) FailConvSelector(selector);
      // Either convolution module counts as the first for the scheduler.
      return {kModuleConvA};
    }
    default:
      break;
  }
  uint32_t module = GetTnxModule(inst);
  switch (module) {
    case kModuleConvA:
    case kModuleConvB:
      module = kModuleConvA;
      break;
    case kModuleCheck:
    case kModuleEltwise:
    case kModuleTransform:
    case kModuleDsu:
    case kModuleLoad:
    case kModuleStore:
    case kModuleInterrupt:
      break;
    default:
      QXDK_UNREACHABLE("invalid module");
  }
  std::vector<uint32_t> modules = {module};
  if (inst.GetType() == FILTER) modules.push_back(kModuleLoad);
  if (inst.GetType() == STORE && static_cast<const StoreInst&>(inst).store_flag == kStoreModeWithLoad) {
    modules.push_back(kModuleLoad);
  }
  return modules;
}

std::vector<uint32_t> V31Config::GetUsedRegisters(const Inst& inst) const {
  if (inst.GetType() == FILTER) return {0};
  if (inst.GetType() == STORE && !inst.inputs.empty() && inst.inputs[0]->attributes->is_filter_output) return {0};
  return {};
}

bool V31Config::CanSplitInst(const Inst& inst) const {
  const int32_t type = inst.GetType();
  if (type < LOAD) return true;
  if (type > STORE) return type != FILTER;
  const Tensor& t = *static_cast<const LoadStoreInst&>(inst).GetSramTensor();
  const TensorAttributes& a = *t.attributes;
  if (a.is_filter_output || a.has_variable_output) return false;
  if (a.tensor_type != kTensorFeature && a.tensor_type != kTensorLiteralFeature) return false;
  return !a.compressed || a.compression_direction != 0;
}

void V31Config::UpdateFunccallIndex(std::vector<uint8_t>* instruction, uint32_t index) const {
  // All ones means "no index"; it is as unencodable as any other value of 2^30 or more.
  if (index == 0xFFFFFFFFu) index = 2147483647u;
  if (index > isa::V31Funccall::kLargestSnapshotIndex) {
    AbortOnFieldOverflow(820, index);
  }
  QXDK_CHECK(instruction != nullptr && instruction->size() >= isa::V31InstructionRecord::kBytes,
             "instruction record too short");
  // Only the index changes: the flags above it and every other word are read back as they were.
  isa::V31Funccall call = isa::V31Funccall::Decode(instruction->data());
  call.SetSnapshotStartInstIndex(index);
  call.Encode(instruction->data());
}

}  // namespace qxdk
