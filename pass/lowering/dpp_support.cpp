// The detection post-process routines: the result feature, the channel padding and the split
// factory.
#include "pass/lowering/dpp_support.h"

#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/lowering_march_facts.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {

// Creates the tensor a detection post-process writes its result into, pads per-channel tensors and
// quantisation records to a wider channel count, and builds split instructions. PadSegmented is
// the core of the padding: weight and bias data, the lists of a record, and shift and scale lists
// of several entries go through it, so they share one segment layout. The padding methods take
// their target and segment counts from the context and change the given tensor or record in place.
// A feature must have its dims and mapper set before it is padded.
std::shared_ptr<Tensor> CreateDppResultFeature(const MarchConfig& march, const std::string& name, uint32_t n) {
  const uint32_t type = DppResultElementType(march);
  uint32_t bits = 0;
  // The width below is worked out in bytes, so an element must fill whole bytes; a size of 0 would
  // divide by zero.
  if (qxrtGetElementBitSize(&bits, type) != 0 || bits % 8 != 0 || bits == 0) {
    QXDK_INTERNAL_ERROR("illegal element type ", type);
  }
  const uint32_t b = bits / 8;
  const uint32_t bytes = DppResultBytes(march);
  if (bytes % b != 0) QXDK_INTERNAL_ERROR();
  const uint32_t channels = DppResultChannels(march);
  if (channels == 0 || n == 0) QXDK_INTERNAL_ERROR();
  // W is the width for one batch entry, so n takes no part: 256 result bytes, 8 channels and
  // 4-byte elements give 256 / (8 * 4) = 8.
  const uint32_t w = DivExactly(bytes, static_cast<uint64_t>(channels) * b);
  // The n cancels out, so this checks that one batch entry fills exactly the result bytes; the
  // product is taken in 64 bits.
  if (static_cast<uint64_t>(n) * w * channels * b / n != bytes) QXDK_INTERNAL_ERROR();
  std::shared_ptr<Tensor> result = Tensor::CreateFeature(name, type);
  result->SetDefaultDimVectorMapper(true);
  result->SetRealDimVector({n, 1, w, channels});
  result->SetShift(0);
  return result;
}

template <typename T>
std::vector<T> PadSegmented(const std::vector<T>& values, uint32_t padded, uint32_t segments, T fill) {
  // Returning before the checks lets a record keep the lists it does not use empty.
  if (values.empty()) return values;
  // The zero test must come first, as the remainders after it divide by `segments`. Each segment
  // must hold whole entries and may not shrink.
  if (segments == 0 || values.size() % segments != 0 || padded % segments != 0 ||
      padded / segments < values.size() / segments) {
    QXDK_INTERNAL_ERROR();
  }
  const size_t old_step = values.size() / segments;
  const size_t new_step = padded / segments;
  std::vector<T> out(padded, fill);
  // Six values in 2 segments padded to 8 have steps 3 and 4: entries 0-2 stay, 3-5 move to 4-6,
  // and 3 and 7 keep the fill.
  for (size_t i = 0; i < segments; ++i) {
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(i * old_step),
              values.begin() + static_cast<std::ptrdiff_t>((i + 1) * old_step),
              out.begin() + static_cast<std::ptrdiff_t>(i * new_step));
  }
  return out;
}

// The template body is visible only here, so another element type used from elsewhere needs its
// own instantiation.
template std::vector<int8_t> PadSegmented(const std::vector<int8_t>&, uint32_t, uint32_t, int8_t);
template std::vector<int32_t> PadSegmented(const std::vector<int32_t>&, uint32_t, uint32_t, int32_t);
template std::vector<float> PadSegmented(const std::vector<float>&, uint32_t, uint32_t, float);

std::vector<int8_t> PadSegmentedBytes(const std::vector<int8_t>& values, uint32_t padded, uint32_t segments) {
  return PadSegmented<int8_t>(values, padded, segments, 0);
}

void DppPaddingContext::PadTensor(Tensor& x) const {
  // Copied first, so that the changes below do not reach another tensor holding the same
  // attributes object.
  x.attributes = std::make_shared<TensorAttributes>(*x.attributes);
  const uint32_t type = x.GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  x.name = "dpp_padded" + x.name;

  // The stored lists: one value stands for every channel.
  const std::vector<int8_t>& old_shifts = x.attributes->shifts;
  if (old_shifts.empty()) QXDK_INTERNAL_ERROR();
  // Added channels take the first channel's shift, so a list of equal shifts stays equal after
  // padding.
  std::vector<int8_t> shifts = old_shifts.size() == 1 ? std::vector<int8_t>(padded, old_shifts.front())
                                                      : PadSegmented(old_shifts, padded, segments, old_shifts.front());
  const bool scaled = x.attributes->use_scale;
  std::vector<float> scales(padded, 1.0f);
  if (scaled && x.attributes->scales.size() > 1) scales = PadSegmented(x.attributes->scales, padded, segments, 1.0f);
  if (scaled && x.attributes->scales.size() == 1) scales.assign(padded, x.attributes->scales.front());

  if (x.IsWeight() || x.IsBias()) {
    T4<uint32_t> dims = x.GetRealDim();
    dims.n = padded;
    // Counts values, not kernels. N is the outermost extent, so a segment is one run of whole
    // kernels: 6 kernels of 4 values in 2 segments padded to 8 give 32 values, each segment 12 old
    // ones and then 4 of fill.
    const uint32_t count = dims.reduceMultiply();
    if (type == ELEMENT_TYPE_INT8) {
      std::vector<int8_t> data = PadSegmented<int8_t>(x.GetData<int8_t>(), count, segments, 127);
      x.ResetRealDim(dims);
      x.SetData(std::move(data));
    } else {
      std::vector<int32_t> data = PadSegmented<int32_t>(x.GetData<int32_t>(), count, segments, 127);
      x.ResetRealDim(dims);
      x.SetData(std::move(data));
    }
  } else {
    if (x.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
    T4<uint32_t> dims = x.GetRealDim();
    dims.c = padded;
    x.ResetRealDim(dims);
  }
  // Stored whole: the padded lists hold one entry per padded channel whatever the shift axes.
  x.attributes->shifts = std::move(shifts);
  if (scaled) x.attributes->scales = std::move(scales);
}

void DppPaddingContext::PadSQuantiParam(kernel::SQuantiParam* record) const {
  if (record == nullptr) return;
  record->accu_right_shift = PadSegmentedBytes(record->accu_right_shift, padded, segments);
  record->output_scale = PadSegmented<int32_t>(record->output_scale, padded, segments, 0);
  record->output_right_shift = PadSegmentedBytes(record->output_right_shift, padded, segments);
  record->sumin_scale = PadSegmented<int32_t>(record->sumin_scale, padded, segments, 0);
  record->sumin_left_shift = PadSegmentedBytes(record->sumin_left_shift, padded, segments);
  record->bias_left_shift = PadSegmentedBytes(record->bias_left_shift, padded, segments);
}

std::shared_ptr<ConcatSplitInst> MakeSplitInst(std::string name, int32_t mode, std::shared_ptr<Tensor> in,
                                               const std::vector<int32_t>& sizes) {
  return std::make_shared<ConcatSplitInst>(std::move(name), mode, std::move(in), sizes);
}

}  // namespace qxdk::pass
