// The two debugging forms of a DepGraph: a plain listing and a Graphviz digraph.
#pragma once

#include <ostream>
#include <string>

#include "backend/depgraph/dep_graph.h"

namespace qxdk {

/// Appends the listing of `graph` to `out`: its name, then per node in list order its address,
/// kind, instruction and out-edges in insertion order. Returns `out`.
std::ostream& WriteDepGraphText(std::ostream& out, const DepGraph& graph);

/// The listing of WriteDepGraphText.
std::ostream& operator<<(std::ostream& out, const DepGraph& graph);

/// The Graphviz text of `graph`: the root first, then the instruction nodes and the edges in list
/// and insertion order, closed by "}" without a line end. The graph must hold its root first and
/// at least one instruction node.
std::string DepGraphToDot(const DepGraph& graph);

}  // namespace qxdk
