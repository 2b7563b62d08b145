// Filling both dependence graphs through their builders: nodes, the edge kinds, parallel edges,
// releases and the graph's checks.
#include "backend/depgraph/dep_graph_builder.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/depgraph/tests/graph_fixture.h"

namespace qxdk {
namespace {

// Nodes are added as they are made, the root wherever it comes; a node holds its instruction
// until the graph is destroyed.
template <typename Graph, typename Builder>
void CheckNodeCreation() {
  const auto inst = MakeNamedInst(4, "conv");
  {
    // The inner scope destroys the graph before the last check, which can then see whether the
    // nodes let go of the instruction.
    Graph graph("g");
    Builder builder(graph);
    auto* first = builder.CreateInstNode(inst);
    auto* root = builder.CreateRootNode();
    auto* second = builder.CreateInstNode(inst);  // a second node of one instruction is allowed
    // The list follows the order of creation, so the root stays in the middle and is not moved to
    // the front.
    EXPECT_EQ(graph.nodes(), (std::vector<typename Graph::NodeType*>{first, root, second}));
    EXPECT_EQ(graph.root(), root);
    EXPECT_EQ(first->kind, 1);
    EXPECT_EQ(root->kind, 2);
    EXPECT_EQ(first->GetInst(), inst);
    EXPECT_EQ(second->GetInstPtr(), inst);
    EXPECT_TRUE(first->edges.empty() && first->predecessors.empty());
    // Three owners: the local pointer and the two instruction nodes. The root holds no instruction
    // and adds nothing.
    EXPECT_EQ(inst.use_count(), 3);
  }
  // Destroying the graph freed both nodes and their references, which leaves the local pointer
  // alone.
  EXPECT_EQ(inst.use_count(), 1);
}

TEST(DepGBuilderTest, NodesJoinTheGraphAsTheyAreMade) {
  CheckNodeCreation<DepGraph, DepGBuilder>();
  CheckNodeCreation<DataDepGraph, DataDepGBuilder>();

  DepGraph graph("g");
  DepGBuilder builder(graph);
  const DepGNode* node = builder.CreateInstNode(MakeNamedInst(1, "a"));
  EXPECT_EQ(node->cost, 0u);
  EXPECT_EQ(node->priority, 0u);
  EXPECT_TRUE(builder.DefaultTrueOp4());
  EXPECT_TRUE(builder.DefaultTrueOp7());
}

TEST(DepGBuilderTest, EdgeKindsAndPredecessors) {
  DepGraph graph("g");
  DepGBuilder builder(graph);
  DepGNode* root = builder.CreateRootNode();
  DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
  DepGNode* b = builder.CreateInstNode(MakeNamedInst(2, "b"));
  DepGEdge* rooted = builder.AddRootedEdge(root, a);
  DepGEdge* def_use = builder.AddDefUseEdge(a, b);
  // Together with the def-use edge this closes a cycle between a and b, which the graph accepts.
  DepGEdge* anti_dep = builder.AddAntiDepEdge(b, a);
  EXPECT_EQ(rooted->kind, 3);
  EXPECT_EQ(def_use->kind, 1);
  EXPECT_EQ(anti_dep->kind, 2);
  EXPECT_EQ(rooted->target, a);
  EXPECT_EQ(def_use->target, b);
  EXPECT_EQ(anti_dep->target, a);
  EXPECT_EQ(root->edges.vector(), std::vector<DepGEdge*>{rooted});
  // Predecessors come in the order their edges were attached: the rooted edge put root in first,
  // the anti-dependence added b later.
  EXPECT_EQ(a->predecessors.vector(), (std::vector<DepGNode*>{root, b}));
  EXPECT_EQ(b->predecessors.vector(), std::vector<DepGNode*>{a});

  // The data graph numbers its rooted edges 2.
  DataDepGraph data("d");
  DataDepGBuilder data_builder(data);
  DataDepGNode* data_root = data_builder.CreateRootNode();
  DataDepGNode* c = data_builder.CreateInstNode(MakeNamedInst(3, "c"));
  DataDepGNode* d = data_builder.CreateInstNode(MakeNamedInst(4, "d"));
  EXPECT_EQ(data_builder.AddRootedEdge(data_root, c)->kind, 2);
  EXPECT_EQ(data_builder.AddDefUseEdge(c, d)->kind, 1);
  EXPECT_EQ(d->predecessors.vector(), std::vector<DataDepGNode*>{c});
}

TEST(DepGBuilderTest, ParallelEdgesAreDistinctButThePredecessorIsListedOnce) {
  DepGraph graph("g");
  DepGBuilder builder(graph);
  DepGNode* s = builder.CreateInstNode(MakeNamedInst(1, "s"));
  DepGNode* t = builder.CreateInstNode(MakeNamedInst(2, "t"));
  DepGEdge* first = builder.AddDefUseEdge(s, t);
  DepGEdge* second = builder.AddDefUseEdge(s, t);
  // Each call makes its own edge, even for equal ends and kind. Out-edges are told apart by
  // address, so both stay in the list.
  EXPECT_NE(first, second);
  EXPECT_EQ(s->edges.vector(), (std::vector<DepGEdge*>{first, second}));
  // The second edge finds s already among the predecessors, so the number of predecessors can be
  // smaller than the number of incoming edges.
  EXPECT_EQ(t->predecessors.vector(), std::vector<DepGNode*>{s});

  // Attaching an edge it already holds, or adding a node it already holds, changes nothing.
  EXPECT_FALSE(graph.AddEdge(s, t, first));
  EXPECT_EQ(s->edges.size(), 2u);
  EXPECT_FALSE(graph.AddNode(t));
  EXPECT_EQ(graph.nodes().size(), 2u);
}

TEST(DepGBuilderTest, ReleasesFreeWhatWasNeverAdded) {
  DepGraph graph("g");
  DepGBuilder builder(graph);
  DepGNode* target = builder.CreateInstNode(MakeNamedInst(1, "a"));
  const auto inst = MakeNamedInst(2, "b");
  // This node is made directly and not by the builder, so no graph owns it. It holds a second
  // reference to the instruction, and the count falling back to 1 shows that the release destroyed
  // it.
  builder.ReleaseNode(new SimpleDepGNode(inst));
  EXPECT_EQ(inst.use_count(), 1);
  // Naming a target in an edge does not touch that node; its predecessor list is filled only when
  // the edge is attached.
  builder.ReleaseEdge(new DepGEdge{target, DepGEdge::kDefUse});
  EXPECT_TRUE(target->predecessors.empty());
  // An edge of the graph's own store that was never attached goes with the graph.
  builder.ReleaseEdge(graph.NewEdge(target, DepGEdge::kDefUse));
}

TEST(InstNodeIndexTest, FindsEveryInstructionAndKeepsTheFirstNode) {
  // Enough instructions to grow the table several times; each one's node is its position.
  std::vector<std::shared_ptr<Inst>> insts;
  InstNodeIndex<DepGNode> index;
  EXPECT_TRUE(index.empty());
  // Looking up null in an index without entries gives null.
  EXPECT_EQ(index.find(nullptr), nullptr);
  for (int i = 0; i < 300; ++i) {
    // The list keeps every instruction alive, so no address can be reused for a later one and each
    // key stays distinct.
    insts.push_back(MakeNamedInst(i, "i"));
    // The node pointers are made-up numbers that serve only for comparison and must not be
    // dereferenced. Position 0 maps to 8 and position 5 to 48, so none of them equals the null
    // that stands for not found.
    index.emplace(insts.back().get(), reinterpret_cast<DepGNode*>(static_cast<uintptr_t>(8 * (i + 1))));
  }
  // Entry 5 is offered again with a null node. The loop below still expects 48 for it, so an
  // emplace on a held key must leave the first value.
  index.emplace(insts[5].get(), nullptr);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(index.find(insts[i].get()), reinterpret_cast<DepGNode*>(static_cast<uintptr_t>(8 * (i + 1)))) << i;
  }
  // This instruction was never put in, so the search must also end with null in a filled table.
  const auto other = MakeNamedInst(400, "other");
  EXPECT_EQ(index.find(other.get()), nullptr);
  EXPECT_FALSE(index.empty());
}

TEST(DepGBuilderTest, BrokenRulesAreInternalErrors) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  };
  // Each body builds its own graphs, so no case depends on what an earlier one left behind.
  const Case cases[] = {
      {"a second root",
       [] {
         DepGraph graph("g");
         DepGBuilder builder(graph);
         builder.CreateRootNode();
         builder.CreateRootNode();
       },
       "Expected only one root node in DepGraph."},
      {"a second root of a data graph",
       [] {
         DataDepGraph graph("g");
         DataDepGBuilder builder(graph);
         builder.CreateRootNode();
         builder.CreateRootNode();
       },
       "Expected only one root node in DepGraph."},
      {"a rooted edge from an instruction node",
       [] {
         DepGraph graph("g");
         DepGBuilder builder(graph);
         builder.CreateRootNode();
         // The graph does have a root here; the error is about the source of the edge, which is an
         // instruction node.
         DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         builder.AddRootedEdge(a, builder.CreateInstNode(MakeNamedInst(2, "b")));
       },
       "Expected root node."},
      {"a rooted edge from an instruction node of a data graph",
       [] {
         DataDepGraph graph("g");
         DataDepGBuilder builder(graph);
         DataDepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         builder.AddRootedEdge(a, builder.CreateInstNode(MakeNamedInst(2, "b")));
       },
       "Expected root node."},
      {"an edge to a node of another graph",
       [] {
         DepGraph graph("g");
         DepGraph other("h");
         DepGBuilder builder(graph);
         DepGBuilder other_builder(other);
         // The source belongs to the builder's graph and the target to the other one, so only the
         // target check can fail.
         builder.AddDefUseEdge(builder.CreateInstNode(MakeNamedInst(1, "a")),
                               other_builder.CreateInstNode(MakeNamedInst(2, "b")));
       },
       "dst node should be present."},
      {"an edge from a node of another graph",
       [] {
         DepGraph graph("g");
         DepGraph other("h");
         DepGBuilder builder(graph);
         DepGBuilder other_builder(other);
         // The mirrored case: now the source is the stranger and the target is present.
         builder.AddAntiDepEdge(other_builder.CreateInstNode(MakeNamedInst(1, "a")),
                                builder.CreateInstNode(MakeNamedInst(2, "b")));
       },
       "src node should be present."},
      {"an edge made for another target",
       [] {
         DepGraph graph("g");
         DepGBuilder builder(graph);
         DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         DepGNode* b = builder.CreateInstNode(MakeNamedInst(2, "b"));
         // Both nodes are in the graph, which leaves the mismatch as the only broken rule: the
         // edge was made for a but is attached towards b.
         graph.AddEdge(a, b, new DepGEdge{a, DepGEdge::kDefUse});
       },
       "Target of the given edge does not match dst."},
      {"no edge",
       [] {
         DepGraph graph("g");
         DepGBuilder builder(graph);
         DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         // With a as both source and target the node checks hold, and the null edge is reported
         // with the same message as a wrong target.
         graph.AddEdge(a, a, nullptr);
       },
       "Target of the given edge does not match dst."},
      // The graph frees what it holds; a release as well would free it twice.
      {"releasing an attached edge",
       [] {
         DepGraph graph("g");
         DepGBuilder builder(graph);
         DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         // A self-edge is enough here: the builder attaches it to a, so it is among the out-edges
         // when the release is asked for.
         builder.ReleaseEdge(builder.AddDefUseEdge(a, a));
       },
       "released edge is still in the graph."},
      {"releasing a node of the graph",
       [] {
         DataDepGraph graph("g");
         DataDepGBuilder builder(graph);
         // CreateRootNode has already put the node in the list, so it belongs to the graph from
         // the moment the caller gets it.
         builder.ReleaseNode(builder.CreateRootNode());
       },
       "released node is still in the graph."},
  };
  for (const Case& c : cases) ExpectInternalError(c.name, c.body, c.message);
}

}  // namespace
}  // namespace qxdk
