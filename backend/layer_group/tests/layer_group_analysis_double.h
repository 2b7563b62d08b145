// What the tests of the group analysis share: a group whose constructor does not prepare, so a
// test runs the analysis steps itself, and an instruction whose in-place input, pointwise inputs,
// region inference and sharing pairs a test chooses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/tests/layer_group_fixture.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

/// An instruction of the analysis tests. By default it reads every input where it writes its
/// output and keeps the base answers of the other queries.
class AnalysisInst : public TestInst {
 public:
  using TestInst::TestInst;
  AnalysisInst(const AnalysisInst&) = default;

  std::shared_ptr<Inst> Clone() const override { return CloneAs<AnalysisInst>(); }
  int32_t GetMustInPlaceInputIndex(const MarchConfig&) const override { return in_place_input; }
  bool IsPointwise(uint32_t input) const override { return pointwise.count(input) != 0; }
  bool IsPointwiseStyleInput(uint32_t input) const override { return pointwise_style.count(input) != 0; }
  bool IsGlobalPooling() const override { return global_pooling; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const override {
    std::vector<Roi> rois;
    for (size_t i = 0; i < inputs.size(); ++i)
      rois.push_back(i < input_rois.size() ? input_rois[i] : output_rois.at(0));
    for (size_t o = 0; o < outputs.size(); ++o) rois.push_back(output_rois.at(std::min(o, output_rois.size() - 1)));
    if (output_roi_differs && !rois.empty()) rois.back().size.c += 1;
    return rois;
  }
  TensorIndexPairs GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const override {
    const auto it = sharing_pairs.find(category);
    return it != sharing_pairs.end() ? it->second : Inst::GetSramSharingPairs(category, march);
  }

  int32_t in_place_input = -1;
  std::set<uint32_t> pointwise;
  std::set<uint32_t> pointwise_style;
  bool global_pooling = false;
  std::vector<Roi> input_rois;      ///< per input; missing ones read the output's region
  bool output_roi_differs = false;  ///< the inferred output region is one channel wider
  std::map<sram_sharing_category_t, TensorIndexPairs> sharing_pairs;  ///< replaces the base answer
};

/// Appends an AnalysisInst of `type` over the named features of `model`.
inline std::shared_ptr<AnalysisInst> AddAnalysisInst(LgModel& model, int32_t type, const std::string& name,
                                                     const std::vector<std::string>& in,
                                                     const std::vector<std::string>& out) {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
  for (const std::string& n : in) inputs.push_back(model.Feature(n));
  for (const std::string& n : out) outputs.push_back(model.Feature(n));
  auto inst = std::make_shared<AnalysisInst>(type, name, std::move(inputs), std::move(outputs));
  model.Append(inst);
  return inst;
}

/// A group of instructions first to last of `model` that is made without any preparation; a
/// test calls the steps it means to check. MarkTensorFields runs `mark` when it is set.
class UnpreparedGroup : public LayerGroup {
 public:
  UnpreparedGroup(const LgModel& model, uint32_t first, uint32_t last, const Tensor* kept_input = nullptr)
      : UnpreparedGroup(*model.march, model, first, last, kept_input) {}
  /// The same on `march` in place of the model's own.
  UnpreparedGroup(const MarchConfig& march, const LgModel& model, uint32_t first, uint32_t last,
                  const Tensor* kept_input = nullptr)
      : LayerGroup(&march, nullptr, model.allocator, model.run_info, kept_input, model.insts, first, last, "lg", true,
                   1, {}) {}

  void MarkTensorFields() override {
    ++mark_calls;
    if (mark) mark(*this);
  }
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }

  int mark_calls = 0;
  std::function<void(LayerGroup&)> mark;
};

/// The names of `tensors`, in their order.
inline std::vector<std::string> Names(const std::vector<const Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const Tensor* t : tensors) names.push_back(t == nullptr ? "<null>" : t->name);
  return names;
}

/// The names of the members of a set, by id from the largest.
template <typename Set>
std::vector<std::string> SortedNames(const Set& set) {
  std::vector<const Tensor*> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), TensorIdGreater());
  return Names(sorted);
}

}  // namespace qxdk::testing
