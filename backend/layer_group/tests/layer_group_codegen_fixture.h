// What the code-generation tests share: a first-generation chain (a convolution, an element-wise
// operation with its constants and a pooling) trialled for real, the names and fields of a
// generated list, and an allocator whose begin-of-group contents a test gives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "backend/layer_group/tests/layer_group_trial_double.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"

namespace qxdk::testing {

inline std::shared_ptr<Tensor> MakeConstant(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                            uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

/// conv (in -> a) -> eltwise (a -> b) -> pool (b -> out), every PE count 1; `after` reads out.
struct CodegenChain : LgModel {
  explicit CodegenChain(uint32_t code = kMarchQ7A, const T4<uint32_t>& dims = {1, 16, 8, 32}) : LgModel(code) {
    Append(MakeConvInst("conv", Feature("in", dims),
                        MakeConstant("w", kTensorWeight, {32, 1, 1, 32}, ELEMENT_TYPE_INT8),
                        MakeConstant("bias", kTensorBias, {1, 1, 1, 32}, ELEMENT_TYPE_INT32), nullptr,
                        Feature("a", dims), {1, 1}, {0, 0}, {1, 1}, 1));
    // A plain convolution, as the lowering leaves it: the trial measures its SRAM windows.
    static_cast<ConvInst&>(*insts.back()).conv_type = NORMAL;
    Append(MakeElementwiseInst("eltwise", 8,
                               {Feature("a"), MakeConstant("row", kTensorLiteral, {1, 1, 1, 32}, ELEMENT_TYPE_INT8),
                                MakeConstant("kernel", kTensorLiteral, {1, 18, 8, 4}, ELEMENT_TYPE_INT8),
                                MakeConstant("column", kTensorLiteral, {32, 1, 1, 1}, ELEMENT_TYPE_INT8)},
                               Feature("b", dims)));
    Append(std::make_shared<PoolingInst>("pool", Feature("b"), Feature("out", {dims.n, dims.h / 2, dims.w / 2, 32}),
                                         HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0));
    Add(ELEMENTWISE, "after", {"out"}, {"next"});
    LayOutForQ7(insts);
    for (const auto& inst : insts) inst->pe_number = 1;
  }
  /// The group of the three instructions.
  std::shared_ptr<Q7LayerGroup> Group() {
    return std::make_shared<Q7LayerGroup>(march.get(), nullptr, allocator, run_info, nullptr, insts, 0, 2, "lg", true,
                                          1, LgTensorSet{});
  }
  const Tensor* F(const std::string& name) { return Feature(name).get(); }
};

/// The names of `insts`, in order.
inline std::vector<std::string> InstNames(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

/// The names of the instructions of `insts` whose name starts with `prefix`.
inline std::vector<std::string> NamesStartingWith(const std::vector<std::shared_ptr<Inst>>& insts,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& inst : insts) {
    if (inst->name.rfind(prefix, 0) == 0) names.push_back(inst->name);
  }
  return names;
}

/// The first generation's allocator whose begin-of-group contents are `held`.
class HeldAllocator : public Q7SramAllocator {
 public:
  explicit HeldAllocator(const MarchConfig* march) : Q7SramAllocator(march) {}
  std::shared_ptr<SramAllocator> Clone() const override { return std::make_shared<HeldAllocator>(*this); }
  TensorSramAllocationMap ComputeAllocatedDims() const override { return held; }
  bool IsAllocationMapKey(const Tensor* tensor) const override { return held.count(tensor) != 0; }
  TensorSramAllocationMap ComputeAllocatedDimsOf(const Tensor* tensor) const override {
    TensorSramAllocationMap one;
    if (const auto it = held.find(tensor); it != held.end()) one.insert(*it);
    return one;
  }
  TensorSramAllocationMap held;
};

}  // namespace qxdk::testing
