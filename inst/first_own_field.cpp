// FirstOwnField: one row per instruction class whose first own member is an integer, in the
// order of the kinds. The rows follow the declarations in the class headers; a class that moves a
// member to the front moves its row's member too.
#include "inst/first_own_field.h"

#include "inst/all_insts.h"

namespace qxdk {
namespace {

template <typename T, typename M>
std::optional<int32_t> MemberOf(const Inst& inst, M T::*member) {
  const auto* typed = dynamic_cast<const T*>(&inst);
  if (typed == nullptr) return std::nullopt;
  return static_cast<int32_t>(typed->*member);
}

}  // namespace

std::optional<int32_t> FirstOwnField(const Inst& inst) {
  switch (inst.GetType()) {
    case CONV:
      return MemberOf(inst, &ConvInst::group_number);
    case POOLING:
      return MemberOf(inst, &PoolingInst::pooling_mode_);
    case STORE:
      return MemberOf(inst, &StoreInst::store_flag);
    case REORDER:
      return MemberOf(inst, &ReorderInst::reorder_mode);
    case SOFTMAX_OUTPUT:
      return MemberOf(inst, &SoftmaxOutputInst::softmax_flag_a_);
    case FOLD:
      return MemberOf(inst, &FoldInst::fold_param);
    case ELEMENTWISE:
      return MemberOf(inst, &ElementwiseInst::mode);
    case CHANNEL_MAX:
      return MemberOf(inst, &ChannelMaxInst::return_choice);
    case ELEMENT_TYPE_CONVERSION:
      return MemberOf(inst, &ElementTypeConversionInst::conversion_flag);
    case CONCAT_SPLIT:
      return MemberOf(inst, &ConcatSplitInst::direction);
    case WARPING:
      return MemberOf(inst, &WarpingInst::warping_mode_);
    case MOVE_TENSOR:
      return MemberOf(inst, &MoveTensorInst::move_flag);
    case CHANGE_VIEW:
      return MemberOf(inst, &ChangeViewInst::view_mode);
    case CHANNELSUM:
      return MemberOf(inst, &ChannelSumInst::param);
    case FILTER:
      return MemberOf(inst, &FilterInst::anchor_dim);
    case FILTER_POST_PROCESS:
      return MemberOf(inst, &FilterPostProcess::param);
    case RESHAPE:
      return MemberOf(inst, &ReshapeInst::reshape_mode_);
    case COMPOSITE:
      return MemberOf(inst, &CompositeInst::mode);
    case DPP_STABLE_SORT:
      return MemberOf(inst, &DppStableSortInst::param_a);
    case PAD_TENSOR:
      return MemberOf(inst, &PadInst::pad_mode_);
    case SET_CONSTANT:
      return MemberOf(inst, &SetConstantInst::constant_mode_);
    case LINEAR_POLYNOMIAL:
      return MemberOf(inst, &LinearPolynomial::precision);
    case RELU_X:
      return MemberOf(inst, &ReluX::relu_max_);
    case SHUFFLE:
      return MemberOf(inst, &ShuffleInst::axis_);
    case CHANNEL_MAX_POST_PROCESS:
      return MemberOf(inst, &ChannelMaxPostProcessInst::height_divisor);
    case CORRELATION:
      return MemberOf(inst, &CorrelationInst::kernel_size);
    case BORDER_INTERPOLATE:
      return MemberOf(inst, &BorderInterpolateInst::border_mode);
    case MIN_MAX:
      return MemberOf(inst, &MinMaxInst::min_max_mode_);
    case RESCALE:
      return MemberOf(inst, &RescaleInst::rescale_flag_);
    case MEAN:
      return MemberOf(inst, &MeanInst::axis_);
    case SOFTMAX_DIV_SUM:
      return MemberOf(inst, &SoftmaxDivSumInst::max_value_only_);
    case GEMM:
      return MemberOf(inst, &GemmInst::alpha_);
    case MATRIX_MULTIPLY:
      return MemberOf(inst, &MatrixMultiplyInst::has_sumin_);
    case HEATMAP_POST_PROCESS:
      return MemberOf(inst, &HeatMapPostProcessInst::fold_factor_);
    case SUM:
      return MemberOf(inst, &SumInst::reduce_dim_index);
    case LAYERNORM:
      return MemberOf(inst, &LayerNormInst::layer_norm_param_);
    case CONV3D:
      return MemberOf(inst, &Conv3dInst::kernel_d_);
    case BUNDLE:
      return MemberOf(inst, &BundleInst::bundle_mode_);
    case CLAMP:
      return MemberOf(inst, &ClampInst::clamp_min_);
    case SPACE_TO_BATCH:
      return MemberOf(inst, &SpaceToBatchInst::block_h_);
    case BATCH_TO_SPACE:
      return MemberOf(inst, &BatchToSpaceInst::block_h_);
    case GATHER_ELEMENTS:
      return MemberOf(inst, &GatherElementsInst::axis_);
    case TOP_K:
      return MemberOf(inst, &TopKInst::axis_);
    default:
      return std::nullopt;
  }
}

}  // namespace qxdk
