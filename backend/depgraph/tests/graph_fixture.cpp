// What the dependence-graph tests share.
#include "backend/depgraph/tests/graph_fixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "inst/structure_insts.h"
#include "testsupport/child_process.h"

namespace qxdk {

std::shared_ptr<Inst> MakeNamedInst(int32_t id, const std::string& name) {
  auto inst = MakeInst<NopInst>(name, std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
  inst->id = id;
  return inst;
}

void AttachAgainstAddressOrder(DepGraph& graph, DepGNode* source, DepGNode* first_target, DepGNode* second_target,
                               int32_t kind) {
  // Both edges are allocated before either is attached, since their addresses must be known to
  // decide which goes first.
  auto* one = new DepGEdge{nullptr, kind};
  auto* other = new DepGEdge{nullptr, kind};
  // std::less gives a total order even for pointers to unrelated objects, which the built-in
  // comparison does not promise.
  DepGEdge* high = std::less<DepGEdge*>()(one, other) ? other : one;
  DepGEdge* low = high == one ? other : one;
  high->target = first_target;
  low->target = second_target;
  ASSERT_TRUE(graph.AddEdge(source, first_target, high));
  ASSERT_TRUE(graph.AddEdge(source, second_target, low));
}

void ExpectInternalError(const std::string& name, const std::function<void()>& body, const std::string& message) {
  const ChildResult result = RunInChild(body);
  EXPECT_NE(result.signal, 0) << name;
  // Matching the line that follows the message as well rejects a report whose message merely
  // begins with the expected text.
  EXPECT_NE(result.output.find("internal error: " + message + "\nPlease contact QXDK team"), std::string::npos)
      << name << "\n"
      << result.output;
}

}  // namespace qxdk
