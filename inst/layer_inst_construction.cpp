// Construction of the instructions whose defaults and checks the layer conversion relies on: the
// general matrix product, the int8/uint8 conversion, the space-batch moves, and the creation
// helpers of correlations and transposes.
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/support_rules.h"

namespace qxdk {

// Constructs instructions and checks the operands where a rule is known at this point. The matrix
// product carries nearly all the logic: it derives M, N and K from its inputs under the transpose
// flags, then holds the output and the optional addend to them. The conversion checks only its
// output count, while the space-batch moves and the creation helpers just forward their arguments.
GemmInst::GemmInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                   std::vector<std::shared_ptr<Tensor>> outs, int32_t alpha, int32_t beta, bool transpose_a,
                   bool transpose_b)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      alpha_(alpha),
      beta_(beta),
      transpose_a_(transpose_a),
      transpose_b_(transpose_b) {
  // The count is settled first because the code below reads inputs 0 and 1 without a further test,
  // and treats a third as the addend.
  if (inputs.size() != 2 && inputs.size() != 3) {
    QXDK_INTERNAL_ERROR("The input number of GemmLayer should be 2 or 3, but ", this->name, " has ", inputs.size(),
                        " input(s)");
  }
  // Only the plain product is built: the shapes are not looked at before this is known.
  if (alpha_ != 1 || beta_ != 0)
    RefuseByRule(SupportRuleId::kGemmScalars, "Now, GemmLayer only supports alpha is 1, and beta is 0.");
  // With no transposes, an A of W 3, C 4 and a B of W 4, C 5 give M 3, K 4 and N 5, so the output
  // must be W 3, C 5. Only W and C take part; N and H are not compared.
  const T4<uint32_t>& a = InputAt(0)->GetRealDim();
  const T4<uint32_t>& b = InputAt(1)->GetRealDim();
  const T4<uint32_t>& out = OutputAt()->GetRealDim();
  // A matrix is W rows by C columns.
  gemm_m_ = transpose_a_ ? a.c : a.w;
  gemm_n_ = transpose_b_ ? b.w : b.c;
  gemm_k_ = transpose_a_ ? a.w : a.c;
  // B's side of the shared dimension is kept apart from gemm_k_, which is taken from A, so that
  // the two can be compared.
  const uint32_t b_k = transpose_b_ ? b.c : b.w;
  if (b_k != gemm_k_) QXDK_INTERNAL_ERROR("Invalid input shape");
  if (out.w != gemm_m_ || out.c != gemm_n_) QXDK_INTERNAL_ERROR("Invalid output shape");
  if (inputs.size() == 3) {
    const Tensor& addend = *InputAt(2);
    const T4<uint32_t>& c = addend.GetRealDim();
    // The addend must have the full output shape in W and C; one of W 1 is refused unless M is 1,
    // so nothing is broadcast.
    if (c.w != gemm_m_ || c.c != gemm_n_) {
      QXDK_INTERNAL_ERROR("Layer, ", this->name, ", Input, ", addend.name, ": Invalid shape");
    }
  }
}

ConvertBetweenInt8AndUint8::ConvertBetweenInt8AndUint8(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                                       std::vector<std::shared_ptr<Tensor>> outs)
    : Inst(std::move(name), std::move(ins), std::move(outs)) {
  // The check reads the member and not the parameter, which has already been moved into the base.
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR("ConvertBetweenInt8AndUint8Layer IR should have a output");
}

// The base takes operand lists, so the single input and output are each wrapped in a list of one.
SpaceToBatchInst::SpaceToBatchInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

BatchToSpaceInst::BatchToSpaceInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

std::shared_ptr<CorrelationInst> MakeCorrelationInst(const std::string& name, const std::shared_ptr<Tensor>& in_a,
                                                     const std::shared_ptr<Tensor>& in_b,
                                                     const std::shared_ptr<Tensor>& out,
                                                     const CorrelationParams& params) {
  // The tensors are shared with the caller, not cloned.
  return std::make_shared<CorrelationInst>(name, in_a, in_b, out, params);
}

std::shared_ptr<TransposeInst> MakeTransposeInst(std::string name, std::shared_ptr<Tensor> in,
                                                 std::shared_ptr<Tensor> out) {
  return std::make_shared<TransposeInst>(std::move(name), std::move(in), std::move(out));
}

}  // namespace qxdk
