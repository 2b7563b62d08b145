// The construction of the dependence graphs from an instruction list and its dependence maps:
// nodes, edges, rooted edges, the topological order, costs and longest paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backend/depgraph/dep_graph.h"
#include "common/tqf_base.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

// A march whose cycle estimate of an instruction is chosen by its id (1 when not chosen).
class CycleMarch : public testing::FakeMarchConfig {
 public:
  CycleMarch() : FakeMarchConfig(kMarchV31, 8, 1) {}
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    const auto it = cycles.find(inst.id);
    record->cost = it == cycles.end() ? 1 : it->second;
    return record;
  }
  std::map<int32_t, uint64_t> cycles;
};

std::shared_ptr<Inst> MakeOp(const std::string& name, int32_t type = NOP) {
  return testing::MakeTestInst(type, name, {}, {testing::MakeFeature(name + "_out")});
}

std::string NodeName(const DepGNode* node) { return node->kind == DepGNode::kRoot ? "root" : node->GetInst()->name; }

// The node list as names, and every edge as "source>target:kind" in list and edge order.
std::string Describe(const DepGraph& graph) {
  std::string text;
  for (const DepGNode* node : graph.nodes()) text += NodeName(node) + " ";
  text += "|";
  for (const DepGNode* node : graph.nodes()) {
    for (const DepGEdge* edge : node->edges) {
      text += " " + NodeName(node) + ">" + NodeName(edge->target) + ":" + std::to_string(edge->kind);
    }
  }
  return text;
}

TEST(DepGraphConstructionTest, NodesEdgesAndOrder) {
  CycleMarch march;
  auto a = MakeOp("a");
  auto b = MakeOp("b");
  auto c = MakeOp("c");
  {
    DepGraph graph("", &march, {}, {}, {}, false, false);
    EXPECT_EQ(Describe(graph), "root |");
    EXPECT_EQ(graph.root()->priority, 0u);
  }
  {
    // A chain a -> b: one rooted edge, to a.
    DepGraph graph("", &march, {a, b}, {{a, {b}}}, {}, false, false);
    EXPECT_EQ(Describe(graph), "root a b | root>a:3 a>b:1");
  }
  {
    // Two independent instructions get a rooted edge each.
    DepGraph graph("", &march, {a, b}, {}, {}, false, false);
    EXPECT_EQ(Describe(graph), "root b a | root>a:3 root>b:3");
  }
  {
    // b comes later in the list but a depends on it: both are rooted, b still sorts before a.
    DepGraph graph("", &march, {a, b}, {{b, {a}}}, {}, false, false);
    EXPECT_EQ(Describe(graph), "root b a | root>a:3 root>b:3 b>a:1");
  }
  {
    // Anti-dependences are edges of kind 2; a map entry's instructions come largest id first.
    DepGraph graph("", &march, {a, b, c}, {{a, {b, c}}}, {{b, {c}}}, false, false);
    EXPECT_EQ(Describe(graph), "root a b c | root>a:3 a>c:1 a>b:1 b>c:2");
  }
}

TEST(DepGraphConstructionTest, InstructionTwiceInTheList) {
  CycleMarch march;
  auto a = MakeOp("a");
  auto b = MakeOp("b");
  DepGraph graph("", &march, {a, b, a}, {{b, {a}}}, {}, false, false);
  ASSERT_EQ(graph.nodes().size(), 4u);
  // Only the first node of a receives the edge from b; both nodes of a are entered from the root.
  size_t with_predecessor_b = 0;
  for (const DepGNode* node : graph.nodes()) {
    if (node->kind != DepGNode::kSingleInstruction || node->GetInst() != a) continue;
    for (const DepGNode* predecessor : node->predecessors) {
      if (predecessor->kind == DepGNode::kSingleInstruction && predecessor->GetInst() == b) ++with_predecessor_b;
    }
  }
  EXPECT_EQ(with_predecessor_b, 1u);
}

TEST(DepGraphConstructionTest, FailuresEndTheProgram) {
  CycleMarch march;
  auto a = MakeOp("a");
  auto stranger = MakeOp("stranger");
  struct Case {
    const char* name;
    InstDependenceMap def_use;
    InstDependenceMap anti_dep;
    int exit_code;
    const char* text;
  };
  const Case cases[] = {
      {"a user outside the list", {{a, {stranger}}}, {}, 2, "ERROR: There is no node contains inst: stranger\n"},
      {"an anti-dependence outside the list",
       {},
       {{a, {stranger}}},
       2,
       "ERROR: There is no node contains inst:stranger\n"},
      {"its own user", {{a, {a}}}, {}, -1, "internal error: Definer and user are the same node?"},
      {"its own anti-dependence",
       {},
       {{a, {a}}},
       -1,
       "internal error: Anti-dependence node and source node are same node?"},
  };
  for (const Case& c : cases) {
    const ChildResult result =
        RunInChild([&] { DepGraph graph("", &march, {a}, c.def_use, c.anti_dep, false, false); });
    if (c.exit_code >= 0) {
      EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
      EXPECT_EQ(result.output, c.text) << c.name;
    } else {
      EXPECT_NE(result.signal, 0) << c.name;
      EXPECT_NE(result.output.find(c.text), std::string::npos) << c.name << "\n" << result.output;
    }
  }
  const ChildResult no_march = RunInChild([&] { DepGraph graph("", nullptr, {a}, {}, {}, false, false); });
  EXPECT_NE(no_march.output.find("internal error: invalid march config."), std::string::npos) << no_march.output;
}

TEST(DepGraphConstructionTest, CostsAndLongestPaths) {
  CycleMarch march;
  auto top = MakeOp("top");
  auto short_tail = MakeOp("short");
  auto long_tail = MakeOp("long");
  march.cycles = {{top->id, 5}, {short_tail->id, 10}, {long_tail->id, 30}};
  DepGraph graph("", &march, {top, short_tail, long_tail}, {{top, {short_tail, long_tail}}}, {}, false, false);
  for (const DepGNode* node : graph.nodes()) {
    if (node->kind == DepGNode::kSingleInstruction && node->GetInst() == top) {
      EXPECT_EQ(node->cost, 5u);
      EXPECT_EQ(node->priority, 35u);
    }
  }
  EXPECT_EQ(graph.root()->cost, 0u);
  EXPECT_EQ(graph.root()->priority, 35u);
}

TEST(DepGraphConstructionTest, SharedConvolutionCostsHalfItsChannels) {
  CycleMarch march;
  auto conv = testing::MakeTestInst(CONV, "conv", {}, {testing::MakeFeature("conv_out", {1, 4, 4, 24})});
  conv->outputs[0]->attributes->stage_dim_a = {1, 1, 1, 16};
  auto pool = testing::MakeTestInst(POOLING, "pool", {}, {testing::MakeFeature("pool_out", {1, 4, 4, 24})});
  pool->outputs[0]->attributes->stage_dim_a = {1, 1, 1, 16};
  march.cycles = {{conv->id, 100}, {pool->id, 100}};
  for (const bool shared : {false, true}) {
    DepGraph graph("", &march, {conv, pool}, {}, {}, false, shared);
    for (const DepGNode* node : graph.nodes()) {
      if (node->kind != DepGNode::kSingleInstruction) continue;
      const bool is_conv = node->GetInst() == conv;
      EXPECT_EQ(node->cost, shared && is_conv ? 66u : 100u) << shared << is_conv;
    }
  }
}

// Random DAGs over the list order: every edge points forward in the node list, and a node's
// longest path equals a brute-force longest path over the same edges.
TEST(DepGraphConstructionTest, RandomGraphsSortAndMeasure) {
  std::mt19937 random(82);
  for (int round = 0; round < 40; ++round) {
    CycleMarch march;
    const int count = 1 + static_cast<int>(random() % 14);
    std::vector<std::shared_ptr<Inst>> insts;
    for (int i = 0; i < count; ++i) {
      insts.push_back(MakeOp("i" + std::to_string(i)));
      march.cycles[insts.back()->id] = random() % 50;
    }
    // Edges from a random permutation's earlier to later members, so the graph has no cycle but
    // its edges may point backwards in the list.
    std::vector<int> rank(count);
    for (int i = 0; i < count; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), random);
    InstDependenceMap def_use;
    InstDependenceMap anti_dep;
    std::vector<std::vector<int>> successors(count);
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < count; ++j) {
        if (rank[i] < rank[j] && random() % 4 == 0) {
          (random() % 2 == 0 ? def_use : anti_dep)[insts[i]].insert(insts[j]);
          successors[i].push_back(j);
        }
      }
    }
    DepGraph graph("", &march, insts, def_use, anti_dep, false, false);
    ASSERT_EQ(graph.nodes().size(), static_cast<size_t>(count) + 1);
    EXPECT_EQ(graph.nodes().front(), graph.root());
    std::map<const DepGNode*, size_t> position;
    for (size_t k = 0; k < graph.nodes().size(); ++k) position[graph.nodes()[k]] = k;
    std::vector<uint64_t> longest(count, 0);
    // Brute force in rank order, from the last.
    std::vector<int> by_rank(count);
    for (int i = 0; i < count; ++i) by_rank[rank[i]] = i;
    for (int r = count - 1; r >= 0; --r) {
      const int i = by_rank[r];
      uint64_t best = 0;
      for (int j : successors[i]) best = std::max(best, longest[j]);
      longest[i] = march.cycles[insts[i]->id] + best;
    }
    uint64_t root_expected = 0;
    for (const DepGNode* node : graph.nodes()) {
      for (const DepGEdge* edge : node->edges) EXPECT_LT(position[node], position[edge->target]);
      if (node->kind != DepGNode::kSingleInstruction) continue;
      const int i = static_cast<int>(std::find(insts.begin(), insts.end(), node->GetInst()) - insts.begin());
      EXPECT_EQ(node->priority, longest[i]);
      root_expected = std::max(root_expected, longest[i]);
    }
    EXPECT_EQ(graph.root()->priority, root_expected);
  }
}

TEST(DepGraphConstructionTest, DataGraphHasDefUseAndRootedEdges) {
  CycleMarch march;
  auto a = MakeOp("a");
  auto b = MakeOp("b");
  auto c = MakeOp("c");
  DataDepGraph graph("g", &march, {a, b, c}, {{a, {c}}}, false);
  std::string text;
  for (const DataDepGNode* node : graph.nodes()) {
    for (const DataDepGEdge* edge : node->edges) {
      text += (node->kind == DataDepGNode::kRoot ? std::string("root") : node->GetInst()->name) + ">" +
              edge->target->GetInst()->name + ":" + std::to_string(edge->kind) + " ";
    }
  }
  EXPECT_EQ(text, "root>a:2 root>b:2 a>c:1 ");
  EXPECT_EQ(graph.nodes().front(), graph.root());
}

}  // namespace
}  // namespace qxdk
