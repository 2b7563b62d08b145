// The listing and the Graphviz text of a DepGraph.
#include "backend/depgraph/dep_graph_dump.h"

#include <sstream>

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {
namespace {

// Turns a dependence graph into text in two forms: a listing written straight to the caller's
// stream, and a Graphviz digraph collected in a string. Both walk the node list by position, then
// each node's out-edges, and name an edge's target by the id of its instruction. The listing takes
// the root at any position, while the digraph needs it first. Unnamed kinds in the listing, and
// uncoloured edges between instruction nodes in the digraph, raise an internal error.
const char* NodeKindName(int32_t kind) {
  switch (kind) {
    case DepGNode::kSingleInstruction:
      return "single-instruction";
    case DepGNode::kRoot:
      return "root";
    case 0:
      return "?(error)";
    default:
      QXDK_INTERNAL_ERROR("Invalid dependence graph node kind.");
  }
}

const char* EdgeKindName(int32_t kind) {
  switch (kind) {
    case DepGEdge::kDefUse:
      return "def-use";
    case DepGEdge::kAntiDep:
      return "anti-dep";
    case DepGEdge::kRooted:
      return "rooted";
    case 0:
      return "?(error)";
    default:
      QXDK_INTERNAL_ERROR("Unimplemented edge type.");
  }
}

int32_t InstId(const DepGNode* node) { return node->GetInst()->id; }

}  // namespace

std::ostream& WriteDepGraphText(std::ostream& out, const DepGraph& graph) {
  out << graph.name() << "\n";
  for (const DepGNode* node : graph.nodes()) {
    out << "node address: " << static_cast<const void*>(node) << ": " << NodeKindName(node->kind) << "\n";
    if (node->kind == DepGNode::kSingleInstruction) {
      const std::shared_ptr<Inst> inst = node->GetInst();
      out << " Instruction:\n"
          << "  " << inst->id << " " << inst->name << "\n";
    } else if (node->kind != DepGNode::kRoot) {
      // Only kind 0 gets here, because NodeKindName has already raised the error for values other
      // than 0, 1 and 2.
      QXDK_INTERNAL_ERROR("Unimplemented type of node");
    }
    if (node->edges.empty()) {
      out << " Edges:none!\n";
    } else {
      out << " Edges:\n";
      for (const DepGEdge* edge : node->edges) {
        out << "  [" << EdgeKindName(edge->kind) << "] to " << InstId(edge->target) << "\n";
      }
    }
    out << "\n";
  }
  out << "\n";
  return out;
}

std::ostream& operator<<(std::ostream& out, const DepGraph& graph) { return WriteDepGraphText(out, graph); }

std::string DepGraphToDot(const DepGraph& graph) {
  const std::vector<DepGNode*>& nodes = graph.nodes();
  std::ostringstream out;
  out << "digraph G {\n";
  // A graph without nodes has no first node to look at.
  if (nodes.empty()) QXDK_INTERNAL_ERROR("invalid node number");
  // AddNode takes a root at any position, so a graph that got an instruction node first is refused
  // only here.
  if (nodes[0]->kind != DepGNode::kRoot) QXDK_INTERNAL_ERROR("The first node is not root?");
  if (nodes.size() < 2) QXDK_INTERNAL_ERROR("invalid node number");
  out << "  root [label= \"root\"];\n";
  for (size_t i = 1; i < nodes.size(); ++i) {
    const std::shared_ptr<Inst> inst = nodes[i]->GetInst();
    // The instruction id serves as the Graphviz node name, so two nodes made for one instruction
    // are drawn as one.
    out << "  " << inst->id << " [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"" << inst->name
        << "\"];\n";
  }
  out << "\n";
  // The kind of a root edge is not looked at.
  for (const DepGEdge* edge : nodes[0]->edges) out << "  root -> " << InstId(edge->target) << " [color=grey, ];\n";
  for (size_t i = 1; i < nodes.size(); ++i) {
    for (const DepGEdge* edge : nodes[i]->edges) {
      const char* colour = nullptr;
      if (edge->kind == DepGEdge::kDefUse) {
        colour = "red";
      } else if (edge->kind == DepGEdge::kAntiDep) {
        colour = "blue";
      } else {
        QXDK_INTERNAL_ERROR("invalid edge type.");
      }
      // A def-use edge from instruction 1 to 2 gives "1 -> 2[color=red, ];".
      out << "  " << InstId(nodes[i]) << " -> " << InstId(edge->target) << "[color=" << colour << ", ];\n";
    }
  }
  out << "}";
  return out.str();
}

}  // namespace qxdk
