// The filler Inst of the pass benchmarks' long lists: one input, one output, a type no pass
// rewrites, equal to every other step so that common-subexpression elimination can merge twins.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "inst/inst.h"

namespace qxdk::bench {

class StepInst : public Inst {
 public:
  StepInst(std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) : Inst("step", {std::move(in)}, {std::move(out)}) {}
  std::shared_ptr<Inst> Clone() const override { return nullptr; }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return POOLING; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == GetType(); }
  uint64_t Hash() const override { return 0; }
};

}  // namespace qxdk::bench
