// The tensor-keyed flat map answers as the tree keyed with TensorIdGreater it stands for: the
// same entries in the same order after every insert, erase and merge, and the same lookups.
#include "backend/tensor_flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {
namespace {

using Tree = std::map<const Tensor*, int, TensorIdGreater>;
using Flat = TensorFlatMap<int>;

// Tensors with the given ids, made in the given order, so that making order and id order differ.
std::vector<std::shared_ptr<Tensor>> MakeTensors(const std::vector<uint32_t>& ids) {
  std::vector<std::shared_ptr<Tensor>> tensors;
  for (uint32_t id : ids) {
    tensors.push_back(Tensor::CreateDefaultFeature("t" + std::to_string(id)));
    // The id is set after creation, so the maps' order follows the given list, and a list may
    // repeat an id to get two tensors that compare as equal keys.
    tensors.back()->id = id;
  }
  return tensors;
}

std::vector<std::pair<const Tensor*, int>> EntriesOf(const Tree& tree) { return {tree.begin(), tree.end()}; }
std::vector<std::pair<const Tensor*, int>> EntriesOf(const Flat& flat) { return {flat.begin(), flat.end()}; }

// One step of a script: the operation, the index of the tensor it names and a value.
enum class Op { kIndex, kTryEmplace, kInsertOrAssign, kHintAtEnd, kHintAtBegin, kEraseKey, kEraseFound, kClear };
struct Step {
  Op op;
  // An index into the tensors passed to Apply, not an id. kClear ignores it, and the erases and
  // kClear ignore the value.
  size_t tensor;
  int value;
};

// Runs one step on both maps and compares what the two calls return; the contents are compared
// afterwards by ExpectSameLookups. A failed ASSERT leaves only this function, so the caller still
// makes that comparison.
void Apply(const Step& s, const std::vector<std::shared_ptr<Tensor>>& tensors, Tree& tree, Flat& flat) {
  const Tensor* t = tensors[s.tensor].get();
  switch (s.op) {
    case Op::kIndex:
      // Adding rather than assigning also checks that a missing key starts at 0: index 2 of the
      // script made out of order gets 3, then 10, and ends at 13.
      tree[t] += s.value;
      flat[t] += s.value;
      break;
    case Op::kTryEmplace: {
      const bool in_tree = tree.try_emplace(t, s.value).second;
      const auto [it, in_flat] = flat.try_emplace(t, s.value);
      EXPECT_EQ(in_tree, in_flat);
      // Holds whether or not the entry is new, since the scripts' tensors have distinct ids; with
      // a repeated id the entry could carry the other tensor's pointer.
      EXPECT_EQ(it->first, t);
      break;
    }
    case Op::kInsertOrAssign:
      tree.insert_or_assign(t, s.value);
      flat.insert_or_assign(t, s.value);
      break;
    case Op::kHintAtEnd:
      // The hint is advice on position only: an entry must land in key order even when the hint is
      // wrong, and a key already present keeps its value and is returned.
      tree.emplace_hint(tree.end(), t, s.value);
      EXPECT_EQ(flat.emplace_hint(flat.end(), t, s.value)->first, t);
      break;
    case Op::kHintAtBegin:
      tree.emplace_hint(tree.begin(), t, s.value);
      EXPECT_EQ(flat.emplace_hint(flat.begin(), t, s.value)->first, t);
      break;
    case Op::kEraseKey:
      EXPECT_EQ(tree.erase(t), flat.erase(t));
      break;
    case Op::kEraseFound: {
      const auto in_tree = tree.find(t);
      const auto in_flat = flat.find(t);
      // Both maps must agree on whether the key is held before either iterator is used, because
      // erasing or dereferencing the end iterator is undefined.
      ASSERT_EQ(in_tree == tree.end(), in_flat == flat.end());
      if (in_tree == tree.end()) break;
      // Erasing by iterator returns the entry after the erased one, so the two successors are
      // compared as well; both are the end when the last entry went.
      const auto after_tree = tree.erase(in_tree);
      const auto after_flat = flat.erase(in_flat);
      ASSERT_EQ(after_tree == tree.end(), after_flat == flat.end());
      if (after_tree != tree.end()) {
        EXPECT_EQ(after_tree->first, after_flat->first);
      }
      break;
    }
    case Op::kClear:
      tree.clear();
      flat.clear();
      break;
  }
}

// Every lookup of every tensor agrees, including those the maps do not hold.
void ExpectSameLookups(const std::vector<std::shared_ptr<Tensor>>& tensors, const Tree& tree, const Flat& flat,
                       const std::string& where) {
  ASSERT_EQ(EntriesOf(tree), EntriesOf(flat)) << where;
  ASSERT_EQ(tree.size(), flat.size()) << where;
  for (const auto& tensor : tensors) {
    const Tensor* t = tensor.get();
    EXPECT_EQ(tree.count(t), flat.count(t)) << where << " " << t->name;
    EXPECT_EQ(tree.contains(t), flat.contains(t)) << where << " " << t->name;
    // For a held key lower_bound stops at its entry and upper_bound at the next; for a missing key
    // both give the first entry ordered after it.
    const auto upper_tree = tree.upper_bound(t);
    const auto upper_flat = flat.upper_bound(t);
    ASSERT_EQ(upper_tree == tree.end(), upper_flat == flat.end()) << where << " " << t->name;
    if (upper_tree != tree.end()) {
      EXPECT_EQ(upper_tree->first, upper_flat->first) << where << " " << t->name;
    }
    const auto lower_tree = tree.lower_bound(t);
    const auto lower_flat = flat.lower_bound(t);
    ASSERT_EQ(lower_tree == tree.end(), lower_flat == flat.end()) << where << " " << t->name;
    if (lower_tree != tree.end()) {
      EXPECT_EQ(lower_tree->first, lower_flat->first) << where << " " << t->name;
    }
    if (tree.count(t) != 0) {
      EXPECT_EQ(tree.at(t), flat.at(t)) << where << " " << t->name;
    }
  }
}

TEST(TensorFlatMapTest, ScriptsAnswerAsTheTree) {
  struct Script {
    const char* name;
    std::vector<uint32_t> ids;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {"written in map order at the end",
       {9, 7, 4, 2},
       {{Op::kHintAtEnd, 0, 1}, {Op::kHintAtEnd, 1, 2}, {Op::kHintAtEnd, 2, 3}, {Op::kHintAtEnd, 3, 4}}},
      {"a hint at the wrong place",
       {2, 9, 4},
       {{Op::kHintAtEnd, 0, 1}, {Op::kHintAtEnd, 1, 2}, {Op::kHintAtBegin, 2, 3}, {Op::kHintAtEnd, 0, 7}}},
      {"made out of order",
       {3, 11, 5, 8, 1},
       {{Op::kIndex, 0, 1},
        {Op::kIndex, 1, 2},
        {Op::kIndex, 2, 3},
        {Op::kIndex, 3, 4},
        {Op::kIndex, 4, 5},
        {Op::kIndex, 2, 10}}},
      {"a present key keeps its value",
       {6, 2, 8},
       {{Op::kTryEmplace, 0, 1},
        {Op::kTryEmplace, 0, 9},
        {Op::kTryEmplace, 2, 3},
        {Op::kInsertOrAssign, 0, 5},
        {Op::kInsertOrAssign, 1, 4}}},
      {"erased from the front, middle and back",
       {5, 9, 1, 7},
       {{Op::kIndex, 0, 1},
        {Op::kIndex, 1, 2},
        {Op::kIndex, 2, 3},
        {Op::kIndex, 3, 4},
        {Op::kEraseKey, 1, 0},
        {Op::kEraseFound, 0, 0},
        {Op::kEraseKey, 2, 0},
        {Op::kEraseKey, 2, 0},
        {Op::kEraseFound, 2, 0}}},
      {"cleared and made again",
       {4, 6},
       {{Op::kIndex, 0, 1}, {Op::kClear, 0, 0}, {Op::kIndex, 1, 2}, {Op::kIndex, 0, 3}}},
  };
  for (const Script& script : scripts) {
    const auto tensors = MakeTensors(script.ids);
    Tree tree;
    Flat flat;
    for (size_t s = 0; s < script.steps.size(); ++s) {
      // Comparing after each step makes a failure message name the step that first went wrong, not
      // just the end state.
      Apply(script.steps[s], tensors, tree, flat);
      ExpectSameLookups(tensors, tree, flat, std::string(script.name) + ", step " + std::to_string(s));
    }
  }
}

// Seeded scripts over every operation, so that every operation meets maps of every size.
TEST(TensorFlatMapTest, SeededScriptsAnswerAsTheTree) {
  const auto tensors = MakeTensors({17, 3, 29, 8, 1, 23, 12, 5, 31, 19, 2, 14});
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    Tree tree;
    Flat flat;
    for (size_t s = 0; s < 200; ++s) {
      // The 8 is the number of Op values and must change with them. The braces evaluate left to
      // right, so a seed gives the same steps on each run. With the skip below, a clear runs about
      // once in 64 steps, some three times per seed.
      const Step step{static_cast<Op>(random() % 8), random() % tensors.size(), static_cast<int>(random() % 100)};
      // A clear now and then, not one step in eight, so that the maps grow.
      if (step.op == Op::kClear && random() % 8 != 0) continue;
      Apply(step, tensors, tree, flat);
      ExpectSameLookups(tensors, tree, flat, "seed " + std::to_string(seed) + ", step " + std::to_string(s));
    }
  }
}

TEST(TensorFlatMapTest, MergeMovesInWhatTheMapLacks) {
  struct Case {
    const char* name;
    std::vector<size_t> mine, theirs;  // indices into the tensors
  };
  const Case cases[] = {
      {"disjoint", {0, 2}, {1, 3}},      {"overlapping", {0, 1, 2}, {1, 2, 3, 4}}, {"into an empty map", {}, {0, 4}},
      {"from an empty map", {1, 3}, {}}, {"the same keys", {0, 1}, {0, 1}},
  };
  const auto tensors = MakeTensors({8, 2, 6, 9, 1});
  for (const Case& c : cases) {
    Tree tree_mine, tree_theirs;
    Flat flat_mine, flat_theirs;
    for (size_t i : c.mine) {
      // Values tell where an entry came from: the index itself for this map, 100 more for the
      // other.
      tree_mine[tensors[i].get()] = static_cast<int>(i);
      flat_mine[tensors[i].get()] = static_cast<int>(i);
    }
    for (size_t i : c.theirs) {
      tree_theirs[tensors[i].get()] = 100 + static_cast<int>(i);
      flat_theirs[tensors[i].get()] = 100 + static_cast<int>(i);
    }
    // Merging moves in the entries whose keys are missing and leaves the rest in the source. For
    // the overlapping case this map ends with 0, 1, 2, 103 and 104, while the other keeps 101 and
    // 102.
    tree_mine.merge(tree_theirs);
    flat_mine.merge(flat_theirs);
    EXPECT_EQ(EntriesOf(tree_mine), EntriesOf(flat_mine)) << c.name;
    EXPECT_EQ(EntriesOf(tree_theirs), EntriesOf(flat_theirs)) << c.name << ": what stays behind";
  }
}

// Two tensors of one id are one key, as the tree's ordering makes them equivalent.
TEST(TensorFlatMapTest, TensorsOfOneIdAreOneKey) {
  const auto tensors = MakeTensors({4, 4, 7});
  Tree tree;
  Flat flat;
  for (const auto& t : tensors) {
    tree.try_emplace(t.get(), static_cast<int>(t->id));
    // The second tensor of id 4 finds its key taken, so nothing is inserted. Both would carry the
    // value 4, which is why the key pointer is checked below to tell which one stayed.
    flat.try_emplace(t.get(), static_cast<int>(t->id));
  }
  ExpectSameLookups(tensors, tree, flat, "after the inserts");
  EXPECT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat.find(tensors[1].get())->first, tensors[0].get());
}

}  // namespace
}  // namespace qxdk
