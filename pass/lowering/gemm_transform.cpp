// PassTransformGemm and PassOptTransposeGemm: matrix products brought into the form the
// accelerator computes (A as given, B with its N rows along W and K along C).
#include "pass/lowering/gemm_transform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/matrix_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/lowering/gemm_lowering.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Callers test the GEMM type tag first. The cast then confirms the class, so a tag that disagrees
// with the object ends in an internal error, not a bad reference.
GemmInst& AsGemm(Inst& inst) {
  auto* gemm = dynamic_cast<GemmInst*>(&inst);
  if (gemm == nullptr) QXDK_INTERNAL_ERROR();
  return *gemm;
}

// Both kinds have their values at compile time, so TransposeByKind can rearrange them directly
// instead of adding an instruction.
bool IsCompileTimeKind(const Tensor& t) {
  return t.GetTensorType() == kTensorLiteral || t.GetTensorType() == kTensorLiteralFeature;
}

// Detaching lets the copy take its own dimensions and shift; TransposeLiteralMatrix goes on to
// require a root tensor.
std::shared_ptr<Tensor> OwnCopy(Tensor& source) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  return copy;
}

T4<uint32_t> SwapWC(const T4<uint32_t>& d) { return {d.n, d.h, d.c, d.w}; }

// Swaps rows and columns inside each of the N slices; a slice keeps its size, so its base offset
// holds for input and output alike. With w 2 and c 3, {1,2,3,4,5,6} becomes {1,4,2,5,3,6}: the 4
// at w 1, c 0 moves from index 3 to index 1. H takes no part in the offsets, so the caller must
// ensure that it is 1.
template <typename T>
std::vector<T> TransposeSlices(const std::vector<T>& in, const T4<uint32_t>& d) {
  std::vector<T> out(in.size());
  const size_t plane = static_cast<size_t>(d.w) * d.c;
  for (size_t n = 0; n < d.n; ++n) {
    const size_t base = n * plane;
    for (size_t w = 0; w < d.w; ++w) {
      for (size_t c = 0; c < d.c; ++c) out[base + c * d.w + w] = in[base + w * d.c + c];
    }
  }
  return out;
}

// Row-major c x c data with ones at i * c + i: for c 3 these are indices 0, 4 and 8. The size is
// computed in size_t because c * c can exceed 32 bits.
template <typename T>
std::vector<T> UnitMatrix(uint32_t c) {
  std::vector<T> data(static_cast<size_t>(c) * c, T{0});
  for (size_t i = 0; i < c; ++i) data[i * c + i] = T{1};
  return data;
}

// A feature's transpose is appended to `list`, so the caller must push the gemm itself afterwards,
// or the reader would stand before its producer. A constant adds nothing to the list.
std::shared_ptr<Tensor> TransposeByKind(const PassManager& pm, Inst& gemm, std::vector<std::shared_ptr<Inst>>& list,
                                        const std::shared_ptr<Tensor>& m) {
  if (IsCompileTimeKind(*m)) {
    // The compile-time transpose takes one matrix; a constant of more (a batch along H) is the
    // user's model, refused here where the layer is known.
    const uint32_t h = m->GetRealDim().h;
    if (h != 1) {
      RefuseByRule(SupportRuleId::kGemmLiteralTransposeBatch, "layer \"", gemm.GetLayerName(),
                   "\": the constant matrix operand \"", m->name, "\" of H ", h,
                   " is transposed at compile time, which the compiler does for an operand of H 1 only: give it as "
                   "one matrix, or in the form the product reads it");
    }
    return TransposeLiteralMatrix(*m);
  }
  return TransposeByUnitMatrixGemm(pm, gemm, list, m);
}

}  // namespace

// Rearranges the values of a constant on a detached copy and gives the copy swapped W and C, so no
// instruction is needed. Only int8 and int16 data are handled; other element types end in an
// internal error.
std::shared_ptr<Tensor> TransposeLiteralMatrix(Tensor& m) {
  std::shared_ptr<Tensor> r = OwnCopy(m);
  if (!IsCompileTimeKind(*r)) QXDK_INTERNAL_ERROR("Only literal tensor can come here.");
  if (!r->IsRoot()) QXDK_INTERNAL_ERROR("Only root tensor can be dealt");
  const T4<uint32_t> d = r->GetRealDim();
  // TransposeByKind has already refused such a constant with its layer name; this check covers
  // direct callers.
  if (d.h != 1) ReportUnsupportedModel("");
  const uint32_t type = r->GetElementType();
  if (type == ELEMENT_TYPE_INT8) {
    r->SetData(TransposeSlices(r->GetData<int8_t>(), d));
  } else if (type == ELEMENT_TYPE_INT16) {
    r->SetData(TransposeSlices(r->GetData<int16_t>(), d));
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  // Per-channel shifts belong to C, which is about to become W. A list {3,3,3} passes and
  // continues as the single shift 3, while {3,4,3} is refused.
  if (!r->HasUniformShift()) {
    QXDK_INTERNAL_ERROR("If matrix input a is transposed, the shifts should be not be vector quanti");
  }
  // The shift is read before W and C swap: a list of one shift per channel no longer fits the
  // swapped channels, but its value, the same for all, stays.
  const int8_t shift = r->GetShifts().at(0);
  r->SetRealDim(SwapWC(d));
  r->SetShift(shift);
  return r;
}

// Transposes a tensor by multiplying: with the unit matrix as A and m as the already transposed B,
// element (i, j) of the product is the sum over k of unit(i, k) * m(j, k), which is m(j, i). An m
// of W 5 and C 3 needs a 3 x 3 unit and gives W 3 and C 5.
std::shared_ptr<Tensor> TransposeByUnitMatrixGemm(const PassManager& pm, Inst& gemm,
                                                  std::vector<std::shared_ptr<Inst>>& list,
                                                  const std::shared_ptr<Tensor>& m) {
  const T4<uint32_t> d = m->GetRealDim();
  // The unit matrix grows with the square of C: 2048 channels, the largest count accepted here,
  // already take 4,194,304 elements.
  if (IsFirstGenerationMarch(pm.march_config_->march) && d.c > 2048) {
    RefuseByRuleAsError(SupportRuleId::kMatrixTransposeChannels, "matmul input ", m->name,
                        " need transpose, but channel is ", d.c, " (should <= 2048)");
  }
  const int8_t shift = m->GetShifts().at(0);
  std::shared_ptr<Tensor> t = OwnCopy(*m);
  t->ResetFeatureType();
  t->name = "transposed_" + m->name;
  t->SetRealDim(SwapWC(d));
  t->SetShift(shift);

  const uint32_t type = m->GetElementType();
  auto unit = Tensor::Create("unit_matrix_to_transpose_" + m->name, kTensorLiteralFeature, type);
  unit->SetDefaultDimVectorMapper(false);
  unit->SetRealDimVector({1, 1, d.c, d.c});
  // With shift 0 the ones count as exactly 1, so the product keeps the scale of m and `t` can
  // carry m's shift.
  unit->SetShift(0);
  if (type == ELEMENT_TYPE_INT8) {
    unit->SetData(UnitMatrix<int8_t>(d.c));
  } else if (type == ELEMENT_TYPE_INT16) {
    unit->SetData(UnitMatrix<int16_t>(d.c));
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }

  // Alpha 1, beta 0, A as given and B transposed is the form LowerGemmInsts accepts, so this new
  // gemm needs no normalising of its own and is lowered in the same run of PassTransformGemm.
  auto transpose = std::make_shared<GemmInst>("transpose_" + m->name, std::vector<std::shared_ptr<Tensor>>{unit, m},
                                              std::vector<std::shared_ptr<Tensor>>{t}, 1, 0, false, true);
  transpose->SetOriginalInst(OriginOf(gemm));
  list.push_back(std::move(transpose));
  return t;
}

// Output axis i takes its extent from input axis perm[i]: {0, 1, 3, 2} turns {1, 1, 300, 64} into
// {1, 1, 64, 300}. The caller must place the instruction before the readers of its output and set
// its origin.
std::shared_ptr<TransposeInst> MakeTransposeForTensor(const std::shared_ptr<Tensor>& x,
                                                      const std::vector<uint32_t>& perm) {
  const T4<uint32_t> d = x->GetRealDim();
  const uint32_t from[4] = {d.n, d.h, d.w, d.c};
  uint32_t to[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    const uint32_t p = perm.at(i);
    if (p > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", p);
    to[i] = from[p];
  }
  std::shared_ptr<Tensor> y = OwnCopy(*x);
  y->name = "ChangeView_" + x->name;
  // A list of one shift per channel does not fit the permuted channels; one shift for all stays.
  const bool one_shift = x->HasUniformShift() && !x->GetShifts().empty();
  // The 0 is only a filler, never set on `y`; the emptiness test above keeps front() off an empty
  // list.
  const int8_t shift = one_shift ? x->GetShifts().front() : 0;
  y->SetRealDim({to[0], to[1], to[2], to[3]});
  if (one_shift) y->SetShift(shift);
  y->ResetFeatureType();
  auto transpose = MakeTransposeInst("transpose_" + x->name, x, y);
  transpose->SetPerm(perm);
  return transpose;
}

// Leaves every gemm with A untransposed and B transposed. With flags (a, b), (0, 1) is kept, (1,
// 1) transposes the first input, (0, 0) the second and (1, 0) both. A changed gemm counts as one
// change, even when two transposes are added.
void NormalizeGemmTransposes(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != GEMM) {
      insts.push_back(inst);
      continue;
    }
    GemmInst& g = AsGemm(*inst);
    if (g.transpose_b_ && !g.transpose_a_) {
      insts.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    const std::shared_ptr<Tensor> a = g.inputs.at(0);
    const std::shared_ptr<Tensor> b = g.inputs.at(1);
    if (g.transpose_a_) {
      if (!g.transpose_b_ && a == b) {
        // Aᵀ x A: one transpose gives both the untransposed A and the transposed form of B.
        g.ReplaceInput(a.get(), TransposeByKind(pm, g, insts, a));
        g.transpose_a_ = false;
        g.transpose_b_ = true;
        insts.push_back(inst);
        continue;
      }
      // Only the first operand is exchanged: in Aᵀ x Aᵀ the same tensor is also B, which already
      // has the wanted form and must stay.
      g.SetFirstInput(TransposeByKind(pm, g, insts, a));
      g.transpose_a_ = false;
    }
    if (!g.transpose_b_) {
      g.SetSecondInput(TransposeByKind(pm, g, insts, b));
      g.transpose_b_ = true;
    }
    insts.push_back(inst);
  }
  pm.insts_ = std::move(insts);
}

// One int16 operand is enough to stop here. LowerGemmInsts passes gemms that are not int8 on both
// sides through unchanged, so without this check they would remain in the list unlowered.
void CheckSixteenBitGemms(const PassManager& pm) {
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != GEMM) continue;
    if (inst->inputs.at(0)->GetElementType() != ELEMENT_TYPE_INT16 &&
        inst->inputs.at(1)->GetElementType() != ELEMENT_TYPE_INT16) {
      continue;
    }
    const uint32_t march = pm.march_config_->march;
    if (IsFirstGenerationMarch(march)) {
      RefuseByRuleAsError(SupportRuleId::kFirstGenerationSixteenBitGemm, "16bit gemm is not supported on ",
                          MarchDisplayName(march));
    }
    if (IsSecondGenerationMarch(march)) QXDK_NOT_IMPLEMENTED("16bit gemm");
    QXDK_INTERNAL_ERROR();
  }
}

// The first generation multiplies matrices on its convolution unit, of 8-bit operands (a 16-bit
// one has its own rule): an operand of int32 or wider integers, a convolution's int32 output or
// such a constant, has no form, and is refused before the transposes rearrange it (a float32
// operand is a value the element-type passes settle later).
void CheckWideFirstGenerationOperands(const PassManager& pm) {
  if (!IsFirstGenerationMarch(pm.march_config_->march)) return;
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != GEMM) continue;
    // Only the two matrix operands are examined, not a possible third input.
    for (size_t i = 0; i < 2 && i < inst->inputs.size(); ++i) {
      const Tensor& m = *inst->inputs[i];
      if (m.GetElementBitSize() <= 16 || m.GetElementType() == ELEMENT_TYPE_FLOAT32) continue;
      RefuseByRule(SupportRuleId::kFirstGenerationWideMatrixOperand, "layer \"", inst->GetLayerName(),
                   "\": a matrix multiplication of the ", GetElementTypeName(m.GetElementType()), " operand \"", m.name,
                   "\" is not supported on the first generation, which multiplies matrices of 8-bit values");
    }
  }
}

// The order matters. LowerGemmInsts gives up its whole sweep on a gemm with A transposed and B
// not, so the normalising comes first. The buffers come last because they are added to the matrix
// multiplies that the lowering has just created; one that already has four inputs is skipped.
void PassTransformGemm::Run(PassManager& pm) {
  CheckWideFirstGenerationOperands(pm);
  NormalizeGemmTransposes(pm);
  CheckSixteenBitGemms(pm);
  LowerGemmInsts(pm);
  AddMatrixMultiplyBuffers(pm);
}

// Puts real transpose instructions before gemms with wide features and updates the flags to match,
// so that NormalizeGemmTransposes finds nothing left to do for those operands. Constants are left
// alone, since their values can be rearranged at compile time.
void PassOptTransposeGemm::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_config_->march)) return;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  // A row of 256 bytes holds the transposed extent; wider features are transposed explicitly.
  auto limit = [](const Tensor& t) { return 256 / t.GetElementByteSize(); };
  const std::vector<uint32_t> swap_wc = {0, 1, 3, 2};
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != GEMM) {
      insts.push_back(inst);
      continue;
    }
    GemmInst& g = AsGemm(*inst);
    const std::shared_ptr<Tensor> a = g.inputs.at(0);
    const std::shared_ptr<Tensor> b = g.inputs.at(1);
    const T4<uint32_t> a_dims = a->GetRealDim();
    const T4<uint32_t> b_dims = b->GetRealDim();
    // The comparison is strict: an int8 A of W 256 keeps its flag, one of W 257 gets a transpose.
    if (limit(*a) < a_dims.w && g.transpose_a_ && a->GetTensorType() == kTensorFeature) {
      ++pm.num_changes_;
      auto t = MakeTransposeForTensor(a, swap_wc);
      t->SetOriginalInst(OriginOf(g));
      g.SetFirstInput(t->outputs[0]);
      g.transpose_a_ = false;
      insts.push_back(std::move(t));
    }
    if (!g.transpose_b_ && limit(*b) < b_dims.c && b->GetTensorType() == kTensorFeature) {
      ++pm.num_changes_;
      auto t = MakeTransposeForTensor(b, swap_wc);
      t->SetOriginalInst(OriginOf(g));
      g.SetSecondInput(t->outputs[0]);
      g.transpose_b_ = true;
      insts.push_back(std::move(t));
    }
    // The gemm follows the transposes pushed above, which write its new inputs.
    insts.push_back(inst);
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
