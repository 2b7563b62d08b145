// The dependence graphs themselves: the post-order walk from the root, the nodes' instruction
// accessors and the graphs' serial numbers.
#include "backend/depgraph/dep_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/depgraph/dep_graph_builder.h"
#include "backend/depgraph/tests/graph_fixture.h"

namespace qxdk {
namespace {

// The names of the walked nodes, "root" for the root, joined by blanks.
template <typename Graph>
std::string Walk(const Graph& graph) {
  std::string names;
  for (const auto* node : graph.GetPostOrderRange()) {
    if (!names.empty()) names += ' ';
    names += node->kind == 2 ? "root" : node->GetInst()->name;
  }
  return names;
}

// A graph of the instruction nodes a, b, c, d (made in that order, then the root) and the edges
// "xy" in the given order; 'r' stands for the root, whose edges are rooted, the others def-use.
template <typename Graph, typename Builder>
std::string WalkOf(const std::vector<std::string>& edges) {
  Graph graph("g");
  Builder builder(graph);
  std::map<char, typename Graph::NodeType*> nodes;
  for (char name : std::string("abcd")) nodes[name] = builder.CreateInstNode(MakeNamedInst(name, std::string(1, name)));
  nodes['r'] = builder.CreateRootNode();
  for (const std::string& edge : edges) {
    if (edge[0] == 'r') {
      builder.AddRootedEdge(nodes['r'], nodes[edge[1]]);
    } else {
      builder.AddDefUseEdge(nodes[edge[0]], nodes[edge[1]]);
    }
  }
  return Walk(graph);
}

// The node names of PostOrder, the list form of the walk, in the same notation.
template <typename Graph>
std::string ListedWalk(const Graph& graph) {
  std::string names;
  for (const auto* node : graph.PostOrder()) {
    if (!names.empty()) names += ' ';
    names += node->kind == 2 ? "root" : node->GetInst()->name;
  }
  return names;
}

TEST(DepGraphTest, TheListedPostOrderIsTheWalk) {
  // Random graphs of instruction nodes below a root, cycles and repeated edges included.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    DepGraph graph("g");
    DepGBuilder builder(graph);
    std::vector<DepGNode*> nodes;
    const int count = 2 + static_cast<int>(random() % 20);
    for (int i = 0; i < count; ++i) nodes.push_back(builder.CreateInstNode(MakeNamedInst(i, "n" + std::to_string(i))));
    DepGNode* root = builder.CreateRootNode();
    for (int i = 0; i < count; ++i) {
      if (random() % 3 == 0) builder.AddRootedEdge(root, nodes[i]);
    }
    for (int e = 0; e < 3 * count; ++e) builder.AddDefUseEdge(nodes[random() % count], nodes[random() % count]);
    EXPECT_EQ(ListedWalk(graph), Walk(graph)) << round;
  }
}

TEST(DepGraphDeathTest, ANodeBelongsToOneGraph) {
  DepGraph first("a");
  DepGraph second("b");
  DepGBuilder builder(first);
  DepGNode* node = builder.CreateInstNode(MakeNamedInst(1, "x"));
  EXPECT_FALSE(first.AddNode(node)) << "already in the list";
  ExpectInternalError(
      "another graph", [&] { second.AddNode(node); }, "node already belongs to another graph.");
}

TEST(DepGraphTest, PostOrderWalkFromTheRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> edges;
    const char* want;
  };
  const Case cases[] = {
      {"a root without edges", {}, "root"},
      {"a diamond", {"ra", "rb", "ac", "bc"}, "c a b root"},
      {"the edges' order, not the nodes'", {"rb", "ra", "ac", "bc"}, "c b a root"},
      {"two edges to one target", {"ra", "ab", "ab"}, "b a root"},
      {"a cycle below the root", {"ra", "ab", "ba"}, "b a root"},
      {"a node the root does not reach", {"ra", "ba"}, "a root"},
      {"a node reached on a second path is listed on the first", {"ra", "ab", "bc", "rc", "cd"}, "d c b a root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((WalkOf<DepGraph, DepGBuilder>(c.edges)), c.want) << c.name;
    EXPECT_EQ((WalkOf<DataDepGraph, DataDepGBuilder>(c.edges)), c.want) << c.name;
  }
}

TEST(DepGraphTest, PostOrderWalkFollowsInsertionNotAddresses) {
  DepGraph graph("g");
  DepGBuilder builder(graph);
  DepGNode* root = builder.CreateRootNode();
  DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
  DepGNode* b = builder.CreateInstNode(MakeNamedInst(2, "b"));
  AttachAgainstAddressOrder(graph, root, b, a, DepGEdge::kRooted);
  EXPECT_EQ(Walk(graph), "b a root");

  // A position compares by its stack: a copy of the start is the start, the end only the end.
  const auto range = graph.GetPostOrderRange();
  auto it = range.begin();
  EXPECT_TRUE(it == range.begin());
  EXPECT_FALSE(it == range.end());
  ++it;
  ++it;
  ++it;
  EXPECT_TRUE(it == range.end());
}

TEST(DepGraphTest, SerialNumbersCountPerClass) {
  const DepGraph first("a");
  const DataDepGraph data_first("b");
  const DepGraph second("c");
  const DataDepGraph data_second("d");
  EXPECT_EQ(second.serial_number(), first.serial_number() + 1);
  EXPECT_EQ(data_second.serial_number(), data_first.serial_number() + 1);

  // Graphs made on several threads at once get distinct, consecutive numbers.
  constexpr int kThreads = 4;
  constexpr int kGraphsPerThread = 200;
  std::vector<std::vector<int32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kGraphsPerThread; ++i) drawn[t].push_back(DepGraph("t").serial_number());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<int32_t> all;
  for (const auto& numbers : drawn) all.insert(all.end(), numbers.begin(), numbers.end());
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], second.serial_number() + 1 + static_cast<int32_t>(i));
}

TEST(DepGraphTest, MisuseIsAnInternalError) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  };
  const Case cases[] = {
      {"the instruction of a root node", [] { RootDepGNode().GetInst(); }, "Invalid node type to get inst."},
      {"the second accessor of a root node", [] { RootDepGNode().GetInstPtr(); }, "Invalid node type to get inst."},
      {"the instruction of a data-graph root", [] { RootDataDepGNode().GetInstPtr(); },
       "Invalid node type to get inst."},
      {"a node made without an instruction", [] { SimpleDepGNode(nullptr).GetInst(); },
       "Instruction is not be initailized."},
      {"a data-graph node made without an instruction", [] { SimpleDataDepGNode(nullptr).GetInstPtr(); },
       "Instruction is not be initailized."},
      {"a walk before the root is made",
       [] {
         DepGraph graph("g");
         DepGBuilder(graph).CreateInstNode(MakeNamedInst(1, "a"));
         graph.GetPostOrderRange();
       },
       "Root node is not available yet. Graph construction may still be in progress."},
  };
  for (const Case& c : cases) ExpectInternalError(c.name, c.body, c.message);
}

}  // namespace
}  // namespace qxdk
