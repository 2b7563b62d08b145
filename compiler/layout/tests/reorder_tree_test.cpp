// Reorder routes, tree merging, the subset search over used layouts, and the layered grove.
#include "compiler/layout/reorder_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "compiler/layout/layout_search_state.h"
#include "compiler/layout/tests/table_marches.h"

namespace qxdk {
namespace {

using testing::TableV31;

// Tests how reorders between layouts are planned and how plans share their records.
// findOptimalRoute grows a chain from a single node by settling the cheapest layouts first, merge
// attaches a used layout to an existing tree, and BuildReorderGraph searches subsets of the used
// layouts with a memo. Costs come from the reorder table of the kMarchV3E march, and totals are
// checked against small sums or a brute-force search. The second half covers GroveMap, whose forks
// either copy their entries or stack a new layer on the parent.
std::shared_ptr<LayoutReorderNode> Root(const MarchConfig& march, uint32_t layout, uint32_t bits = 8) {
  auto node = std::make_shared<LayoutReorderNode>();
  node->march = &march;
  node->bitSize = bits;
  node->layout = layout;
  return node;
}

// The layouts of the single chain below the root, first hop first.
std::vector<uint32_t> Chain(const LayoutReorderGraph& graph) {
  std::vector<uint32_t> layouts;
  const LayoutReorderNode* n = graph.definedLayoutNode.get();
  layouts.push_back(n->layout);
  while (!n->successors.empty()) {
    // EXPECT and not ASSERT, as ASSERT needs a function that returns void. If the tree branches,
    // the failure is reported and the walk goes on along the first successor.
    EXPECT_EQ(n->successors.size(), 1u);
    n = n->successors.front().get();
    layouts.push_back(n->layout);
  }
  return layouts;
}

size_t NodeCount(const LayoutReorderGraph& graph) {
  size_t count = 0;
  // The visitor returns true to keep the walk going, so every node is counted.
  LayoutTreeVisit(graph.definedLayoutNode, [&](const std::shared_ptr<LayoutReorderNode>&) { return ++count, true; });
  return count;
}

const T4<uint32_t> kDims{1, 4, 4, 8};

TEST(ReorderRoute, CheapestChainAndTies) {
  const TableV31 march(kMarchV3E);
  struct Case {
    const char* name;
    uint32_t start, target;
    // The layouts from the start to the target, both included, so a route without a reorder has
    // one entry and costs 0.
    std::vector<uint32_t> chain;
    int64_t total;
  } const kCases[] = {
      {"through A: 3 + 4 beats the direct 10", 10, 12, {10, 11, 12}, 7},
      {"a tie at 10: the direct reorder from the earlier-settled start", 20, 22, {20, 22}, 10},
      {"target is the start", 10, 10, {10}, 0},
      {"the fifth settled layout is still reached", 30, 35, {30, 31, 32, 33, 34, 35}, 5},
  };
  for (const Case& c : kCases) {
    auto graph = Root(march, c.start)->findOptimalRoute(c.target, kDims);
    EXPECT_EQ(Chain(*graph), c.chain) << c.name;
    EXPECT_EQ(graph->total, c.total) << c.name;
    EXPECT_EQ(graph->usedLayouts, std::vector<uint32_t>{c.target}) << c.name;
    EXPECT_EQ(graph->dims, kDims) << c.name;
  }
  // Node cycles count from the route's start.
  auto graph = Root(march, 10)->findOptimalRoute(12, kDims);
  EXPECT_EQ(graph->definedLayoutNode->cycles, 0);
  EXPECT_EQ(graph->definedLayoutNode->successors[0]->cycles, 3);
  // Cumulative: 3 for the first hop plus 4 for the second, not the cost of the last hop alone.
  EXPECT_EQ(graph->definedLayoutNode->successors[0]->successors[0]->cycles, 7);
}

TEST(ReorderRouteDeathTest, Failures) {
  const TableV31 march(kMarchV3E);
  // Layout 35 is still reached from 30 in five hops, as shown above; 36 goes beyond the limit on
  // settled layouts and stops the program.
  EXPECT_DEATH(Root(march, 30)->findOptimalRoute(36, kDims), "too many reorder, seems infinite loop");
  EXPECT_DEATH(Root(march, 40)->findOptimalRoute(41, kDims), "reorder from " + LayoutName(40) + " not supported");
  // 51 is settled first (cost 1) and has no reorder of its own.
  EXPECT_DEATH(Root(march, 50)->findOptimalRoute(52, kDims), "reorder from " + LayoutName(51) + " not supported");
  EXPECT_DEATH(Root(march, 70)->findOptimalRoute(72, kDims), "no reorder scheme found!");
}

// The route from 10 to 10 needs no reorder, yet the bit size is looked up all the same, and 12 has
// no entry.
TEST(ReorderRoute, UnknownBitSizeThrows) {
  const TableV31 march(kMarchV3E);
  try {
    Root(march, 10, 12)->findOptimalRoute(10, kDims);
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The text that libstdc++ gives for a missing key in std::map::at.
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(ReorderTree, MergeAttachesAtTheCheapestNode) {
  const TableV31 march(kMarchV3E);
  LayoutReorderGraph graph;
  // merge starts from an existing tree, so the root node and the dims have to be in place first.
  graph.definedLayoutNode = Root(march, 10);
  graph.dims = kDims;
  graph.merge(12);
  EXPECT_EQ(Chain(graph), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(graph.total, 7);
  // 11 is in the tree already: a route of no reorder, no new node.
  graph.merge(11);
  // The used layouts are kept in the order they were merged, not sorted.
  EXPECT_EQ(graph.usedLayouts, (std::vector<uint32_t>{12, 11}));
  EXPECT_EQ(graph.total, 7);
  EXPECT_EQ(NodeCount(graph), 3u);
  ASSERT_NE(graph.find(11), nullptr);
  EXPECT_EQ(graph.find(11)->layout, 11u);
  EXPECT_EQ(graph.find(99), nullptr);
}

// A new layout may hang off any node of the tree. From 61 layout 62 costs 2, giving 4 + 2 = 6,
// where a branch from the root would give 4 + 9 = 13.
TEST(ReorderTree, MergeFromASharedIntermediate) {
  const TableV31 march(kMarchV3E);
  LayoutReorderGraph graph;
  graph.definedLayoutNode = Root(march, 60);
  graph.dims = kDims;
  graph.merge(61);  // 60 -> 61 (4)
  graph.merge(62);  // from 61: 2, from 60: 9
  EXPECT_EQ(Chain(graph), (std::vector<uint32_t>{60, 61, 62}));
  EXPECT_EQ(graph.total, 6);
}

// Every order of merging the used layouts into the bare root; the cheapest total.
int64_t ExhaustiveTotal(const MarchConfig& march, uint32_t defined, std::vector<uint32_t> used) {
  // next_permutation runs through every order just when it starts from the sorted one.
  std::sort(used.begin(), used.end());
  int64_t best = INT64_MAX;
  do {
    // A fresh tree for each order, because merge changes the graph it is called on.
    LayoutReorderGraph graph;
    graph.definedLayoutNode = Root(march, defined);
    graph.dims = kDims;
    for (uint32_t l : used) graph.merge(l);
    best = std::min(best, graph.total);
  } while (std::next_permutation(used.begin(), used.end()));
  return best;
}

// Compares the subset search with brute force. Three used layouts have 3! = 6 merge orders but 2^3
// = 8 subsets, each built once and kept in the memo.
TEST(BuildReorderGraph, AgreesWithEveryMergeOrder) {
  const TableV31 march(kMarchV3E);
  struct Case {
    const char* name;
    uint32_t defined;
    std::set<uint32_t> used;
  } const kCases[] = {
      {"two from 60", 60, {62, 63}},       {"two from 61", 61, {60, 63}},       {"three from 60", 60, {61, 62, 63}},
      {"three from 63", 63, {60, 61, 62}}, {"three from 62", 62, {60, 61, 63}},
  };
  for (const Case& c : kCases) {
    // The memo's key is the set of used layouts without the defined one, so cases with different
    // roots must not share a memo.
    ReorderGraphMemo memo;
    auto graph = BuildReorderGraph(march, 8, c.defined, c.used, memo, kDims);
    EXPECT_EQ(graph->total, ExhaustiveTotal(march, c.defined, {c.used.begin(), c.used.end()})) << c.name;
    EXPECT_EQ(graph->usedLayouts.size(), c.used.size()) << c.name;
    for (uint32_t l : c.used) EXPECT_NE(graph->find(l), nullptr) << c.name;
    // Every subset has been built once; the memoised smaller trees are unchanged by the merges.
    EXPECT_EQ(memo.size(), size_t{1} << c.used.size()) << c.name;
    // The tree for the empty set is the bare root that larger trees start from. Its total of 0 and
    // its single node show that merging worked on copies.
    EXPECT_EQ(memo.at({})->total, 0) << c.name;
    EXPECT_EQ(NodeCount(*memo.at({})), 1u) << c.name;
  }
}

TEST(BuildReorderGraph, EqualTotalsTakeTheSmallerLastLayout) {
  const TableV31 march(kMarchV3E);
  ReorderGraphMemo memo;
  // 10 -> 11 -> 12 costs 7 either way round; merging 11 last (on the tree for 12) wins.
  auto graph = BuildReorderGraph(march, 8, 10, {11, 12}, memo, kDims);
  EXPECT_EQ(graph->total, 7);
  // With 12 last the sum is 3 + 4, with 11 last it is 7 + 0. The tie goes to the smaller last
  // layout, so 12 was merged first.
  EXPECT_EQ(graph->usedLayouts, (std::vector<uint32_t>{12, 11}));
}

// ---- The layered grove ----

std::vector<std::shared_ptr<Tensor>> Tensors(size_t n) {
  // The groves use raw tensor pointers as keys, so this vector has to outlive the groves built
  // over it.
  std::vector<std::shared_ptr<Tensor>> ts;
  for (size_t i = 0; i < n; ++i) ts.push_back(testing::MakeFeature("t" + std::to_string(i)));
  return ts;
}

// Below 256 local entries a fork copies them and hangs beside its parent, which keeps the chain of
// layers short. From 256 on it starts empty and points to the parent's node, which saves the copy.
TEST(GroveMap, ForkCopiesBelowTheLimitAndLayersAtIt) {
  for (size_t entries : {size_t{255}, size_t{256}}) {
    auto ts = Tensors(entries);
    GroveMap root;
    GroveMap parent = GroveMap::fork(root);
    for (auto& t : ts) parent.edit(t.get()) = std::make_shared<TensorLayoutHistorySharedData>();
    GroveMap child = GroveMap::fork(parent);
    if (entries == 255) {
      EXPECT_EQ(child.node->parent, parent.node->parent) << entries;
      EXPECT_EQ(child.node->local.size(), 255u) << entries;
    } else {
      EXPECT_EQ(child.node->parent, parent.node) << entries;
      EXPECT_TRUE(child.node->local.empty()) << entries;
    }
    // Lookups give the same records either way; the two forms differ in where the entries live.
    for (auto& t : ts) EXPECT_EQ(child.at(t.get()), parent.at(t.get())) << entries;
  }
}

TEST(GroveMap, EditSharesTheRecordAndCopyOnWriteKeepsTheAncestor) {
  auto ts = Tensors(600);
  GroveMap grand;
  // 300 entries in each layer are over the limit, so both forks below add a layer.
  for (size_t i = 0; i < 300; ++i) grand.edit(ts[i].get()) = std::make_shared<TensorLayoutHistorySharedData>();
  grand.at(ts[7].get())->definedLayout = 4;
  GroveMap parent = GroveMap::fork(grand);
  for (size_t i = 300; i < 600; ++i) parent.edit(ts[i].get()) = std::make_shared<TensorLayoutHistorySharedData>();
  GroveMap child = GroveMap::fork(parent);
  ASSERT_EQ(child.node->parent, parent.node);
  ASSERT_EQ(parent.node->parent, grand.node);
  // The record is found two layers up. edit puts the same handle into the child's own slot and
  // does not copy the record.
  TensorLayoutHistory& slot = child.edit(ts[7].get());
  EXPECT_EQ(slot, grand.at(ts[7].get()));  // the same record, shared
  EXPECT_GT(slot.use_count(), 1);
  // The writer's rule: a shared record is replaced by a changed copy.
  auto copy = std::make_shared<TensorLayoutHistorySharedData>(*slot);
  copy->definedLayout = 5;
  // Assigning to the slot changes the child's handle alone. Writing through the shared record
  // would have changed the ancestor's view as well.
  slot = copy;
  EXPECT_EQ(child.at(ts[7].get())->definedLayout, 5u);
  EXPECT_EQ(grand.at(ts[7].get())->definedLayout, 4u);
  // The layer in between gets no entry when a record is fetched through it.
  EXPECT_FALSE(parent.node->local.count(ts[7].get()));
  // An absent tensor gets an empty local slot.
  auto other = testing::MakeFeature("other");
  EXPECT_FALSE(child.contains(other.get()));
  // The tensor counts as contained from here on although its record is still null, so the caller
  // has to fill the slot before anything reads it.
  EXPECT_EQ(child.edit(other.get()), nullptr);
  EXPECT_TRUE(child.contains(other.get()));
}

// The lookup goes through the layers and, when none has the tensor, ends with the same exception
// as std::map::at.
TEST(GroveMap, AtOfAnAbsentTensorThrows) {
  auto ts = Tensors(2);
  GroveMap grove;
  grove.edit(ts[0].get()) = std::make_shared<TensorLayoutHistorySharedData>();
  GroveMap child = GroveMap::fork(grove);
  try {
    child.at(ts[1].get());
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  // The failed lookup must not leave an empty slot behind, as edit would.
  EXPECT_FALSE(child.contains(ts[1].get()));
}

// The keys are pointers but are ordered by tensor id. Ordering by address would let the iteration
// order change from run to run.
TEST(GroveMap, NodesIterateByTensorId) {
  // Created in id order, inserted in reverse: iteration follows the ids.
  auto ts = Tensors(5);
  GroveMap grove;
  // Null records are enough, since the order depends on the keys alone.
  for (auto it = ts.rbegin(); it != ts.rend(); ++it) grove.edit(it->get()) = nullptr;
  std::vector<uint32_t> ids;
  for (const auto& [t, h] : grove.node->local) ids.push_back(t->id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), 5u);
}

}  // namespace
}  // namespace qxdk
