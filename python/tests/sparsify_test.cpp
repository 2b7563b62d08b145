// Weight sparsification of a model's stride-1 int8 convolutions.
#include <gtest/gtest.h>

#include "python/conv_builders.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/conv_layers.h"

namespace qxir_helper {
namespace {

using Values = std::vector<std::int8_t>;
using Names = std::vector<std::string>;

// Builds 1 x 1 convolutions with known weights, wraps their outputs in a Model, calls SparsifyConv
// and reads the weights back from the context, where they are pruned in place. The first test
// covers what is pruned, the second what is left alone, with or without a warning.
class SparsifyTest : public testing_support::ContextTest {
 protected:
  // A 1 x 1 convolution of `channels` input channels over `filters` filters whose weight holds
  // `weight`; returns its output's name.
  static std::string Conv(const std::string& name, int channels, int filters, const std::vector<int>& weight,
                          const std::string& weight_type = "int8", int stride = 1) {
    CreateTensor(name + ".in", {1, 4, 4, channels}, "int8", {}, {}, {});
    return CreateConvolutionLayer(name + ".in", name, filters, {1, 1}, {stride, stride}, {0, 0}, {1, 1}, 1, false,
                                  false, "null", "int8", name + ".out", weight_type, name + ".w", weight, "b", {},
                                  false);
  }
  // Returns a copy looked up anew at each call, so it shows the data as the last SparsifyConv left
  // it.
  static Values Weight(const std::string& name) { return LookupTensorByName(name + ".w")->data; }
};

TEST_F(SparsifyTest, KeepsTheFirstTwoNonZeroValuesOfEveryGroupOfFour) {
  struct Case {
    int channels;
    int filters;
    std::vector<int> weight;
    Values pruned;
  };
  // Zeros don't use up the two places: in {5, 0, -3, 7} the values 5 and -3 stay and 7 goes. In
  // the last case the second row starts at 7, giving groups {7, 8, 9, 1} and {2, 3}; groups
  // running on across rows would have cut 7 and 8.
  const Case cases[] = {
      {8, 1, {5, 0, -3, 7, 0, 0, 2, 9}, {5, 0, -3, 0, 0, 0, 2, 9}},
      {6, 1, {1, 2, 3, 4, 5, 6}, {1, 2, 0, 0, 5, 6}},  // the second group is two values long
      {4, 1, {0, 0, 0, 4}, {0, 0, 0, 4}},
      {6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3}, {1, 2, 0, 0, 5, 6, 7, 8, 0, 0, 2, 3}},  // groups restart per row
  };
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    outputs.push_back(Conv("c" + std::to_string(i), cases[i].channels, cases[i].filters, cases[i].weight));
  }
  Model model(outputs);
  model.SparsifyConv();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Weight("c" + std::to_string(i)), cases[i].pruned) << i;
  model.SparsifyConv();  // twice is once
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Weight("c" + std::to_string(i)), cases[i].pruned) << i;
}

TEST_F(SparsifyTest, PassesOverWhatDoesNotQualify) {
  // As one qualifying group this would become {1, 2, 0, 0}, so an untouched 3 and 4 prove that a
  // layer was passed over. The depthwise one has a single value per filter, which leaves nothing
  // to drop.
  const std::vector<int> four{1, 2, 3, 4};
  const Names outputs{Conv("depthwise", 1, 4, four), Conv("strided", 4, 1, four, "int8", 2),
                      Conv("wide", 4, 1, four, "int16"), Conv("short", 4, 1, four), Conv("flat", 4, 1, four)};
  // A weight whose data does not fill its shape, and one that is not 4-dimensional: both named once.
  LookupTensorByName("short.w")->data.pop_back();
  LookupTensorByName("flat.w")->shape = {4};
  Model model(outputs);
  ::testing::internal::CaptureStderr();
  model.SparsifyConv();
  // The second call must add no output: the captured text is compared whole, with one warning per
  // weight. That also shows the other three layers are skipped silently.
  model.SparsifyConv();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: weight \"short.w\" is not sparsified: its data does not match its shape\n"
            "WARNING: weight \"flat.w\" is not sparsified: it is not 4-dimensional\n");
  EXPECT_EQ(Weight("depthwise"), (Values{1, 2, 3, 4}));
  EXPECT_EQ(Weight("strided"), (Values{1, 2, 3, 4}));
  // Four int16 values take 8 bytes; byte 4 is the low byte of the third value.
  EXPECT_EQ(LookupTensorByName("wide.w")->data.size(), 8u);
  EXPECT_EQ(LookupTensorByName("wide.w")->data[4], 3);  // int16 bytes untouched
  EXPECT_EQ(Weight("short"), (Values{1, 2, 3}));
  EXPECT_EQ(Weight("flat"), (Values{1, 2, 3, 4}));
  // A listed layer name with no layer behind it is an error, not something to skip.
  model.layer_names.push_back("gone");
  EXPECT_THROW(model.SparsifyConv(), std::runtime_error);
}

}  // namespace
}  // namespace qxir_helper
