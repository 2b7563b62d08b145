// DetermineDdrDimensions: the alignments, aligned dims and DDR dims that DDR allocation and code
// generation size tensors from. The layout alignment is kept in `min_sram_layout_alignment` and
// the DDR block alignment in `min_loadstore_alignment`, the pair Tensor::GetMinAlignment combines.
#include <algorithm>
#include <numeric>
#include <set>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "compiler/ddr_dimensions.h"
#include "inst/conv_insts.h"
#include "inst/ddr_inst.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_types.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

using U4 = T4<uint32_t>;

U4 Max(const U4& a, const U4& b) {
  return U4(std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c));
}

uint32_t OrOne(uint32_t v) { return v == 0 ? 1 : v; }

// lcm(x, 0) and lcm(0, x) are 0, as std::lcm gives.
uint32_t Lcm(uint32_t a, uint32_t b) { return std::lcm(a, b); }

TensorAttributes& RootOf(Tensor* t) {
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *t->attributes;
}

U4 BlockOf(const Tensor& t) { return GetLayoutBlockShape(t.GetLayout()); }

// The block check: the minimum alignment must be a whole number of layout blocks.
U4 CheckedBlock(const Tensor& t) {
  const U4 block = BlockOf(t);
  if (!(t.GetMinAlignment() % block == U4(0, 0, 0, 0))) FailTensorAlignmentDim(t);
  return block;
}

void CheckRealDimsSet(const Tensor& t) {
  if (t.real_dim.n == 0 || t.real_dim.h == 0 || t.real_dim.w == 0 || t.real_dim.c == 0) {
    QXDK_INTERNAL_ERROR("Tensor ", t.name, "'s real dims are not set");
  }
}

uint32_t ElementBytes(const Tensor& t) {
  const uint32_t bytes = t.GetElementBitSize() / 8;
  if (bytes == 0) QXDK_INTERNAL_ERROR("Tensor ", t.name, " has elements narrower than a byte");
  return bytes;
}

// True for a weak link that was ever set, even when its tensor is gone.
bool IsLinkSet(const std::weak_ptr<Tensor>& link) {
  const std::weak_ptr<Tensor> none;
  return link.owner_before(none) || none.owner_before(link);
}

// One DDR row of an accelerator tensor covers at least one DDR access: the block grows along the
// innermost direction of the DDR order until it holds bus_width bytes.
void WidenToOneDdrAccess(const MarchConfig& march, const Tensor& t, U4& k) {
  const TensorAttributes& a = *t.attributes;
  const Tensor* source = &t;
  std::shared_ptr<Tensor> linked;
  if (IsLinkSet(a.linked_tensor)) {
    linked = a.linked_tensor.lock();
    if (linked == nullptr) QXDK_INTERNAL_ERROR("Tensor ", t.name, "'s linked tensor has expired");
    source = linked.get();
  }
  const U4 block = source->GetDdrBlockDim();
  const int32_t order = source->GetDdrLayoutParam();
  const uint64_t bytes = DivExactlyBy8(uint64_t{block.reduceMultiply()} * t.GetElementBitSize());
  if (bytes >= march.bus_width) return;
  if (a.manual_valid_ddr_block) {
    QXDK_INTERNAL_ERROR("software transposed tensor has manually set valid DDR block, so it should not come here");
  }
  if (bytes == 0 || march.bus_width % bytes != 0) {
    QXDK_INTERNAL_ERROR("Tensor ", t.name, "'s DDR block of ", bytes, " bytes does not divide one DDR access");
  }
  const auto k_rows = static_cast<uint32_t>(march.bus_width / bytes);
  const int32_t d = OrderTypeToDimPermutation(static_cast<uint32_t>(order))[0];
  if (d < 0 || d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
  const auto dir = static_cast<uint32_t>(d);
  k.dim(dir) = std::max(k.dim(dir), k_rows * block.dim(dir));
}

void DetermineDdrBlockAlignment(const MarchConfig& march, Tensor* t) {
  TensorAttributes& a = RootOf(t);
  U4 k = CheckedBlock(*t);
  if (a.tensor_type != 0 && a.tensor_type != 5) k = Max(k, a.min_sram_layout_alignment);
  if (a.input_source == kInputFromResizer) {
    if (a.region != kFeatureModelInput) QXDK_INTERNAL_ERROR("resizer input ", t->name, " must be a model input");
    // The resizer writes whole W granules; the layer groups and the load code read the input in
    // them, so its DDR block must hold one.
    const uint32_t w_unit = ResizerWidthAlignment(march);
    k = U4(OrOne(k.n), OrOne(k.h), std::max(k.w, w_unit), OrOne(k.c));
    if (w_unit == 0 || march.resizer_config.resizer_min_width < w_unit ||
        march.resizer_config.resizer_min_width % w_unit != 0) {
      QXDK_INTERNAL_ERROR("resizer minimum width must be a multiple of the resizer width alignment");
    }
    CheckRealDimsSet(*t);
    if (t->real_dim.h < march.resizer_config.resizer_min_height)
      k.h = std::max(AlignCeil(march.resizer_config.resizer_min_height, k.h), k.h);
    if (t->real_dim.w < march.resizer_config.resizer_min_width)
      k.w = std::max(AlignCeil(march.resizer_config.resizer_min_width, k.w), k.w);
  } else if (a.input_source == kInputFromPyramid) {
    if (a.region != kFeatureModelInput) QXDK_INTERNAL_ERROR("pyramid input ", t->name, " must be a model input");
    k = U4(OrOne(k.n), OrOne(k.h), std::max(k.w, march.bus_width), OrOne(k.c));
  }
  if (a.software_transposed) {
    if (a.software_transpose_kind != 2) QXDK_INTERNAL_ERROR("not implemented");
    k.w = std::max(k.w, march.bus_width / ElementBytes(*t));
  }
  if (a.tnx_op_flag) WidenToOneDdrAccess(march, *t, k);
  if (a.bus_aligned_channels && IsSecondGenerationMarch(march.march)) {
    const uint32_t e = ElementBytes(*t);
    k = k.AlignCeil(U4(1, 1, 1, AlignCeil(march.bus_width, e) / e));
  }
  a.min_loadstore_alignment = k;
}

void SetAlignedAndDdrDims(const MarchConfig& march, Tensor* t) {
  TensorAttributes& a = RootOf(t);
  const U4 m = t->GetMinAlignment();
  const std::vector<uint32_t>& p = a.ddr_padding;
  const uint32_t w_before = p.at(0), h_before = p.at(1), w_after = p.at(2), h_after = p.at(3);
  CheckRealDimsSet(*t);
  const U4 real = t->real_dim;
  U4 m2 = m;
  if (a.bus_aligned_channels && IsSecondGenerationMarch(march.march)) m2.c = a.min_loadstore_alignment.c;
  t->SetAlignedDim(real.AlignCeil(m));
  t->SetDdrDim(U4(real.n, real.h + h_before + h_after, real.w + w_before + w_after, real.c).AlignCeil(m2));
}

bool HasTransposeMarks(const TensorAttributes& a) { return a.software_transposed || a.manual_valid_ddr_block; }

void ApplyViewDims(const MarchConfig& march, const Inst& inst) {
  const int32_t type = inst.GetType();
  if (!inst.GetViewMode()) {
    if (type != REORDER || !inst.GetPeRange()) return;
    if (inst.inputs.size() != 1 || inst.outputs.size() != 1) QXDK_INTERNAL_ERROR("reorder must have one input");
    Tensor* in = inst.inputs[0].get();
    Tensor* out = inst.outputs[0].get();
    TensorAttributes& o = RootOf(out);
    const U4 ib = in->attributes->min_loadstore_alignment;
    o.min_loadstore_alignment = U4(o.min_sram_layout_alignment.n, ib.h, ib.w, ib.c);
    const uint32_t q = inst.pe_number;
    const U4 ie = in->extra_alignment;
    out->extra_alignment = U4(q == 0 ? 0 : (q - in->real_dim.n % q) % q, ie.h, ie.w, ie.c);
    out->SetDdrDim(out->real_dim.AlignCeil(out->GetMinAlignment()));
    return;
  }
  const auto* ddr = dynamic_cast<const DdrInst*>(&inst);
  if (ddr == nullptr) QXDK_INTERNAL_ERROR(inst.name, " works as a view but is no DDR layer");
  const auto& whole_side = ddr->IsJoining() ? inst.outputs : inst.inputs;
  if (whole_side.size() != 1) QXDK_INTERNAL_ERROR(inst.name, " must have exactly one joined tensor");
  Tensor* joined = whole_side[0].get();
  const std::vector<Tensor*> pieces = ddr->GetSmallTensors();
  if (type == RESHAPE || type == CHANGE_VIEW) {
    for (Tensor* piece : pieces) piece->SetDdrDim(piece->GetAlignedDim());
    return;
  }
  const TensorAttributes& j = *joined->attributes;
  if (ddr->TouchesModelIo(march)) {
    // Moved through DDR by the runtime: nothing may have bound the pieces as views.
    if (!j.view_pieces.empty()) QXDK_INTERNAL_ERROR(joined->name, " touches a model tensor but has view pieces");
    for (Tensor* piece : pieces) {
      if (!piece->attributes->view_root.expired()) {
        QXDK_INTERNAL_ERROR(piece->name, " of ", inst.name, " touches a model tensor but is bound as a view");
      }
    }
    return;
  }
  if (j.view_pieces.empty()) QXDK_INTERNAL_ERROR(joined->name, " of the view ", inst.name, " has no view pieces");
  if (HasTransposeMarks(j)) QXDK_INTERNAL_ERROR(joined->name, " of the view ", inst.name, " is transposed by software");
  for (Tensor* piece : pieces) {
    if (piece->attributes->view_root.expired()) {
      QXDK_INTERNAL_ERROR(piece->name, " of the view ", inst.name, " is not bound to its joined tensor");
    }
    if (HasTransposeMarks(*piece->attributes)) {
      QXDK_INTERNAL_ERROR(piece->name, " of the view ", inst.name, " is transposed by software");
    }
    // The piece lives inside the joined tensor's DDR image, so its DDR dims are the joined
    // tensor's rather than its own aligned dims, which Tensor::SetDdrDim would insist on.
    RootOf(piece).ddr_dim = j.ddr_dim;
  }
}

void Raise(Tensor* t, const U4& to) {
  TensorAttributes& a = RootOf(t);
  a.stage_dim_a = Max(a.stage_dim_a, to);
}

// The weights and biases whose final alignment a convolution rule has set.
using ConvOperandSet = std::set<const TensorAttributes*>;

// The convolution rule; true when it changed the sumin's or the feature input's final alignment,
// which the rules of earlier Insts may have read, or that of a weight or bias another
// convolution's rule set (`set_by_rules`): the phase convolutions of one transposed convolution
// share its bias, and each half of a convolution that two units share takes the same half of its
// bias, so every convolution that reads a bias must be cut into halves where the bias is.
bool ApplyConvRule(const MarchConfig& march, const ConvInst& conv, ConvOperandSet& set_by_rules) {
  Tensor* in = conv.inputs.at(0).get();
  Tensor* weight = conv.inputs.at(1).get();
  Tensor* bias = conv.inputs.at(2).get();
  Tensor* out = conv.outputs.at(0).get();
  if (weight->attributes->tensor_type != kTensorWeight || bias->attributes->tensor_type != kTensorBias) {
    QXDK_INTERNAL_ERROR("Convolution ", conv.name, " has a wrong weight or bias kind");
  }
  const bool v31 = march.march == kMarchV31;
  const U4 fo = out->attributes->stage_dim_a;
  const U4 fi = in->attributes->stage_dim_a;
  uint32_t c = std::max({fo.c, weight->attributes->stage_dim_a.n, bias->attributes->stage_dim_a.n});
  const uint32_t group_in = conv.GetGroupInputChannel().first;
  const uint32_t per_group_out = conv.GetChannelPerGroup(false).first;
  if (v31 && conv.conv_type == DEPTHWISE) c = std::max(c, fi.c);
  if (v31 && conv.conv_type == GROUP_BY_SW) {
    const uint32_t g = group_in == 0 ? 0 : Lcm(fi.c, group_in) / group_in * per_group_out;
    c = Lcm(c, g);
  }
  Tensor* sumin = conv.GetSuminInput();
  U4 next(fo.n, fo.h, fo.w, c);
  if (sumin != nullptr) {
    const U4 fs = sumin->attributes->stage_dim_a;
    next = U4(std::max(fo.n, fs.n), std::max(fo.h, fs.h), std::max(fo.w, fs.w), std::max(c, fs.c));
  }
  if (IsSecondGenerationMarch(march.march)) next.h = 8;
  RootOf(out).stage_dim_a = next;
  bool changed = false;
  for (Tensor* operand : {weight, bias}) {
    TensorAttributes& a = RootOf(operand);
    const bool set_before = !set_by_rules.insert(&a).second;
    if (set_before && a.stage_dim_a.n != next.c) changed = true;
    a.stage_dim_a.n = next.c;
  }
  if (sumin != nullptr && !(sumin->attributes->stage_dim_a == next)) {
    RootOf(sumin).stage_dim_a = next;
    changed = true;
  }
  if (!v31) return changed;
  uint32_t want = fi.c;
  if (conv.conv_type == DEPTHWISE) {
    want = next.c;
  } else if (conv.conv_type == GROUP_BY_SW) {
    const uint32_t k = per_group_out == 0 ? 0 : Lcm(next.c, per_group_out) / per_group_out * group_in;
    want = Lcm(fi.c, k);
  } else {
    return changed;
  }
  if (in->attributes->stage_dim_a.c != want) {
    const U4 m = in->GetMinAlignment();
    RootOf(in).stage_dim_a = U4(m.n, m.h, m.w, want);
    changed = true;
  }
  return changed;
}

// Unlike the other rules this one replaces the output's final alignment.
void ApplyConv3dRule(const MarchConfig& march, const Inst& inst, Tensor* o, const U4& m) {
  const U4 weight = CheckedBlock(*inst.inputs.at(1));
  const U4 bias = CheckedBlock(*inst.inputs.at(2));
  U4 x(m.n, m.h, m.w, std::max({m.c, weight.n, bias.n}));
  if (inst.inputs.size() > 3 && inst.inputs[3] != nullptr) {
    const int32_t kind = inst.inputs[3]->GetTensorType();
    if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) {
      QXDK_INTERNAL_ERROR(inst.name, "'s fourth input is no sumin");
    }
    x = Max(x, CheckedBlock(*inst.inputs[3]));
  }
  if (IsSecondGenerationMarch(march.march)) x.h = 8;
  RootOf(o).stage_dim_a = x;
}

// One rule for one Inst; true when the sweep must start again.
bool ApplyFinalAlignmentRule(const MarchConfig& march, const Inst& inst, ConvOperandSet& set_by_rules) {
  const bool second = IsSecondGenerationMarch(march.march);
  const int32_t type = inst.GetType();
  if (type == CONV) return ApplyConvRule(march, static_cast<const ConvInst&>(inst), set_by_rules);
  if (type != WARPING && type != FILTER && type != CONVERT_ENDIAN && type != SPLIT_CHANNEL_MAX &&
      type != CONVERT_BETWEEN_INT8_AND_UINT8 && type != FOLD_ARGMAX_RESULT && !(type == REORDER && second) &&
      type != SPACE_TO_BATCH && type != CHANNEL_MAX && type != CONV3D && !(type == MATRIX_MULTIPLY && !second)) {
    return false;
  }
  if (inst.outputs.size() != 1) QXDK_INTERNAL_ERROR(inst.name, " must have exactly one output");
  Tensor* o = inst.outputs[0].get();
  const U4 m = o->GetMinAlignment();
  switch (type) {
    case WARPING:
      if (inst.inputs.size() < 2) QXDK_INTERNAL_ERROR(inst.name, " must have at least two inputs");
      Raise(o, Max(m, CheckedBlock(*inst.inputs[1])));
      break;
    case FILTER:
      if (second) {
        const U4 b1 = CheckedBlock(*inst.inputs.at(1));
        Raise(o, Max(Max(m, CheckedBlock(*inst.inputs.at(0))), b1));
      } else {
        Raise(o, Max(m, CheckedBlock(*inst.inputs.at(0))));
      }
      break;
    case CONVERT_ENDIAN: {
      // The bytes of each element are swapped where they lie: the output is cut along W where its
      // input is.
      const uint32_t w = std::max({m.w, 2u, inst.inputs.at(0)->attributes->stage_dim_a.w});
      Raise(o, U4(OrOne(m.n), OrOne(m.h), w, std::max(m.c, 16u)));
      break;
    }
    case SPLIT_CHANNEL_MAX:
      Raise(o, U4(OrOne(m.n), OrOne(m.h), std::max(m.w, 32u), OrOne(m.c)));
      break;
    case CONVERT_BETWEEN_INT8_AND_UINT8:
      Raise(o, U4(OrOne(m.n), OrOne(m.h), std::max(m.w, 32u), std::max(m.c, 4u)));
      break;
    case FOLD_ARGMAX_RESULT:
      Raise(o, U4(OrOne(m.n), OrOne(m.h), std::max(m.w, 32u), std::max(m.c, 2u)));
      break;
    case REORDER:
      if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR(inst.name, " must have exactly one input");
      Raise(o, Max(m, inst.inputs[0]->GetMinAlignment()));
      break;
    case SPACE_TO_BATCH: {
      const auto& s2b = dynamic_cast<const SpaceToBatchInst&>(inst);
      Raise(o, U4(std::max(s2b.block_h_ * s2b.block_w_, m.n), OrOne(m.h), OrOne(m.w), OrOne(m.c)));
      break;
    }
    case CHANNEL_MAX: {
      const auto& channel_max = dynamic_cast<const ChannelMaxInst&>(inst);
      const Tensor& in = *inst.inputs.at(0);
      // `reserved` holds the channel maximum's H multiplier (the group count after grouping).
      uint32_t h = m.h * static_cast<uint32_t>(channel_max.reserved);
      const U4 narrow_block(1, 2, march.march == kMarchV3E ? 8 : 16, 8 / ElementBytes(in));
      if (BlockOf(in) == narrow_block && channel_max.return_choice == 2) h = AlignCeil(h, 2u);
      Raise(o, U4(m.n, h, m.w, m.c));
      break;
    }
    case CONV3D:
      ApplyConv3dRule(march, inst, o, m);
      break;
    case MATRIX_MULTIPLY: {
      // The first generation's 1x1 convolution reads the rows of A (along W) from the start of
      // one of its blocks: a tile of the product starts at a multiple of A's block width.
      const U4 a = CheckedBlock(*inst.inputs.at(0));
      Raise(o, U4(m.n, m.h, std::max(m.w, a.w), m.c));
      break;
    }
    default:
      break;
  }
  return false;
}

}  // namespace

void DetermineDdrDimensions(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  const std::vector<Tensor*> tensors = CollectUniqueTensors(insts.begin(), insts.end());
  {
    const TensorAlignmentMap layout = march.DetermineTensorAlignments(std::vector<std::shared_ptr<Inst>>(insts));
    for (Tensor* t : tensors) RootOf(t).min_sram_layout_alignment = layout.at(t);
  }
  for (Tensor* t : tensors) DetermineDdrBlockAlignment(march, t);
  for (Tensor* t : tensors) SetAlignedAndDdrDims(march, t);
  for (const auto& inst : insts) ApplyViewDims(march, *inst);
  for (Tensor* t : tensors) RootOf(t).stage_dim_a = t->GetMinAlignment();
  ConvOperandSet set_by_rules;
  bool restart = true;
  while (restart) {
    restart = false;
    for (const auto& inst : insts) {
      if (ApplyFinalAlignmentRule(march, *inst, set_by_rules)) {
        restart = true;
        break;
      }
    }
  }
  for (Tensor* t : tensors) CheckRealDimsSet(*t);
  const TensorAlignmentMap extra = CollectExtraTensorAlignments(march, insts);
  for (Tensor* t : tensors) {
    TensorAttributes& a = RootOf(t);
    const auto it = extra.find(t);
    a.inplace_alignment =
        it == extra.end() ? a.min_sram_layout_alignment : Max(a.min_sram_layout_alignment, it->second);
  }
}

}  // namespace qxdk
