// The channel maximum of an int8 feature wider than 64 channels: one index-and-value maximum per
// 64-channel group, folded to half width, joined, and stripped of the index channels by a 1 x 1
// convolution.
#include "pass/graph/wide_channel_max.h"

#include <string>
#include <utility>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/view_insts.h"
#include "pass/graph/softmax_builders.h"

namespace qxdk::pass {

namespace {

// Cuts the channels into groups of 64, takes an index and a value per group, and packs pairs of
// columns together so that one convolution can pick out the values. The tensors are sized first,
// then the instructions are appended in execution order: split, maxima, folds, optional
// concatenation, convolution, and the unfolding back to full width. Width 1 has no column pairs
// and skips the unfolding. A last group of one channel bypasses the maximum and is joined at the
// end.
constexpr uint32_t kGroupChannels = 64;
constexpr int32_t kDirectionC = 3;

}  // namespace

std::vector<std::shared_ptr<Inst>> LowerWideChannelMax(std::shared_ptr<Tensor> x, std::shared_ptr<Tensor>& out) {
  const T4<uint32_t> dims = x->GetRealDim();
  const uint32_t n = dims.n;
  const uint32_t h = dims.h;
  const uint32_t w = dims.w;
  const uint32_t c = dims.c;
  // Odd widths round up: 5 columns fold into 3, each with the index and value of two columns in 4
  // channels.
  const uint32_t folded_w = w < 2 ? w : (w + 1) / 2;
  const uint32_t folded_c = w < 2 ? 2 : 4;

  std::vector<std::shared_ptr<Tensor>> parts;
  std::vector<std::shared_ptr<Tensor>> argmaxes;
  std::vector<std::shared_ptr<Tensor>> folded;
  std::vector<int32_t> split_sizes;
  bool last_single_channel = false;
  const uint32_t group_count = AlignCeil(c, kGroupChannels) / kGroupChannels;
  for (uint32_t i = 0; i < group_count; ++i) {
    const uint32_t g = std::min(kGroupChannels, c - kGroupChannels * i);
    split_sizes.push_back(static_cast<int32_t>(g));
    const std::string index = std::to_string(i);
    // A single channel is its own maximum. Only the last group can be this small, so the break
    // skips nothing, and argmaxes and folded get no entry for it.
    if (g == 1) {
      parts.push_back(MakeInt8TensorWithShiftFrom(*x, "split_input_" + index + "_", {n, h, w, 1}));
      last_single_channel = true;
      break;
    }
    argmaxes.push_back(MakeInt8TensorWithShiftFrom(*x, "split_input_argmax_" + index + "_", {n, h, w, 2}));
    folded.push_back(
        MakeInt8TensorWithShiftFrom(*x, "split_input_argmax_flod_" + index + "_", {n, h, folded_w, folded_c}));
    parts.push_back(MakeInt8TensorWithShiftFrom(*x, "split_input_" + index + "_", {n, h, w, g}));
  }
  const uint32_t groups = static_cast<uint32_t>(argmaxes.size());

  std::vector<std::shared_ptr<Inst>> insts;
  insts.push_back(MakeConcatSplitInst("SPLIT_" + x->name + "_", kDirectionC, {x}, parts, split_sizes));
  for (uint32_t i = 0; i < groups; ++i) insts.push_back(MakeChannelMaxInst(parts[i], argmaxes[i]));
  for (uint32_t i = 0; i < groups; ++i) insts.push_back(MakeFoldArgmaxResultInst(argmaxes[i], folded[i]));

  std::shared_ptr<Tensor> concat;
  // Reached for 65 channels, where the second group is a single channel and there is nothing to
  // join.
  if (groups == 1) {
    concat = folded[0];
  } else {
    uint32_t concat_c = 0;
    for (const auto& f : folded) concat_c += f->GetRealDim().c;
    const T4<uint32_t> first = folded[0]->GetRealDim();
    concat = MakeInt8TensorWithShiftFrom(*x, "fold_argmax_concat_tensor_", {first.n, first.h, first.w, concat_c});
    insts.push_back(MakeConcatSplitInst("CONCAT_" + x->name + "_", kDirectionC, folded, {concat}, {1}));
  }

  const uint32_t concat_c = concat->GetRealDim().c;
  if (concat_c % 2 != 0) QXDK_INTERNAL_ERROR("argmax result shape.c must be divided 2 after fold");
  // Folded, each group's value sits in channels 1 and 3 of its four; the score keeps the first
  // column's maxima in its first half and the second column's in its second half, each half
  // padded to a multiple of 4 channels for the unfolding reshape.
  const uint32_t score_c = w < 2 ? groups : 2 * AlignCeil(AlignCeil(concat_c, 4u) / 4, 4u);
  std::shared_ptr<Tensor> score =
      MakeInt8TensorWithShiftFrom(*x, "score_fold_argmax_concat_tensor_", {n, h, folded_w, score_c});

  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("W_" + score->name);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({score_c, 1, 1, concat_c});
  std::vector<int8_t> weight_data(static_cast<size_t>(score_c) * concat_c, 0);
  if (w < 2) {
    for (uint32_t i = 0; i < concat_c / 2; ++i) weight_data[static_cast<size_t>(i) * concat_c + 2 * i + 1] = 1;
  } else {
    // With 130 channels and width 5, three groups give concat_c = 12 and score_c = 8. Kernels 0 to
    // 2 copy channels 1, 5 and 9, kernels 4 to 6 copy channels 3, 7 and 11, and kernels 3 and 7
    // stay zero as padding.
    for (uint32_t i = 0; i < concat_c / 4; ++i) {
      weight_data[static_cast<size_t>(i) * concat_c + 4 * i + 1] = 1;
      weight_data[static_cast<size_t>(score_c / 2 + i) * concat_c + 4 * i + 3] = 1;
    }
  }
  weight->SetData(std::move(weight_data));
  weight->SetShift(0);

  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("B_" + score->name);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({score_c, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(score_c, 0));
  // The bias values are all zero; only the shift is set, to that of the score.
  bias->SetShift(score->GetShifts().at(0));

  insts.push_back(MakeConvInst("REMOVE_INDEX_" + concat->name + "_", concat, weight, bias, nullptr, score, {1, 1},
                               {0, 0}, {1, 1}, 1));

  if (last_single_channel) {
    std::shared_ptr<Tensor> maxima = score;
    if (w >= 2) {
      // The integer division leaves out the single channel: 129 channels give 2 group maxima here,
      // and the concatenation below adds the third.
      maxima =
          MakeInt8TensorWithShiftFrom(*x, "unfold_score_fold_argmax_concat_tensor_", {n, h, w, c / kGroupChannels});
      insts.push_back(MakeUnfoldWidthReshapeInst(score, maxima));
    }
    insts.push_back(MakeConcatSplitInst("CONCAT_LAST_ONE_" + x->name, kDirectionC, {maxima, parts.back()}, {out}, {1}));
  } else if (w < 2) {
    // The score already has one channel per group and full width, so it replaces the caller's
    // tensor. A pointer to the old tensor saved before the call would name one that nothing here
    // writes.
    out = score;
  } else {
    insts.push_back(MakeUnfoldWidthReshapeInst(score, out));
  }
  return insts;
}

}  // namespace qxdk::pass
