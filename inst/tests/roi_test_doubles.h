// Test doubles of the ROI inference tests: an instruction whose math ROI rule is given by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/inst.h"
#include "inst/stencil2d_inst.h"

namespace qxdk::testing {

/// An Inst of a chosen kind whose math ROIs come from `rule` (the default gives every input the
/// first output ROI, then lists the output ROIs). The Stencil2DInst part carries a padding that
/// BloatRoisToAlignment reads.
class RuleInst : public Inst, public Stencil2DInst {
 public:
  using Rule = std::function<std::vector<Roi>(const Inst&, const std::vector<Roi>&)>;

  RuleInst(int32_t type, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out,
           Rule rule = nullptr)
      : Inst("rule", std::move(in), std::move(out)), type_(type), rule_(std::move(rule)) {}
  RuleInst(const RuleInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<RuleInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const override {
    ++math_calls;
    if (rule_) return rule_(*this, output_rois);
    std::vector<Roi> rois(GetInputNumber(), output_rois.at(0));
    rois.insert(rois.end(), output_rois.begin(), output_rois.end());
    return rois;
  }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return 0; }
  void GetWindowParams(WindowParams&) const override {}

  mutable int math_calls = 0;

 private:
  int32_t type_;
  Rule rule_;
};

}  // namespace qxdk::testing
