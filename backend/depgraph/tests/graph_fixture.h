// What the dependence-graph tests share: instructions with a chosen id and name, edges attached
// against their address order, and the check that some code ends in an internal error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "backend/depgraph/dep_graph.h"
#include "inst/inst.h"

namespace qxdk {

/// A no-operation instruction with `id` and `name`.
std::shared_ptr<Inst> MakeNamedInst(int32_t id, const std::string& name);

/// Attaches two new edges of `kind` from `source`, to `first_target` and then to `second_target`,
/// the first one being the edge at the higher address: a walk or dump that followed addresses
/// instead of insertion order would list them the other way round.
void AttachAgainstAddressOrder(DepGraph& graph, DepGNode* source, DepGNode* first_target, DepGNode* second_target,
                               int32_t kind);

/// Runs `body` in a child process and expects it to end with the internal-error report whose
/// message is exactly `message`; `name` names the case in a failure.
void ExpectInternalError(const std::string& name, const std::function<void()>& body, const std::string& message);

}  // namespace qxdk
