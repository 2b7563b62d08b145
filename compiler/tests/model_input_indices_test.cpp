// Numbering a model's inputs before it is compiled: by the user's names, by the model's own
// names, or in order of first appearance.
#include "compiler/model_input_indices.h"

#include <gtest/gtest.h>

#include "inst/structure_insts.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// Two quantising instructions, reading "a" and then "b".
struct Model {
  // These initialisers run before the constructor body, so both tensors exist when the loop wraps
  // them in instructions.
  std::shared_ptr<Tensor> a = Tensor::CreateDefaultFeature("a");
  std::shared_ptr<Tensor> b = Tensor::CreateDefaultFeature("b");
  std::vector<std::shared_ptr<Inst>> insts;
  Model() {
    // The loop order is the order of first appearance: the first instruction reads a, the second
    // b, hence indices 0 and 1 when no names are given.
    for (const auto& input : {a, b}) {
      input->SetFeatureType(kFeatureModelInput);
      input->SetInputSource(kInputFromPyramid);
      insts.push_back(MakeInst<QuantiInputInst>(input->name + "_q", std::vector{input},
                                                std::vector{Tensor::CreateDefaultFeature(input->name + "_out")}));
    }
  }
};

TEST(ModelInputIndicesTest, NamingSources) {
  struct Case {
    const char* name;
    std::vector<std::string> user;
    std::vector<std::string> model;
    int32_t want_a;
    int32_t want_b;
  };
  // A name's position in the list becomes the input's index: {"b", "a"} gives b 0 and a 1.
  const Case cases[] = {
      {"first appearance", {}, {}, 0, 1},
      {"user names reversed", {"b", "a"}, {}, 1, 0},
      {"model names", {}, {"b", "a"}, 1, 0},
      {"user names win over the model's", {"a", "b"}, {"b", "a"}, 0, 1},
  };
  for (const Case& c : cases) {
    // The call writes indices into the tensors, so each case needs a fresh model.
    Model model;
    CompilerOptions options;
    options.input_names = c.user;
    AssignModelInputIndices(model.insts, options, c.model);
    EXPECT_EQ(model.a->GetInputIndex(), c.want_a) << c.name;
    EXPECT_EQ(model.b->GetInputIndex(), c.want_b) << c.name;
    EXPECT_EQ(model.a->attributes->input_source, 3) << c.name;
    EXPECT_EQ(model.b->attributes->input_source, 3) << c.name;
  }
}

TEST(ModelInputIndicesDeathTest, NameListsThatDoNotFit) {
  Model model;
  CompilerOptions options;
  options.input_names = {"a"};
  // EXPECT_EXIT runs the call in a child process, so this model is unchanged for the second check.
  // There the two names match the number of inputs, but c names no input.
  EXPECT_EXIT(AssignModelInputIndices(model.insts, options, {}), ExitedWithCode(2),
              "^ERROR: The model has 2 inputs, but user specified 1 input names\n");
  EXPECT_EXIT(AssignModelInputIndices(model.insts, {}, {"a", "c"}), ExitedWithCode(2),
              "^ERROR: Specified input names \"c\" does not exist!\n");
}

}  // namespace
}  // namespace qxdk
