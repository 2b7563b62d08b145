// Compiler::LowerConcatLayers on the first generation: the channel parts of concatenations and
// splits along C, of grouped channel maxima and of space-to-depth reshapes are moved to aligned
// channel offsets, the expanded tensors joined to their neighbours directly or through alignment
// convolutions, and the data layouts fixed again after a change.
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "backend/codegen_list_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "compiler/codegen/channel_parts.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/ddr_inst.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

// The largest channel count of an aligned concatenation output.
constexpr uint32_t kMaxConcatChannels = 2048;
// The most input channels of a group the convolution unit reads, and so of the map an alignment
// convolution moves the parts of.
constexpr uint32_t kMaxAlignConvInputChannels = 2048;

void RequireMapper(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInCodegen();
}

const Inst* LayerOf(const Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// The expanded extent of a concatenation's or split's parts: the last part's end.
uint32_t PartsTotal(const ChannelParts& parts) {
  return parts.empty() ? 0 : static_cast<uint32_t>(parts.back().offset + parts.back().size);
}

// The state one visit of the sweep shares with the two expansions.
struct Sweep {
  Compiler& compiler;
  std::shared_ptr<Inst> inst;  // held for the whole visit: insertions cannot free it
  size_t position = 0;
  bool changed = false;

  void Insert(size_t at, std::shared_ptr<Inst> added) {
    compiler.insts.insert(compiler.insts.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
  }

  // The visited instruction's only output becomes a copy of it expanded to `total` channels.
  void ExpandOutputChannels(uint32_t total, const ChannelParts& parts) {
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR("There should be only one output");
    const std::shared_ptr<Tensor> old = inst->outputs[0];
    std::shared_ptr<Tensor> expanded = old->Clone();
    RequireMapper(*old);
    const T4<uint32_t> dims = old->GetRealDim();
    ExpandTensor(expanded, 3, total, parts);
    if (NeedsAlignConv(compiler, *old, *inst, true)) {
      Insert(position + 1, MakeAlignConv(expanded, old, parts, *inst));
      ++position;  // the alignment convolution is not visited
    } else {
      for (const Inst* reader : FindReaders(compiler.insts, *old)) {
        auto* conv = const_cast<ConvInst*>(dynamic_cast<const ConvInst*>(reader));
        if (reader->GetType() != CONV || conv == nullptr) {
          QXDK_INTERNAL_ERROR("Come here, this instruction must be convolution");
        }
        if (conv->GetGroupNumber() != 1 || conv->GetSuminInputAndKind().first != nullptr) {
          QXDK_INTERNAL_ERROR("Come here, this convolution can not be group convolution or resnet");
        }
        std::shared_ptr<Tensor> weight = conv->GetWeightInputStrict()->Clone();
        ExpandTensor(weight, 3, total, parts);
        conv->SetWeightInput(weight);
        conv->ReplaceInput(old.get(), expanded);
      }
    }
    inst->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(dims.n, dims.h, dims.w, total)));
    inst->ReplaceOutput(old.get(), expanded);
    changed = true;
  }

  // The visited instruction's only input becomes a copy of it expanded to `total` channels.
  void ExpandInputChannels(uint32_t total, const ChannelParts& parts) {
    if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR("There should be only one input");
    const std::shared_ptr<Tensor> old = inst->inputs[0];
    std::shared_ptr<Tensor> expanded = old->Clone();
    RequireMapper(*old);
    const T4<uint32_t> dims = old->GetRealDim();
    ExpandTensor(expanded, 3, total, parts);
    const std::vector<const Inst*> definers = FindWriters(compiler.insts, *old);
    if (definers.size() > 1) QXDK_INTERNAL_ERROR("The definers number should not more than 1");
    if (NeedsAlignConv(compiler, *old, *inst, false)) {
      Insert(position, MakeAlignConv(old, expanded, parts, *inst));
      ++position;  // back on the visited instruction
    } else {
      // Only a definer can produce the expanded layout itself; a tensor without one (a constant
      // no model input carries) has nobody to take it over.
      if (definers.empty()) QXDK_INTERNAL_ERROR("tensor ", old->name, " to expand has no definer");
      auto& definer = const_cast<Inst&>(*definers.front());
      ExpandTensor(definer.GetWeightInputStrict()->shared_from_this(), 0, total, parts);
      ExpandTensor(definer.GetBiasInputStrict()->shared_from_this(), 0, total, parts);
      if (Tensor* padded = definer.FindLastKind3Input()) ExpandTensor(padded->shared_from_this(), 0, total, parts);
      definer.ReplaceOutput(old.get(), expanded);
      definer.SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(dims.n, dims.h, dims.w, total)));
    }
    inst->ReplaceInput(old.get(), expanded);
    changed = true;
  }
};

// The block the channel parts of a concatenation or split of `whole` align to.
T4<uint32_t> PartBlock(const ConcatSplitInst& inst, const Tensor& whole) {
  return inst.GetViewMode() ? whole.GetDdrBlockDim() : whole.GetAlignmentDim();
}

void AlignChannelMax(Sweep& sweep, const ChannelMaxInst& cm) {
  const Tensor& in = *sweep.inst->inputs.at(0);
  RequireMapper(in);
  const uint32_t groups = cm.group_number;
  const uint32_t alignment = in.GetMinAlignment().c;
  if (groups <= 1) return;
  const uint32_t per_group = DivExactly<uint32_t>(in.GetRealDim().c, groups);
  if (alignment == 0 || per_group % alignment == 0) return;
  const uint32_t step = AlignCeil<uint32_t>(per_group, std::max<uint32_t>(alignment, 8));
  ChannelParts parts;
  for (uint32_t i = 0; i < groups; ++i) {
    parts.push_back({static_cast<int32_t>(i * step), static_cast<int32_t>(per_group)});
  }
  sweep.ExpandInputChannels(step * groups, parts);
}

void AlignSpaceToDepth(Sweep& sweep, const ReshapeInst& reshape) {
  const Tensor& in = *sweep.inst->inputs.at(0);
  RequireMapper(in);
  const T4<uint32_t> block = in.GetAlignmentDim();
  const uint32_t channels = in.GetRealDim().c;
  const uint32_t step = AlignCeil<uint32_t>(channels, block.c);
  const uint32_t factors = reshape.factor_h_ * reshape.factor_w_;
  if (reshape.reshape_mode_ != 0 || factors <= 1 || channels == step) return;
  ChannelParts parts;
  for (uint32_t k = 0; k < factors; ++k)
    parts.push_back({static_cast<int32_t>(k * step), static_cast<int32_t>(channels)});
  sweep.ExpandOutputChannels(step * factors, parts);
}

void SettleIdentityFit(const Inst& fit) {
  Tensor& in = *fit.inputs.at(0);
  Tensor& out = *fit.outputs.at(0);
  if (in.GetLayout() != out.GetLayout()) QXDK_INTERNAL_ERROR();
  out.SetAlignedDim(in.GetRealDim() + in.extra_alignment);
  out.SetDdrDim(in.attributes->ddr_dim);
}

void AlignConcat(Sweep& sweep, ConcatSplitInst& concat) {
  Tensor& whole = *concat.OutputAt();
  const T4<uint32_t> block = PartBlock(concat, whole);
  bool aligned = true;
  for (size_t i = 0; i + 1 < concat.inputs.size(); ++i) {
    RequireMapper(*concat.inputs[i]);
    aligned = aligned && concat.inputs[i]->GetRealDim().c % block.c == 0;
  }
  if (aligned) return;
  if (concat.GetViewMode() && whole.IsModelOutput()) {
    concat.view_mode = 0;
    (void)whole.GetAlignmentDim();
    // The parts are copied into the whole in SRAM now: each keeps DDR of its own.
    for (const auto& part : concat.inputs) part->GetParentOrSelf()->StopSharingDdrWith(whole);
  }
  if (!(concat.GetInputNumber() >= 2 && !concat.GetViewMode())) {
    FailAssertion("IsConcat() && !IsDdrLayer()", QXDK_SOURCE_ID, __LINE__);
  }
  concat.aligned_parts = true;
  ChannelParts parts;
  for (uint32_t i = 0; i < concat.GetInputNumber(); ++i) {
    const Tensor* input = concat.inputs[i].get();
    RequireMapper(*input);
    parts.push_back({concat.GetSmallTensorOffset(input, i).c, static_cast<int32_t>(input->GetRealDim().c)});
  }
  const uint32_t total = PartsTotal(parts);
  if (total > kMaxConcatChannels) {
    // Where the parts end depends on the layouts chosen for them, known only from here on.
    RefuseByRuleAsError(
        SupportRuleId::kFirstGenerationConcatChannels,
        "Concat output channel too big. Compiler cannot handle this layer. Layer name: ", LayerOf(concat)->name);
  }
  sweep.ExpandOutputChannels(total, parts);
}

void AlignSplit(Sweep& sweep, ConcatSplitInst& slice, std::set<const Inst*>& handled) {
  const Inst* key = LayerOf(slice);
  if (!handled.insert(key).second) return;
  Tensor* whole = slice.InputAt();
  std::vector<ConcatSplitInst*> siblings;
  for (const auto& candidate : sweep.compiler.insts) {
    if (candidate->GetType() != CONCAT_SPLIT || LayerOf(*candidate) != key) continue;
    if (candidate->inputs.empty()) QXDK_INTERNAL_ERROR();
    if (candidate->inputs.size() >= 2 || candidate->inputs[0].get() != whole) continue;
    siblings.push_back(static_cast<ConcatSplitInst*>(candidate.get()));
  }
  T4<uint32_t> block = PartBlock(slice, *whole);
  const std::vector<int32_t> sizes = slice.split_size_;
  bool aligned = true;
  for (size_t i = 0; i + 1 < sizes.size(); ++i) aligned = aligned && sizes[i] % static_cast<int32_t>(block.c) == 0;
  if (aligned) return;
  if (slice.GetViewMode() && whole->IsModelInput()) {
    for (ConcatSplitInst* sibling : siblings) {
      sibling->view_mode = 0;
      for (const auto& part : sibling->outputs) part->GetParentOrSelf()->StopSharingDdrWith(*whole);
    }
    block = whole->GetAlignmentDim();
  }
  const uint32_t unit = block.c;
  const auto part_offset = [](const ConcatSplitInst& s) { return s.GetSmallTensorOffset(s.OutputAt(), 0).c; };
  std::stable_sort(siblings.begin(), siblings.end(), [&](const ConcatSplitInst* a, const ConcatSplitInst* b) {
    return part_offset(*a) < part_offset(*b);
  });
  ChannelParts parts;
  int32_t offset = 0;
  for (int32_t size : sizes) {
    parts.push_back({offset, size});
    offset += static_cast<int32_t>(AlignCeil<uint32_t>(static_cast<uint32_t>(size), unit));
  }
  // Where no writer of the whole writes the parts at their blocks itself, a 1x1 convolution reads
  // every channel of the whole to move them there; its weight alone would hold the square of the
  // channel count, so a wider whole is refused before the weight is made.
  RequireMapper(*whole);
  const uint32_t channels = whole->GetRealDim().c;
  if (channels > kMaxAlignConvInputChannels && NeedsAlignConv(sweep.compiler, *whole, *sweep.inst, false)) {
    RefuseByRule(SupportRuleId::kFirstGenerationSplitChannels, "layer \"", key->name, "\": a split along C of the ",
                 channels, " channels of \"", whole->name, "\" into parts that do not all start on a block of ", unit,
                 " channels is not supported on the first generation, which moves the parts onto blocks by a 1x1 "
                 "convolution of at most ",
                 kMaxAlignConvInputChannels, " input channels");
  }
  sweep.ExpandInputChannels(PartsTotal(parts), parts);
  for (size_t i = 0; i < siblings.size(); ++i) {
    ConcatSplitInst& sibling = *siblings[i];
    if (sibling.inputs.size() > 1) QXDK_INTERNAL_ERROR();
    QXDK_CHECK(i < parts.size(), "split ", key->name, " has more slices than parts");
    sibling.fixed_offset = parts[i].offset;
    if (slice.inputs.size() != 1 || sibling.inputs.size() != 1) QXDK_INTERNAL_ERROR();
    sibling.SetFirstInput(slice.inputs[0]);
  }
}

// A split slice has one output at a known offset along an axis of the four.
void CheckSplitSlices(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    if (inst->GetType() != CONCAT_SPLIT || inst->GetInputNumber() > 1) continue;
    const auto& slice = static_cast<const ConcatSplitInst&>(*inst);
    const Tensor* out = slice.OutputAt();
    if (slice.direction < 0 || slice.direction > 3) FailInvalidDirection(slice.direction);
    const int32_t offset = slice.GetSmallTensorOffset(out, 0).dim(static_cast<uint32_t>(slice.direction));
    if (offset == std::numeric_limits<int32_t>::max() || slice.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  }
}

// Every tensor gives up the alignments, view links and DDR sharing of view parts derived from its
// old layout.
void ForgetLayoutFacts(const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    if (!inst->GetViewMode()) continue;
    auto* ddr = dynamic_cast<DdrInst*>(inst.get());
    if (ddr != nullptr) ddr->StopSharingDdrOfViewParts();
  }
  for (Tensor* tensor : CollectUniqueTensors(insts.begin(), insts.end())) {
    if (!tensor->IsRoot()) FailAttributesFromRootInCodegen();
    TensorAttributes& a = *tensor->attributes;
    a.min_loadstore_alignment = T4<uint32_t>();
    a.min_sram_layout_alignment = T4<uint32_t>();
    tensor->extra_alignment = T4<uint32_t>();
    if (std::shared_ptr<Tensor> big = a.view_root.lock()) big->attributes->view_pieces.erase(tensor);
    a.view_root.reset();
  }
}

}  // namespace

void Compiler::LowerConcatLayers() {
  if (march_config->march != kMarchQ7 && march_config->march != kMarchQ7A) return;
  CheckSplitSlices(insts);
  if (completed_steps.count(6) == 0 || completed_steps.count(0) != 0 || completed_steps.count(1) != 0) {
    QXDK_INTERNAL_ERROR();
  }
  std::set<const Inst*> handled_splits;  // membership only
  Sweep sweep{*this, nullptr};
  for (sweep.position = 0; sweep.position < insts.size(); ++sweep.position) {
    sweep.inst = insts[sweep.position];
    Inst& inst = *sweep.inst;
    switch (inst.GetType()) {
      case CHANNEL_MAX:
        AlignChannelMax(sweep, static_cast<const ChannelMaxInst&>(inst));
        break;
      case RESHAPE:
        AlignSpaceToDepth(sweep, static_cast<const ReshapeInst&>(inst));
        break;
      case STEPWISE_FIT:
        if (static_cast<const StepwiseFitInst&>(inst).fit_mode_ == 0) SettleIdentityFit(inst);
        break;
      case CONCAT_SPLIT: {
        auto& concat_split = static_cast<ConcatSplitInst&>(inst);
        if (concat_split.direction != 3) break;
        if (concat_split.GetInputNumber() >= 2) {
          AlignConcat(sweep, concat_split);
        } else {
          AlignSplit(sweep, concat_split, handled_splits);
        }
        break;
      }
      default:
        break;
    }
  }
  if (sweep.changed) {
    ForgetLayoutFacts(insts);
    steps_.apply_data_layouts(*this);
  }
  VerifyRootTensors();
  completed_steps.insert(32);
}

}  // namespace qxdk
