// The tools of the channel alignment: expanding a tensor so that its parts start at given
// offsets, deciding whether an expanded tensor needs an alignment convolution, and building it.
#include "compiler/codegen/channel_parts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backend/codegen_list_helpers.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// The real dimensions of `tensor` may be read: its root has a dimension mapper.
void RequireMapper(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInCodegen();
}

// The sum of the sizes of the parts before each part: where it lies in the compact tensor.
std::vector<uint32_t> CompactStarts(const ChannelParts& parts) {
  std::vector<uint32_t> starts;
  uint32_t start = 0;
  for (const ChannelPart& part : parts) {
    starts.push_back(start);
    start += static_cast<uint32_t>(part.size);
  }
  return starts;
}

// The block of `dims` whose extent along `axis` is `size` and which starts there at `start`.
Roi PartRegion(const T4<uint32_t>& dims, uint32_t axis, uint32_t start, uint32_t size) {
  Roi region(T4<int32_t>(0, 0, 0, 0), dims);
  region.coord.dim(axis) = static_cast<int32_t>(start);
  region.size.dim(axis) = size;
  return region;
}

// Moves the literal data of `tensor` of storage type T from the compact to the expanded layout.
template <typename T>
void MoveData(Tensor& tensor, uint32_t axis, const T4<uint32_t>& new_dims, const ChannelParts& parts) {
  const T4<uint32_t> old_dims = tensor.real_dim;
  const uint32_t element_type = tensor.GetElementType();
  // The padding value's first bytes, in memory order, are the value of the new elements.
  T fill;
  std::memcpy(&fill, tensor.attributes->padding_value.data(), sizeof(T));
  std::vector<T> data(new_dims.reduceMultiply(), fill);
  const std::vector<T>& old_data = tensor.GetData<T>();
  const std::vector<uint32_t> starts = CompactStarts(parts);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (tensor.GetElementType() != element_type) QXDK_INTERNAL_ERROR();
    const uint32_t size = static_cast<uint32_t>(parts[i].size);
    if (size == 0) continue;
    const std::vector<T> block = GetRoiData(old_data, old_dims, PartRegion(old_dims, axis, starts[i], size));
    SetRoiData(data, block, new_dims, PartRegion(new_dims, axis, static_cast<uint32_t>(parts[i].offset), size));
  }
  tensor.SetRealDim(new_dims);
  tensor.extra_alignment.dim(axis) = 0;
  tensor.SetData(std::move(data));
}

// `values` (one per position along the expanded axis, compact order) laid out by `parts` into
// `size` entries, the gaps holding the first value.
template <typename T>
std::vector<T> ExpandValues(const std::vector<T>& values, uint32_t size, const ChannelParts& parts) {
  std::vector<T> expanded(size, values.front());
  const std::vector<uint32_t> starts = CompactStarts(parts);
  for (size_t i = 0; i < parts.size(); ++i) {
    for (int32_t j = 0; j < parts[i].size; ++j) expanded.at(parts[i].offset + j) = values.at(starts[i] + j);
  }
  return expanded;
}

// The layer of an instruction: the one it was made from, or itself.
const Inst* LayerOf(const Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// An ungrouped convolution without a sum-in reads and writes an expanded tensor as it is.
bool TakesExpandedLayout(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  return conv != nullptr && inst.GetType() == CONV && conv->GetGroupNumber() == 1 &&
         conv->GetSuminInputAndKind().first == nullptr;
}

}  // namespace

std::vector<const Inst*> FindReaders(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor) {
  std::vector<const Inst*> readers;
  for (const auto& inst : insts) {
    const bool reads = std::any_of(inst->inputs.begin(), inst->inputs.end(),
                                   [&](const std::shared_ptr<Tensor>& input) { return input.get() == &tensor; });
    if (reads) readers.push_back(inst.get());
  }
  return readers;
}

std::vector<const Inst*> FindWriters(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor& tensor) {
  std::vector<const Inst*> writers;
  for (const auto& inst : insts) {
    const bool writes = std::any_of(inst->outputs.begin(), inst->outputs.end(),
                                    [&](const std::shared_ptr<Tensor>& output) { return output.get() == &tensor; });
    if (writes) writers.push_back(inst.get());
  }
  return writers;
}

void ExpandTensor(const std::shared_ptr<Tensor>& tensor, uint32_t axis, uint32_t new_size, const ChannelParts& parts) {
  Tensor& t = *tensor;
  t.DetachFromParent();
  t.name = "Expanded_" + t.name;
  RequireMapper(t);
  if (axis > 3) FailInvalidDirection(static_cast<int32_t>(axis));
  T4<uint32_t> new_dims = t.real_dim;
  new_dims.dim(axis) = new_size;
  const std::vector<int8_t> shifts = t.GetShifts();
  const std::vector<float> scales = t.GetScales();

  const int32_t kind = t.GetTensorType();
  if (kind != kTensorWeight && kind != kTensorBias && kind != kTensorPadded) {
    t.SetRealDim(new_dims);
    t.extra_alignment.dim(axis) = 0;
    t.ResetFeatureType();
  } else {
    switch (t.GetElementType()) {
      case ELEMENT_TYPE_INT8:
        MoveData<int8_t>(t, axis, new_dims, parts);
        break;
      case ELEMENT_TYPE_INT32:
        MoveData<int32_t>(t, axis, new_dims, parts);
        break;
      case ELEMENT_TYPE_INT64:
        MoveData<int64_t>(t, axis, new_dims, parts);
        break;
      case ELEMENT_TYPE_UINT32:
        MoveData<uint32_t>(t, axis, new_dims, parts);
        break;
      default:
        QXDK_INTERNAL_ERROR("Unexpected element_type ", t.GetElementType());
    }
  }

  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  const std::vector<int32_t>& axes = t.attributes->shift_scale_axes;
  if (std::find(axes.begin(), axes.end(), static_cast<int32_t>(axis)) == axes.end()) return;
  const bool feature_along_c = (kind == kTensorFeature || kind == kTensorLiteralFeature) && axis == 3;
  const bool weight_along_n = (kind == kTensorWeight || kind == kTensorBias) && axis == 0;
  if (!feature_along_c && !weight_along_n) QXDK_INTERNAL_ERROR("if failed, check the following code");
  QXDK_CHECK(!shifts.empty());
  const uint32_t size = t.GetShiftScaleSize();
  t.SetShifts(ExpandValues(shifts, size, parts));
  if (t.attributes->use_scale) {
    QXDK_CHECK(!scales.empty());
    t.SetScales(ExpandValues(scales, size, parts));
  }
}

bool NeedsAlignConv(const Compiler& compiler, const Tensor& tensor, const Inst& reference, bool output_side) {
  if (tensor.IsModelInput() || tensor.IsModelOutput()) return true;
  const std::vector<const Inst*> consumers = FindReaders(compiler.insts, tensor);
  const Inst* layer = LayerOf(reference);
  for (const Inst* consumer : consumers) {
    if (LayerOf(*consumer) != layer) return true;
  }
  if (output_side) {
    if (consumers.empty()) return false;
    return !std::all_of(consumers.begin(), consumers.end(), [](const Inst* c) { return TakesExpandedLayout(*c); });
  }
  const std::vector<const Inst*> definers = FindWriters(compiler.insts, tensor);
  if (definers.empty()) return false;
  return !std::all_of(definers.begin(), definers.end(), [](const Inst* d) { return TakesExpandedLayout(*d); });
}

std::shared_ptr<ConvInst> MakeAlignConv(const std::shared_ptr<Tensor>& source,
                                        const std::shared_ptr<Tensor>& destination, const ChannelParts& parts,
                                        const Inst& reference) {
  RequireMapper(*source);
  RequireMapper(*destination);
  const T4<uint32_t>& from = source->GetRealDim();
  const T4<uint32_t>& to = destination->GetRealDim();
  if (from.n != to.n || from.h != to.h || from.w != to.w) QXDK_INTERNAL_ERROR();
  const uint32_t small = std::min(from.c, to.c);
  const uint32_t large = std::max(from.c, to.c);
  // The convolution reads the expanded tensor along the weight's input channels, or writes it
  // along its output channels.
  const uint32_t axis = to.c <= from.c ? 3 : 0;

  auto weight = Tensor::Create("insert_a_conv_to_align_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({small, 1, 1, small});
  std::vector<int8_t> identity(static_cast<size_t>(small) * small, 0);
  for (uint32_t i = 0; i < small; ++i) identity[static_cast<size_t>(i) * (small + 1)] = 1;
  weight->SetData(std::move(identity));
  weight->SetShifts(std::vector<int8_t>(small, 0));
  ExpandTensor(weight, axis, large, parts);

  auto bias = Tensor::Create("insert_a_conv_to_align_bias", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({to.c});
  bias->SetData(std::vector<int32_t>(to.c, 0));
  bias->SetShift(0);

  auto conv = MakeConvInst("pws_for_align", source, weight, bias, nullptr, destination, {1, 1}, {0, 0}, {1, 1}, 1);
  conv->conv_type = NORMAL;
  conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), to));
  conv->pe_number = reference.pe_number;
  conv->segment_id = reference.segment_id;
  conv->core_id = reference.core_id;
  conv->original_inst = reference.original_inst != nullptr
                            ? reference.original_inst
                            : std::const_pointer_cast<Inst>(reference.shared_from_this());
  if (destination->IsModelInput()) destination->ResetFeatureType();
  return conv;
}

}  // namespace qxdk
