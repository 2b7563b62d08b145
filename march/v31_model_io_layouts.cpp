// Second-generation layouts of model inputs and outputs, by layout series: the layouts the user's
// layout options allow and the native marking in DDR.
#include <algorithm>
#include <set>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/compiler_options.h"
#include "march/native_layout.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Turns the caller's per-tensor layout mode into the layouts a model input or output may take, and
// marks the tensor with its native layout. DetermineModelIOLayouts answers with a set, which is
// empty when this step names no layout for the tensor. DetermineNativeLayout starts from the
// layout the tensor already has, so that one must be set first, and it records its choice through
// SetReducedAlignment. Both take the mode from ModeOf, so they read the same option for the same
// tensor.
constexpr uint32_t kOrderNhcw = 1;
constexpr uint32_t kOrderNchw = 2;
constexpr uint32_t kChannelMaxOutputKind = 5;

// A tensor that is not a model input is looked up by its output index, so `t` must be one of the
// two. An option list too short for the index makes at() throw instead of yielding a default mode.
uint32_t ModeOf(const Tensor& t, const CompilerOptions& options) {
  return t.IsModelInput() ? options.input_native_mode.at(static_cast<size_t>(t.GetInputIndex()))
                          : options.output_native_mode.at(static_cast<size_t>(t.GetOutputIndex()));
}

// A channel-max output asked for as NCHW keeps its own layouts when its only writer offers any
// layout besides NHWC_NATIVE.
bool IsChannelMaxException(const V31Config& march, const Tensor& t, const CompilerOptions& options,
                           const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!t.IsModelOutput() || t.attributes->output_kind != kChannelMaxOutputKind || ModeOf(t, options) != 2) {
    return false;
  }
  std::vector<const Inst*> writers;
  for (const auto& inst : insts) {
    // Writers are matched by tensor identity, so an equal but separate tensor object does not
    // count.
    const bool writes = std::any_of(inst->outputs.begin(), inst->outputs.end(),
                                    [&t](const std::shared_ptr<Tensor>& o) { return o.get() == &t; });
    if (writes) writers.push_back(inst.get());
  }
  if (writers.size() != 1) return false;
  // The writer's candidates must hold an entry for `t` itself; a missing entry is an assertion
  // failure, while an empty candidate set just gives false below.
  const TensorLayoutMap candidates = march.GetCandidateLayouts(*writers[0], 0, {}, insts);
  const auto entry = candidates.find(&t);
  QXDK_ASSERT(entry != candidates.end());
  return std::any_of(entry->second.begin(), entry->second.end(), [](uint32_t l) { return l != LAYOUT_NHWC_NATIVE; });
}

}  // namespace

uint32_t GetNhwcOrderStoreLayout(uint32_t march, uint32_t element_bytes) {
  if (element_bytes == 0) QXDK_INTERNAL_ERROR();
  const bool doraq_e = march == kMarchV3E;
  if (march != kMarchV31 && !doraq_e) QXDK_INTERNAL_ERROR("consider add new v31 march here?");
  // In each case the element size times the C of the block is 4 bytes: 1 x 4C, 2 x 2C, 4 x 1C.
  // Another non-zero size gives LAYOUT_NUM instead of an error.
  switch (element_bytes) {
    case 1:
      return doraq_e ? LAYOUT_NHWC_2H16W4C : LAYOUT_NHWC_2H32W4C;
    case 2:
      return doraq_e ? LAYOUT_NHWC_2H16W2C : LAYOUT_NHWC_2H32W2C;
    case 4:
      return doraq_e ? LAYOUT_NHWC_2H16W1C : LAYOUT_NHWC_2H32W1C;
    default:
      return LAYOUT_NUM;
  }
}

bool V31Config::CannotBeNative(const Tensor& tensor, bool warn) const { return IsNativeLayoutBlocked(tensor, warn); }

std::set<uint32_t> V31Config::DetermineModelIOLayouts(const Tensor& t, const CompilerOptions& options,
                                                      const std::vector<std::shared_ptr<Inst>>& insts) const {
  const bool exception = IsChannelMaxException(*this, t, options, insts);
  // The exception holds only in mode 2, so a blocked tensor that gets past this line takes the
  // mode 2 case below, unless it is a filter output.
  if (CannotBeNative(t, false) && !exception) return {};
  const uint32_t mode = ModeOf(t, options);
  if (t.attributes->is_filter_output) {
    if (mode != 0) QXDK_WARN("The output of filter does not support specified output layout");
    return {};
  }
  const uint32_t bits = t.GetElementBitSize();
  const auto by_series = [&](uint32_t series) { return GetLayoutBySeries(series, bits); };
  switch (mode) {
    case 2:
      return {FindLayoutWithOrder(by_series(L_ALL_W), kOrderNchw, true)};
    case 3:
      return {LAYOUT_NHCW_2H2W64C};
    case 1: {
      // Inputs of at most 4 bytes per pixel take this path: 3 channels of 1 byte make 3, but 3
      // channels of 2 bytes make 6 and go on to the L_ALL_C variant.
      if (t.IsModelInput() && t.GetRealDim().c * t.GetElementByteSize() < 5) return {by_series(L_2H_32W_4C)};
      if (!t.attributes->special_output) return {FindNhwcVariant(by_series(L_ALL_C))};
      if (!t.IsModelOutput()) QXDK_INTERNAL_ERROR("RLE tensor must be model output.");
      if (t.GetRealDim().c != 1) QXDK_INTERNAL_ERROR("RLE tensor must be 1-channel");
      return {FindLayoutWithOrder(by_series(L_ALL_W), kOrderNhcw, true)};
    }
    default:
      return {};
  }
}

bool V31Config::DetermineNativeLayout(Tensor& t, const CompilerOptions& options) const {
  if (!t.IsModelInput() && !t.IsModelOutput()) QXDK_INTERNAL_ERROR("Only model input and output may be native");
  if (t.attributes->input_source != kInputFromDdr) QXDK_INTERNAL_ERROR("Only ddr input may be native");
  if (t.attributes->cpu_op_flag || t.attributes->special_output) return false;
  const uint32_t series = GetFeatureLayoutSeries(t.GetLayout());
  // Returns true only when the mark changes. Asking again for the value already recorded returns
  // false and leaves the tensor untouched.
  const auto set_native = [&t](uint32_t value) {
    if (t.attributes->reduced_alignment_set && t.attributes->reduced_alignment_layout == value) return false;
    t.SetReducedAlignment(value);
    return true;
  };
  switch (ModeOf(t, options)) {
    case 2:
      return series == L_ALL_W && set_native(LAYOUT_NCHW_NATIVE);
    case 1:
      if (series == L_ALL_C) return set_native(LAYOUT_NHWC_NATIVE);
      if (series == L_2H_32W_4C) {
        const T4<uint32_t>& dims = t.GetRealDim();
        const T4<uint32_t> block = GetLayoutBlockShape(t.GetLayout());
        const T4<uint32_t> alignment = t.GetMinAlignment();
        // Every minimum alignment must be a whole number of layout blocks. The zero test comes
        // first because the remainder by a zero block dimension would be undefined.
        for (uint32_t d = 0; d < 4; ++d) {
          if (block.dim(d) == 0 || alignment.dim(d) % block.dim(d) != 0) FailTensorAlignmentDim(t);
        }
        // The pixel must fit in one block along C: with a block of 4 channels, 3 channels go on
        // and 5 are left unmarked.
        if (dims.c > block.c) return false;
        return set_native(GetNhwcOrderStoreLayout(march, t.GetElementByteSize()));
      }
      return false;
    default:
      return false;
  }
}

}  // namespace qxdk
