// Construction rules the layer conversion relies on: the general matrix product's shape checks,
// the int8/uint8 conversion's output check, the space-batch default factor, the element-type
// conversion's flag, and the permutation vector of a transpose.
#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/matrix_insts.h"
#include "inst/shape_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

using Tensors = std::vector<std::shared_ptr<Tensor>>;

// A matrix of `rows` (W) by `cols` (C).
std::shared_ptr<Tensor> Matrix(const std::string& name, uint32_t rows, uint32_t cols) {
  return MakeFeature(name, {1, 1, rows, cols});
}

TEST(GemmInstTest, DerivesTheProductSizes) {
  GemmInst gemm("g", {Matrix("a", 4, 8), Matrix("b", 8, 16)}, {Matrix("o", 4, 16)}, 1, 0, false, false);
  EXPECT_EQ(gemm.gemm_m_, 4u);
  EXPECT_EQ(gemm.gemm_n_, 16u);
  EXPECT_EQ(gemm.gemm_k_, 8u);
  EXPECT_TRUE(gemm.gemm_flag_);
  EXPECT_EQ(gemm.sq_param, nullptr);
  GemmInst transposed("t", {Matrix("a", 8, 4), Matrix("b", 16, 8)}, {Matrix("o", 4, 16)}, 1, 0, true, true);
  EXPECT_EQ(transposed.gemm_m_, 4u);
  EXPECT_EQ(transposed.gemm_n_, 16u);
  EXPECT_EQ(transposed.gemm_k_, 8u);
  GemmInst with_addend("c", {Matrix("a", 4, 8), Matrix("b", 8, 16), Matrix("c", 4, 16)}, {Matrix("o", 4, 16)}, 1, 0,
                       false, false);
  EXPECT_EQ(with_addend.gemm_m_, 4u);
}

TEST(GemmInstDeathTest, RefusesWhatItCannotMultiply) {
  struct Case {
    const char* name;
    Tensors ins;
    Tensors outs;
    bool transpose_a;
    std::string message;
  };
  const Case kCases[] = {
      {"transposed A against an untransposed B",
       {Matrix("a", 4, 8), Matrix("b", 8, 16)},
       {Matrix("o", 4, 16)},
       true,
       "Invalid input shape"},
      {"output of the wrong width",
       {Matrix("a", 4, 8), Matrix("b", 8, 16)},
       {Matrix("o", 5, 16)},
       false,
       "Invalid output shape"},
      {"swapped addend",
       {Matrix("a", 4, 8), Matrix("b", 8, 16), Matrix("c", 16, 4)},
       {Matrix("o", 4, 16)},
       false,
       "Layer, g, Input, c: Invalid shape"},
      {"one input",
       {Matrix("a", 4, 8)},
       {Matrix("o", 4, 16)},
       false,
       "The input number of GemmLayer should be 2 or 3, but g has 1 input(s)"},
  };
  for (const auto& c : kCases) {
    EXPECT_DEATH(GemmInst("g", c.ins, c.outs, 1, 0, c.transpose_a, false), InternalError(c.message)) << c.name;
  }
}

TEST(GemmInstDeathTest, OnlyThePlainProductIsSupported) {
  // The shapes do not matter: alpha and beta are refused first.
  for (const auto& [alpha, beta] : {std::pair{2, 0}, std::pair{1, 1}}) {
    EXPECT_EXIT(GemmInst("g", {Matrix("a", 3, 3), Matrix("b", 8, 8)}, {Matrix("o", 1, 1)}, alpha, beta, false, false),
                ::testing::ExitedWithCode(1),
                "^unsupported model: Now, GemmLayer only supports alpha is 1, and beta is 0.\n")
        << alpha << " " << beta;
  }
}

TEST(ConstructionDefaultsTest, Int8Uint8ConversionAndSpaceBatchMoves) {
  EXPECT_DEATH(ConvertBetweenInt8AndUint8("c", {MakeFeature("i", {1, 2, 2, 8})},
                                          {MakeFeature("o", {1, 2, 2, 8}), MakeFeature("p", {1, 2, 2, 8})}),
               InternalError("ConvertBetweenInt8AndUint8Layer IR should have a output"));
  const SpaceToBatchInst to_batch("s", MakeFeature("i", {1, 4, 4, 8}), MakeFeature("o", {4, 2, 2, 8}));
  EXPECT_EQ(to_batch.block_h_, 2u);
  EXPECT_EQ(to_batch.block_w_, 2u);
  const BatchToSpaceInst to_space("b", MakeFeature("i", {4, 2, 2, 8}), MakeFeature("o", {1, 4, 4, 8}));
  EXPECT_EQ(to_space.block_h_, 2u);
  EXPECT_EQ(to_space.inputs.size(), 1u);
  auto a = MakeFeature("a", {1, 8, 8, 16});
  auto corr = MakeCorrelationInst("corr", a, MakeFeature("b", {1, 8, 8, 16}), MakeFeature("o", {1, 8, 8, 9}),
                                  CorrelationParams{1, 1, 1, 1, 0, 1});
  EXPECT_EQ(corr->inputs.front(), a);
  EXPECT_TRUE(corr->is_multiply);
}

TEST(ConstructionDefaultsTest, ElementTypeConversionFromOneTensorToAnother) {
  auto in = MakeFeature("x16", {1, 2, 2, 8});
  auto out = MakeFeature("x8", {1, 2, 2, 8});
  const ElementTypeConversionInst cast("cast", in, out);
  EXPECT_EQ(cast.inputs, Tensors{in});
  EXPECT_EQ(cast.outputs, Tensors{out});
  EXPECT_EQ(cast.conversion_flag, 1);
  EXPECT_EQ(cast.GetType(), ELEMENT_TYPE_CONVERSION);
  // The list form keeps the cleared flag.
  EXPECT_EQ(ElementTypeConversionInst("c", Tensors{in}, Tensors{out}).conversion_flag, 0);
}

// A feature with the dim vector `dims` and the mapper `mapper`.
std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, std::vector<int32_t> mapper) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

TEST(TransposePermVectorTest, DerivesTheFourAxisPermutation) {
  struct Case {
    const char* name;
    std::vector<int32_t> in_mapper;
    std::vector<uint32_t> perm;
    bool force;
    std::vector<uint32_t> want_perm;
  };
  const Case kCases[] = {
      {"rank 2", {2, 3}, {1, 0}, false, {0, 1, 3, 2}},
      {"rank 4", {0, 1, 2, 3}, {0, 2, 3, 1}, false, {0, 2, 3, 1}},
      {"rank 5 forced", {0, 1, 2, 2, 3}, {0, 2, 3, 1, 4}, true, {0, 2, 1, 3}},
      {"rank 5 without a four-axis form yet", {0, 1, 2, 2, 3}, {0, 2, 3, 1, 4}, false, {}},
  };
  for (const auto& c : kCases) {
    std::vector<uint32_t> dims(c.perm.size(), 2);
    std::vector<int32_t> out_mapper(c.in_mapper);
    TransposeInst t("t", Ranked("i", dims, c.in_mapper), Ranked("o", dims, out_mapper));
    t.SetPermVector(c.perm, c.force);
    EXPECT_EQ(t.perm_vector_, c.perm) << c.name;
    EXPECT_EQ(t.perm_, c.want_perm) << c.name;
  }
}

TEST(TransposePermVectorDeathTest, RefusesWhatIsNoPermutation) {
  TransposeInst t("t", Ranked("i", {2, 3, 4}, {1, 2, 3}), Ranked("o", {2, 3, 4}, {1, 2, 3}));
  EXPECT_EXIT(t.SetPermVector({0, 0, 2}, false), ::testing::ExitedWithCode(2),
              "^ERROR: Permute order of Transpose must be a non-redundant vector of 0~2\n");
  EXPECT_EXIT(t.SetPermVector({0, 1, 3}, false), ::testing::ExitedWithCode(2), "vector of 0~2\n");
  EXPECT_DEATH(t.SetPermVector({1, 0}, false), "internal error: \n");
  // The real axes of H come apart in the output: no four-axis permutation exists.
  TransposeInst split("s", Ranked("i", {2, 2, 2, 2, 2}, {0, 1, 1, 2, 3}),
                      Ranked("o", {2, 2, 2, 2, 2}, {0, 1, 1, 2, 3}));
  EXPECT_DEATH(split.SetPermVector({0, 2, 3, 1, 4}, true),
               InternalError("Please call SetPerm, DetermineDimVector over"));
}

TEST(TransposePermVectorTest, AccessorsPreferTheFourAxisPermutation) {
  TransposeInst t("t", Ranked("i", {2, 2, 2, 2, 2}, {0, 1, 2, 2, 3}), Ranked("o", {2, 2, 2, 2, 2}, {0, 1, 2, 2, 3}));
  EXPECT_DEATH(t.GetPerm(), InternalError("SetPermVector or SetPerm first"));
  EXPECT_DEATH(t.GetPermVector(), InternalError("SetPermVector first"));
  t.SetPermVector({0, 2, 3, 1, 4}, false);
  EXPECT_EQ(t.GetPerm(), (std::vector<uint32_t>{0, 2, 3, 1, 4})) << "no four-axis form yet";
  t.SetPermVector({0, 2, 3, 1, 4}, true);
  EXPECT_EQ(t.GetPerm(), (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(t.GetPermVector(), (std::vector<uint32_t>{0, 2, 3, 1, 4}));
}

}  // namespace
}  // namespace qxdk
