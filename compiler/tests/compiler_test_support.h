// What the Compiler tests share: a minimal Inst of a chosen kind, features with real extents, and
// recording stages that log every call a Compiler makes through its CompileSteps.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "compiler/compiler.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "pass/lists/compile_pass_lists.h"

namespace qxdk::testing {

/// A concrete Inst of a chosen kind; everything else keeps the base defaults.
class KindInst : public Inst {
 public:
  KindInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
           std::vector<std::shared_ptr<Tensor>> out)
      : Inst(std::move(name), std::move(in), std::move(out)), type_(type) {}
  KindInst(const KindInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<KindInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return static_cast<uint64_t>(type_); }

 private:
  int32_t type_;
};

/// An int8 feature with the default mapper and extent `dims`.
inline std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims = {1, 4, 4, 16}) {
  auto tensor = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return tensor;
}

/// An Inst of `type` reading `in` and writing a new feature named `name` + "_out".
inline std::shared_ptr<Inst> MakeKindInst(int32_t type, const std::string& name,
                                          std::vector<std::shared_ptr<Tensor>> in = {}) {
  return std::make_shared<KindInst>(type, name, std::move(in), std::vector{MakeFeature(name + "_out")});
}

/// A chain of Insts of the given kinds, each reading the output of the one before.
inline std::vector<std::shared_ptr<Inst>> MakeChain(const std::vector<int32_t>& kinds) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> previous = MakeFeature("model_in");
  for (size_t i = 0; i < kinds.size(); ++i) {
    auto inst = MakeKindInst(kinds[i], "i" + std::to_string(i), {previous});
    previous = inst->outputs[0];
    insts.push_back(inst);
  }
  return insts;
}

/// The letter of the compile pass list whose class names `passes` has, or '?'.
inline char PassListLetter(const pass::PassList& passes) {
  for (char letter : std::string("ABCDEFGH")) {
    const pass::PassList list = pass::MakeCompilePassList(static_cast<pass::CompilePassList>(letter));
    if (list.size() != passes.size()) continue;
    bool same = true;
    for (size_t i = 0; i < list.size() && same; ++i) same = typeid(*list[i]) == typeid(*passes[i]);
    if (same) return letter;
  }
  return '?';
}

/// Stages that append one line per call to `log` and otherwise do nothing, except what the
/// pipeline checks afterwards: FoldConvolutions records marker 9, ApplyDataLayouts marker 6.
inline CompileSteps RecordingSteps(std::vector<std::string>& log) {
  CompileSteps steps;
#define QXDK_COMPILE_STEP(member, Name) steps.member = [&log](Compiler&) { log.push_back(#Name); };
#include "compiler/compile_steps.def"
  steps.fold_convolutions = [&log](Compiler& compiler) {
    log.push_back("FoldConvolutions");
    compiler.completed_steps.insert(9);
  };
  steps.apply_data_layouts = [&log](Compiler& compiler) {
    log.push_back("ApplyDataLayouts");
    compiler.completed_steps.insert(6);
  };
  steps.bundle_convolutions = [&log](Compiler&, bool flag) {
    log.push_back(std::string("BundleConvolutions(") + (flag ? "true" : "false") + ")");
  };
  steps.split_bundle_insts = [&log](Compiler&, bool first) {
    log.push_back(std::string("SplitBundleInsts(") + (first ? "1" : "0") + ")");
  };
  steps.collect_layer_summary = [&log](Compiler&, const std::string& label) {
    log.push_back("CollectLayerSummary(" + label + ")");
  };
  steps.dump_inst_graph_to_dot = [&log](const std::vector<std::shared_ptr<Inst>>&, const std::string& path,
                                        const MarchConfig&) { log.push_back("DumpInstGraphToDot(" + path + ")"); };
  steps.run_passes = [&log](pass::PassManager&, uint32_t flags, pass::PassList& passes, const pass::TensorMap* map) {
    log.push_back(std::string("List") + PassListLetter(passes) + "(" + std::to_string(flags) +
                  (map != nullptr ? ", map" : "") + ")");
  };
  steps.check_model_restrictions = [&log](pass::PassManager&, uint32_t phase) {
    log.push_back("CheckModelRestrictions(" + std::to_string(phase) + ")");
  };
  steps.split_by_input_dims = [&log](const Tensor& input, const std::vector<double>& split) {
    log.push_back("SplitByInputDims(" + input.name + ")");
    T4<uint32_t> dims;
    for (uint32_t d = 0; d < 4 && d < split.size(); ++d) dims.dim(d) = static_cast<uint32_t>(split[d]);
    return dims;
  };
  steps.allocate_ddr = [&log](Compiler&, uint32_t mode) {
    log.push_back("AllocateDdr(" + std::to_string(mode) + ")");
    return DdrAllocation{};
  };
  steps.create_reordered_weight = [&log](const MarchConfig&, const std::shared_ptr<Tensor>& weight, uint32_t, bool,
                                         bool) {
    log.push_back("CreateReorderedWeightTensor(" + weight->name + ")");
    auto reordered = Tensor::CreateWeight("reordered_" + weight->name + "_in_kcp_layout", ELEMENT_TYPE_INT8);
    return reordered;
  };
  steps.build_conv3d_sumin_conversion = [&log](const MarchConfig&, const std::shared_ptr<Tensor>& sumin,
                                               const std::vector<uint32_t>&) {
    log.push_back("BuildConv3dSuminConversion(" + sumin->name + ")");
    return std::vector<std::shared_ptr<Inst>>{};
  };
  return steps;
}

/// Options of a compiler run for `march` writing into `output_dir`.
inline CompilerOptions OptionsFor(uint32_t march, const std::string& output_dir = "./") {
  CompilerOptions options;
  options.parsed = 1;
  options.march = march;
  options.march_copy = march;
  options.output_dir = output_dir;
  options.pe_num = 1;
  return options;
}

/// A Compiler over `insts` with recording stages.
inline std::unique_ptr<Compiler> MakeRecordingCompiler(CompilerOptions options,
                                                       std::vector<std::shared_ptr<Inst>> insts,
                                                       std::vector<std::string>& log) {
  return std::make_unique<Compiler>(std::move(options), std::move(insts), RecordingSteps(log));
}

}  // namespace qxdk::testing
