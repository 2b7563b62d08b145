// The graph rewrites that Compile does itself on the second generation: reordered weights,
// channel-max output buffers and Conv3d sum-in conversion.
#include <unordered_map>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

constexpr int32_t kConvKindDepthwise = 3;

void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

void SetBufferType(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
  tensor.SetTensorType(kTensorSramBuffer);
}

// A copy of `source` that owns its attributes, named `name`.
std::shared_ptr<Tensor> DetachedCopy(Tensor& source, const std::string& name) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = name;
  return copy;
}

}  // namespace

void Compiler::ReorderWeights() {
  // Keyed by the weight's address for lookups only; nothing walks the map.
  std::unordered_map<const Tensor*, std::shared_ptr<Tensor>> reordered;
  reordered.max_load_factor(1.0f);
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type != CONV && type != CONV3D) continue;
    Tensor* weight = nullptr;
    Tensor* feature = inst->GetFeatureInput();
    bool depthwise = false;
    if (type == CONV) {
      weight = inst->GetWeightInputStrict();
      const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
      depthwise = conv != nullptr && conv->conv_type == kConvKindDepthwise;
    } else {
      // The rewrite reads input 1; a Conv3d without it cannot be reordered.
      QXDK_CHECK(inst->GetInputNumber() >= 2, "Conv3d ", inst->name, " has no weight input");
      weight = inst->GetInput(1);
      QXDK_CHECK(weight->GetTensorType() == kTensorWeight);
    }
    auto found = reordered.find(weight);
    if (found == reordered.end()) {
      std::shared_ptr<Tensor> replacement =
          steps_.create_reordered_weight(*march_config, weight->shared_from_this(), feature->GetLayout(),
                                         feature->GetElementBitSize() == 4, depthwise);
      found = reordered.emplace(weight, std::move(replacement)).first;
    }
    inst->ReplaceInput(weight, found->second);
  }
  completed_steps.insert(23);
}

void Compiler::AddChannelMaxBuffers() {
  const bool v3e = march_config->march == kMarchV3E;
  const uint32_t block_bytes = v3e ? 128 : 256;
  const uint32_t software_w_block = v3e ? 8 : 16;
  for (const auto& inst : insts) {
    if (inst->GetType() != CHANNEL_MAX) continue;
    QXDK_ASSERT(inst->GetInputNumber() == 1U);
    QXDK_CHECK(inst->GetInputNumber() == 1U);
    auto& cm = static_cast<ChannelMaxInst&>(*inst);
    Tensor& in = *inst->GetInput(0);
    Tensor& out = *inst->GetOutput();
    const uint32_t element_bytes = in.GetElementByteSize();
    const qxrt_layout_info_t* layout = nullptr;
    QXDK_CHECK(qxrtInternalGetLayoutInfo(&layout, in.GetLayout()) == 0, "no this order variant");
    QXDK_ASSERT(layout->block_n == 1);
    if (layout->block_h == 1 && layout->block_c == 1) continue;
    if (layout->block_h != 2 || layout->block_w != software_w_block) {
      FailAssertion("input_series.EqualExceptW(hardware_block_dim) || input_series.EqualExceptC(software_block_dim)",
                    QXDK_SOURCE_ID, __LINE__);
    }
    QXDK_ASSERT(cm.group_number <= 1U);
    QXDK_ASSERT(cm.return_choice == ChannelMaxInst::ReturnChoice::VALUE_ONLY);

    const uint32_t k = DivExactly<uint32_t>(8, element_bytes);
    const T4<uint32_t> in_real = in.GetRealDim();
    const T4<uint32_t> in_aligned = in.GetAlignedDim();
    const uint32_t reorder_c = in_real.c % k + k;

    std::shared_ptr<Tensor> max_buffer = DetachedCopy(in, "buf_output_8c_max_" + in.name);
    RequireRoot(*max_buffer);
    max_buffer->SetRealDim({in_real.n, in_real.h, in_real.w, k});
    max_buffer->SetAlignedDim({in_aligned.n, in_aligned.h, in_aligned.w, k});
    TensorAttributes& max_attributes = *max_buffer->attributes;
    max_attributes.min_sram_layout_alignment = in.attributes->min_sram_layout_alignment.Replace(3, k);
    max_attributes.min_loadstore_alignment = in.attributes->min_loadstore_alignment.Replace(3, k);
    max_attributes.buffer_block = max_attributes.min_loadstore_alignment;
    max_attributes.stage_dim_a = max_buffer->GetMinAlignment();
    max_buffer->ResetFeatureType();
    SetBufferType(*max_buffer);
    inst->inputs.push_back(max_buffer);

    const uint32_t m = DivExactly<uint32_t>(block_bytes, element_bytes);
    std::shared_ptr<Tensor> reorder_buffer = DetachedCopy(*max_buffer, "buf_output_reorder_" + max_buffer->name);
    RequireRoot(*reorder_buffer);
    const T4<uint32_t> max_real = max_buffer->GetRealDim();
    const T4<uint32_t> max_aligned = max_buffer->GetAlignedDim();
    reorder_buffer->SetRealDim({max_real.n, max_real.h, max_real.w, reorder_c});
    reorder_buffer->SetAlignedDim({max_aligned.n, max_aligned.h, AlignCeil(max_real.w, m), reorder_c});
    TensorAttributes& reorder_attributes = *reorder_buffer->attributes;
    reorder_attributes.min_sram_layout_alignment = max_attributes.min_sram_layout_alignment.Replace(2, m).Replace(3, 1);
    reorder_attributes.min_loadstore_alignment = max_attributes.min_loadstore_alignment.Replace(2, m).Replace(3, 1);
    reorder_attributes.buffer_block = reorder_attributes.min_loadstore_alignment;
    // The tiling unit follows the new alignments: a unit left from the input's 2h16w8c blocks is
    // finer than the all-width blocks of the output's layout, and no tile could be cut.
    reorder_attributes.stage_dim_a = reorder_buffer->GetMinAlignment();
    reorder_buffer->ResetFeatureType();
    SetBufferType(*reorder_buffer);
    reorder_attributes.is_reorder_buffer = true;
    reorder_attributes.layout = out.GetLayout();
    inst->inputs.push_back(reorder_buffer);
  }
}

void Compiler::ConvertConv3dSumins() {
  std::vector<std::shared_ptr<Inst>> rewritten;
  rewritten.reserve(insts.size());
  for (const auto& inst : insts) {
    Tensor* sumin = inst->GetType() == CONV3D ? inst->GetSuminInput() : nullptr;
    if (sumin == nullptr) {
      rewritten.push_back(inst);
      continue;
    }
    Tensor& output = *inst->GetOutput();
    if (!output.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
    if (output.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should set real dim vector first");
    if (sumin->GetRealDim().c == output.GetRealDim().c) {
      rewritten.push_back(inst);
      continue;
    }
    std::shared_ptr<Tensor> sumin_shared = sumin->shared_from_this();
    // The target is the output's allocated (channel-padded) stride when it has one.
    const std::vector<uint32_t>& target = output.attributes->aligned_dim_vector.empty()
                                              ? output.GetRealDimVector()
                                              : output.attributes->aligned_dim_vector;
    std::vector<std::shared_ptr<Inst>> added =
        steps_.build_conv3d_sumin_conversion(*march_config, sumin_shared, target);
    QXDK_CHECK(!added.empty() && added.back()->GetOutputNumber() == 1, "the sum-in conversion of ", inst->name,
               " gives no single output");
    Inst* origin = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
    for (const auto& new_inst : added) new_inst->SetOriginalInst(origin);
    inst->ReplaceInput(sumin, added.back()->outputs[0]);
    rewritten.insert(rewritten.end(), added.begin(), added.end());
    rewritten.push_back(inst);
  }
  insts = std::move(rewritten);
}

}  // namespace qxdk
