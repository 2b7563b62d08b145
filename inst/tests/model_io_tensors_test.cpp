// The model's input and output tensors of an instruction list, in model index order.
#include "inst/model_io_tensors.h"

#include <gtest/gtest.h>

#include "inst/structure_insts.h"

namespace qxdk {
namespace {

struct Graph {
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<std::shared_ptr<Inst>> insts;
};

// t0 -> a -> t1, t1 -> b -> t2, t1 -> c -> t3 (t3 also read again by d, which writes t4).
Graph MakeGraph() {
  Graph g;
  for (int i = 0; i < 5; ++i) g.tensors.push_back(Tensor::CreateDefaultFeature("t" + std::to_string(i)));
  auto make = [&g](const char* name, int in, int out) {
    g.insts.push_back(MakeInst<QuantiInputInst>(name, std::vector{g.tensors[in]}, std::vector{g.tensors[out]}));
  };
  make("a", 0, 1);
  make("b", 1, 2);
  make("c", 1, 3);
  make("d", 3, 4);
  return g;
}

std::vector<std::string> Names(const std::vector<Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const Tensor* t : tensors) names.push_back(t->name);
  return names;
}

TEST(ModelIoTensorsTest, OutputsByIndexOrFirstSeen) {
  Graph g = MakeGraph();
  for (int i : {2, 3, 4}) g.tensors[i]->SetAsModelOutput();
  EXPECT_EQ(Names(GetModelOutputTensors(g.insts)), (std::vector<std::string>{"t2", "t3", "t4"}));
  g.tensors[2]->SetOutputIndex(2);
  g.tensors[3]->SetOutputIndex(0);
  g.tensors[4]->SetOutputIndex(1);
  EXPECT_EQ(Names(GetModelOutputTensors(g.insts)), (std::vector<std::string>{"t3", "t4", "t2"}));
}

TEST(ModelIoTensorsTest, InputsByIndex) {
  Graph g = MakeGraph();
  g.tensors[0]->SetFeatureType(kFeatureModelInput);
  g.tensors[3]->SetFeatureType(kFeatureModelInput);
  EXPECT_EQ(Names(GetModelInputTensors(g.insts)), (std::vector<std::string>{"t0", "t3"}));
  g.tensors[0]->attributes->input_index = 1;
  g.tensors[3]->attributes->input_index = 0;
  EXPECT_EQ(Names(GetModelInputTensors(g.insts)), (std::vector<std::string>{"t3", "t0"}));
  // Input 1 read by no result has left the instructions: the others keep their indices.
  g.tensors[0]->attributes->input_index = 2;
  EXPECT_EQ(Names(GetModelInputTensors(g.insts)), (std::vector<std::string>{"t3", "t0"}));
  EXPECT_EQ(Names(CollectModelInputRoots(g.insts)), (std::vector<std::string>{"t3", "t0"}));
}

// Views share their root's index: an input or output read or written through views as well as
// whole is one model tensor, its root, where it first appears.
TEST(ModelIoTensorsTest, ViewsCountAsTheirRoot) {
  for (const bool indexed : {false, true}) {
    Graph g = MakeGraph();
    g.tensors[0]->SetFeatureType(kFeatureModelInput);
    g.tensors[4]->SetAsModelOutput();
    g.tensors[2]->SetAsModelOutput();
    if (indexed) {
      g.tensors[0]->attributes->input_index = 0;
      g.tensors[2]->SetOutputIndex(0);
      g.tensors[4]->SetOutputIndex(1);
    }
    for (int t : {0, 4}) {
      g.tensors[t]->SetDefaultDimVectorMapper(false);
      g.tensors[t]->SetRealDim({1, 4, 4, 8});
    }
    const Roi half({0, 0, 0, 0}, {1, 2, 4, 8});
    const Roi other_half({0, 2, 0, 0}, {1, 2, 4, 8});
    g.insts.push_back(MakeInst<QuantiInputInst>("e", std::vector{g.tensors[0]->CreateChild(half)},
                                                std::vector{g.tensors[4]->CreateChild(half)}));
    g.insts.push_back(MakeInst<QuantiInputInst>("f", std::vector{g.tensors[0]->CreateChild(other_half)},
                                                std::vector{g.tensors[4]->CreateChild(other_half)}));
    const std::vector<Tensor*> inputs = GetModelInputTensors(g.insts);
    ASSERT_EQ(inputs.size(), 1u) << indexed;
    EXPECT_EQ(inputs[0], g.tensors[0].get()) << indexed;
    EXPECT_EQ(Names(GetModelOutputTensors(g.insts)), (std::vector<std::string>{"t2", "t4"})) << indexed;
    // An input read through views alone is still the root.
    g.insts.erase(g.insts.begin());
    ASSERT_EQ(GetModelInputTensors(g.insts).size(), 1u) << indexed;
    EXPECT_EQ(GetModelInputTensors(g.insts)[0], g.tensors[0].get()) << indexed;
  }
}

TEST(ModelIoTensorsTest, InconsistentIndices) {
  struct Case {
    const char* name;
    int32_t first;
    int32_t second;
    const char* want;
  };
  const Case kCases[] = {
      {"duplicate", 0, 0, "internal error: duplicate inout index\\?"},
      {"past the count", 0, 2, "internal error: invalid inout index 2, should less than 2"},
      {"some unset", 1, -1, "internal error: inout indices must be all set, or none set"},
  };
  for (const Case& c : kCases) {
    Graph g = MakeGraph();
    g.tensors[2]->SetAsModelOutput();
    g.tensors[4]->SetAsModelOutput();
    if (c.first != -1) g.tensors[2]->SetOutputIndex(c.first);
    if (c.second != -1) g.tensors[4]->SetOutputIndex(c.second);
    EXPECT_DEATH(GetModelOutputTensors(g.insts), c.want) << c.name;
  }
  EXPECT_DEATH(GetModelInputTensors(MakeGraph().insts),
               "internal error: there should be at least one model input, but 0");
}

// The model inputs the compiled instructions still read, of a model of a given number of inputs:
// none read is no error as long as the model has inputs (no result reads them), and a model of
// no input at all stays the internal error.
TEST(ModelIoTensorsTest, ReadModelInputRoots) {
  struct Case {
    const char* name;
    std::vector<int> inputs;  // the graph's tensors that are model inputs, in input-index order
    size_t model_inputs;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"both read", {3, 0}, 2, {"t3", "t0"}},
      {"one of two read", {3}, 2, {"t3"}},
      {"none of one read", {}, 1, {}},
  };
  for (const Case& c : kCases) {
    Graph g = MakeGraph();
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      g.tensors[c.inputs[i]]->SetFeatureType(kFeatureModelInput);
      g.tensors[c.inputs[i]]->attributes->input_index = static_cast<int32_t>(i);
    }
    EXPECT_EQ(Names(CollectReadModelInputRoots(g.insts, c.model_inputs)), c.want) << c.name;
  }
  EXPECT_DEATH(CollectReadModelInputRoots(MakeGraph().insts, 0),
               "internal error: there should be at least one model input, but 0");
}

}  // namespace
}  // namespace qxdk
