// The kinds that only rearrange data: View, Transpose, Pad, Crop, Roll, SpaceToBatch,
// BatchToSpace and Slice, one instruction each.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_conversion_steps.h"
#include "compiler/convert/layer_converters.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// The element count of a dim vector, or false when it does not fit 64 bits.
bool CountElements(const std::vector<uint32_t>& dims, uint64_t& count) {
  // The empty product: a tensor without dims counts as one element, so it matches a shape such as
  // {1}. A zero dim gives a count of zero.
  count = 1;
  for (uint32_t d : dims) {
    // The builtin stores the wrapped product in count when it overflows, so count means something
    // only after a true result.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return false;
  }
  return true;
}

// Right-aligns `values` onto `fallback`: the last entry gives C, the one before it W, then H and N;
// entries before the last four are ignored.
T4<int32_t> RightAligned(const std::vector<uint32_t>& values, T4<int32_t> fallback) {
  // Works from the back because the lists may be shorter than four: {5, 6} over the fallback {0,
  // 0, 0, 0} sets dim(3) = 6 and dim(2) = 5 and gives {0, 0, 5, 6}. An empty list returns the
  // fallback unchanged.
  const size_t n = values.size();
  for (size_t i = 0; i < 4 && i < n; ++i)
    fallback.dim(static_cast<uint32_t>(3 - i)) = static_cast<int32_t>(values[n - 1 - i]);
  return fallback;
}

// SliceFillInst takes its ranges as T4<int32_t>, while the real dims of a tensor are unsigned.
T4<int32_t> Signed(const T4<uint32_t>& dims) {
  return {static_cast<int32_t>(dims.n), static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w),
          static_cast<int32_t>(dims.c)};
}

}  // namespace

InstList ConvertView(ConvertQXIR& converter, const qxir::ViewLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  const std::vector<uint32_t>& in_dims = t.inputs.front()->GetRealDimVector();
  const std::vector<uint32_t>& out_dims = t.outputs.front()->GetRealDimVector();
  // The layer may leave its shape empty, and then the output tensor alone decides. A given shape
  // must agree in rank as well as in values: {1, 8} does not match {8}.
  if (!layer.shape.empty() && layer.shape != out_dims) {
    ReportErrorAndExit("Given shape and output tensor shape mismatch for ViewLayer.");
  }
  // 64-bit products, checked: a 32-bit product that wraps would let views of different sizes pass.
  uint64_t in_count = 0;
  uint64_t out_count = 0;
  const bool in_fits = CountElements(in_dims, in_count);
  const bool out_fits = CountElements(out_dims, out_count);
  // {2, 3, 4} to {6, 4} passes with 24 elements on both sides. The fit flags are tested first,
  // since two products that overflowed could still agree in their wrapped values.
  if (!in_fits || !out_fits || in_count != out_count) {
    ReportErrorAndExit("The element number for input and output of ViewLayer must be equal.");
  }
  return {std::make_shared<ChangeViewInst>(layer.name, t.inputs.front(), t.outputs.front(), 7)};
}

// Entry i of perm names the input dim that becomes output dim i: an input of {1, 8, 16, 32} with
// perm {0, 3, 1, 2} must have the output {1, 32, 8, 16}.
InstList ConvertTranspose(ConvertQXIR& converter, const qxir::TransposeLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  const std::vector<uint32_t>& in_dims = t.inputs.front()->GetRealDimVector();
  const std::vector<uint32_t>& out_dims = t.outputs.front()->GetRealDimVector();
  std::vector<uint32_t> expected;
  expected.reserve(layer.perm.size());
  for (uint32_t p : layer.perm) {
    // The range test has to stand before the read, because perm comes from the layer and an entry
    // at or above the input rank would index past in_dims.
    if (p >= in_dims.size()) ReportInvalidLayerItem(layer, "perm");
    expected.push_back(in_dims[p]);
  }
  // Comparing whole vectors also catches a perm whose length differs from the output rank.
  if (expected != out_dims) ReportErrorAndExit("Output shape is wrongly set for TransposeLayer.");
  auto transpose = MakeTransposeInst(layer.name, t.inputs.front(), t.outputs.front());
  transpose->SetPermVector(layer.perm, false);
  return {transpose};
}

InstList ConvertPad(ConvertQXIR& converter, const qxir::PadLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto pad = std::make_shared<PadInst>(layer.name, t.inputs.front(), t.outputs.front());
  // Taken as a number so that a value outside the two accepted modes can be compared and printed
  // in the error.
  const int32_t mode = static_cast<int32_t>(layer.mode);
  if (mode != 0 && mode != 1) ReportErrorAndExit("unknow pad mode ", mode);
  pad->pad_mode_ = mode;
  pad->pad_value_ = layer.constant_value;
  // Both lists need exactly four entries; shorter ones are not aligned or filled up as the lists
  // of a slice are. The test comes before the copies, so a PadInst never receives lists of another
  // length.
  if (layer.pad_before.size() != 4 || layer.pad_after.size() != 4)
    RefuseByRuleAsError(SupportRuleId::kPadRank, "currently support 4D only");
  pad->pad_before_ = layer.pad_before;
  pad->pad_after_ = layer.pad_after;
  return {pad};
}

InstList ConvertCrop(ConvertQXIR& converter, const qxir::CropLayer& layer) {
  // The output count is tested before the tensors are converted, so a layer with two outputs is
  // refused without touching the converter's cache.
  CheckTensorCount(layer.name, layer.output_tensors.size(), 1, " outputs, should be 1");
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // CropInst takes lists, but only the first input and the single output are handed to it.
  auto crop = std::make_shared<CropInst>(layer.name, std::vector<std::shared_ptr<Tensor>>{t.inputs.front()},
                                         std::vector<std::shared_ptr<Tensor>>{t.outputs.front()});
  crop->crop_params_ = layer.rect;
  return {crop};
}

InstList ConvertRoll(ConvertQXIR& converter, const qxir::RollLayer& layer) {
  ConvertedTensors t = ConvertFeatureLists(converter, layer);
  // Unlike the crop, the instruction receives the complete input and output lists, with the
  // layer's shifts and dims passed on as they are.
  return {std::make_shared<RollInst>(layer.name, t.inputs, t.outputs, layer.shifts, layer.dims)};
}

InstList ConvertSpaceToBatch(ConvertQXIR& converter, const qxir::SpaceToBatchLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  auto inst = std::make_shared<SpaceToBatchInst>(layer.name, t.inputs.front(), t.outputs.front());
  // The first factor is the block height and the second its width; ConvertBatchToSpace reads its
  // pair in the same order.
  inst->block_h_ = layer.factor.first;
  inst->block_w_ = layer.factor.second;
  return {inst};
}

InstList ConvertBatchToSpace(ConvertQXIR& converter, const qxir::BatchToSpaceLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  // Each block of factor.h x factor.w batches becomes one batch: fewer batches than a block leave
  // an output without any.
  const uint64_t block = static_cast<uint64_t>(layer.factor.first) * layer.factor.second;
  // Used for the message only, as is the block product; the product is widened to 64 bits before
  // the multiplication because 65536 x 65536 would be 0 in 32 bits.
  const uint32_t batches = t.inputs.front()->GetRealDim().n;
  // The decision rests on the batch count of the output tensor: 2 batches in blocks of 2 x 2 give
  // 2 / 4 = 0 batches.
  if (t.outputs.front()->GetRealDim().n == 0) {
    RefuseByRule(SupportRuleId::kBatchToSpaceBatches, "layer \"", layer.name, "\": an input of ", batches,
                 batches == 1 ? " batch" : " batches", " is not supported: a batch-to-space in blocks of ",
                 layer.factor.first, " x ", layer.factor.second, " takes a multiple of ", block, " batches");
  }
  auto inst = std::make_shared<BatchToSpaceInst>(layer.name, t.inputs.front(), t.outputs.front());
  inst->block_h_ = layer.factor.first;
  inst->block_w_ = layer.factor.second;
  return {inst};
}

// Builds one of two forms of the same instruction: six T4 ranges when input and output both have
// at most four dims, otherwise vectors with one entry per dim plus a list of the dims that are
// really cut.
InstList ConvertSlice(ConvertQXIR& converter, const qxir::SliceLayer& layer) {
  ConvertedTensors t = ConvertOneInOneOut(converter, layer);
  const std::shared_ptr<Tensor>& in = t.inputs.front();
  const std::shared_ptr<Tensor>& out = t.outputs.front();
  const std::vector<uint32_t>& in_dims = in->GetRealDimVector();
  if (in_dims.size() <= 4 && out->GetRealDimVector().size() <= 4) {
    // Leading dims that the lists leave out are taken whole: begin 0, end at the input size, step
    // 1. For an input of {1, 8, 16, 32} with begin {2, 0} and end {6, 32}, begin becomes {0, 0, 2,
    // 0} and end {1, 8, 6, 32}.
    const T4<int32_t> begin = RightAligned(layer.begin, {0, 0, 0, 0});
    const T4<int32_t> end = RightAligned(layer.end, Signed(in->GetRealDim()));
    const T4<int32_t> step = RightAligned(layer.step, {1, 1, 1, 1});
    // The second triple of ranges describes the output, which is covered completely: from 0 to its
    // own dims in steps of 1.
    return {std::make_shared<SliceFillInst>(layer.name, t.inputs, t.outputs, begin, end, step, T4<int32_t>{0, 0, 0, 0},
                                            Signed(out->GetRealDim()), T4<int32_t>{1, 1, 1, 1})};
  }
  // The dimension-vector form reads every list at each index of `begin`.
  const std::vector<uint32_t>& out_dims = out->GetRealDimVector();
  const size_t rank = layer.begin.size();
  // Guards the indexed reads in the loop below. Longer lists are accepted, but only their first
  // `rank` entries are compared.
  if (layer.end.size() < rank || layer.step.size() < rank || in_dims.size() < rank || out_dims.size() < rank) {
    ReportInvalidLayerItem(layer, "slice lengths");
  }
  // The T4 ranges stay zero here; this form carries its ranges in slice_vectors_.
  auto slice = std::make_shared<SliceFillInst>(layer.name, t.inputs, t.outputs, T4<int32_t>{}, T4<int32_t>{},
                                               T4<int32_t>{}, T4<int32_t>{}, T4<int32_t>{}, T4<int32_t>{});
  // The six vectors follow the order of the six T4 arguments above: begin, end and step of the
  // input, then begin, end and step of the output.
  auto& v = slice->slice_vectors_;
  v[0] = layer.begin;
  v[1] = layer.end;
  v[2] = layer.step;
  v[3].assign(rank, 0);
  v[4] = out_dims;
  v[5].assign(rank, 1);
  // A dim is left out of slice_dims_ only when it is copied whole. With input {2, 4, 8, 16, 32},
  // begin {0, 0, 2, 0, 0}, end {2, 4, 6, 16, 32}, unit steps and output {2, 4, 4, 16, 32}, only
  // index 2 is recorded.
  for (size_t i = 0; i < rank; ++i) {
    const bool whole =
        layer.begin[i] == v[3][i] && layer.end[i] == v[4][i] && layer.end[i] == in_dims[i] && layer.step[i] == 1;
    if (!whole) slice->slice_dims_.push_back(static_cast<uint32_t>(i));
  }
  return {slice};
}

}  // namespace qxdk
