// The first generation's channel shuffle: a shuffle in groups of 4 channels becomes one SRAM move
// per run of channels and batch item; any other shuffle (prepared with seven inputs) is spread to
// 4 channels per channel by 1 x 1 convolutions, shuffled in groups of 4 and folded back.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The weight and bias inputs of the seven-input form, around the spread feature buffers 1 and 2.
constexpr uint32_t kSpreadBuffer = 1;
constexpr uint32_t kShuffledBuffer = 2;
constexpr uint32_t kSpreadWeight = 3;
constexpr uint32_t kSpreadBias = 4;
constexpr uint32_t kFoldWeight = 5;
constexpr uint32_t kFoldBias = 6;

// A root tensor that reads `region` (root coordinates) of `source` where `source` keeps it in
// SRAM: the region's extent with the source's aligned extent, so that it keeps the source's
// strides, placed at the region's start inside the source's SRAM range.
std::shared_ptr<Tensor> MakeRegionPseudoView(const Q7Q7AConfig& config, const Roi& region,
                                             const std::shared_ptr<Tensor>& source) {
  std::shared_ptr<Tensor> view = source->Clone();
  view->DetachFromParent();
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR();
  view->name = "Pseudo_" + source->name + "_" + region.ToString(source->GetRealDim());
  view->ResetRealDim(region.size);
  view->SetAlignedDim(source->GetAlignedDim());
  view->SetDdrDim(source->GetAlignedDim());
  view->sram_range = source->sram_range;
  const T4<uint32_t> block(1, 1, 8, 4);
  view->attributes->min_sram_layout_alignment = block;
  view->attributes->min_loadstore_alignment = block;
  view->sram_position = source->GetSramPositionOfCoordEx(config, region.coord, true);
  view->ResetFeatureType();
  view->SetTensorType(kTensorFeature);
  return view;
}

// One run of input channels that lands in the written channels.
struct ChannelPiece {
  uint32_t input_channel;
  uint32_t channels;
};

// The pieces of the written channels [begin, end), in output order.
std::vector<ChannelPiece> WrittenPieces(const ShuffleInst& shuffle, int64_t begin, int64_t end) {
  std::vector<ChannelPiece> pieces;
  int64_t p = 0;  // the output channel where the current range starts
  for (const auto& [first, last] : shuffle.channel_ranges_) {
    if (p >= end) break;
    const int64_t range_end = p + last - first + 1;
    const int64_t s = std::max(p, begin);
    const int64_t t = std::min(range_end, end);
    if (s < t) {
      pieces.push_back({CheckedCast<uint32_t>(first + s - p), CheckedCast<uint32_t>(t - s)});
    }
    p = range_end;
  }
  return pieces;
}

// The shuffle of 4-channel groups: one move per piece and batch item, each reading the piece where
// the input keeps it and writing it where the output wants it.
InstList TransformShuffle4C(const Q7Q7AConfig& config, const std::shared_ptr<Inst>& inst) {
  const auto& shuffle = dynamic_cast<const ShuffleInst&>(*inst);
  if (shuffle.GetInputNumber() != 1 || shuffle.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& in = shuffle.inputs[0];
  const std::shared_ptr<Tensor>& out = shuffle.outputs[0];
  if (in->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR(" Shuffle input only support 8W4C until now");
  if (out->GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR(" Shuffle output only support 8W4C until now");
  Tensor* out_root = out->GetParentOrSelf();
  if (!(in->GetParentOrSelf()->GetRealDim() == out_root->GetRealDim())) QXDK_INTERNAL_ERROR();
  if (shuffle.shuffle_index_.empty()) QXDK_INTERNAL_ERROR();

  const Roi roi = shuffle.GetOutputWrittenRoi();
  if (roi.coord.c % 4 != 0 || roi.size.c % 4 != 0) QXDK_INTERNAL_ERROR();
  const int64_t begin = roi.coord.c;
  const std::vector<ChannelPiece> pieces = WrittenPieces(shuffle, begin, begin + roi.size.c);

  InstList result;
  for (int64_t n = roi.coord.n; n < static_cast<int64_t>(roi.coord.n) + roi.size.n; ++n) {
    uint32_t q = 0;
    for (const ChannelPiece& piece : pieces) {
      const uint32_t d = CheckedCast<uint32_t>(begin + q);
      if (d % 4 != 0 || piece.channels % 4 != 0) QXDK_INTERNAL_ERROR();
      const int32_t batch = CheckedCast<int32_t>(n);
      const Roi region(T4<int32_t>(batch, roi.coord.h, roi.coord.w, CheckedCast<int32_t>(d)),
                       T4<uint32_t>(1, roi.size.h, roi.size.w, piece.channels));
      // A view of the output's region that lies where the input holds the piece.
      std::shared_ptr<Tensor> view = out_root->CreateChild(region);
      view->SetAlignedDim(in->GetAlignedDim());
      view->sram_range = in->sram_range;
      view->sram_position = in->GetSramPositionOfCoordEx(
          config, T4<int32_t>(batch, roi.coord.h, roi.coord.w, CheckedCast<int32_t>(piece.input_channel)), true);
      auto move = MakeMoveTensorInst(
          "shuffle_" + out->name + "_" + std::to_string(d) + "C~" + std::to_string(d + piece.channels) + "C", view,
          out);
      move->SetOutputWrittenRoi(region);
      result.push_back(move);
      q += piece.channels;
    }
  }
  return result;
}

std::shared_ptr<ConvInst> MakePointwiseConv(const std::string& name, const std::shared_ptr<Tensor>& in,
                                            const std::shared_ptr<Tensor>& weight, const std::shared_ptr<Tensor>& bias,
                                            const std::shared_ptr<Tensor>& out) {
  auto conv = MakeConvInst(name, in, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1}, HwPair<int32_t>{0, 0},
                           HwPair<uint32_t>{1, 1}, 1);
  conv->conv_type = ConvKind::NORMAL;
  conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), out->GetRealDim()));
  return conv;
}

// A shuffle whose order is not 4-channel grained: the first convolutions spread every channel
// over 4 channels of buffer 1 (16 channels at a time), the 4-channel shuffle moves the spread
// channels into buffer 2, and the second convolutions fold every 4 channels back into one
// (8 output channels at a time).
InstList TransformSpreadShuffle(const Q7Q7AConfig& config, const std::shared_ptr<Inst>& inst) {
  const auto& shuffle = dynamic_cast<const ShuffleInst&>(*inst);
  const std::shared_ptr<Tensor>& in0 = shuffle.inputs.at(0);
  const std::shared_ptr<Tensor>& in1 = shuffle.inputs.at(kSpreadBuffer);
  const std::shared_ptr<Tensor>& in2 = shuffle.inputs.at(kShuffledBuffer);
  if (shuffle.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor>& out = shuffle.outputs[0];

  Roi roi = shuffle.GetOutputWrittenRoi();
  roi.size.c = AlignCeil<uint32_t>(roi.size.c, 16);
  const std::vector<Roi> regions = shuffle.InferInputRoisBackward({roi});
  const Roi& r0 = regions.at(0);
  const Roi& r1 = regions.at(kSpreadBuffer);
  const Roi& r2 = regions.at(kShuffledBuffer);
  const Roi& r_out = regions.back();

  InstList result;
  for (int64_t c = r0.coord.c; c < static_cast<int64_t>(r0.coord.c) + r0.size.c; c += 16) {
    const int32_t channel = CheckedCast<int32_t>(c);
    const Roi a_region(T4<int32_t>(r0.coord.n, r0.coord.h, r0.coord.w, channel),
                       T4<uint32_t>(r0.size.n, r0.size.h, r0.size.w, 16));
    const Roi b_region(T4<int32_t>(r1.coord.n, r1.coord.h, r1.coord.w, CheckedCast<int32_t>(4 * c)),
                       T4<uint32_t>(r1.size.n, r1.size.h, r1.size.w, 64));
    std::shared_ptr<Tensor> a = MakeRegionPseudoView(config, a_region, in0);
    std::shared_ptr<Tensor> b = MakeRegionPseudoView(config, b_region, in1);
    result.push_back(MakePointwiseConv("conv1_to_transform_" + shuffle.name + "_g" + std::to_string(c / 16), a,
                                       shuffle.inputs.at(kSpreadWeight), shuffle.inputs.at(kSpreadBias), b));
  }

  // The inner shuffle reads neither the feature's nor the output's view; making them checks that
  // both regions, which the convolutions read and write whole, lie inside their tensors' aligned
  // extents.
  MakeRegionPseudoView(config, r0, in0);
  MakeRegionPseudoView(config, r_out, out);
  std::shared_ptr<Tensor> spread = MakeRegionPseudoView(config, r1, in1);
  std::shared_ptr<Tensor> shuffled = MakeRegionPseudoView(config, r2, in2);
  std::vector<int32_t> order;
  for (int32_t i : shuffle.shuffle_index_) {
    for (int32_t k = 0; k < 4; ++k) order.push_back(4 * i + k);
  }
  const uint32_t spread_channels = spread->GetRealDim().c;
  for (uint32_t i = CheckedCast<uint32_t>(4 * shuffle.shuffle_index_.size()); i < spread_channels; ++i) {
    order.push_back(CheckedCast<int32_t>(i));
  }
  auto inner = std::make_shared<ShuffleInst>("4c_shuffle_transform_" + shuffle.name, spread, shuffled, order);
  for (const std::shared_ptr<Inst>& move : TransformShuffle4C(config, inner)) result.push_back(move);

  for (int64_t c = r_out.coord.c; c < static_cast<int64_t>(r_out.coord.c) + r_out.size.c; c += 8) {
    const Roi a_region(T4<int32_t>(r2.coord.n, r2.coord.h, r2.coord.w, CheckedCast<int32_t>(4 * c)),
                       T4<uint32_t>(r2.size.n, r2.size.h, r2.size.w, 32));
    // The batch, rows and columns are those of the spread buffer's region.
    const Roi b_region(T4<int32_t>(r_out.coord.n, r_out.coord.h, r_out.coord.w, CheckedCast<int32_t>(c)),
                       T4<uint32_t>(r1.size.n, r1.size.h, r1.size.w, 8));
    std::shared_ptr<Tensor> a = MakeRegionPseudoView(config, a_region, in2);
    std::shared_ptr<Tensor> b = MakeRegionPseudoView(config, b_region, out);
    result.push_back(MakePointwiseConv("conv2_to_transform_" + shuffle.name + "_g" + std::to_string(c / 8), a,
                                       shuffle.inputs.at(kFoldWeight), shuffle.inputs.at(kFoldBias), b));
  }

  Inst* original = shuffle.original_inst != nullptr ? shuffle.original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& lowered : result) {
    lowered->SetOriginalInst(original);
    lowered->pe_number = shuffle.pe_number;
    lowered->core_id = shuffle.core_id;
  }
  return result;
}

}  // namespace

InstList Q7Q7AConfig::TransformShuffle(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != SHUFFLE || dynamic_cast<const ShuffleInst*>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
  switch (inst->GetInputNumber()) {
    case 1:
      return TransformShuffle4C(*this, inst);
    case 7:
      return TransformSpreadShuffle(*this, inst);
    default:
      QXDK_INTERNAL_ERROR();
  }
}

}  // namespace qxdk
