// Every convolution's kernel and top and left padding brought to a combination the convolution
// hardware accepts: kernels grow by zero-filled weights, padding the hardware cannot take moves
// into a pad instruction in front of the convolution.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"

namespace qxdk {

namespace {

// The weight grown to `kernel_h` x `kernel_w`, the old taps moved down by `dh` and right by `dw`.
std::shared_ptr<Tensor> GrowWeight(Tensor& weight, uint32_t kernel_h, uint32_t kernel_w, uint32_t dh, uint32_t dw) {
  // The element type must be int8 because the copy below moves old_dims.c bytes for old_dims.c
  // elements; a wider type would need its size in the offsets and in the memcpy.
  if (weight.GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> old_dims = weight.GetRealDim();
  const std::vector<int8_t>& old_data = weight.GetData<int8_t>();
  std::shared_ptr<Tensor> grown = weight.Clone();
  grown->DetachFromParent();
  grown->name = "padded_" + weight.name;
  const T4<uint32_t> dims{old_dims.n, kernel_h, kernel_w, old_dims.c};
  grown->SetRealDim(dims);
  // Each tap not overwritten below stays 0 and so adds nothing to the convolution's sum. A weight
  // with no data keeps this all-zero buffer.
  std::vector<int8_t> data(size_t{dims.n} * dims.h * dims.w * dims.c, 0);
  if (!old_data.empty()) {
    for (uint32_t n = 0; n < old_dims.n; ++n) {
      for (uint32_t h = 0; h < old_dims.h; ++h) {
        for (uint32_t w = 0; w < old_dims.w; ++w) {
          // Both offsets walk N, H, W, C order. Growing 1x1 to 3x3 with dh = dw = 1 and 4
          // channels, the tap of kernel 0 goes from offset 0 to ((0 + 0 + 1) * 3 + 0 + 1) * 4 =
          // 16, the centre of the nine taps.
          const size_t from = ((size_t{n} * old_dims.h + h) * old_dims.w + w) * old_dims.c;
          const size_t to = ((size_t{n} * dims.h + h + dh) * dims.w + w + dw) * dims.c;
          std::memcpy(&data[to], &old_data[from], old_dims.c);
        }
      }
    }
  }
  grown->SetData(std::move(data));
  return grown;
}

// One pad instruction already made for an input: its amounts and its result, kept so that a later
// convolution with the same need can share it.
struct PadEntry {
  std::vector<uint32_t> pads;
  std::shared_ptr<Tensor> padded;
};

}  // namespace

// Rebuilds the instruction list in order, putting new pads directly before the convolution that
// first needs them. It reads conv_type, which DetermineConvKinds sets, so the classification has
// to come first.
void Compiler::PadConvInputs() {
  const MarchConfig& march = *march_config;
  // A multimap, since one input can feed convolutions that need different pad amounts.
  std::multimap<const Tensor*, PadEntry> pad_cache;
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != CONV || dynamic_cast<const ConvInst&>(*inst).conv_type == FULLY_CONNECTED) {
      rebuilt.push_back(inst);
      continue;
    }
    auto& conv = dynamic_cast<ConvInst&>(*inst);
    WindowParams s;
    conv.GetWindowParams(s);
    // The accepted combinations are looked up with this flag: it is set when the output batch is 1
    // and more than one PE is configured.
    const bool multi_pe = conv.outputs.at(0)->GetRealDim().n == 1 && options.pe_num > 1;
    const auto kind = static_cast<ConvKind>(conv.conv_type);
    const KernelAndPadding accepted = march.FindSupportedKernelAndPadding(
        kind, static_cast<int32_t>(conv.kernel[0]), static_cast<int32_t>(conv.kernel[1]),
        {s.pad_top, s.pad_left, s.pad_bottom, s.pad_right}, multi_pe);
    // A kernel height of 0 is the lookup's answer for no acceptable combination, and the compile
    // is refused with the user's layer name.
    if (accepted.kernel_h == 0) {
      RefuseByRule(SupportRuleId::kConvKernelPaddingForm, "Convolution layer \"", conv.GetLayerName(),
                   "\" kernel=", conv.kernel[0], "x", conv.kernel[1], ", padding_top=", s.pad_top,
                   ", padding_left=", s.pad_left, ", padding_bottom=", s.pad_bottom, ", padding_right=", s.pad_right);
    }
    const int32_t top = conv.padding[0];
    const int32_t left = conv.padding[1];
    const bool kernel_changes = accepted.kernel_h != static_cast<int32_t>(conv.kernel[0]) ||
                                accepted.kernel_w != static_cast<int32_t>(conv.kernel[1]);
    if (!kernel_changes && accepted.top == top && accepted.left == left) {
      rebuilt.push_back(inst);
      continue;
    }
    // The old taps shift by as much as the padding grows, so they still meet the same input
    // pixels. A 1x1 kernel with padding 0 taken to 3x3 with padding 1 has its tap moved by 1 in
    // both directions.
    if (kernel_changes) {
      Tensor* weight = conv.GetWeightInputStrict();
      std::shared_ptr<Tensor> grown =
          GrowWeight(*weight, static_cast<uint32_t>(accepted.kernel_h), static_cast<uint32_t>(accepted.kernel_w),
                     static_cast<uint32_t>(accepted.top - top), static_cast<uint32_t>(accepted.left - left));
      conv.ReplaceInput(weight, grown);
    }
    if (top > accepted.top || left > accepted.left) {
      // The same amount pads the bottom and the right, so the implied bottom and right padding of
      // the convolution shrink by it too.
      const auto d_top = static_cast<uint32_t>(std::max(top - accepted.top, 0));
      // With left padding 5 and 3 accepted, d_left is 2 and the padded input is 4 wider, 2 on
      // either side. A direction that needs no pad gives 0 through the max.
      const auto d_left = static_cast<uint32_t>(std::max(left - accepted.left, 0));
      const std::vector<uint32_t> pads{0, d_top, d_left, 0};
      const std::shared_ptr<Tensor> input = conv.inputs.at(0);
      std::shared_ptr<Tensor> padded;
      // Sharing is sound in list order: the cached pad was pushed to rebuilt before this
      // convolution, so its output is produced ahead of this use.
      for (auto [it, end] = pad_cache.equal_range(input.get()); it != end; ++it) {
        if (it->second.pads == pads) padded = it->second.padded;
      }
      if (padded == nullptr) {
        const T4<uint32_t> dims = input->GetRealDim();
        padded = input->Clone();
        padded->DetachFromParent();
        padded->name = input->name + "_PAD";
        padded->SetRealDim({dims.n, dims.h + 2 * d_top, dims.w + 2 * d_left, dims.c});
        padded->ResetFeatureType();
        std::shared_ptr<PadInst> pad = MakePadInst("pad_input_of_" + conv.name, input, padded);
        pad->pad_before_ = pads;
        pad->pad_after_ = pads;
        // The pad points at the instruction the convolution itself came from, if there is one, so
        // the origin link stays one step long.
        pad->SetOriginalInst(conv.original_inst != nullptr ? conv.original_inst.get() : &conv);
        pad->pe_number = conv.pe_number;
        pad->segment_id = conv.segment_id;
        rebuilt.push_back(std::move(pad));
        pad_cache.emplace(input.get(), PadEntry{pads, padded});
      }
      conv.inputs[0] = padded;
    }
    conv.kernel = {static_cast<uint32_t>(accepted.kernel_h), static_cast<uint32_t>(accepted.kernel_w)};
    conv.padding = {accepted.top, accepted.left};
    // The new name is the compiler's; the user's layer stays the one its messages name.
    if (conv.original_inst == nullptr && conv.layer_name.empty()) conv.layer_name = conv.name;
    conv.name = "padded_" + conv.name;
    rebuilt.push_back(inst);
  }
  // The list is swapped in after the loop, because the loop iterates over insts and inserting
  // there would invalidate its iterators.
  insts = std::move(rebuilt);
  completed_steps.insert(17);
}

}  // namespace qxdk
