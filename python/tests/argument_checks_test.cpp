// The shared argument checks: what each one takes, and the user error that names the function,
// the argument, the values it takes and the value it got.
#include "python/argument_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/report.h"
#include "march/interface/march_code.h"
#include "python/tests/test_support.h"
#include "qxir/tensor.h"

namespace qxir_helper {
namespace {

using testing_support::UserErrorOf;

TEST(ArgumentChecksTest, RefusalsNameFunctionArgumentAndValues) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  };
  const Case cases[] = {
      {"negative count", [] { CheckPositiveCount("F", "num_filter", -8); },
       "ERROR: F: num_filter must be a positive count, got -8"},
      {"zero count", [] { CheckPositiveCount("F", "k", 0); }, "ERROR: F: k must be a positive count, got 0"},
      {"zero size",
       [] {
         CheckPositiveSizes("F", "kernel", std::vector<std::int32_t>{3, 0});
       },
       "ERROR: F: kernel must hold sizes of at least 1, got 3,0"},
      {"unsigned zero size",
       [] {
         CheckPositiveSizes("F", "stride", std::vector<std::uint32_t>{0, 1, 1});
       },
       "ERROR: F: stride must hold sizes of at least 1, got 0,1,1"},
      {"negative padding",
       [] {
         CheckNonNegativeSizes("F", "padding", {1, -1});
       },
       "ERROR: F: padding must hold sizes of 0 or more, got 1,-1"},
      {"groups over channels", [] { CheckGroups("F", "num_group", 3, 4); },
       "ERROR: F: num_group must divide the input's 4 channels, got 3"},
      {"groups over filters", [] { CheckGroups("F", "num_group", 2, 4, 5); },
       "ERROR: F: num_group must divide the 5 filters, got 2"},
      {"no groups", [] { CheckGroups("F", "num_group", 0, 4, 8); },
       "ERROR: F: num_group must be a positive count, got 0"},
      {"element type", [] { ElementTypeArgument("F", "output_type", "int_8"); },
       "ERROR: F: output_type must name an element type (int8, int16, int32, int64, uint8, uint16, uint32, uint64, "
       "float32, float64, int1, int2, int4, uint1, uint2, uint4), got \"int_8\""},
      {"no element type", [] { ElementTypeArgument("F", "dtype", "unknown"); },
       "ERROR: F: dtype must name an element type (int8, int16, int32, int64, uint8, uint16, uint32, uint64, "
       "float32, float64, int1, int2, int4, uint1, uint2, uint4), got \"unknown\""},
      {"march", [] { MarchArgument("F", "march", "doraq3"); },
       "ERROR: F: march must name a march (velna, velna2, doraq, doraq-e, doraq-k317-03), got \"doraq3\""},
      {"march past its prefix", [] { MarchArgument("F", "march", "doraq-k317-03-and-more"); },
       "ERROR: F: march must name a march (velna, velna2, doraq, doraq-e, doraq-k317-03), got "
       "\"doraq-k317-03-and-more\""},
      {"filled tensor",
       [] {
         CheckFilledTensorSize("F", "weight", {4294967288u, 3, 3, 8});
       },
       "ERROR: F: the weight of shape 4294967288,3,3,8 would hold more than 268435456 values"},
      {"filled tensor of huge dimensions",
       [] {
         CheckFilledTensorSize("F", "bias", {1u << 31, 1u << 31, 1u << 31});
       },
       "ERROR: F: the bias of shape 2147483648,2147483648,2147483648 would hold more than 268435456 values"},
  };
  for (const Case& c : cases) EXPECT_EQ(UserErrorOf(c.call), c.want) << c.name;
}

TEST(ArgumentChecksTest, AcceptedValuesPassAndConvert) {
  EXPECT_EQ(UserErrorOf([] {
              CheckPositiveCount("F", "n", 1);
              CheckPositiveSizes("F", "kernel", std::vector<std::int32_t>{1, 7});
              CheckNonNegativeSizes("F", "padding", {0, 3});
              CheckGroups("F", "num_group", 4, 32, 16);
              CheckGroups("F", "num_group", 3, 6);
              // An empty tensor and one of exactly the bound are made.
              CheckFilledTensorSize("F", "weight", {0, 1u << 31, 1u << 31});
              CheckFilledTensorSize("F", "weight", {1u << 14, 1u << 14});
            }),
            "");
  const qxdk::ScopedUserErrorsAsExceptions as_exceptions;
  EXPECT_EQ(ElementTypeArgument("F", "t", "int16"), qxdk::qxir::Tensor::INT16);
  EXPECT_EQ(ElementTypeArgument("F", "t", "uint4"), 16);
  EXPECT_EQ(MarchArgument("F", "march", "Doraq-E"), qxdk::kMarchV3E);
  EXPECT_EQ(MarchArgument("F", "march", "velna"), qxdk::kMarchQ7);
}

}  // namespace
}  // namespace qxir_helper
