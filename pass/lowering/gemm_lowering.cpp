// The last steps of the gemm lowering.
#include "pass/lowering/gemm_lowering.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"

namespace qxdk::pass {
namespace {

bool IsFeatureKind(const Tensor& t) { return t.IsFeature(); }
bool IsConstantKind(const Tensor& t) {
  return t.GetTensorType() == kTensorLiteral || t.GetTensorType() == kTensorLiteralFeature;
}

void RequireMapper(const Tensor& t) {
  if (t.GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
}

// The convolution of a feature A with a constant B of one row: B's w rows become the filters.
std::shared_ptr<Inst> MakeConvolution(const GemmInst& gemm, const std::shared_ptr<Tensor>& a,
                                      const std::shared_ptr<Tensor>& b, const std::shared_ptr<Tensor>& y) {
  RequireMapper(*a);
  RequireMapper(*b);
  if (b->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
  const uint32_t filters = b->GetRealDim().w;
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("Weight_" + b->name);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDim({filters, 1, 1, a->GetRealDim().c});
  weight->SetShift(b->GetShifts().at(0));
  weight->SetData(b->GetData<int8_t>());
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(b->name + "_bias_dummy");
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({filters});
  bias->SetData(std::vector<int32_t>(filters, 0));
  bias->SetShift(0);
  return MakeConvInst("conv_" + gemm.name, a, weight, bias, nullptr, y, {1, 1}, {0, 0}, {1, 1}, 1);
}

std::shared_ptr<MatrixMultiplyInst> MakeMatrixMultiply(std::string name, const std::shared_ptr<Tensor>& a,
                                                       const std::shared_ptr<Tensor>& b,
                                                       const std::shared_ptr<Tensor>& y) {
  return std::make_shared<MatrixMultiplyInst>(std::move(name), std::vector<std::shared_ptr<Tensor>>{a, b},
                                              std::vector<std::shared_ptr<Tensor>>{y});
}

// The quantisation record and rounding flag of the gemm, carried to its replacement.
template <typename T>
void CarryQuantisation(const GemmInst& gemm, T& replacement, uint32_t march) {
  bool rounding = gemm.gemm_flag_;
  if (gemm.sq_param != nullptr) {
    kernel::SQuantiParam q = *gemm.sq_param;
    q.sumin_scale.clear();
    q.sumin_left_shift.clear();
    replacement.SetSQuantiParam(q);
  }
  // A plain gemm rounds the shift of its product half up (its flag is set unless a caller clears
  // it): its replacement keeps the flag, or the product would truncate. The first generation adds
  // the rounding to the bias of a replacement quantised by its tensors' shifts. On velna2 a
  // convolution with its own quantisation record rounds through its bias words or a CPU stage;
  // a matrix multiply with one truncates, which the model check allows only where its output
  // takes no shift.
  if constexpr (std::is_same_v<T, MatrixMultiplyInst>) {
    if (march == kMarchQ7A && gemm.sq_param != nullptr) rounding = false;
    replacement.enable_rounding_ = rounding;
  } else {
    replacement.enable_rounding = rounding;
  }
}

// A copy of `t` with a zero channel after its single one, so that its padding channels stay out
// of the sums of a second-generation matrix multiply.
std::shared_ptr<Tensor> WithZeroChannel(const std::shared_ptr<Tensor>& t, std::vector<std::shared_ptr<Inst>>& out) {
  RequireMapper(*t);
  const T4<uint32_t> d = t->GetRealDim();
  std::shared_ptr<Tensor> padded = t->Clone();
  padded->DetachFromParent();
  padded->name = t->name + "_with_zero_channel";
  padded->ResetFeatureType();
  padded->SetInputSource(kInputFromDdr);
  padded->SetRealDim({d.n, d.h, d.w, 2});
  auto pad = MakePadInst("pad_" + padded->name, t, padded);
  pad->pad_before_ = {0, 0, 0, 0};
  pad->pad_after_ = {0, 0, 0, 1};
  out.push_back(pad);
  return padded;
}

// B is read as the multiply's weight, in whole 4-channel groups: the padding channels of a
// 1-channel model input hold copies of its channel as it is loaded.
bool NeedsZeroChannel(const Tensor& a, const Tensor& b) {
  return a.GetTensorType() == kTensorFeature && b.GetTensorType() == kTensorFeature && b.IsModelInput() &&
         a.GetRealDim().c == 1;
}

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

}  // namespace

void LowerGemmInsts(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  const uint32_t march = pm.march_config_->march;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != GEMM) {
      rebuilt.push_back(inst);
      continue;
    }
    auto& gemm = static_cast<GemmInst&>(*inst);
    if (gemm.inputs.size() != 2)
      RefuseByRule(SupportRuleId::kMatrixMultiplicationThreeInputs, "3 inputs general matrix multiply");
    if (gemm.alpha_ != 1 || gemm.beta_ != 0) {
      RefuseByRule(SupportRuleId::kMatrixMultiplicationAlphaBeta,
                   "alpha != 1, and only support input a is not transposed and b is transposed.");
    }
    if (gemm.transpose_a_ && !gemm.transpose_b_) {
      ++pm.num_postponed_changes_;
      return;
    }
    const std::shared_ptr<Tensor> a = gemm.inputs[0];
    const std::shared_ptr<Tensor> b = gemm.inputs[1];
    gemm.OutputAt();
    const std::shared_ptr<Tensor> y = gemm.outputs[0];
    if (a->GetElementType() != ELEMENT_TYPE_INT8 || b->GetElementType() != ELEMENT_TYPE_INT8) {
      rebuilt.push_back(inst);
      continue;
    }
    RequireMapper(*b);
    if (b->GetRealDim().h != 1) QXDK_INTERNAL_ERROR("For gemm, the other tensor h should be 1.");
    std::shared_ptr<Inst> replacement;
    if ((IsFeatureKind(*a) && IsFeatureKind(*b)) || b->GetRealDim().n != 1) {
      if (gemm.transpose_a_ || !gemm.transpose_b_) {
        QXDK_INTERNAL_ERROR("Only support a is non-transposed and b is transposed when both a and b is feature tensor");
      }
      std::shared_ptr<Tensor> left = a;
      std::shared_ptr<Tensor> right = b;
      RequireMapper(*a);
      if (IsSecondGeneration(march) && NeedsZeroChannel(*a, *b)) {
        const size_t first = rebuilt.size();
        left = WithZeroChannel(a, rebuilt);
        right = b == a ? left : WithZeroChannel(b, rebuilt);
        for (size_t i = first; i < rebuilt.size(); ++i) {
          rebuilt[i]->SetOriginalInst(gemm.original_inst != nullptr ? gemm.original_inst.get() : &gemm);
        }
      }
      auto mm = MakeMatrixMultiply(gemm.name + "_MM", left, right, y);
      CarryQuantisation(gemm, *mm, march);
      replacement = mm;
    } else if (IsConstantKind(*b)) {
      auto conv = MakeConvolution(gemm, a, b, y);
      CarryQuantisation(gemm, static_cast<ConvInst&>(*conv), march);
      replacement = conv;
    } else if (IsConstantKind(*a)) {
      if (b->GetTensorType() != kTensorFeature || !gemm.transpose_b_) {
        QXDK_INTERNAL_ERROR("a feature should not be transposed when multiplied with a literal in a gemm op!");
      }
      RequireMapper(*a);
      if (!a->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
      a->SetTensorType(kTensorLiteralFeature);
      auto mm = MakeMatrixMultiply("mat_mul_" + gemm.name, a, b, y);
      CarryQuantisation(gemm, *mm, march);
      replacement = mm;
    } else {
      // Keeping it would count a change on every sweep for ever.
      QXDK_INTERNAL_ERROR("unsupported gemm operands in ", gemm.name);
    }
    ++pm.num_changes_;
    replacement->SetOriginalInst(gemm.original_inst != nullptr ? gemm.original_inst.get() : &gemm);
    rebuilt.push_back(replacement);
  }
  pm.insts_ = std::move(rebuilt);
}

void AddMatrixMultiplyBuffers(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != MATRIX_MULTIPLY || inst->inputs.size() > 3) continue;
    auto& mm = static_cast<MatrixMultiplyInst&>(*inst);
    ++pm.num_changes_;
    const std::shared_ptr<Tensor> a = mm.inputs.at(0);
    const std::shared_ptr<Tensor> b = mm.inputs.at(1);
    mm.OutputAt();
    const Tensor& y = *mm.outputs[0];
    RequireMapper(*b);
    T4<uint32_t> dims = b->GetRealDim();
    if (IsFirstGenerationMarch(march)) dims.w = AlignCeil(dims.w, 8);
    // The weight buffer is the matrix multiply's own scratch, filled by its lowering from B: as a
    // feature that no instruction writes, the batch grouping would find it in no group and the
    // list scheduling would wait for its writer forever.
    auto weight = Tensor::CreateBuffer("Buffer_as_weight_for_" + mm.name, ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDim(dims);
    weight->SetShift(b->GetShifts().at(0));
    weight->MarkIntermediate();
    RequireMapper(y);
    const uint32_t channels = y.GetRealDim().c;
    auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("Buffer_as_bias_for_" + mm.name);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({channels});
    bias->SetData(std::vector<int32_t>(channels, 0));
    bias->SetShifts(std::vector<int8_t>(channels, 0));
    if (!IsConstantKind(*b)) b->MarkIntermediate();
    std::vector<std::shared_ptr<Tensor>> inputs{a, b, weight, bias};
    if (mm.has_sumin_) inputs.push_back(mm.inputs.at(2));
    mm.inputs = std::move(inputs);
  }
}

}  // namespace qxdk::pass
