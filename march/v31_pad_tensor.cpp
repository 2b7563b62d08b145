// The second generation's lowering of PAD_TENSOR: a copy of the data into its place and one fill
// per border of the padded axis, along n or c here and along h and w by ExpandHwPadInst.
#include "march/v31_pad_tensor.h"

#include <optional>
#include <string>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/expand_hw_pad_inst.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

// Lowers a pad to separate SRAM operations: one copy for the data and one fill for each border
// that has something to write. TransformPadTensor reads the padding of all four axes, rejects
// mixes of n, c and h/w, and hands over to LowerPadTensorN, LowerPadTensorC or ExpandHwPadInst.
// The n and c paths first call SetUpRegions, then clip the data and both borders to the written
// output region and skip each piece that misses the reference extent. Every box on the output side
// is in output coordinates, where the data starts right after the leading padding.
constexpr int32_t kCopyWorkModeN = 6;
constexpr int32_t kCopyWorkModeC = 5;
constexpr int32_t kEdgeWorkModeC = 5;
constexpr int32_t kSetConstantWorkModeC = 4;

// The input and output regions of the pad's written output region, and that region's reference
// extent: the written region less the margins recorded with it.
struct PadRegions {
  Roi in;
  Roi out;
  Roi reference;
};

// Empty when the reference extent is empty: nothing of the output is to be written.
std::optional<PadRegions> SetUpRegions(const Inst& pad) {
  // The result holds the input's region first and the output's second; the rest of the file relies
  // on that order.
  const std::vector<Roi> rois = pad.InferInputRoisBackward({pad.GetOutputWrittenRoi()});
  if (rois.size() != 2) QXDK_INTERNAL_ERROR("1 input, 1 output");
  PadRegions regions{rois[0], rois[1], Roi()};
  regions.reference.coord = rois[1].coord + pad.written_margin_begin;
  for (uint32_t d = 0; d < 4; ++d) {
    // Widened to 64 bits before subtracting, so that margins larger than the region give a
    // negative number instead of wrapping. A size of 10 with margins 1 and 2 leaves 7; a size of 4
    // with margins 3 and 2 gives -1, and one such axis empties the whole extent.
    const int64_t size =
        static_cast<int64_t>(rois[1].size.dim(d)) - pad.written_margin_begin.dim(d) - pad.written_margin_end.dim(d);
    if (size <= 0) return std::nullopt;
    regions.reference.size.dim(d) = static_cast<uint32_t>(size);
  }
  return regions;
}

// Decides whether a piece is emitted at all: one that lies wholly in the margins writes nothing
// that counts and is left out.
bool Meets(const Roi& region, const Roi& reference) { return !region.ClipToDims(reference).Empty(); }

std::shared_ptr<SliceFillInst> MakeCopy(const std::shared_ptr<Tensor>& input, const std::shared_ptr<Tensor>& output,
                                        const PadRegions& regions, const Roi& data, int32_t work_mode) {
  const T4<int32_t> unit(1, 1, 1, 1);
  // Both sides step by one, so elements map one to one. This relies on the input box having been
  // inferred back from the same written region to which `data` is clipped.
  auto copy = MakeSliceFillInst("copy_" + input->name, {input}, {output}, regions.in.coord, regions.in.OuterEndCoord(),
                                unit, data.coord, data.OuterEndCoord(), unit);
  copy->work_mode_ = work_mode;
  // The full box is recorded as written, and next to it the part inside the reference extent, so
  // the margins stay known on the new inst.
  copy->SetOutputWrittenRoi(data, data.Intersect(regions.reference));
  return copy;
}

// The pad along c of one side in edge mode: `source` (one input channel, or as many as the border)
// repeated into `border`.
std::shared_ptr<SliceFillInst> MakeEdgeFill(const std::string& name, const std::shared_ptr<Tensor>& input,
                                            const std::shared_ptr<Tensor>& output, const Roi& source, const Roi& border,
                                            const Roi& reference) {
  if (border.Empty()) QXDK_INTERNAL_ERROR("padding range is empty");
  T4<int32_t> in_step(1, 1, 1, 1);
  // A step of 0 reads the same channel again for each channel of the border, as when 1 channel
  // fills 3. Equal sizes keep the step of 1, and any other pair, such as 2 into 3, is an error.
  if (source.size.c == 1 && border.size.c > 1) {
    in_step.c = 0;
  } else if (source.size.c != border.size.c) {
    QXDK_INTERNAL_ERROR("");
  }
  if (source.size.n != border.size.n || source.size.h != border.size.h || source.size.w != border.size.w) {
    QXDK_INTERNAL_ERROR("");
  }
  // The end along c follows the source and not the border: repeating channel 7 into 3 channels
  // ends at 8, so the read never passes the source channel.
  const T4<int32_t> in_end = source.coord + T4<uint32_t>(border.size.n, border.size.h, border.size.w, source.size.c);
  auto fill = MakeSliceFillInst(name, {input}, {output}, source.coord, in_end, in_step, border.coord,
                                border.OuterEndCoord(), T4<int32_t>(1, 1, 1, 1));
  fill->work_mode_ = kEdgeWorkModeC;
  fill->SetOutputWrittenRoi(border, border.Intersect(reference));
  return fill;
}

// Tests for empty boxes before calling Intersect and answers them with a default Roi.
Roi IntersectOrEmpty(const Roi& a, const Roi& b) { return a.Empty() || b.Empty() ? Roi() : a.Intersect(b); }

// The pad's padding of `axis` on one side; no list means no padding.
uint32_t PaddingOf(const PadInst& pad, const std::vector<uint32_t>& pads, int32_t axis) {
  if (pads.empty()) return 0;
  // Padding values are stored in the order of the pad's own axis list, not by axis number.
  // TransformPadTensor asks for all four axes, so a non-empty list needs an entry for each; a
  // missing one is an error, not zero.
  const int32_t index = FindIndexInInstIntList(pad, axis);
  if (index < 0 || static_cast<size_t>(index) >= pads.size()) QXDK_INTERNAL_ERROR();
  return pads[static_cast<size_t>(index)];
}

// Also takes the pads that have no padding on any axis, for which the copy is the whole result.
std::vector<std::shared_ptr<Inst>> LowerPadTensorN(const PadInst& pad, const std::shared_ptr<Tensor>& input,
                                                   const std::shared_ptr<Tensor>& output, const T4<uint32_t>& in_dims,
                                                   uint32_t before, uint32_t after) {
  if (pad.GetType() != PAD_TENSOR) QXDK_INTERNAL_ERROR("inst type error");
  // Without padding the mode has nothing to fill: an edge pad of no width is the copy alone.
  if (pad.pad_mode_ != 0 && (before != 0 || after != 0)) {
    QXDK_INTERNAL_ERROR("only CONSTANT mode is supported in the N direction");
  }
  const std::optional<PadRegions> regions = SetUpRegions(pad);
  if (!regions) return {};
  const uint32_t n = in_dims.n;
  // With 2 input batches, 1 before and 3 after, the output splits along n into previous [0, 1),
  // data [1, 3) and following [3, 6). The three never overlap, so no piece overwrites another.
  const Roi previous = Roi({0, 0, 0, 0}, {before, in_dims.h, in_dims.w, in_dims.c}).ClipToDims(regions->out);
  const Roi following = Roi({static_cast<int32_t>(n + before), 0, 0, 0}, {after, in_dims.h, in_dims.w, in_dims.c})
                            .ClipToDims(regions->out);
  const Roi data = Roi({static_cast<int32_t>(before), 0, 0, 0}, in_dims).ClipToDims(regions->out);
  std::vector<std::shared_ptr<Inst>> result;
  if (Meets(data, regions->reference)) result.push_back(MakeCopy(input, output, *regions, data, kCopyWorkModeN));
  for (const auto& [side, region] : {std::pair{"previous", previous}, std::pair{"following", following}}) {
    if (!Meets(region, regions->reference)) continue;
    result.push_back(
        MakeSetConstantInst(output, regions->reference, pad, "pad_" + std::string(side) + "_" + input->name, region));
  }
  return result;
}

}  // namespace

// Follows the same plan as LowerPadTensorN along c, but also supports edge mode, where the borders
// repeat the outermost input channels.
std::vector<std::shared_ptr<Inst>> LowerPadTensorC(const Inst& pad, const std::shared_ptr<Tensor>& input,
                                                   const std::shared_ptr<Tensor>& output, const T4<uint32_t>& in_dims,
                                                   uint32_t before_c, uint32_t after_c) {
  if (pad.GetType() != PAD_TENSOR) QXDK_INTERNAL_ERROR("inst type error");
  const std::optional<PadRegions> regions = SetUpRegions(pad);
  if (!regions) return {};
  const uint32_t c = in_dims.c;
  const T4<uint32_t> front_dims(in_dims.n, in_dims.h, in_dims.w, before_c);
  const T4<uint32_t> back_dims(in_dims.n, in_dims.h, in_dims.w, after_c);
  const T4<uint32_t> channel_dims(in_dims.n, in_dims.h, in_dims.w, 1);
  // With 8 input channels, 2 before and 3 after, front covers channels [0, 2), data [2, 10) and
  // back [10, 13), each then cut to the region this pad writes.
  const Roi front = Roi({0, 0, 0, 0}, front_dims).ClipToDims(regions->out);
  const Roi back = Roi({0, 0, 0, static_cast<int32_t>(c + before_c)}, back_dims).ClipToDims(regions->out);
  const Roi data = Roi({0, 0, 0, static_cast<int32_t>(before_c)}, in_dims).ClipToDims(regions->out);
  std::vector<std::shared_ptr<Inst>> result;
  if (Meets(data, regions->reference)) result.push_back(MakeCopy(input, output, *regions, data, kCopyWorkModeC));
  // The cast to a reference throws if the inst is not a PadInst, even when its type says
  // PAD_TENSOR.
  const int32_t mode = dynamic_cast<const PadInst&>(pad).pad_mode_;
  if (mode == 0) {
    for (const auto& [side, region] : {std::pair{"front", front}, std::pair{"back", back}}) {
      if (!Meets(region, regions->reference)) continue;
      std::shared_ptr<SetConstantInst> fill =
          MakeSetConstantInst(output, regions->reference, pad, "pad_" + std::string(side) + "_" + input->name, region);
      // Fills along c replace the work mode that MakeSetConstantInst left; the fills along n keep
      // it.
      fill->constant_mode_ = kSetConstantWorkModeC;
      result.push_back(std::move(fill));
    }
    return result;
  }
  if (mode != 1) QXDK_UNREACHABLE("unknown pad mode");
  // The sources are in input coordinates, so the last channel is c - 1 without the leading
  // padding. Cutting them to the needed input region matches their n, h and w to the clipped
  // borders, and it means that region must contain the edge channel whenever its border is
  // written.
  const Roi first_channel = IntersectOrEmpty(Roi({0, 0, 0, 0}, channel_dims), regions->in);
  const Roi last_channel = IntersectOrEmpty(Roi({0, 0, 0, static_cast<int32_t>(c) - 1}, channel_dims), regions->in);
  const struct {
    const char* side;
    const Roi& border;
    const Roi& source;
  } kSides[] = {{"front", front, first_channel}, {"back", back, last_channel}};
  for (const auto& s : kSides) {
    // This skip has to come before MakeEdgeFill, which treats an empty border as an error.
    if (!Meets(s.border, regions->reference)) continue;
    result.push_back(MakeEdgeFill("pad_" + std::string(s.side) + "_" + input->name, input, output, s.source, s.border,
                                  regions->reference));
  }
  return result;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformPadTensor(const V31Config&, const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != PAD_TENSOR) QXDK_INTERNAL_ERROR("inst type error");
  const auto& pad = dynamic_cast<const PadInst&>(*inst);
  const std::shared_ptr<Tensor>& input = inst->inputs.at(0);
  const std::shared_ptr<Tensor>& output = inst->outputs.at(0);
  // Sizes come from the root, not from the view the inst reads, because the borders are placed
  // relative to the whole tensor. The root's real dims must be set by now.
  const Tensor* root = input->GetParentOrSelf();
  if (root->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
  const T4<uint32_t> dims = root->GetRealDim();

  // Axis numbers are 0 for n, 1 for h, 2 for w and 3 for c.
  uint32_t before_n = PaddingOf(pad, pad.pad_before_, 0);
  uint32_t after_n = PaddingOf(pad, pad.pad_after_, 0);
  uint32_t before_w = PaddingOf(pad, pad.pad_before_, 2);
  uint32_t after_w = PaddingOf(pad, pad.pad_after_, 2);
  uint32_t before_h = PaddingOf(pad, pad.pad_before_, 1);
  uint32_t after_h = PaddingOf(pad, pad.pad_after_, 1);
  const uint32_t before_c = PaddingOf(pad, pad.pad_before_, 3);
  const uint32_t after_c = PaddingOf(pad, pad.pad_after_, 3);
  // Read from both lists: a pad with only an after list still pads that side.
  const bool on_n = before_n != 0 || after_n != 0;
  const bool on_hw = before_h != 0 || after_h != 0 || before_w != 0 || after_w != 0;
  const bool on_c = before_c != 0 || after_c != 0;
  // The case of all three groups is tested first, since the c and h/w test below would otherwise
  // catch it with a less exact message. After these checks at most one group is padded, so the
  // order of the dispatch does not matter.
  if (on_c && on_hw && on_n) {
    QXDK_INTERNAL_ERROR("can not simultaneously transform pad tensor dim c and dim hw and dim n");
  }
  if (on_c && on_hw) QXDK_INTERNAL_ERROR("can not simultaneously transform pad tensor dim c and dim hw");
  if (on_hw && on_n) QXDK_INTERNAL_ERROR("can not simultaneously transform pad tensor dim hw and dim n");
  if (on_n && on_c) QXDK_INTERNAL_ERROR("can not simultaneously transform pad tensor dim n and dim c");

  if (on_c) return LowerPadTensorC(pad, input, output, dims, before_c, after_c);
  if (on_hw) {
    std::vector<std::shared_ptr<Inst>> result;
    // The w pair goes before the h pair. All four have the same type, so a swapped order would
    // still compile.
    ExpandHwPadInst(result, pad, input, output, dims, before_w, after_w, before_h, after_h);
    return result;
  }
  return LowerPadTensorN(pad, input, output, dims, before_n, after_n);
}

}  // namespace qxdk
