// The listing and the Graphviz text of a DepGraph, byte for byte, and their checks.
#include "backend/depgraph/dep_graph_dump.h"

#include <gtest/gtest.h>

#include <sstream>

#include "backend/depgraph/dep_graph_builder.h"
#include "backend/depgraph/tests/graph_fixture.h"

namespace qxdk {
namespace {

using Build = std::function<void(DepGraph&, DepGBuilder&)>;

// Root R, instruction nodes 7 (conv_0) and 9 (pool_1); a rooted edge R -> 7, a def-use edge
// 7 -> 9 and an anti-dependence edge 9 -> 7.
void ThreeNodes(DepGraph&, DepGBuilder& builder) {
  // Creation order fixes the positions that other cases index: nodes()[0] is the root, nodes()[1]
  // is instruction 7 and nodes()[2] is instruction 9. Each of them gets exactly one outgoing edge,
  // so edges[0] is unambiguous.
  DepGNode* root = builder.CreateRootNode();
  DepGNode* conv = builder.CreateInstNode(MakeNamedInst(7, "conv_0"));
  DepGNode* pool = builder.CreateInstNode(MakeNamedInst(9, "pool_1"));
  builder.AddRootedEdge(root, conv);
  builder.AddDefUseEdge(conv, pool);
  // Together with the edge before it this closes a cycle 7 -> 9 -> 7, and the expected texts still
  // print each node once.
  builder.AddAntiDepEdge(pool, conv);
}

// Node 5 with a def-use edge to 9 and then one to 7, attached against their address order.
void EdgesAgainstTheirOrder(DepGraph& graph, DepGBuilder& builder) {
  DepGNode* root = builder.CreateRootNode();
  DepGNode* five = builder.CreateInstNode(MakeNamedInst(5, "a"));
  DepGNode* nine = builder.CreateInstNode(MakeNamedInst(9, "b"));
  DepGNode* seven = builder.CreateInstNode(MakeNamedInst(7, "c"));
  // The root reaches 9 before 5 although 5 stands earlier in the node list, so a dump that ordered
  // edges by target position would not match either.
  AttachAgainstAddressOrder(graph, root, nine, five, DepGEdge::kRooted);
  // Here 9 comes before 7, so ordering the edges by instruction id would be noticed as well.
  AttachAgainstAddressOrder(graph, five, nine, seven, DepGEdge::kDefUse);
}

// `text` with "@i" replaced by the address of node i as a stream prints it.
std::string WithAddresses(std::string text, const DepGraph& graph) {
  // Marks are matched as plain substrings in ascending order, so from eleven nodes on "@1" would
  // also hit the start of "@10". The graphs here have at most four nodes.
  for (size_t i = 0; i < graph.nodes().size(); ++i) {
    std::ostringstream address;
    // How a pointer is printed depends on the standard library, so the expected address is
    // produced by a stream too instead of being formatted by hand.
    address << static_cast<const void*>(graph.nodes()[i]);
    const std::string mark = "@" + std::to_string(i);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), address.str());
    }
  }
  return text;
}

TEST(DepGraphDumpTest, Listing) {
  struct Case {
    const char* name;
    Build build;
    const char* want;
  };
  const Case cases[] = {
      {"the root alone", [](DepGraph&, DepGBuilder& builder) { builder.CreateRootNode(); },
       "sched\nnode address: @0: root\n Edges:none!\n\n\n"},
      {"three nodes", ThreeNodes,
       "sched\n"
       "node address: @0: root\n Edges:\n  [rooted] to 7\n\n"
       "node address: @1: single-instruction\n Instruction:\n  7 conv_0\n Edges:\n  [def-use] to 9\n\n"
       "node address: @2: single-instruction\n Instruction:\n  9 pool_1\n Edges:\n  [anti-dep] to 7\n\n"
       "\n"},
      {"edges in insertion order", EdgesAgainstTheirOrder,
       "sched\n"
       "node address: @0: root\n Edges:\n  [rooted] to 9\n  [rooted] to 5\n\n"
       "node address: @1: single-instruction\n Instruction:\n  5 a\n Edges:\n  [def-use] to 9\n  [def-use] to 7\n\n"
       "node address: @2: single-instruction\n Instruction:\n  9 b\n Edges:none!\n\n"
       "node address: @3: single-instruction\n Instruction:\n  7 c\n Edges:none!\n\n"
       "\n"},
      {"an edge kind never set",
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         // Zero is none of the edge kinds in use. The listing marks such an edge as ?(error) and
         // carries on, whereas the Graphviz text of the same graph is an internal error.
         graph.nodes()[1]->edges[0]->kind = 0;
       },
       "sched\n"
       "node address: @0: root\n Edges:\n  [rooted] to 7\n\n"
       "node address: @1: single-instruction\n Instruction:\n  7 conv_0\n Edges:\n  [?(error)] to 9\n\n"
       "node address: @2: single-instruction\n Instruction:\n  9 pool_1\n Edges:\n  [anti-dep] to 7\n\n"
       "\n"},
  };
  for (const Case& c : cases) {
    DepGraph graph("sched");
    DepGBuilder builder(graph);
    c.build(graph, builder);
    std::ostringstream out;
    // Text already in the stream has to survive: the writer appends to it and returns the very
    // stream it was given.
    out << "before\n";
    EXPECT_EQ(&WriteDepGraphText(out, graph), &out) << c.name;
    // The marks can be resolved only now, because the nodes and their addresses exist only once
    // the build step has run.
    EXPECT_EQ(out.str(), "before\n" + WithAddresses(c.want, graph)) << c.name;
    std::ostringstream again;
    // The stream operator must give the same bytes as the named function.
    again << graph;
    EXPECT_EQ(again.str(), WithAddresses(c.want, graph)) << c.name;
  }
}

// Edge kinds appear as colours: grey for rooted, red for def-use, blue for anti-dependence. Nodes
// are named by instruction id, so no address needs replacing before the comparison.
TEST(DepGraphDumpTest, Graphviz) {
  struct Case {
    const char* name;
    Build build;
    const char* want;
  };
  const Case cases[] = {
      {"three nodes", ThreeNodes,
       "digraph G {\n"
       "  root [label= \"root\"];\n"
       "  7 [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"conv_0\"];\n"
       "  9 [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"pool_1\"];\n"
       "\n"
       "  root -> 7 [color=grey, ];\n"
       "  7 -> 9[color=red, ];\n"
       "  9 -> 7[color=blue, ];\n"
       "}"},
      {"edges in insertion order", EdgesAgainstTheirOrder,
       "digraph G {\n"
       "  root [label= \"root\"];\n"
       "  5 [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"a\"];\n"
       "  9 [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"b\"];\n"
       "  7 [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"c\"];\n"
       "\n"
       "  root -> 9 [color=grey, ];\n"
       "  root -> 5 [color=grey, ];\n"
       "  5 -> 9[color=red, ];\n"
       "  5 -> 7[color=red, ];\n"
       "}"},
  };
  for (const Case& c : cases) {
    DepGraph graph("sched");
    DepGBuilder builder(graph);
    c.build(graph, builder);
    EXPECT_EQ(DepGraphToDot(graph), c.want) << c.name;
  }
}

// Each case builds a graph that one of the two writers refuses, and checks the message it ends
// with. The writers differ in what they refuse, so every case names its writer.
TEST(DepGraphDumpTest, UnprintableGraphsAreInternalErrors) {
  struct Case {
    const char* name;
    bool graphviz;  // else the listing
    Build build;
    const char* message;
  };
  const Case cases[] = {
      {"the root alone", true, [](DepGraph&, DepGBuilder& builder) { builder.CreateRootNode(); },
       "invalid node number"},
      {"no node at all", true, [](DepGraph&, DepGBuilder&) {}, "invalid node number"},
      {"an instruction node first", true,
       [](DepGraph&, DepGBuilder& builder) {
         // The instruction node is made before the root and so takes position 0. With two nodes in
         // the graph, the check on the node count is passed and the one on the first node is
         // reached.
         DepGNode* a = builder.CreateInstNode(MakeNamedInst(1, "a"));
         builder.AddRootedEdge(builder.CreateRootNode(), a);
       },
       "The first node is not root?"},
      {"a rooted edge between instruction nodes", true,
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         // The edge 7 -> 9 keeps its ends and changes only its kind, which leaves a rooted edge
         // that starts at an instruction node.
         graph.nodes()[1]->edges[0]->kind = DepGEdge::kRooted;
       },
       "invalid edge type."},
      {"an edge kind never set", true,
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         graph.nodes()[2]->edges[0]->kind = 0;
       },
       "invalid edge type."},
      {"a node kind never set", false,
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         // A node kind of 0 and one beyond the known values, such as the 5 in the next case, end
         // with different messages, so both are tried.
         graph.nodes()[1]->kind = 0;
       },
       "Unimplemented type of node"},
      {"an unknown node kind", false,
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         graph.nodes()[2]->kind = 5;
       },
       "Invalid dependence graph node kind."},
      {"an unknown edge kind", false,
       [](DepGraph& graph, DepGBuilder& builder) {
         ThreeNodes(graph, builder);
         // Def-use, anti-dependence and rooted are kinds 1, 2 and 3, so 4 is unknown. Unlike 0, it
         // stops the listing.
         graph.nodes()[0]->edges[0]->kind = 4;
       },
       "Unimplemented edge type."},
      {"a node without its instruction", false,
       [](DepGraph&, DepGBuilder& builder) { builder.CreateInstNode(nullptr); }, "Instruction is not be initailized."},
  };
  for (const Case& c : cases) {
    ExpectInternalError(
        c.name,
        [&c] {
          // The graph is built inside the body, so it exists only in the child process that is
          // expected to die.
          DepGraph graph("sched");
          DepGBuilder builder(graph);
          c.build(graph, builder);
          if (c.graphviz) {
            // The returned text is dropped because the call is expected not to return.
            DepGraphToDot(graph);
          } else {
            std::ostringstream out;
            WriteDepGraphText(out, graph);
          }
        },
        c.message);
  }
}

}  // namespace
}  // namespace qxdk
