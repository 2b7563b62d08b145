// Tests of the marks on the Filter Insts that end a run writing one output root, and their Stores.
#include "compiler/filter_group_ends.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

// Filter Insts each writing a new child (one row) of the root named by a letter.
class FilterRuns {
 public:
  std::shared_ptr<FilterInst> Filter(char root) {
    std::shared_ptr<Tensor>& tensor = roots_[root];
    if (tensor == nullptr) tensor = MakeFeature(std::string(1, root), {1, 8, 4, 16});
    const int32_t row = rows_[root]++;
    std::shared_ptr<Tensor> child = tensor->CreateChild(Roi({0, row, 0, 0}, {1, 1, 4, 16}));
    // The Filter sets the output kind of a root; the split into children comes later.
    auto filter = MakeFilterInst("filter_" + std::string(1, root) + std::to_string(row), input_,
                                 MakeFeature("whole", {1, 8, 4, 16}), false);
    filter->outputs[0] = child;
    filters_.push_back(filter);
    return filter;
  }

  // One segment per string, one Filter Inst per letter.
  std::vector<CodegenState> Segments(const std::vector<std::string>& roots) {
    std::vector<CodegenState> segments(roots.size());
    for (size_t s = 0; s < roots.size(); ++s) {
      for (char root : roots[s]) segments[s].insts.push_back(Filter(root));
    }
    return segments;
  }

  // '1' for a marked Filter Inst, '0' otherwise, in creation order.
  std::string Marks() const {
    std::string marks;
    for (const auto& filter : filters_) marks += filter->ends_output_group ? '1' : '0';
    return marks;
  }

  const std::vector<std::shared_ptr<FilterInst>>& filters() const { return filters_; }

 private:
  std::shared_ptr<Tensor> input_ = MakeFeature("scores");
  std::map<char, std::shared_ptr<Tensor>> roots_;
  std::map<char, int32_t> rows_;
  std::vector<std::shared_ptr<FilterInst>> filters_;
};

TEST(MarkFilterGroupEndsTest, RunsEndAtTheirLastFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    const char* marks;
  };
  const Case kCases[] = {
      {"A A A B B", {"AAABB"}, "00101"},
      {"a run across segments", {"AA", "AB"}, "0111"},
      {"A B A with nothing after it", {"ABA"}, "111"},
      {"one Filter per segment", {"A", "A"}, "11"},
      {"no Filter Insts", {"", ""}, ""},
  };
  for (const Case& c : kCases) {
    FilterRuns runs;
    std::vector<CodegenState> segments = runs.Segments(c.segments);
    MarkFilterGroupEnds(segments);
    EXPECT_EQ(runs.Marks(), c.marks) << c.name;
  }
}

TEST(MarkFilterGroupEndsTest, OnlyStoresOfAMarkedOutputAreMarked) {
  FilterRuns runs;
  std::vector<CodegenState> segments = runs.Segments({"AAABB"});
  const auto& f = runs.filters();
  auto store = [&](const std::shared_ptr<Tensor>& tensor) {
    auto inst = std::make_shared<StoreInst>("store_" + tensor->name, tensor);
    segments[0].insts.push_back(inst);
    return inst;
  };
  const auto store_third = store(f[2]->outputs[0]);
  const auto store_fifth = store(f[4]->outputs[0]);
  const auto store_first = store(f[0]->outputs[0]);
  // The root itself is not the marked Filter's output tensor.
  const auto store_root = store(f[2]->outputs[0]->parent_tensor);
  // A computation that reads a marked output is not a Store.
  segments[0].insts.push_back(testing::MakeKindInst(POOLING, "reader", {f[2]->outputs[0]}));
  MarkFilterGroupEnds(segments);
  EXPECT_TRUE(store_third->stores_filter_group_output);
  EXPECT_TRUE(store_fifth->stores_filter_group_output);
  EXPECT_FALSE(store_first->stores_filter_group_output);
  EXPECT_FALSE(store_root->stores_filter_group_output);
}

TEST(MarkFilterGroupEndsTest, StoresInAnotherSegmentAreNotMarked) {
  FilterRuns runs;
  std::vector<CodegenState> segments = runs.Segments({"A", ""});
  auto store = std::make_shared<StoreInst>("store", runs.filters()[0]->outputs[0]);
  segments[1].insts.push_back(store);
  MarkFilterGroupEnds(segments);
  EXPECT_EQ(runs.Marks(), "1");
  EXPECT_FALSE(store->stores_filter_group_output);
}

TEST(MarkFilterGroupEndsTest, InterleavedRootsStopTheCompile) {
  FilterRuns runs;
  std::vector<CodegenState> segments = runs.Segments({"AB", "AD"});
  EXPECT_DEATH(MarkFilterGroupEnds(segments), "interleaved filter layers detected!");
}

TEST(MarkFilterGroupEndsTest, BoundToTheFilterInterleavingStep) {
  std::vector<std::string> log;
  Compiler compiler(testing::OptionsFor(kMarchV31), testing::MakeChain({POOLING}), testing::RecordingSteps(log));
  FilterRuns runs;
  compiler.segments = runs.Segments({"AAB"});
  compiler.CheckFilterInterleaving();
  EXPECT_EQ(runs.Marks(), "011");
}

}  // namespace
}  // namespace qxdk
