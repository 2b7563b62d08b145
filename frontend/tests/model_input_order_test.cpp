// Numbering model inputs after a name list, and dimensions taken in an order named by axes.
#include "frontend/model_input_order.h"

#include <gtest/gtest.h>

#include "frontend/dims_by_axis_list.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// The raw pointers in list point at the tensors that owned keeps alive, in the same order, so list
// is usable only while owned still holds them.
struct Inputs {
  std::vector<std::shared_ptr<Tensor>> owned;
  std::vector<Tensor*> list;
};

Inputs MakeInputs(const std::vector<std::string>& names) {
  Inputs inputs;
  for (const std::string& name : names) {
    inputs.owned.push_back(Tensor::CreateDefaultFeature(name));
    inputs.owned.back()->SetFeatureType(kFeatureModelInput);
    inputs.list.push_back(inputs.owned.back().get());
  }
  return inputs;
}

// Each input is numbered by its name's place in the name list, not by its place in the model:
// "data" is input 0 but is named second, so it gets index 1. The result is the number of inputs,
// and no names for no inputs is accepted as 0.
TEST(ModelInputOrderTest, NamesGiveTheNumbers) {
  Inputs inputs = MakeInputs({"data", "im_info"});
  EXPECT_EQ(SetModelInputOrder({"im_info", "data"}, inputs.list, "user"), 2u);
  EXPECT_EQ(inputs.list[0]->GetInputIndex(), 1);
  EXPECT_EQ(inputs.list[1]->GetInputIndex(), 0);
  Inputs none;
  EXPECT_EQ(SetModelInputOrder({}, none.list, "user"), 0u);
}

TEST(ModelInputOrderDeathTest, NameListsThatDoNotFit) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {"one name too many",
       {"data", "im_info", "extra"},
       "^ERROR: The model has 2 inputs, but user specified 3 input names\n"},
      {"no names for two inputs", {}, "^ERROR: The model has 2 inputs, but user specified 0 input names\n"},
      {"unknown name", {"data", "IM_INFO"}, "^ERROR: Specified input names \"IM_INFO\" does not exist!\n"},
      // Without this check "im_info" would stay unnumbered until a much later internal error.
      {"name given twice", {"data", "data"}, "^ERROR: Specified input names \"data\" is given more than once\n"},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each case; the exiting call runs in a child process, so no numbers it sets
    // reach this one.
    Inputs inputs = MakeInputs({"data", "im_info"});
    EXPECT_EXIT(SetModelInputOrder(c.names, inputs.list, "user"), ExitedWithCode(2), c.want) << c.name;
  }
}

// Sets both the mapper and the dimensions, since GetDimsByAxisList dies on a tensor that has
// neither.
std::shared_ptr<Tensor> TensorOf(const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> tensor = Tensor::CreateDefaultFeature("t");
  tensor->SetDefaultDimVectorMapper(true);
  tensor->SetRealDim(dims);
  return tensor;
}

TEST(DimsByAxisListTest, DimensionsInTheNamedOrder) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    std::vector<int32_t> axes;
    std::vector<uint32_t> want;
  };
  // Codes 0 to 3 index dims, so {3, 1, 2} over {1, 7, 9, 16} gives {16, 7, 9}; code 4 gives a 1.
  const Case cases[] = {
      {"c h w", {1, 7, 9, 16}, {3, 1, 2}, {16, 7, 9}},
      {"a unit axis", {1, 1, 1, 8}, {4, 3}, {1, 8}},
      {"a code twice, a code past 4 skipped", {1, 2, 1, 8}, {1, 7, 3, 1}, {2, 8, 2}},
      {"nothing for a single element", {1, 1, 1, 1}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDimsByAxisList(TensorOf(c.dims), c.axes), c.want) << c.name;
}

TEST(DimsByAxisListDeathTest, UnlistedAxesMustBeOne) {
  // Axis 1 has extent 2 and is not listed, so dropping it would lose elements.
  EXPECT_DEATH(GetDimsByAxisList(TensorOf({1, 2, 1, 8}), {3}), "this dim not be used to convert, it can only be 1");
  EXPECT_DEATH(GetDimsByAxisList(TensorOf({1, 2, 1, 8}), {}), "this dim not be used to convert, it can only be 1");
  EXPECT_DEATH(GetDimsByAxisList(Tensor::CreateDefaultFeature("bare"), {3}), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
