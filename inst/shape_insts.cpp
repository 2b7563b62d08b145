// Construction and the shuffle-index operations of the rearranging instructions.
#include "inst/shape_insts.h"

#include "common/report.h"

namespace qxdk {

// Builds the rearranging instructions by handing their tensors to the Inst base and storing the
// parameters, and keeps the channel shuffle's table and its runs in step. Most constructors only
// store what they get, so permutations, pad amounts and the like are filled in afterwards by the
// creator. The shuffle is the exception: SetShuffleIndex checks the table against the input
// already attached, then derives the runs that HasAlignedRanges reads. The table must therefore be
// set before that query.
TransposeInst::TransposeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(TransposeInst, TRANSPOSE)

PadInst::PadInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(PadInst, PAD_TENSOR)

std::shared_ptr<PadInst> MakePadInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
  // The new pad still has empty pad_before_ and pad_after_ lists and constant mode with value 0;
  // the caller fills these in.
  return std::make_shared<PadInst>(std::move(name), std::move(in), std::move(out));
}

// The six parameters are stored as given, so -1 sentinels stay unresolved until
// NormalizeSliceParams is applied. slice_vectors_ stays empty here; DeriveFourAxisParams later
// overwrites these six from it.
SliceFillInst::SliceFillInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                             std::vector<std::shared_ptr<Tensor>> outs, const T4<int32_t>& begin,
                             const T4<int32_t>& end, const T4<int32_t>& step, const T4<int32_t>& output_begin,
                             const T4<int32_t>& output_end, const T4<int32_t>& output_step)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      begin_(begin),
      end_(end),
      step_(step),
      output_begin_(output_begin),
      output_end_(output_end),
      output_step_(output_step) {}

QXDK_DEFINE_INST_CLASS_BASICS(SliceFillInst, SLICE_FILL)

std::shared_ptr<SliceFillInst> MakeSliceFillInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                 std::vector<std::shared_ptr<Tensor>> outs, const T4<int32_t>& begin,
                                                 const T4<int32_t>& end, const T4<int32_t>& step,
                                                 const T4<int32_t>& output_begin, const T4<int32_t>& output_end,
                                                 const T4<int32_t>& output_step) {
  // All six parameters have the same type, so a swapped pair would still compile; keep the order
  // equal to the constructor's.
  return std::make_shared<SliceFillInst>(std::move(name), std::move(ins), std::move(outs), begin, end, step,
                                         output_begin, output_end, output_step);
}

// Entries pair by position: shifts_[i] belongs to axes_[i]. legalized_ stays false, so the
// legalisation has to set it on the rolls it creates.
RollInst::RollInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                   std::vector<std::shared_ptr<Tensor>> outs, const std::vector<int32_t>& shifts,
                   const std::vector<uint32_t>& axes)
    : Inst(std::move(name), std::move(ins), std::move(outs)), shifts_(shifts), axes_(axes) {}

// The classes from CropInst to ScatterInst inherit the constructors of Inst, so they need no
// constructor here.
QXDK_DEFINE_INST_CLASS_BASICS(RollInst, ROLL)
QXDK_DEFINE_INST_CLASS_BASICS(CropInst, CROP)
QXDK_DEFINE_INST_CLASS_BASICS(GatherInst, GATHER)
QXDK_DEFINE_INST_CLASS_BASICS(OnnxGatherInst, ONNX_GATHER)
QXDK_DEFINE_INST_CLASS_BASICS(GatherElementsInst, GATHER_ELEMENTS)
QXDK_DEFINE_INST_CLASS_BASICS(ScatterInst, SCATTER)

ShuffleInst::ShuffleInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                         std::vector<int32_t> shuffle_index)
    : ShuffleInst(std::move(name), std::move(in), std::move(out)) {
  // Runs after the delegated constructor has attached the input, because the size check reads it
  // through GetInput(0).
  SetShuffleIndex(std::move(shuffle_index));
}

// Leaves the table and the runs empty; call SetShuffleIndex before HasAlignedRanges.
ShuffleInst::ShuffleInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(ShuffleInst, SHUFFLE)

void ShuffleInst::SetShuffleIndex(std::vector<int32_t> shuffle_index) {
  // When the input is part of a parent tensor, the parent's channel count sets the table's length.
  const uint32_t channels = GetInput(0)->GetParentOrSelf()->GetRealDim().c;
  // Checked before either member changes, so a rejected table does not replace the earlier one.
  if (shuffle_index.size() != channels) QXDK_INTERNAL_ERROR(name, " input shuffle_index size illegal");
  shuffle_index_ = std::move(shuffle_index);
  // Without this, a second call would append its runs to those of the previous table.
  channel_ranges_.clear();
  for (size_t i = 0; i < shuffle_index_.size(); ++i) {
    const int32_t channel = shuffle_index_[i];
    // Only a step of exactly +1 extends a run: {4, 5, 6, 0, 1} gives (4, 6) and (0, 1), while a
    // repeated or descending channel starts a new one. The i > 0 test keeps back() off an empty
    // list.
    if (i > 0 && channel == channel_ranges_.back().second + 1) {
      channel_ranges_.back().second = channel;
    } else {
      channel_ranges_.emplace_back(channel, channel);
    }
  }
}

bool ShuffleInst::HasAlignedRanges() const {
  const uint32_t channels = GetInput()->GetRealDim().c;
  // The runs are empty until a non-empty table has been stored.
  if (channel_ranges_.empty()) QXDK_INTERNAL_ERROR("");
  if (channels % 4 != 0) return false;
  for (const auto& [first, last] : channel_ranges_) {
    if (first % 4 != 0 || (last - first + 1) % 4 == 0) return false;
  }
  return true;
}

QXDK_DEFINE_INST_CLASS_BASICS(BatchToSpaceInst, BATCH_TO_SPACE)
QXDK_DEFINE_INST_CLASS_BASICS(SpaceToBatchInst, SPACE_TO_BATCH)

DilateInst::DilateInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                       const HwPair<uint32_t>& dilation_hw, uint32_t type)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}), dilation(dilation_hw), element_type(type) {}

QXDK_DEFINE_INST_CLASS_BASICS(DilateInst, DILATE)
QXDK_DEFINE_INST_CLASS_BASICS(FoldInst, FOLD)

CompositeInst::CompositeInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), std::move(ins), {std::move(out)}) {}

// Takes a single tensor where the other overload takes a list; both leave mode and the factors at
// their member defaults.
CompositeInst::CompositeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(CompositeInst, COMPOSITE)
QXDK_DEFINE_INST_CLASS_BASICS(QuantiFlattenInst, QUANTIFLATTEN)

std::shared_ptr<QuantiFlattenInst> MakeQuantiFlattenInst(const std::string& name, const std::shared_ptr<Tensor>& in,
                                                         const std::shared_ptr<Tensor>& out) {
  // The vectors are spelled out because make_shared cannot deduce a type from a bare braced list.
  return std::make_shared<QuantiFlattenInst>(name, std::vector<std::shared_ptr<Tensor>>{in},
                                             std::vector<std::shared_ptr<Tensor>>{out});
}

QXDK_DEFINE_INST_CLASS_BASICS(RleInst, RLE)
QXDK_DEFINE_INST_CLASS_BASICS(ResizeInputInst, RESIZE_INPUT)
QXDK_DEFINE_INST_CLASS_BASICS(TileInst, TILE)
QXDK_DEFINE_INST_CLASS_BASICS(BroadcastInst, BROADCAST)

}  // namespace qxdk
