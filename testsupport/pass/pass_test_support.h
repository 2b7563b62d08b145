// What the pass tests share: real march configurations whose execution target is chosen per
// instruction kind, a minimal instruction class, features, and a pass manager over a graph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inst/ddr_inst.h"
#include "inst/inst.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "pass/pass_manager.h"

namespace qxdk::testing {

/// The instruction kinds that run off the accelerator in the pass tests (their target is 2).
inline const std::set<int32_t> kTestCpuKinds = {SOFTMAX_DIV_SUM, HEATMAP_POST_PROCESS, RESIZE_INPUT, ROI_ALIGN};

/// The answers a test chooses for the march operations whose bodies are not built yet.
struct MarchKnobs {
  std::set<uint32_t> series_one_layouts;   ///< layouts of the element-size series
  std::set<uint32_t> allowed_io_layouts;   ///< DetermineModelIOLayouts; empty: no restriction
  std::set<std::string> cannot_be_native;  ///< names of tensors CannotBeNative answers true for
  std::set<std::string> decided_native;    ///< names DetermineNativeLayout marks (and answers true for)
};

class MarchKnobsHolder {
 public:
  virtual ~MarchKnobsHolder() = default;
  MarchKnobs knobs;
};

/// A real march configuration whose execution target answers from kTestCpuKinds and whose
/// native-layout decisions answer from its knobs, since the march classes' own answers are not
/// built yet.
template <typename Base>
class TargetedMarch : public Base, public MarchKnobsHolder {
 public:
  template <typename... Args>
  explicit TargetedMarch(Args... args) : Base(args...) {}
  uint32_t GetExecutionTarget(const Inst& inst) const override { return kTestCpuKinds.count(inst.GetType()) ? 2 : 1; }
  bool CannotBeNative(const Tensor& tensor, bool) const override { return knobs.cannot_be_native.count(tensor.name); }
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor&, const CompilerOptions&,
                                             const std::vector<std::shared_ptr<Inst>>&) const override {
    return knobs.allowed_io_layouts;
  }
  bool DetermineNativeLayout(Tensor& tensor, const CompilerOptions&) const override {
    if (knobs.decided_native.count(tensor.name) == 0 || tensor.attributes->native_layout_pending) return false;
    tensor.attributes->native_layout_pending = true;
    return true;
  }
};

class TestV31March : public TargetedMarch<V31Config> {
 public:
  using TargetedMarch<V31Config>::TargetedMarch;
  uint32_t GetFeatureLayoutSeries(uint32_t layout) const override {
    return knobs.series_one_layouts.count(layout) ? 1 : 0;
  }
};

std::unique_ptr<MarchConfig> MakeTestMarch(uint32_t march_code);

/// A concrete Inst of a chosen kind; everything else keeps the base defaults.
class TestInst : public Inst {
 public:
  TestInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
           std::vector<std::shared_ptr<Tensor>> out);
  TestInst(const TestInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<TestInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }
  bool GetViewMode() const override { return view_mode; }
  bool IsCpuOnly() const override { return cpu_only; }

  bool view_mode = false;
  bool cpu_only = false;

 private:
  int32_t type_;
};

std::shared_ptr<TestInst> MakeTestInst(int32_t type, const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                                       std::vector<std::shared_ptr<Tensor>> out);

/// An int8 feature with the default mapper and extent `dims`.
std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 16},
                                    uint32_t element_type = ELEMENT_TYPE_INT8);

/// A pass whose every run does what `body` says; `body` gets the pass manager and the number of
/// earlier runs of this object.
class ScriptedPass : public pass::Pass {
 public:
  ScriptedPass(std::string name, std::function<void(pass::PassManager&, int)> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  std::string GetName() const override { return name_; }
  std::string GetDescription() const override { return "scripted"; }
  void Run(pass::PassManager& pm) override { body_(pm, runs++); }

  int runs = 0;

 private:
  std::string name_;
  std::function<void(pass::PassManager&, int)> body_;
};

/// A march, options and a pass manager over `insts`, with the graph check on.
struct PassFixture {
  explicit PassFixture(uint32_t march_code, std::vector<std::shared_ptr<Inst>> insts = {});

  MarchKnobs& knobs() { return dynamic_cast<MarchKnobsHolder&>(*march).knobs; }

  std::unique_ptr<MarchConfig> march;
  CompilerOptions options;
  pass::TensorMap tensor_map;
  std::unique_ptr<pass::PassManager> pm;
};

/// The names of the Insts, in list order.
std::vector<std::string> InstNames(const std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk::testing
