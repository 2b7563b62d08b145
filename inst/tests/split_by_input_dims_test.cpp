// The extents that one --split-by-input-dims split selects for a model input, as the compile
// stage asks for them: the values follow the input's dimension mapper, not the four axes.
#include "inst/split_by_input_dims.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testsupport::RegexEscape;

// A model input numbered `index` whose dimension vector is `dims` over `mapper`.
std::shared_ptr<Tensor> ModelInput(std::vector<int32_t> mapper, std::vector<uint32_t> dims, int32_t index) {
  auto t = Tensor::CreateDefaultFeature("in");
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  t->SetFeatureType(kFeatureModelInput);
  t->SetInputIndex(index);
  return t;
}

TEST(SplitByInputDimsTest, ValuesApplyToTheAxesTheMapperNames) {
  struct Case {
    const char* name;
    std::vector<int32_t> mapper;
    std::vector<uint32_t> dims;
    std::vector<double> split;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"no values keep the input", {0, 1, 2, 3}, {2, 6, 8, 3}, {}, {2, 6, 8, 3}},
      {"keep, fraction rounded up, whole values", {0, 1, 2, 3}, {2, 6, 8, 3}, {4294967295.0, 0.4, 5, 3}, {2, 3, 5, 3}},
      // A rank-3 input: the first value is for H, not N.
      {"rank-3 input", {1, 2, 3}, {6, 8, 3}, {0.5, 4294967295.0, 2}, {1, 3, 8, 2}},
      // Two entries folded into C: each value replaces the whole axis.
      {"entries folded into one axis", {0, 3, 3}, {2, 3, 4}, {1, 6}, {1, 1, 1, 6}},
      {"a part that needs none of the input", {0, 1, 2, 3}, {2, 6, 8, 3}, {4294967295.0, 0}, {0, 0, 0, 0}},
      {"a keep past the last entry", {1, 2, 3}, {6, 8, 3}, {3, 4, 1, 4294967295.0}, {1, 3, 4, 1}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitByInputDims(*ModelInput(c.mapper, c.dims, 0), c.split), c.want) << c.name;
  }
}

TEST(SplitByInputDimsDeathTest, UserErrorsNameTheInput) {
  auto input = ModelInput({1, 2, 3}, {6, 8, 3}, 3);
  struct Case {
    const char* name;
    std::vector<double> split;
    const char* message;
  };
  const Case kCases[] = {
      {"negative", {1, -0.5}, "ERROR: Negative split dim specified for input 3"},
      {"more values than entries", {1, 1, 1, 1}, "ERROR: Extra split dim specified for input 3"},
      {"not a whole number", {2.5}, "ERROR: >=1 split dim must be integer"},
      {"above the axis", {7}, "ERROR: Split dim value 7is too big for input 3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EXIT(SplitByInputDims(*input, c.split), ::testing::ExitedWithCode(2), RegexEscape(c.message)) << c.name;
  }
}

TEST(SplitByInputDimsDeathTest, OnlyMappedModelInputsSplit) {
  auto feature = Tensor::CreateDefaultFeature("feature");
  feature->SetDefaultDimVectorMapper(false);
  feature->SetRealDimVector({1, 4, 4, 3});
  EXPECT_DEATH(SplitByInputDims(*feature, {1}), "internal error: \n");
  auto unmapped = Tensor::CreateDefaultFeature("in");
  unmapped->SetFeatureType(kFeatureModelInput);
  EXPECT_DEATH(SplitByInputDims(*unmapped, {1}), "internal error: should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
