// Splitting of transposes into chains of fake-swap views, one per exchange of two axes. The first
// generation moves no data across axes in one instruction: there an exchange of H and W cuts the
// input into its rows, reads each row again in NHWC order as a column (a DDR view of the same
// bytes) and joins the columns along W.
#include <string>

#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/fake_swap_view.h"
#include "pass/views/whole_tensor_move.h"

namespace qxdk::pass {

namespace {

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// The swaps that make up `transpose`, lowest fixed position first; the last writes its output.
InstList SplitIntoSwaps(TransposeInst& transpose) {
  std::vector<uint32_t> perm = transpose.GetPerm();
  const std::shared_ptr<Tensor> input = transpose.inputs.at(0);
  const std::shared_ptr<Tensor> output = transpose.outputs.at(0);
  InstList chain;
  if (IsIdentity(perm)) {
    // Nothing to swap, yet the readers of the output need a writer: a plain move keeps them fed.
    chain.push_back(MakeWholeTensorMove(transpose, input, output));
    return chain;
  }
  std::shared_ptr<Tensor> current = input;
  for (size_t i = 0; i < perm.size(); ++i) {
    while (perm[i] != i) {
      std::vector<uint32_t> swap(perm.size());
      for (size_t k = 0; k < swap.size(); ++k) swap[k] = static_cast<uint32_t>(k);
      std::swap(swap[i], swap.at(perm[i]));
      auto view = MakeFakeSwapView(current, swap);
      LinkToOriginalOf(*view, transpose);
      chain.push_back(view);
      current = view->outputs.at(0);
      std::vector<uint32_t> rest(perm.size());
      if (swap.size() != perm.size()) QXDK_INTERNAL_ERROR("");
      for (size_t k = 0; k < perm.size(); ++k) rest[k] = swap.at(perm[k]);
      perm = std::move(rest);
    }
  }
  chain.back()->ReplaceOutput(chain.back()->outputs.at(0).get(), output);
  return chain;
}

// Reshape mode that reads a tensor's NHWC-ordered bytes with other dims.
constexpr int32_t kNhwcReinterpretCast = 9;

// A copy of `source` with real dims `dims` (the plain four-axis mapper), named `name`.
std::shared_ptr<Tensor> ResizedClone(Tensor& source, std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  clone->name = std::move(name);
  clone->ResetFeatureType();
  clone->ResetRealDimAndVectorAndMapper();
  clone->SetDefaultDimVectorMapper(false);
  clone->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  clone->extra_alignment = T4<uint32_t>(0, 0, 0, 0);
  return clone;
}

// Output (n, a, b, c) = input (n, b, a, c): row b of the input, (n, 1, W, c), holds in NHWC order
// the same bytes as the column (n, W, 1, c) that is column b of the output.
InstList ExchangeHeightAndWidth(Inst& transpose, const std::shared_ptr<Tensor>& in,
                                const std::shared_ptr<Tensor>& out) {
  RequireRealDimMapper(*in);
  const T4<uint32_t> d = in->GetRealDim();
  const auto signed_dims = [](const T4<uint32_t>& v) {
    return T4<int32_t>(static_cast<int32_t>(v.n), static_cast<int32_t>(v.h), static_cast<int32_t>(v.w),
                       static_cast<int32_t>(v.c));
  };
  const T4<int32_t> ones(1, 1, 1, 1);
  const T4<int32_t> origin(0, 0, 0, 0);
  const T4<uint32_t> row_dims(d.n, 1, d.w, d.c);
  const T4<uint32_t> column_dims(d.n, d.w, 1, d.c);
  InstList made;
  if (d.h == 1) {
    // One row is the whole output's one column: the bytes are read again in their order, as a
    // reshape of the same bytes reads them.
    auto reread = MakeReshapeInst("Column0_of_" + transpose.name, in, out);
    reread->reshape_mode_ = kNhwcReinterpretCast;
    reread->reshape_shape_ = column_dims;
    LinkToOriginalOf(*reread, transpose);
    made.push_back(reread);
    return made;
  }
  std::vector<std::shared_ptr<Tensor>> columns;
  for (uint32_t h = 0; h < d.h; ++h) {
    const std::string index = std::to_string(h);
    auto row = ResizedClone(*in, in->name + "_row" + index, row_dims);
    const auto top = static_cast<int32_t>(h);
    auto cut = MakeSliceFillInst(
        "Row" + index + "_of_" + transpose.name, {in}, {row}, T4<int32_t>(0, top, 0, 0),
        T4<int32_t>(static_cast<int32_t>(d.n), top + 1, static_cast<int32_t>(d.w), static_cast<int32_t>(d.c)), ones,
        origin, signed_dims(row_dims), ones);
    LinkToOriginalOf(*cut, transpose);
    made.push_back(cut);
    auto column = ResizedClone(*in, in->name + "_column" + index, column_dims);
    auto reread = MakeReshapeInst("Column" + index + "_of_" + transpose.name, row, column);
    reread->reshape_mode_ = kNhwcReinterpretCast;
    reread->reshape_shape_ = column_dims;
    reread->is_ddr_layer_ = true;
    LinkToOriginalOf(*reread, transpose);
    made.push_back(reread);
    columns.push_back(column);
  }
  auto join = MakeConcatSplitInst("Columns_of_" + transpose.name, 2, columns, {out}, {0});
  LinkToOriginalOf(*join, transpose);
  made.push_back(join);
  return made;
}

}  // namespace

void PassSplitTransposeInst::Run(PassManager& pm) {
  if (pm.march_->march == kMarchV31) return;
  const bool first_generation = IsFirstGenerationMarch(pm.march_->march);
  InstList result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) {
      result.push_back(inst);
      continue;
    }
    for (auto& made : SplitIntoSwaps(static_cast<TransposeInst&>(*inst))) {
      const auto* view = dynamic_cast<const ChangeViewInst*>(made.get());
      if (first_generation && view != nullptr && view->change_kind == FAKE_SWAP_EXCEPT_C) {
        for (auto& part : ExchangeHeightAndWidth(*inst, view->inputs.at(0), view->outputs.at(0))) {
          result.push_back(std::move(part));
        }
        continue;
      }
      result.push_back(std::move(made));
    }
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
