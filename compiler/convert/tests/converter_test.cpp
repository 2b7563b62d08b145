// Expansion order, tie breaking, result and failures of the conversion search.
#include "compiler/convert/converter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qxdk {
namespace {

// Drives the conversion search over small hand-made graphs, with tables of rules in place of real
// conversions. TableConverter looks up the rules for the position being expanded, offers their
// successors and logs the call in its trace; the base class queues them, chooses the next state
// and returns what the chain that finished the list has produced. States are told apart by label
// alone, so a rule applies when both its position and its label match. The tests compare traces
// and results, then the tensor maps, then the messages with which a search ends in failure.
struct TTensor {};
struct TNode {
  std::string name;
  std::vector<std::shared_ptr<TTensor>> inputs;
  std::vector<std::shared_ptr<TTensor>> outputs;
};
struct TOut {
  std::string label;
};
struct TOutTensor {};

// One conversion a test converter offers: at `pos`, from the state labelled `from`.
struct Rule {
  // Several rules may share a position; they are then offered as alternatives in table order,
  // which matters when their costs are equal.
  uint64_t pos;
  std::string from;
  std::string label;  // label of the produced node; "" produces nothing
  // Added to the cost of the state the rule starts from, so two steps of 100 end at 200.
  uint64_t cost;
  std::vector<int> covers;  // positions; -1 is a node outside the source list
  // Becomes the successor's position, an index into the whole list from which the walk looks for
  // the first node not covered. Frontier 0 covering {0, 1} goes on at 2; frontier 3 in a list of
  // three leaves nothing to expand.
  uint64_t frontier;
  bool orphan = false;  // successor without a parent link
};

class TableConverter : public Converter<TNode, TTensor, TOut, TOutTensor> {
 public:
  TableConverter(const SrcList& source, std::vector<Rule> rules) : Converter(source), rules_(std::move(rules)) {}

  std::vector<std::string> trace;  // "position:label of the expanded state", in call order
  // Owned here because the covered sets hold plain pointers, which need the node to live as long
  // as the converter.
  std::shared_ptr<TNode> foreign = std::make_shared<TNode>(TNode{"foreign", {}, {}});
  using Converter::position_map;

 protected:
  void ConvertNode(uint64_t position, const NodePtr& state, const PushFn& push) override {
    // A state that produced nothing reads as "root" too, like the start state. The failure case
    // with an empty step relies on this: its rule at position 1 names "root" and matches after
    // that step.
    const std::string from = state->produced.empty() ? "root" : state->produced.front()->label;
    trace.push_back(std::to_string(position) + ":" + from);
    for (const Rule& r : rules_) {
      if (r.pos != position) continue;
      if (r.from != from) {
        push(nullptr);  // a rule that does not apply is offered as an empty successor
        continue;
      }
      auto next = std::make_shared<Node>();
      next->cost = state->cost + r.cost;
      next->position = r.frontier;
      for (int p : r.covers) next->covered.insert(p < 0 ? foreign.get() : source()[p].get());
      // The result is gathered by following parents back to the root, so leaving the link out
      // breaks the chain on purpose.
      if (!r.orphan) next->parent = state;
      if (!r.label.empty()) next->produced.push_back(std::make_shared<TOut>(TOut{r.label}));
      push(next);
    }
  }
  const std::string& GetNodeName(const TNode& node) const override { return node.name; }
  std::vector<TTensor*> GetNodeInputs(const TNode& node) const override { return Views(node.inputs); }
  std::vector<TTensor*> GetNodeOutputs(const TNode& node) const override { return Views(node.outputs); }
  // The views do not own the tensors, which the node keeps alive. Order and repeats are preserved,
  // so a tensor that a node takes twice is listed twice.
  static std::vector<TTensor*> Views(const std::vector<std::shared_ptr<TTensor>>& tensors) {
    std::vector<TTensor*> views;
    for (const auto& tensor : tensors) views.push_back(tensor.get());
    return views;
  }

 private:
  std::vector<Rule> rules_;
};

// These nodes have no tensors, so the search depends on list positions and rules alone. The name
// carries the position, as in n3, for the failure messages to be matched.
std::vector<std::shared_ptr<TNode>> MakeNodes(int count) {
  std::vector<std::shared_ptr<TNode>> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(std::make_shared<TNode>(TNode{"n" + std::to_string(i), {}, {}}));
  return nodes;
}

std::vector<std::string> Labels(const std::vector<std::shared_ptr<TOut>>& out) {
  std::vector<std::string> labels;
  for (const auto& o : out) labels.push_back(o->label);
  return labels;
}

TEST(ConverterTest, ExpansionOrderAndResult) {
  struct Case {
    const char* name;
    int nodes;
    std::vector<Rule> rules;
    std::vector<std::string> want_trace;
    std::vector<std::string> want_result;
  };
  // Equal costs have no order to rely on: with 100, 200, 200 queued the first 200 leads, and one
  // more entry at 300 makes the second lead. Changing the queue or the push order can thus change
  // which chain wins. In the p and q case, q covers 0 and 1 and expands position 2 before r, at
  // cost 200, gets there, so the rule for s never applies.
  const Case kCases[] = {
      {"empty list", 0, {}, {}, {}},
      {"one step per node",
       3,
       {{0, "root", "a", 100, {0}, 0}, {1, "a", "b", 100, {1}, 1}, {2, "b", "c", 100, {2}, 2}},
       {"0:root", "1:a", "2:b"},
       {"a", "b", "c"}},
      {"cheaper alternative wins, the costlier one is dropped at the expanded position",
       2,
       {{0, "root", "hi", 200, {0}, 0},
        {0, "root", "lo", 100, {0}, 0},
        {1, "lo", "x", 100, {1}, 1},
        {1, "hi", "y", 100, {1}, 1}},
       {"0:root", "1:lo"},
       {"lo", "x"}},
      {"two equal costs: the first pushed is taken first",
       3,
       {{0, "root", "p", 100, {0}, 0},
        {0, "root", "q", 100, {0, 1}, 0},
        {1, "p", "r", 100, {1}, 1},
        {2, "r", "s", 100, {2}, 2},
        {2, "q", "t", 100, {2}, 2}},
       // p and q tie at 100: p, queued first, is taken first and expands position 1.
       {"0:root", "1:p", "2:q"},
       {"q", "t"}},
      {"costs 100, 200, 200, 300: the second 200 comes out first",
       5,
       {{0, "root", "a", 100, {0}, 0},
        {0, "root", "b", 200, {0, 1}, 0},
        {0, "root", "c", 200, {0, 1, 2}, 0},
        {0, "root", "d", 300, {0, 1, 2, 3}, 0},
        {4, "d", "e", 0, {4}, 4}},
       {"0:root", "1:a", "3:c", "2:b", "4:d"},
       {"d", "e"}},
      {"costs 100, 200, 200 alone: the first 200 comes out first",
       4,
       {{0, "root", "a", 100, {0}, 0},
        {0, "root", "b", 200, {0, 1}, 0},
        {0, "root", "c", 200, {0, 1, 2}, 0},
        {3, "c", "z", 0, {3}, 3}},
       {"0:root", "1:a", "2:b", "3:c"},
       {"c", "z"}},
      {"a step converting 4 and 6 together skips 6 later",
       8,
       {{0, "root", "s0", 1, {0}, 0},
        {1, "s0", "s1", 1, {1}, 1},
        {2, "s1", "s2", 1, {2}, 2},
        {3, "s2", "s3", 1, {3}, 3},
        {4, "s3", "s46", 1, {4, 6}, 4},
        {5, "s46", "s5", 1, {5}, 5},
        {7, "s5", "s7", 1, {7}, 7}},
       {"0:root", "1:s0", "2:s1", "3:s2", "4:s3", "5:s46", "7:s5"},
       {"s0", "s1", "s2", "s3", "s46", "s5", "s7"}},
      {"members at or below the successor's frontier are not carried",
       4,
       // w converts 0..2 and its successor resumes at 2: 2 is not carried, so the walk converts
       // position 2 again, while 3 (beyond the frontier) is carried and skipped.
       {{0, "root", "w", 1, {0, 1, 2}, 0}, {3, "w", "back", 1, {3}, 2}, {2, "back", "again", 1, {2}, 2}},
       {"0:root", "3:w", "2:back"},
       {"w", "back", "again"}},
      {"a step whose frontier is past the end completes at once",
       3,
       {{0, "root", "all", 5, {0}, 3}},
       {"0:root"},
       {"all"}},
  };
  for (const auto& c : kCases) {
    const auto nodes = MakeNodes(c.nodes);
    TableConverter conv(nodes, c.rules);
    EXPECT_EQ(Labels(conv.Convert()), c.want_result) << c.name;
    // Read after Convert, which fills it. The trace shows which queued alternatives were expanded,
    // something the result alone cannot tell.
    EXPECT_EQ(conv.trace, c.want_trace) << c.name;
  }
}

TEST(ConverterTest, ForeignCoveredNodeIsNotCarriedAndIndexedAtZero) {
  const auto nodes = MakeNodes(2);
  // The walk must go on at 1 as if the foreign node were not there. Afterwards the map holds that
  // node at 0, the value operator[] of a map inserts for a missing key, and 0 is not beyond the
  // frontier 0.
  TableConverter conv(nodes, {{0, "root", "a", 1, {0, -1}, 0}, {1, "a", "b", 1, {1}, 1}});
  EXPECT_EQ(Labels(conv.Convert()), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(conv.position_map().count(conv.foreign.get()), 1u);
  EXPECT_EQ(conv.position_map().at(conv.foreign.get()), 0u);
}

TEST(ConverterTest, MapsFollowListOrder) {
  auto t = std::make_shared<TTensor>();
  auto u = std::make_shared<TTensor>();
  std::vector<std::shared_ptr<TNode>> nodes = {std::make_shared<TNode>(TNode{"p", {}, {t}}),
                                               std::make_shared<TNode>(TNode{"q", {t, t}, {u}}),
                                               std::make_shared<TNode>(TNode{"r", {t, u}, {}})};
  // Lets the test build the maps without running a search and read them afterwards.
  struct Probe : TableConverter {
    using TableConverter::TableConverter;
    void Fill() { BuildMaps(); }
    using TableConverter::consumers;
    using TableConverter::producers;
  } conv(nodes, {});
  conv.Fill();
  using List = std::vector<std::shared_ptr<TNode>>;
  // Node q takes t for both of its inputs and is therefore listed twice, ahead of r, which comes
  // later in the list.
  EXPECT_EQ(conv.consumers().at(t.get()), (List{nodes[1], nodes[1], nodes[2]}));
  EXPECT_EQ(conv.consumers().at(u.get()), (List{nodes[2]}));
  EXPECT_EQ(conv.producers().at(t.get()), (List{nodes[0]}));
  EXPECT_EQ(conv.position_map().at(nodes[2].get()), 2u);
}

TEST(ConverterDeathTest, Failures) {
  struct Case {
    const char* name;
    int nodes;
    std::vector<Rule> rules;
    // A regular expression for the error output. Starting it with ^ERROR also makes the loop below
    // expect exit code 2.
    const char* want;
  };
  // In the second case short gets stuck at position 1 and long, which covers 0 to 3, at position
  // 4. The message has to name 4, though the cheaper short is expanded first.
  const Case kCases[] = {
      {"node without conversion",
       10,
       {{0, "root", "a", 1, {0}, 0}, {1, "a", "b", 1, {1}, 1}, {2, "b", "c", 1, {2}, 2}},
       "^ERROR: parsing qx layers is broken by layer\\[3\\] n3\n$"},
      {"the furthest position any path reached is named",
       6,
       {{0, "root", "short", 1, {0}, 0}, {0, "root", "long", 5, {0, 1, 2, 3}, 0}},
       "^ERROR: parsing qx layers is broken by layer\\[4\\] n4\n$"},
      {"empty step on the solution chain",
       2,
       {{0, "root", "", 1, {0}, 0}, {1, "root", "b", 1, {1}, 1}},
       "internal error: no empty node in backtrace path\nPlease contact QXDK team"},
      {"chain not ending at the root",
       1,
       {{0, "root", "x", 1, {0}, 0, true}},
       "internal error: backtrace error\nPlease contact QXDK team"},
  };
  for (const auto& c : kCases) {
    const auto nodes = MakeNodes(c.nodes);
    if (std::string(c.want).rfind("^ERROR", 0) == 0) {
      EXPECT_EXIT(TableConverter(nodes, c.rules).Convert(), ::testing::ExitedWithCode(2), c.want) << c.name;
    } else {
      // Internal errors are matched by their text; unlike the branch above, this one does not pin
      // the exit code.
      EXPECT_DEATH(TableConverter(nodes, c.rules).Convert(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk
