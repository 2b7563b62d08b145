// Shape inference of the element-wise, copy, channel, post-process and pyramid instructions, and
// the copy extent of the CPU block copy.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "inst/dim_vector_edit.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

// Used for broadcasting between shapes whose mappers differ: (1, 8, 1, 16) and (1, 1, 4, 16) give
// (1, 8, 4, 16).
T4<uint32_t> ElementwiseMax(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  return T4<uint32_t>(std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c));
}

// The output takes the input's mapper and `dims`.
void SetFromInputMapper(Tensor& output, const Tensor& input, std::vector<uint32_t> dims) {
  // The entries of dims must be in the mapper's order, one for each of its entries, because the
  // mapper alone says which axis an entry belongs to.
  SetMapperAndDimVector(output, input.attributes->real_dim_mapper, std::move(dims));
}

}  // namespace

// ---- Classes that keep no shape rule of their own ----

void TileInst::InferShape() { QXDK_INTERNAL_ERROR("should not come here!"); }

void BorderInterpolateInst::InferShape() {
  QXDK_NOT_IMPLEMENTED("Now BorderInterpolate is implemented for optical pyramid, and the input fold to 4C");
}

void ConvertBetweenInt8AndUint8::InferShape() { QXDK_NOT_IMPLEMENTED("shape inference of ConvertBetweenInt8AndUint8"); }

void ConvertGradientInst::InferShape() {
  QXDK_UNREACHABLE("ConvertGradientInst should not to infershape, the input and output shape should be known");
}

// ---- Classes that copy or take a shape ----

void QuantiInputInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt()); }

void LutInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt()); }

void RleInst::InferShape() { CopyInputShape(*OutputAt(), *InputAt()); }

// The input count is checked although only the feature decides the output shape; weight and bias
// are left as they are.
void ConvertEndianInst::InferShape() {
  if (GetInputNumber() != 3) {
    QXDK_INTERNAL_ERROR("Layer ", name, " should have 3 inputs (feature, weight, bias), but get ", GetInputNumber());
  }
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("Layer ", name, " should have a output");
  CopyInputShape(*OutputAt(), *InputAt(0));
}

void ElementTypeConversionInst::InferShape() { OutputAt()->SetRealDim(InputAt(0)->GetRealDim()); }

// The output takes the shape of input 1, the destination that is filled, and not that of the
// copied source at input 0. GetCopyExtent relies on this when it measures the start from input 1's
// offset.
void CpuCopyFillInst::InferShape() { OutputAt()->SetRealDim(InputAt(1)->GetRealDim()); }

void DppStableSortInst::InferShape() {
  if (GetInputNumber() != 2) QXDK_INTERNAL_ERROR();
  // Both inputs are compared by their root shapes, so a part of a larger tensor yields the larger
  // tensor's shape.
  const T4<uint32_t>& dims = InputAt(0)->GetParentOrSelf()->GetRealDim();
  if (!(dims == InputAt(1)->GetParentOrSelf()->GetRealDim())) QXDK_INTERNAL_ERROR();
  OutputAt()->SetRealDim(dims);
}

void FilterPostProcess::InferShape() {
  if (filter_type != 0) QXDK_UNREACHABLE("Unsupported filter type.");
  const uint32_t n = InputAt(0)->GetRealDim().n;
  // Each batch gets one row with max_output_num columns. An anchor_dim of 4 gives 7 channels; the
  // sum is formed in 64 bits so that it cannot overflow before the conversion.
  OutputAt()->SetRealDim(T4<uint32_t>::FromInt64(n, 1, max_output_num, static_cast<int64_t>(anchor_dim) + 3));
}

// ---- Classes that edit the input's dim vector ----

void ChannelSumInst::InferShape() {
  const Tensor& in = *InputAt();
  // The mask names C alone, so the other ones in the target are fillers and the remaining entries
  // keep the input's sizes.
  SetFromInputMapper(*OutputAt(), in, EditDimVector(in, T4<uint32_t>(1, 1, 1, 1), kAxisC));
}

void ChannelMaxPostProcessInst::InferShape() {
  const Tensor& in = *InputAt();
  // The divisor has to be checked before the loop divides by it.
  RequireNonZeroDivisor(T4<uint32_t>(1, height_divisor, 1, 1));
  const std::vector<int32_t>& mapper = RequireDimVectorMapper(in);
  std::vector<uint32_t> dims = in.GetRealDimVector();
  for (size_t i = 0; i < dims.size(); ++i) {
    // In the mapper, 1 marks an H entry and 3 a C entry. With the mapper 0, 1, 2, 3 and a divisor
    // of 4, entries 1, 33, 10, 5 become 1, 8, 10, 2; the division rounds down. If several entries
    // map to one of these axes, each of them is changed.
    if (mapper[i] == 1) dims[i] /= height_divisor;
    if (mapper[i] == 3) dims[i] = 2;
  }
  SetFromInputMapper(*OutputAt(), in, std::move(dims));
}

void SplitChannelMaxOutInst::InferShape() {
  if (GetInputNumber() != 3 || GetOutputNumber() != 1) {
    QXDK_INTERNAL_ERROR("Layer ", name, " should have 3 inputs and a output");
  }
  const Tensor& in = *InputAt(0);
  RequireDimVectorMapper(in);
  std::vector<uint32_t> dims = in.GetRealDimVector();
  // The fourth entry is the one the split channel maximum reduces; a shorter vector has none.
  if (dims.size() < 4) {
    QXDK_INTERNAL_ERROR("Layer ", name, " input dim vector should have at least 4 entries, but get ", dims.size());
  }
  // The entry is picked by position, without asking the mapper which axis it stands for.
  dims[3] = 1;
  SetFromInputMapper(*OutputAt(), in, std::move(dims));
}

void LinearPolynomial::InferShape() {
  if (GetInputNumber() != 3) {
    ReportErrorAndExit("Layer ", name, " should have 3 inputs (feature, weight, bias), but get ", GetInputNumber());
  }
  const Tensor& feature = *InputAt(0);
  const T4<uint32_t> dims = feature.GetRealDim();
  // A negative count must be stopped before the cast, which would turn -1 into 4294967295 filters.
  if (output_channel_num < 0) QXDK_INTERNAL_ERROR("invalid output channel number ", output_channel_num);
  const auto filters = static_cast<uint32_t>(output_channel_num);
  Tensor& out = *OutputAt();
  CopyInputShape(out, feature);

  // Inference also writes to inputs here: weight and bias get their shapes from the filter count,
  // so they need not be shaped beforehand. In channel mode, 8 filters over 16 feature channels
  // give a weight of 8, 1, 1, 16; otherwise its last entry is 1.
  Tensor& weight = *InputAt(1);
  weight.SetDefaultDimVectorMapper(false);
  weight.SetRealDimVector({filters, 1, 1, is_channel_mode_ ? dims.c : 1u});
  Tensor& bias = *InputAt(2);
  bias.SetDimVectorMapper({0});
  bias.SetRealDimVector({filters});

  // This replaces the dims copied earlier. The zero for N has no effect, since the mask leaves N
  // out and the batch entries stay as they are.
  SetFromInputMapper(out, feature,
                     EditDimVector(feature, T4<uint32_t>(0, dims.h, dims.w, filters), kAxisH | kAxisW | kAxisC));
}

void CompositeInst::InferShape() {
  if (mode == 1) QXDK_NOT_IMPLEMENTED("composite mode");
  if (mode != 0) QXDK_UNREACHABLE("invalid composite mode");
  if (GetInputNumber() != 4) QXDK_INTERNAL_ERROR("Composite should have 4 inputs");
  const Tensor& first = *InputAt(0);
  const T4<uint32_t> dims = first.GetRealDim();
  for (uint32_t i = 1; i < 4; ++i) {
    if (!(InputAt(i)->GetRealDim() == dims)) QXDK_INTERNAL_ERROR("The 4 inputs should have the same shape");
  }
  // Only H and W grow: a 16 by 20 input with factors 2 and 3 gives 32 by 60. The products are
  // formed in 64 bits before the conversion.
  const T4<uint32_t> expected = T4<uint32_t>::FromInt64(dims.n, static_cast<int64_t>(dims.h) * factor_h,
                                                        static_cast<int64_t>(dims.w) * factor_w, dims.c);
  std::vector<uint32_t> edited = EditDimVector(first, expected, kAxisH | kAxisW | kAxisC);
  for (uint32_t entry : edited) {
    if (entry == 0) QXDK_INTERNAL_ERROR("Invalid dim size");
  }
  Tensor& out = *OutputAt();
  SetFromInputMapper(out, first, std::move(edited));
  // Reading the shape back through the mapper shows whether the edit could express it. An axis
  // without an entry of its own, for example, cannot take a new size.
  if (!(out.GetRealDim() == expected)) ReportErrorAndExit("0 or multiple dimensions are mapped to H, W, or C");
}

void ChannelMaxInst::InferShape() {
  const Tensor& in = *InputAt();
  const uint32_t c_entries = CountMapperEntries(in.attributes->real_dim_mapper, 3);
  if (c_entries == 0) QXDK_INTERNAL_ERROR("no dim is mapped to C but is doing channel_max?");
  const T4<uint32_t> dims = in.GetRealDim();
  // Each group yields one channel, or two when both index and value are returned: 3 groups then
  // give 6 channels.
  const uint32_t channels = group_number * (return_choice == INDEX_AND_VALUE ? 2u : 1u);
  Tensor& out = *OutputAt();
  // A single channel is fine even with several C entries, because each of them can simply be 1.
  // More channels need exactly one C entry to hold the count.
  if (channels == 1 || c_entries == 1) {
    SetFromInputMapper(out, in, EditDimVector(in, T4<uint32_t>(0, 0, 0, channels), kAxisC));
  } else {
    // Several entries fold into C: the result's channels cannot be spread over them.
    out.SetDefaultDimVectorMapper(false);
    out.ResetRealDim(T4<uint32_t>(dims.n, dims.h, dims.w, channels));
  }
  RequireNonZeroDivisor(T4<uint32_t>(1, 1, 1, group_number));
  // Inference also stores this member: 64 channels in 4 groups give 16. The division must be
  // exact, and the zero check before it has to stay ahead.
  channel_per_group = DivExactly<uint32_t>(dims.c, group_number);
}

void ElementwiseInst::InferShape() {
  const std::vector<int32_t>& mapper = InputAt(0)->attributes->real_dim_mapper;
  bool same_mappers = true;
  for (const auto& in : inputs) same_mappers = same_mappers && in->attributes->real_dim_mapper == mapper;
  Tensor& out = *OutputAt();
  // With one shared mapper the maximum is taken entry by entry, which keeps a dim vector of more
  // than four entries intact. Equal mappers also mean equal lengths, so indexing the other vectors
  // by i stays in range.
  if (same_mappers && !mapper.empty()) {
    std::vector<uint32_t> dims = InputAt(0)->GetRealDimVector();
    for (const auto& in : inputs) {
      const std::vector<uint32_t>& other = in->GetRealDimVector();
      for (size_t i = 0; i < dims.size(); ++i) dims[i] = std::max(dims[i], other[i]);
    }
    SetMapperAndDimVector(out, mapper, std::move(dims));
    return;
  }
  // Equal empty mappers end in the missing-mapper report here.
  T4<uint32_t> dims = InputAt(0)->GetRealDim();
  for (const auto& in : inputs) dims = ElementwiseMax(dims, in->GetRealDim());
  // Differing mappers have no common entry layout, so the result falls back to the default mapper
  // and the four folded axes.
  out.SetDefaultDimVectorMapper(false);
  out.SetRealDim(dims);
}

void FilterInst::InferShape() {
  const Tensor& in = *InputAt(0);
  const T4<uint32_t> dims = in.GetRealDim();
  // The sign is tested first because the cast would turn a negative anchor_dim into a large
  // channel count.
  if (anchor_dim < 0 || dims.c != static_cast<uint32_t>(anchor_dim)) {
    RefuseByRule(SupportRuleId::kFilterAnchorChannels,
                 "Filter operator only supports anchor dim be divisible by the channel of input dim in a feature map.");
  }
  channel_begin = 0;
  // The channel range is inclusive at both ends: 10 filter channels give 0 to 9.
  channel_end = filter_channel_num - 1;
  Tensor& out = *OutputAt();
  CopyInputShape(out, in);
  // Eight more bytes per position whatever the element width.
  const uint32_t extra = in.GetElementType() == ELEMENT_TYPE_INT16 ? 4u : 8u;
  // The copy before this supplies the mapper, and this call then sets the wider C. A feature of 16
  // channels becomes 20 for 16-bit elements and 24 for the others.
  out.ResetRealDim(T4<uint32_t>(dims.n, dims.h, dims.w, dims.c + extra));
}

void DetectionPostProcessInst::InferShape() {
  const Tensor& in = *InputAt(0);
  const std::vector<int32_t>& in_mapper = RequireDimVectorMapper(in);
  const std::vector<uint32_t>& in_dims = in.GetRealDimVector();
  if (attributes.nms_output_bbox_num < 0) {
    QXDK_INTERNAL_ERROR("invalid nms output bbox number ", attributes.nms_output_bbox_num);
  }
  std::vector<int32_t> mapper;
  std::vector<uint32_t> dims;
  for (size_t i = 0; i < in_mapper.size(); ++i) {
    // Only the batch entries survive, in their original order, and H gets no entry in the result.
    // An input of 2, 16, 16, 8 with mapper 0, 1, 2, 3 and 100 boxes gives 2, 100, 6 with mapper 0,
    // 2, 3. All outputs share this shape.
    if (in_mapper[i] != 0) continue;
    mapper.push_back(0);
    dims.push_back(in_dims[i]);
  }
  mapper.push_back(2);
  dims.push_back(static_cast<uint32_t>(attributes.nms_output_bbox_num));
  mapper.push_back(3);
  dims.push_back(6);
  for (const auto& out : outputs) SetMapperAndDimVector(*out, mapper, dims);
}

void OpticalPyramidInst::InferShape() {
  // The outputs hold the scalar images and the gradient images of the chosen levels.
  if (GetOutputNumber() != scalar_output_levels.size() + grad_output_levels.size()) QXDK_INTERNAL_ERROR();
  if (GetInputNumber() != 1) QXDK_INTERNAL_ERROR("optical pyramid should only have a input");
  const Tensor& in = *InputAt(0);
  RequireDimVectorMapper(in);
  if (fold_channels == 1 && in.GetRealDim().c != 4) QXDK_INTERNAL_ERROR("The channel number should fold to 4");

  // Looking the level up with find reports a level without an output; indexing the const map is
  // not possible, and a default of 0 would point at the wrong output.
  auto output_of = [this](const std::map<int32_t, int32_t>& index, int32_t level) -> Tensor* {
    const auto found = index.find(level);
    if (found == index.end()) QXDK_INTERNAL_ERROR("optical pyramid level ", level, " has no output index");
    return OutputAt(static_cast<uint32_t>(found->second));
  };
  // Level 0 is the input's own resolution, so its gradient image copies the shape and needs no
  // entry from the level table.
  if (grad_output_levels.count(0) != 0) CopyInputShape(*output_of(grad_output_index, 0), in);
  for (int32_t level = 1; level <= pyramid_level; ++level) {
    const bool scalar = scalar_output_levels.count(level) != 0;
    const bool gradient = grad_output_levels.count(level) != 0;
    if (!scalar && !gradient) continue;
    // The table is indexed by the level itself, so levels 1 to 3 need four entries. The check must
    // come before the access below.
    if (static_cast<size_t>(level) >= level_dims.size()) {
      QXDK_INTERNAL_ERROR("optical pyramid level ", level, " is not in the level table");
    }
    const std::vector<uint32_t> dims = EditDimVector(in, level_dims[level], kAxisH | kAxisW);
    if (scalar) SetFromInputMapper(*output_of(scalar_output_index, level), in, dims);
    if (gradient) SetFromInputMapper(*output_of(grad_output_index, level), in, dims);
  }
  // This catches an output that none of the levels above gave a shape.
  for (const auto& out : outputs) {
    if (out->GetRealDim() == T4<uint32_t>(0, 0, 0, 0)) QXDK_INTERNAL_ERROR();
  }
}

T4<uint32_t> CpuCopyFillInst::GetCopyExtent() const {
  const Tensor& source = *InputAt(0);
  const T4<uint32_t>& source_dims = source.GetRealDim();
  int64_t extent[4];
  for (uint32_t a = 0; a < 4; ++a) {
    const int64_t size = copy_size.dim(a);
    // A copy that starts before the source tensor loses the part in front of it: size 10,
    // coordinate 0 and offset 4 leave 6. A start behind the offset makes this term larger than
    // size, and the minimum then falls back to size or the source's extent. Without any overlap
    // the result is held at 0.
    const int64_t from_source = size + (static_cast<int64_t>(src_coord.dim(a)) - source.root_offset.dim(a));
    extent[a] = std::max<int64_t>(0, std::min({from_source, static_cast<int64_t>(source_dims.dim(a)), size}));
  }
  const T4<uint32_t> result = T4<uint32_t>::FromInt64(extent[0], extent[1], extent[2], extent[3]);
  const Tensor& out = *OutputAt();
  const T4<uint32_t>& out_dims = out.GetRealDim();
  // The destination coordinate is made relative to input 1, whose shape the output shares, before
  // it becomes a linear index.
  const T4<uint32_t> start = (dst_coord - InputAt(1)->root_offset).ToUnsigned();
  // The check counts elements and does not compare axis by axis: in an output of 100 elements, a
  // start at linear index 40 leaves room for 60, and 61 is an error.
  const uint64_t needed =
      static_cast<uint64_t>(result.reduceMultiply()) + T4<uint32_t>::GetLinearIndex(out_dims, start);
  if (static_cast<uint64_t>(out_dims.reduceMultiply()) < needed) QXDK_INTERNAL_ERROR();
  return result;
}

}  // namespace qxdk
