// Conversion of a layer's tensor list: the mode of each tensor, the checks of the modes, and
// null layer tensors as the user's model error.
#include "compiler/convert/tensor_list_conversion.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

using qxir::Tensor;
using LayerTensors = std::vector<std::shared_ptr<Tensor>>;

// Converts to a new feature named after the layer tensor and records each call.
struct RecordingConversion {
  std::vector<std::pair<std::string, int32_t>> calls;
  TensorConversion Function() {
    return [this](const std::shared_ptr<Tensor>& tensor, int32_t mode) {
      calls.emplace_back(tensor->name, mode);
      return qxdk::Tensor::CreateDefaultFeature(tensor->name);
    };
  }
};

LayerTensors Named(std::initializer_list<const char*> names) {
  LayerTensors tensors;
  for (const char* name : names) tensors.push_back(std::make_shared<Tensor>(name, std::vector<uint32_t>{1, 8}));
  return tensors;
}

TEST(TensorListConversionTest, EachTensorTakesItsModeAndTheLastModeRepeats) {
  using Calls = std::vector<std::pair<std::string, int32_t>>;
  struct Case {
    const char* name;
    LayerTensors tensors;
    std::vector<int32_t> modes;
    Calls want;
  };
  const Case kCases[] = {
      {"three tensors, two modes", Named({"x", "w", "b"}), {FEATURE, WEIGHT}, {{"x", 0}, {"w", 1}, {"b", 1}}},
      {"one mode for all", Named({"a", "b", "c"}), {LITERAL}, {{"a", 3}, {"b", 3}, {"c", 3}}},
      {"one mode per tensor", Named({"x", "w", "b"}), {FEATURE, WEIGHT, BIAS}, {{"x", 0}, {"w", 1}, {"b", 2}}},
  };
  for (const auto& c : kCases) {
    RecordingConversion conversion;
    const auto result = ConvertTensorList(conversion.Function(), c.tensors, c.modes, "conv1");
    EXPECT_EQ(conversion.calls, c.want) << c.name;
    ASSERT_EQ(result.size(), c.tensors.size()) << c.name;
    for (size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i]->name, c.tensors[i]->name) << c.name;
  }
}

TEST(TensorListConversionDeathTest, ModesMustFitTheTensors) {
  RecordingConversion conversion;
  EXPECT_DEATH(ConvertTensorList(conversion.Function(), Named({"x"}), {}, "conv1"), "internal error: \n");
  EXPECT_DEATH(ConvertTensorList(conversion.Function(), Named({"x"}), {0, 0}, "conv1"), "internal error: \n");
  EXPECT_DEATH(ConvertTensorList(conversion.Function(), {}, {}, "conv1"), "internal error: \n");
  // An empty tensor list is refused even with one mode: that mode is more than the tensors.
  EXPECT_DEATH(ConvertTensorList(conversion.Function(), {}, {FEATURE}, "conv1"), "internal error: \n");
}

TEST(TensorListConversionDeathTest, NullTensorIsTheUsersError) {
  struct Case {
    const char* name;
    std::string layer;
    std::string want;
  };
  const Case kCases[] = {
      {"named layer", "conv1", "^ERROR: converting a nullptr of QXTensor, that should not be nullptr in conv1\n$"},
      {"unnamed layer", "", "^ERROR: converting a nullptr of QXTensor, that should not be nullptr\n$"},
  };
  for (const auto& c : kCases) {
    LayerTensors tensors = Named({"x", "w"});
    tensors[1] = nullptr;
    RecordingConversion conversion;
    EXPECT_EXIT(ConvertTensorList(conversion.Function(), tensors, {FEATURE, WEIGHT}, c.layer),
                ::testing::ExitedWithCode(2), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk
