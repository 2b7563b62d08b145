// Sparsity and compression ratios of parameters, their propagation through data-preserving Insts
// and the fixed ratios of instruction outputs.
#include "compiler/memory/compression_estimates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using lowering_testing::MakeFeatureTensor;
using lowering_testing::MakeTensor;

struct Estimate {
  double sparsity;
  double ratio;
};

Estimate Of(const Tensor& t) { return {t.attributes->compression_ratio_low, t.attributes->compression_ratio_high}; }

// A reorder that reads `param`: only the inputs of Insts are measured.
std::shared_ptr<Inst> Reads(const std::shared_ptr<Tensor>& param) {
  return MakeReorderInst("r", param, MakeFeatureTensor("out", param->GetRealDim(), param->GetElementType()));
}

std::shared_ptr<Tensor> Weight(uint32_t element_type, const T4<uint32_t>& dims) {
  return MakeTensor("w", kTensorWeight, dims, element_type);
}

TEST(EstimateCompressionTest, ParameterEstimates) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Tensor>()> make;
    Estimate want;
  };
  const Case kCases[] = {
      {"15 bytes stay unmeasured",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 15});
         w->SetData(std::vector<int8_t>(15, 0));
         return w;
       },
       {0.0, 1.0}},
      {"32 zero bytes: two packets of 21 bits in 6 bytes",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 32});
         w->SetData(std::vector<int8_t>(32, 0));
         return w;
       },
       {1.0, 6.0 / 32}},
      {"40 bytes measured over the first 32",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 40});
         std::vector<int8_t> data(40, 0);
         for (int i = 32; i < 40; ++i) data[i] = 100;
         w->SetData(data);
         return w;
       },
       {1.0, 6.0 / 32}},
      {"int4 gets the fixed estimate",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT4, {1, 1, 1, 64});
         w->SetData(std::vector<int4>(64));
         return w;
       },
       {0.01, 1.5}},
      {"no data, not measured",
       [] {
         return Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 64});
       },
       {0.0, 1.0}},
      {"64-bit elements are not measured",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT64, {1, 1, 1, 8});
         w->SetData(std::vector<int64_t>(8, 0));
         return w;
       },
       {0.0, 1.0}},
      {"a feature is not measured",
       [] {
         auto f = MakeFeatureTensor("f", {1, 1, 1, 32});
         f->SetData(std::vector<int8_t>(32, 0));
         return f;
       },
       {0.0, 1.0}},
  };
  auto march = MakeMarchConfig(kMarchV31);
  for (const auto& c : kCases) {
    auto t = c.make();
    std::set<int> stages;
    EstimateCompression(*march, {Reads(t)}, stages);
    EXPECT_DOUBLE_EQ(Of(*t).sparsity, c.want.sparsity) << c.name;
    EXPECT_DOUBLE_EQ(Of(*t).ratio, c.want.ratio) << c.name;
    EXPECT_EQ(stages, std::set<int>{15}) << c.name;
  }
}

// A network's weights measured on several threads get the estimates one thread gives them: each
// weight its own share of zeros, whichever thread takes it, a weight read twice measured once.
TEST(EstimateCompressionTest, ThreadsGiveTheEstimatesOfOneThread) {
  struct Case {
    uint32_t channels;    ///< the weight's bytes, 8 x 8 x channels
    uint32_t zero_every;  ///< every zero_every-th byte is 0, the others 1 + i % 97
  };
  const Case kCases[] = {{8192, 2}, {4096, 3}, {16384, 5}, {512, 1}, {12288, 7}, {2048, 4}, {8192, 11}, {1, 2}};
  auto march = MakeMarchConfig(kMarchV31);
  const auto build = [&](std::vector<std::shared_ptr<Tensor>>& weights) {
    std::vector<std::shared_ptr<Inst>> insts;
    for (const Case& c : kCases) {
      auto w = Weight(ELEMENT_TYPE_INT8, {8, 1, 8, c.channels});
      std::vector<int8_t> data(size_t{64} * c.channels);
      for (size_t i = 0; i < data.size(); ++i) data[i] = i % c.zero_every == 0 ? 0 : static_cast<int8_t>(1 + i % 97);
      w->SetData(data);
      weights.push_back(w);
      insts.push_back(Reads(w));
    }
    insts.push_back(Reads(weights.front()));
    return insts;
  };
  std::vector<std::shared_ptr<Tensor>> one;
  std::set<int> stages;
  EstimateCompression(*march, build(one), stages, 1);
  for (const uint32_t threads : {2u, 4u, 16u}) {
    std::vector<std::shared_ptr<Tensor>> many;
    EstimateCompression(*march, build(many), stages, threads);
    for (size_t k = 0; k < std::size(kCases); ++k) {
      const Case& c = kCases[k];
      const std::string name = std::to_string(threads) + " threads, weight " + std::to_string(k);
      const uint64_t bytes = uint64_t{64} * c.channels;
      const uint64_t measured = bytes / march->bus_width * march->bus_width;
      if (measured == 0) {
        EXPECT_DOUBLE_EQ(Of(*many[k]).sparsity, 0.0) << name;
        continue;
      }
      EXPECT_DOUBLE_EQ(Of(*many[k]).sparsity, static_cast<double>((measured + c.zero_every - 1) / c.zero_every) /
                                                  static_cast<double>(measured))
          << name;
      EXPECT_DOUBLE_EQ(Of(*many[k]).ratio, Of(*one[k]).ratio) << name;
      EXPECT_LT(Of(*many[k]).ratio, 1.1) << name;
    }
  }
}

TEST(EstimateCompressionTest, ModeZeroOnlyRecordsTheStage) {
  auto march = MakeMarchConfig(kMarchV31);
  march->compression_mode = 0;
  auto w = Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 32});
  w->SetData(std::vector<int8_t>(32, 0));
  auto r = Reads(w);
  std::set<int> stages{3};
  EstimateCompression(*march, {r}, stages);
  EXPECT_EQ(stages, (std::set<int>{3, 15}));
  EXPECT_DOUBLE_EQ(Of(*w).sparsity, 0.0);
  EXPECT_DOUBLE_EQ(Of(*w).ratio, 1.0);
  EXPECT_DOUBLE_EQ(Of(*r->OutputAt()).ratio, 1.0);
}

TEST(EstimateCompressionTest, ReluSparsityTravelsDownTheListInOneSweep) {
  auto march = MakeMarchConfig(kMarchV31);
  auto x = MakeFeatureTensor("x", {1, 4, 4, 8});
  auto y = MakeFeatureTensor("y", {1, 4, 4, 8});
  auto conv = MakeConvInst("c", x, Weight(ELEMENT_TYPE_INT8, {8, 1, 1, 8}),
                           MakeTensor("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr, y, {1, 1}, {0, 0},
                           {1, 1}, 1);
  conv->has_relu = true;
  auto z = MakeFeatureTensor("z", {1, 1, 16, 8});
  auto reshape = MakeReshapeInst("reshape", y, z);
  // A reorder listed before its producer sees no sparsity yet.
  auto late = MakeFeatureTensor("late", {1, 1, 16, 8});
  auto early = MakeReorderInst("early", late, MakeFeatureTensor("early_out", {1, 1, 16, 8}));
  auto fill = MakeReshapeInst("fill", z, late);
  std::set<int> stages;
  EstimateCompression(*march, {early, conv, reshape, fill}, stages);
  EXPECT_DOUBLE_EQ(Of(*y).sparsity, 0.5);
  EXPECT_DOUBLE_EQ(Of(*y).ratio, 0.375);
  EXPECT_DOUBLE_EQ(Of(*z).sparsity, 0.5);
  EXPECT_DOUBLE_EQ(Of(*z).ratio, 0.375);
  EXPECT_DOUBLE_EQ(Of(*late).sparsity, 0.5);
  EXPECT_DOUBLE_EQ(Of(*early->OutputAt()).sparsity, 0.0);
  EXPECT_DOUBLE_EQ(Of(*early->OutputAt()).ratio, 0.875);
}

TEST(EstimateCompressionTest, FeatureRatioBySparsity) {
  struct Case {
    double sparsity;
    double want;
  };
  auto march = MakeMarchConfig(kMarchV31);
  for (const Case& c : {Case{0.2, 0.875}, Case{0.5, 0.375}, Case{0.0, 0.875}}) {
    auto in = MakeFeatureTensor("in", {1, 1, 1, 8});
    in->attributes->compression_ratio_low = c.sparsity;
    auto r = Reads(in);
    std::set<int> stages;
    EstimateCompression(*march, {r}, stages);
    EXPECT_DOUBLE_EQ(Of(*r->OutputAt()).sparsity, c.sparsity) << c.sparsity;
    EXPECT_DOUBLE_EQ(Of(*r->OutputAt()).ratio, c.want) << c.sparsity;
  }
}

TEST(EstimateCompressionDeathTest, Failures) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  const Case kCases[] = {
      {"after the data layouts",
       [] {
         std::set<int> stages{6};
         EstimateCompression(*MakeMarchConfig(kMarchQ7), {}, stages);
       },
       "should do this before inserting reorder, so that sparsity can be propagated"},
      {"estimate on a child",
       [] {
         auto in = MakeFeatureTensor("in", {1, 1, 2, 8});
         auto root = MakeFeatureTensor("root", {1, 1, 2, 8});
         std::set<int> stages;
         EstimateCompression(*MakeMarchConfig(kMarchV31),
                             {MakeReorderInst("r", in, root->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 1, 8})))}, stages);
       },
       "attributes must be set from root tensors"},
      {"unexpected parameter type",
       [] {
         auto w = Weight(ELEMENT_TYPE_FLOAT32, {1, 1, 1, 8});
         w->SetData(std::vector<float>(8));
         std::set<int> stages;
         EstimateCompression(*MakeMarchConfig(kMarchV31), {Reads(w)}, stages);
       },
       "Unexpected element_type 5"},
      {"no mapper",
       [] {
         auto w = Weight(ELEMENT_TYPE_INT8, {1, 1, 1, 32});
         auto r = Reads(w);
         w->ResetRealDimAndVectorAndMapper();
         std::set<int> stages;
         EstimateCompression(*MakeMarchConfig(kMarchV31), {r}, stages);
       },
       "should SetRealDimVectorAndMapper first"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.run(), c.want) << c.name;
}

}  // namespace
}  // namespace qxdk
