// The DDR-side decisions of the data-layout step: the concat/split view choice and the advice
// on layers that alignment made slower.
#include "compiler/ddr_dimensions.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/ddr_inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/performance_advice.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

using U4 = T4<uint32_t>;

bool HasInput(const Inst& inst, const Tensor* t) {
  for (const auto& in : inst.inputs) {
    if (in.get() == t) return true;
  }
  return false;
}

// The block of the layout row as the table stores it: no PE spreading, no space-to-depth doubling.
U4 StoredLayoutBlock(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return U4(info->block_n, info->block_h, info->block_w, info->block_c);
}

void CheckRealDimsSet(const Tensor& t) {
  if (t.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

U4 NonZeroDdrBlock(const Tensor& t) {
  const U4 block = t.GetDdrBlockDim();
  if (block.n == 0 || block.h == 0 || block.w == 0 || block.c == 0) {
    QXDK_INTERNAL_ERROR("rhs of T4 % operation has 0 element. ", block.ToShapeString());
  }
  return block;
}

bool IsMultipleOf(const U4& value, const U4& block) { return value % block == U4(0, 0, 0, 0); }

// Whether the ConcatSplit's pieces can sit in the joined tensor's DDR image; sets view_mode when
// one piece decides it and leaves it as it was when none does.
void DecideConcatSplitView(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                           ConcatSplitInst& concat) {
  const bool second_generation = IsSecondGenerationMarch(march.march);
  const bool first_generation = IsFirstGenerationMarch(march.march);
  const int32_t axis = concat.direction;
  if (axis < 0 || axis > 3) QXDK_INTERNAL_ERROR(concat.name, " has the invalid axis ", axis);
  const size_t n = concat.inputs.size();
  std::vector<Tensor*> pieces;
  for (const auto& in : concat.inputs) pieces.push_back(in.get());
  for (const auto& out : concat.outputs) pieces.push_back(out.get());
  bool aligned = true;
  U4 offset(0, 0, 0, 0);
  for (size_t k = 0; k < pieces.size(); ++k) {
    Tensor& t = *pieces[k];
    const bool join = n >= 2;
    if (!join && k < n) continue;
    bool has_readers = false;
    for (const auto& inst : insts) {
      if (HasInput(*inst, &t)) {
        has_readers = true;
        break;
      }
    }
    if (join ? k + 1 < n : k == n) {
      CheckRealDimsSet(t);
      aligned &= t.real_dim.dim(axis) % StoredLayoutBlock(t.GetLayout()).dim(axis) == 0;
    }
    if (join) {
      CheckRealDimsSet(t);
      aligned &= IsMultipleOf(offset, NonZeroDdrBlock(t));
      offset = offset + t.real_dim;
    } else if (k > n) {
      CheckRealDimsSet(t);
      aligned &= IsMultipleOf(t.real_dim, NonZeroDdrBlock(t));
    }
    const uint32_t region = t.attributes->region;
    bool layout_rule = false;
    if (region == kFeatureModelInput || (region == kFeatureModelOutput && !has_readers)) {
      if (second_generation) {
        if (aligned) concat.view_mode = 1;
        return;
      }
      if (first_generation) {
        if ((axis != 1 && axis != 2) || aligned) concat.view_mode = 1;
        return;
      }
    } else {
      layout_rule = first_generation;
    }
    if (layout_rule && (march.non_view_concat_layouts.count(t.GetLayout()) == 0 || axis == 0)) {
      concat.view_mode = 1;
      return;
    }
  }
}

// Whether every piece of a join starts on the DDR block of the joined image: the pieces but the
// last fill whole layout blocks along the axis, and each one's offset is a multiple of its DDR
// block, so that a piece stored in place covers whole blocks of the joined tensor.
bool PiecesStartOnDdrBlocks(const ConcatSplitInst& concat) {
  const auto axis = static_cast<uint32_t>(concat.direction);
  const size_t n = concat.inputs.size();
  U4 offset(0, 0, 0, 0);
  for (size_t k = 0; k < n; ++k) {
    const Tensor& t = *concat.inputs[k];
    CheckRealDimsSet(t);
    if (k + 1 < n && t.real_dim.dim(axis) % StoredLayoutBlock(t.GetLayout()).dim(axis) != 0) return false;
    if (!IsMultipleOf(offset, NonZeroDdrBlock(t))) return false;
    offset.dim(axis) += t.real_dim.dim(axis);
  }
  return true;
}

// The one Inst of the list that writes `t`, or null when none or several do.
const Inst* OnlyWriter(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* t) {
  const Inst* writer = nullptr;
  for (const auto& inst : insts) {
    for (const auto& out : inst->outputs) {
      if (out->GetParentOrSelf() != t) continue;
      if (writer != nullptr && writer != inst.get()) return nullptr;
      writer = inst.get();
    }
  }
  return writer;
}

// Whether a piece in another order variant of the joined tensor's block can be written in the
// joined tensor's order instead: its writer interleaves cells with slice fills, which write any
// order of one block, and the join is its only reader, so no Inst that fixed its order reads it.
bool CanTakeJoinedOrder(const std::vector<std::shared_ptr<Inst>>& insts, const ConcatSplitInst& concat,
                        const Inst& writer, const Tensor& piece) {
  if (writer.GetType() != COMPOSITE || !IsSameLayoutBlock(piece.GetLayout(), concat.outputs[0]->GetLayout())) {
    return false;
  }
  for (const auto& inst : insts) {
    if (inst.get() == &concat) continue;
    for (const auto& in : inst->inputs) {
      if (in->GetParentOrSelf() == &piece) return false;
    }
  }
  return true;
}

// Whether a second-generation join can have its inputs written in place by their producers: each
// input is an inner feature of its own, written by one accelerator Inst that is no view itself,
// in the joined tensor's layout (or one its writer can take), and piece of no other join; no view
// reads the joined tensor.
bool CanJoinInPlace(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                    const ConcatSplitInst& concat, const std::set<const Tensor*>& claimed) {
  if (concat.GetViewMode() || concat.inputs.size() < 2 || concat.outputs.size() != 1) return false;
  if (concat.direction < 0 || concat.direction > 3) {
    QXDK_INTERNAL_ERROR(concat.name, " has the invalid axis ", concat.direction);
  }
  if (march.GetExecutionTarget(concat) != 1) return false;
  const Tensor& whole = *concat.outputs[0];
  if (!whole.IsRoot() || whole.IsModelInput() || whole.IsModelOutput()) return false;
  for (const auto& inst : insts) {
    if (!inst->GetViewMode()) continue;
    for (const auto& in : inst->inputs) {
      if (in->GetParentOrSelf() == &whole) return false;
    }
  }
  std::set<const Tensor*> seen;
  for (const auto& in : concat.inputs) {
    const Tensor& t = *in;
    if (!t.IsRoot() || t.IsModelInput() || t.IsModelOutput()) return false;
    if (t.GetTensorType() != kTensorFeature || !seen.insert(&t).second || claimed.count(&t) != 0) return false;
    const Inst* writer = OnlyWriter(insts, &t);
    if (writer == nullptr || writer->GetViewMode() || march.GetExecutionTarget(*writer) != 1) return false;
    if (t.GetLayout() != whole.GetLayout() && !CanTakeJoinedOrder(insts, concat, *writer, t)) return false;
  }
  return PiecesStartOnDdrBlocks(concat);
}

// The bytes of the tensor's real extent; 0 for a constant whose extent is not known yet.
uint64_t Bytes(const Tensor& t) {
  if (t.attributes->real_dim_vector.empty()) return 0;
  const U4 d = t.real_dim;
  return uint64_t{d.n} * d.h * d.w * d.c * t.GetElementByteSize();
}

// Whether the joined tensor, aligned to its layout's blocks, takes more bytes than the SRAM holds:
// its readers then read it from DDR, whatever the schedule.
bool OutgrowsSram(const MarchConfig& march, const Tensor& whole) {
  CheckRealDimsSet(whole);
  const U4 aligned = whole.real_dim.AlignCeil(StoredLayoutBlock(whole.GetLayout()));
  const uint64_t elements = uint64_t{aligned.n} * aligned.h * aligned.w * aligned.c;
  return elements * whole.GetElementByteSize() > march.GetSramByteSize();
}

// Whether an input of the concat at `at` is written before an Inst whose constants alone outgrow
// the SRAM, and so reaches the concat through DDR in any schedule: no group holds its producer, that
// Inst and the concat. A concat all of whose inputs are written close to it may instead share a
// group with their producers, where copying them in SRAM costs less than storing them in place and
// loading the joined tensor again.
bool SomePieceCrossesLargeConstants(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                                    size_t at) {
  const Inst& concat = *insts[at];
  size_t first = at;
  for (const auto& in : concat.inputs) {
    for (size_t k = 0; k < at; ++k) {
      for (const auto& out : insts[k]->outputs) {
        if (out->GetParentOrSelf() == in.get()) first = std::min(first, k);
      }
    }
  }
  for (size_t k = first + 1; k < at; ++k) {
    uint64_t constants = 0;
    for (const auto& in : insts[k]->inputs) {
      if (in->IsWeight() || in->IsBias()) constants += Bytes(*in->GetParentOrSelf());
    }
    if (constants > march.GetSramByteSize()) return true;
  }
  return false;
}

// The roots of the pieces of every view.
std::set<const Tensor*> ViewPieces(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::set<const Tensor*> pieces;
  for (const auto& inst : insts) {
    if (!inst->GetViewMode()) continue;
    if (const auto* ddr = dynamic_cast<const DdrInst*>(inst.get())) {
      for (const Tensor* piece : ddr->GetSmallTensors()) pieces.insert(piece->GetParentOrSelf());
    }
  }
  return pieces;
}

// At -O3 the layer groups that read a join copied in SRAM load each piece's rows tile by tile, and
// the piece written before the large constants need not wait for the other piece's producer, as
// the one joined image in DDR does. Over joined maps of this many rows and more that pays for the
// copy: U-Net's last level of 256 x 256 x 128 runs in 6.9 ms instead of 7.4 on doraq, 29.6 ms
// instead of 30.8 on doraq-e and 8.1 instead of 8.2 on doraq-k317-03. Shorter maps keep the
// image (U-Net's 128-row level on doraq-e, a 34-row one there), and so do the lower levels, where
// it is the faster at every size (U-Net at -O2 on doraq: 10.5 ms against 10.9).
constexpr uint32_t kJoinRowsCopiedAtO3 = 256;

bool CopiedAtLevel(const Tensor& whole, uint8_t opt_level) {
  CheckRealDimsSet(whole);
  return opt_level >= 3 && whole.real_dim.h >= kJoinRowsCopiedAtO3;
}

}  // namespace

void DecideInPlaceConcats(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                          uint8_t opt_level) {
  if (!IsSecondGenerationMarch(march.march)) return;
  std::set<const Tensor*> claimed = ViewPieces(insts);
  for (size_t at = 0; at < insts.size(); ++at) {
    auto* concat = dynamic_cast<ConcatSplitInst*>(insts[at].get());
    if (concat == nullptr || !CanJoinInPlace(march, insts, *concat, claimed)) continue;
    if (!OutgrowsSram(march, *concat->outputs[0]) || !SomePieceCrossesLargeConstants(march, insts, at)) continue;
    if (CopiedAtLevel(*concat->outputs[0], opt_level)) continue;
    concat->view_mode = 1;
    for (const auto& in : concat->inputs) {
      claimed.insert(in.get());
      in->attributes->layout = concat->outputs[0]->GetLayout();
    }
  }
}

void DecideConcatSplitViews(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const auto& inst : insts) {
    auto* concat = dynamic_cast<ConcatSplitInst*>(inst.get());
    if (concat == nullptr || (concat->inputs.empty() && concat->outputs.empty())) continue;
    DecideConcatSplitView(march, insts, *concat);
  }
}

namespace {

// One note when alignment to the layout grew the tensor by more than 10 percent.
void AppendAlignmentNote(std::ostream& os, const Tensor& tensor, const char* label) {
  if (tensor.attributes->real_dim_vector.empty()) {
    QXDK_INTERNAL_ERROR("Tensor ", tensor.name, " has no dimension vector");
  }
  const T4<uint32_t> aligned = tensor.real_dim.AlignCeil(tensor.attributes->min_sram_layout_alignment);
  const uint32_t ratio = aligned.reduceMultiply() * 100 / tensor.real_dim.reduceMultiply();
  if (ratio < 111) return;
  os << label << " is aligned from " << tensor.real_dim.ToShapeString() << " to " << aligned.ToShapeString() << " (+"
     << ratio - 100 << "%). ";
}

}  // namespace

void AdviseAlignedLayers(Compiler& compiler, const std::map<int32_t, uint64_t>& cycles_before) {
  for (const auto& inst : compiler.insts) {
    const auto before = cycles_before.find(inst->id);
    if (before == cycles_before.end()) continue;
    std::ostringstream text;
    for (const auto& output : inst->outputs) AppendAlignmentNote(text, *output, "Output");
    if (inst->GetType() == CONV && inst->inputs.at(0)->attributes->region != kFeatureModelInput) {
      AppendAlignmentNote(text, *inst->inputs.at(1), "Kernel");
    }
    if (text.str().empty()) continue;
    pass::PrintPerformanceAdvice(*compiler.march_config, compiler.options, *inst, before->second, text.str());
  }
}

}  // namespace qxdk
