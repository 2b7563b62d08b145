// The second generation's lowering of 3-D convolutions. A Conv3d folds its depth into the channel
// axis (real c = depth x channels); the hardware runs plane convolutions only, so each output depth
// that the Conv3d writes becomes one 2-D convolution over slices of the Conv3d's own tensors: the
// input channels of the depth taps it needs, the weight block the conv3d preparation packed for
// that window, the matching bias entries and the output depth. Every slice is a new root placed
// over its source's SRAM, so no data moves; weight and bias slices are shared between the
// convolutions of one compile through the caches of the configuration.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// A new plain four-axis root named "pseudo_" + `name`: a detached copy of `source` with real dims
// `dims` and aligned dims `aligned_dims`, placed at `position` of `range`, its minimum alignments
// `alignment`, a normal feature in the source's layout.
std::shared_ptr<Tensor> MakeConv3dPseudoTensor(const std::shared_ptr<Tensor>& source, const T4<uint32_t>& dims,
                                               const T4<uint32_t>& alignment, const T4<uint32_t>& aligned_dims,
                                               const SramRange& range, const SramPosition& position,
                                               const std::string& name) {
  std::shared_ptr<Tensor> slice = source->Clone();
  slice->DetachFromParent();
  slice->name = "pseudo_" + name;
  // The five-entry vector of the source does not describe the slice; its per-entry strides go
  // with it.
  slice->ResetRealDimAndVectorAndMapper();
  slice->attributes->aligned_dim_vector.clear();
  slice->SetDefaultDimVectorMapper(false);
  slice->SetRealDim(dims);
  slice->SetAlignedDim(aligned_dims);
  slice->sram_range = range;
  slice->attributes->min_loadstore_alignment = alignment;
  slice->attributes->min_sram_layout_alignment = alignment;
  slice->sram_position = position;
  slice->ResetFeatureType();
  slice->SetTensorType(kTensorFeature);
  slice->attributes->layout = source->GetLayout();
  slice->attributes->stage_flags[kLayoutDetermined] = true;
  return slice;
}

// The slice of `source` over `region` (root coordinates): the source's alignment, aligned dims
// and SRAM range, placed where the region starts.
std::shared_ptr<Tensor> MakeSlice(const V31Config& config, const std::shared_ptr<Tensor>& source, const Roi& region,
                                  const std::string& name) {
  return MakeConv3dPseudoTensor(source, region.size, source->GetMinAlignment(), source->GetAlignedDim(),
                                source->sram_range, source->GetSramPositionOfCoordEx(config, region.coord, true), name);
}

Roi RegionInRoot(const Tensor& tensor) { return Roi(tensor.root_offset, tensor.GetRealDim()); }

// The common part of two regions; empty when either is.
Roi Common(const Roi& a, const Roi& b) { return a.Empty() || b.Empty() ? Roi() : a.Intersect(b); }

// One element of a tensor's minimum alignment; a zero element means the alignment was never set.
uint32_t AlignmentOf(const Tensor& tensor, uint32_t axis) {
  const uint32_t alignment = tensor.GetMinAlignment().dim(axis);
  if (alignment == 0) FailTensorAlignmentDim(tensor);
  return alignment;
}

constexpr uint32_t kAxisN = 0;
constexpr uint32_t kAxisC = 3;

// The bias shifts of the root of `bias` for entries n .. n + count - 1; empty when the bias has
// none. A rigid bias is read in whole layout blocks, which may reach past its last channel: a
// uniform shift holds there as well, per-channel shifts have no entry to give.
std::vector<int8_t> ShiftsOfEntries(const Tensor& bias, int32_t n, uint32_t count) {
  const Tensor& root = *bias.GetParentOrSelf();
  const std::vector<int8_t> shifts = root.GetShifts();
  if (shifts.empty()) return shifts;
  if (n >= 0 && static_cast<uint64_t>(n) + count <= shifts.size()) {
    return std::vector<int8_t>(shifts.begin() + n, shifts.begin() + n + count);
  }
  if (!root.HasUniformShift()) {
    QXDK_INTERNAL_ERROR("Tensor ", bias.name, "'s shifts do not cover the bias entries of the conv3d slice");
  }
  return std::vector<int8_t>(count, shifts.front());
}

}  // namespace

std::vector<std::shared_ptr<Inst>> V31Config::TransformConv3d(const V31Config& config,
                                                              const std::shared_ptr<Inst>& inst) {
  const auto* conv3d = dynamic_cast<const Conv3dInst*>(inst.get());
  if (conv3d == nullptr) QXDK_INTERNAL_ERROR();
  inst->GetFeatureInput();
  const std::shared_ptr<Tensor> x = inst->inputs[0];
  inst->GetWeightInputStrict();
  const std::shared_ptr<Tensor> weight = inst->inputs[1];
  inst->OutputAt();
  const std::shared_ptr<Tensor> y = inst->outputs[0];
  const std::shared_ptr<Tensor> bias = inst->inputs.at(2);
  if (!bias->IsBias()) QXDK_INTERNAL_ERROR("");
  const std::shared_ptr<Tensor> sumin = inst->GetSuminInput() != nullptr ? inst->inputs[3] : nullptr;
  if (conv3d->depth_factor_ != 1) QXDK_INTERNAL_ERROR("Transform Conv3d group number should be 1");
  const std::map<std::pair<int32_t, uint32_t>, int32_t> table = conv3d->conv3d_map_;
  InstList result;

  const Roi written = inst->GetOutputWrittenRoi();
  if (y->GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
  const Roi wr = Common(written, RegionInRoot(*y));
  if (wr.coord.c % static_cast<int64_t>(AlignmentOf(*y, kAxisC)) != 0) {
    QXDK_INTERNAL_ERROR("Invalid conv3d output split size.");
  }
  const uint32_t cpd = conv3d->GetOutputChannelPerDepth();
  if (cpd == 0) QXDK_INTERNAL_ERROR("Invalid conv3d output split size.");
  const int32_t d0 = AlignDown(wr.coord.c, cpd) / static_cast<int32_t>(cpd);
  const int32_t d1 = AlignCeil<int32_t>(wr.OuterEndCoord().c, cpd) / static_cast<int32_t>(cpd);
  if (d0 >= d1) return result;

  const std::vector<uint32_t>& weight_dims = weight->GetParentOrSelf()->GetRealDimVector();
  const uint32_t filters = weight_dims.at(0);
  const uint32_t x_align_c = AlignmentOf(*x, kAxisC);
  const Roi x_region = RegionInRoot(*x);
  std::map<std::pair<int32_t, int32_t>, std::shared_ptr<Tensor>>& weight_slices = config.conv3d_weight_slices[weight];
  std::map<int32_t, std::shared_ptr<Tensor>>& bias_slices = config.conv3d_bias_slices[bias];

  for (int32_t i = d0; i < d1; ++i) {
    const std::string suffix = "_d" + std::to_string(i) + "_" + inst->name;
    const Roi di(T4<int32_t>(wr.coord.n, wr.coord.h, wr.coord.w, i * static_cast<int32_t>(cpd)),
                 T4<uint32_t>(wr.size.n, wr.size.h, wr.size.w, filters));
    const Roi oi = Common(di, wr);
    if (oi.Empty()) QXDK_INTERNAL_ERROR(inst->name, "Invalid sub roi when transforming conv3d");
    const std::vector<Roi> rois = inst->InferInputRoisBackward({oi});
    const Roi& r0 = rois.at(0);
    const Roi& r1 = rois.at(1);

    // The input window, widened down to the aligned channel where its slice starts.
    const int32_t cs = std::max(AlignDown(r0.coord.c, x_align_c), 0);
    const T4<int32_t>& x_offset = x->root_offset;
    if (r0.coord.n < x_offset.n || r0.coord.h < x_offset.h || r0.coord.w < x_offset.w || x_offset.c > cs) {
      QXDK_INTERNAL_ERROR("Invalid coord for conv3d");
    }
    const Roi ri(T4<int32_t>(r0.coord.n, r0.coord.h, r0.coord.w, cs),
                 T4<uint32_t>(r0.size.n, r0.size.h, r0.size.w, static_cast<uint32_t>(r0.coord.c - cs) + r0.size.c));
    const Roi f = Common(ri, x_region);
    const std::shared_ptr<Tensor> xi = MakeSlice(config, x, f, "fin" + suffix);

    // The window's weight block: its start inside the aligned slice (negative in the depth
    // padding) and the weight channels less the part of the window past the input's end.
    const int32_t offset = r0.coord.c - cs;
    const Roi g = Common(r0, x_region);
    const int64_t past_end = static_cast<int64_t>(r0.OuterEndCoord().c) - g.OuterEndCoord().c;
    const int64_t count = static_cast<int64_t>(r1.size.c) - past_end;
    const auto entry =
        count < 0 || count > UINT32_MAX ? table.end() : table.find({offset, static_cast<uint32_t>(count)});
    if (entry == table.end()) QXDK_INTERNAL_ERROR("Please check conv3d pass");
    Roi r1w = r1;
    r1w.coord.c = entry->second;
    r1w.size.c = AlignCeil(f.size.c, AlignmentOf(*weight, kAxisC));
    r1w.size.n = AlignCeil(r1.size.n, AlignmentOf(*weight, kAxisN));

    // Windows of one start share their block's leading channels, so a slice that is large enough
    // serves every window with the same offset.
    std::shared_ptr<Tensor> wi;
    const std::pair<int32_t, int32_t> weight_key{r1.coord.n, offset};
    const auto cached_weight = weight_slices.find(weight_key);
    if (cached_weight != weight_slices.end() && cached_weight->second->real_dim.c >= r1w.size.c &&
        cached_weight->second->real_dim.n >= r1w.size.n) {
      wi = cached_weight->second;
    } else {
      wi = MakeSlice(config, weight, r1w, "weight" + suffix);
      wi->SetTensorType(kTensorWeight);
      weight_slices.emplace(weight_key, wi);
    }

    const std::shared_ptr<Tensor> yi = MakeSlice(config, y, oi, "fout" + suffix);

    Roi r2 = rois.at(2);
    if (bias->GetParentOrSelf()->attributes->rigid()) {
      const T4<uint32_t> block = GetLayoutBlockShape(bias->GetLayout());
      if (!(bias->GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(*bias);
      r2.size = r2.size.AlignCeil(block);
    }
    std::shared_ptr<Tensor> bi;
    const auto cached_bias = bias_slices.find(r2.coord.n);
    if (cached_bias != bias_slices.end() && cached_bias->second->real_dim.n >= r2.size.n) {
      bi = cached_bias->second;
    } else {
      bi = MakeSlice(config, bias, r2, "bias" + suffix);
      bi->SetTensorType(kTensorBias);
      std::vector<int8_t> shifts = ShiftsOfEntries(*bias, r2.coord.n, r2.size.n);
      if (!shifts.empty()) bi->SetShifts(std::move(shifts));
      bias_slices.emplace(r2.coord.n, bi);
    }

    const std::shared_ptr<Tensor> si = sumin != nullptr ? MakeSlice(config, sumin, oi, "sumin" + suffix) : nullptr;

    std::shared_ptr<ConvInst> conv =
        MakeConvInst("conv" + suffix, xi, wi, bi, si, yi, {conv3d->kernel_h_, conv3d->kernel_w_},
                     {static_cast<int32_t>(conv3d->pad_h_), static_cast<int32_t>(conv3d->pad_w_)},
                     {conv3d->stride_h_, conv3d->stride_w_}, 1);
    if (conv3d->sq_param != nullptr) conv->SetSQuantiParam(*conv3d->sq_param);
    conv->conv_type = NORMAL;
    conv->enable_rounding = conv3d->conv3d_flag_a_;
    conv->SetOriginalInst(conv3d->original_inst != nullptr ? conv3d->original_inst.get() : inst.get());
    conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), yi->GetRealDim()));
    // The Conv3d's second flag, the ReLU it absorbed, goes with every plane convolution.
    conv->has_relu = conv3d->conv3d_flag_b_;
    result.push_back(std::move(conv));
  }
  return result;
}

}  // namespace qxdk
