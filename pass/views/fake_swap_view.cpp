// Two-axis exchanges as view changes.
#include "pass/views/fake_swap_view.h"

#include <map>
#include <string>

#include "common/report.h"
#include "inst/tensor.h"
#include "pass/lowering/inst_factories.h"

namespace qxdk::pass {

namespace {

struct SwapMode {
  int32_t mode;
  const char* prefix;
};

// The permutation read as a decimal number, first entry first, picks the mode; the prefix spells
// the output's axes in the input's letters.
SwapMode ChooseSwapMode(const std::vector<uint32_t>& perm) {
  // Only four entries can name four axes: a shorter or longer list whose digits happen to read as
  // one of the values would index past its end.
  if (perm.size() != 4) ReportErrorAndExit("unsupport mode!");
  uint64_t value = 0;
  for (uint32_t entry : perm) value = value * 10 + entry;
  switch (value) {
    case 321:
      return {FAKE_SWAP_EXCEPT_W, "FAKE_SWAP_NCWH_FOR_"};
    case 213:
      return {FAKE_SWAP_EXCEPT_C, "FAKE_SWAP_NWHC_FOR_"};
    case 132:
      return {FAKE_SWAP_BETWEEN_W_AND_C, "FAKE_SWAP_NHCW_FOR_"};
    case 1023:
      return {FAKE_SWAP_BETWEEN_N_AND_H, "FAKE_SWAP_HNWC_FOR_"};
    case 2103:
      return {FAKE_SWAP_BETWEEN_N_AND_W, "FAKE_SWAP_WHNC_FOR_"};
    case 3120:
      return {FAKE_SWAP_BETWEEN_N_AND_C, "FAKE_SWAP_CHWN_FOR_"};
    default:
      ReportErrorAndExit("unsupport mode!");
  }
}

void CheckMapper(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

void CheckAxes(const std::vector<uint32_t>& perm) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (perm.at(i) > 3) QXDK_INTERNAL_ERROR("invalid index for direction ");
  }
}

std::shared_ptr<ChangeViewInst> MakeSwap(const SwapMode& mode, const std::shared_ptr<Tensor>& input,
                                         const std::shared_ptr<Tensor>& output) {
  auto view = MakeChangeViewInst(mode.prefix + input->name, input, output, mode.mode);
  // A fake swap is not handled as a DDR layer.
  view->view_mode = 0;
  return view;
}

}  // namespace

std::shared_ptr<ChangeViewInst> MakeFakeSwapView(const std::shared_ptr<Tensor>& tensor,
                                                 const std::vector<uint32_t>& perm) {
  CheckMapper(*tensor);
  const SwapMode mode = ChooseSwapMode(perm);
  CheckAxes(perm);
  const T4<uint32_t> in_dims = tensor->GetRealDim();
  T4<uint32_t> out_dims;
  std::map<int32_t, int32_t> axis_map;
  for (uint32_t i = 0; i < 4; ++i) {
    out_dims.dim(i) = in_dims.dim(perm[i]);
    axis_map[static_cast<int32_t>(perm[i])] = static_cast<int32_t>(i);
  }

  std::shared_ptr<Tensor> out = tensor->Clone();
  out->name = "ChangeView_" + tensor->name;
  out->DetachFromParent();
  out->ResetRealDim(out_dims);
  out->ResetFeatureType();
  // The axes a reduction removed mark the output of that reduction, which the group tiling cuts as
  // the reduction's input and stores once its last partial sum is in: the view moves no data and
  // reduces nothing, and the copied axes would not even be its own once two of them are exchanged.
  out->attributes->reduced_axes = T4<uint32_t>(0, 0, 0, 0);
  if (!tensor->IsRoot() || !out->IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  std::vector<int32_t> axes;
  for (int32_t axis : tensor->attributes->shift_scale_axes) axes.push_back(axis_map.at(axis));
  out->attributes->shift_scale_axes = std::move(axes);
  return MakeSwap(mode, tensor, out);
}

std::shared_ptr<ChangeViewInst> MakeFakeSwapViewInst(const std::shared_ptr<Tensor>& input,
                                                     const std::shared_ptr<Tensor>& output,
                                                     const std::vector<uint32_t>& perm) {
  CheckMapper(*input);
  const SwapMode mode = ChooseSwapMode(perm);
  CheckAxes(perm);
  return MakeSwap(mode, input, output);
}

}  // namespace qxdk::pass
