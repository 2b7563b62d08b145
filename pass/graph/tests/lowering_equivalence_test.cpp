// The lowered graphs compute what the instruction they replace computes, on random int8 inputs:
// min/max chains, the scale-ReLU's grouped convolutions and table, and the reshapes' permuting
// convolutions and slice-fill chains.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Runs `pass` over `insts` until a sweep changes nothing.
std::vector<std::shared_ptr<Inst>> Lower(uint32_t march, std::vector<std::shared_ptr<Inst>> insts,
                                         std::shared_ptr<pass::Pass> p) {
  PassFixture f(march, std::move(insts));
  pass::PassList passes{std::move(p)};
  f.pm->RunPasses(0, passes, nullptr, nullptr);
  return f.pm->insts_;
}

TEST(LoweringEquivalenceTest, MinMaxChains) {
  struct Case {
    const char* name;
    uint32_t march;
    size_t inputs;
    int32_t is_max;
    uint32_t ch;
  };
  const Case kCases[] = {
      {"velna maximum of 2, groups of 16", kMarchQ7, 2, 1, 32},
      {"velna minimum of 2, one group", kMarchQ7, 2, 0, 24},
      {"velna2 maximum of 3", kMarchQ7A, 3, 1, 16},
      {"velna2 minimum of 4", kMarchQ7A, 4, 0, 8},
      {"doraq maximum of 3", kMarchV31, 3, 1, 16},
      {"doraq-e minimum of 2", kMarchV3E, 2, 0, 5},
  };
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    const D dims{1, 2, 3, c.ch};
    Tensors in;
    for (size_t i = 0; i < c.inputs; ++i) {
      in.push_back(MakeFeature("i" + std::to_string(i), dims));
      in.back()->SetShift(3);
    }
    auto y = MakeFeature("y", dims);
    y->SetShift(3);
    auto minmax = std::make_shared<MinMaxInst>("mm", in, Tensors{y}, c.is_max);
    IntEvaluator reference;
    IntEvaluator lowered;
    for (const auto& t : in) {
      const std::vector<int64_t> values = RandomInt8(dims.reduceMultiply(), seed++);
      reference.Set(*t, values);
      lowered.Set(*t, values);
    }
    reference.Run({minmax});
    lowered.Run(Lower(c.march, {minmax}, std::make_shared<pass::PassTransformMinMax>()));
    EXPECT_EQ(lowered.Get(*y), reference.Get(*y)) << c.name;
  }
}

// The lowered leaky ReLU is the exact x * k / 2^s rounded to a nearest integer (with `half_up`,
// the one a half rounds up to), saturated.
void ExpectNearest(const std::vector<int64_t>& got, const std::vector<int64_t>& exact, const char* name, bool half_up) {
  ASSERT_EQ(got.size(), exact.size()) << name;
  constexpr int64_t kOne = int64_t{1} << IntEvaluator::kScaleReluFractionBits;
  for (size_t i = 0; i < got.size(); ++i) {
    if (exact[i] < -128 * kOne) {
      EXPECT_EQ(got[i], -128) << name << " at " << i;
    } else if (exact[i] >= 127 * kOne + kOne / 2) {
      EXPECT_EQ(got[i], 127) << name << " at " << i;
    } else if (half_up) {
      EXPECT_EQ(got[i], (exact[i] + kOne / 2) >> IntEvaluator::kScaleReluFractionBits)
          << name << " at " << i << " for " << static_cast<double>(exact[i]) / kOne;
    } else {
      EXPECT_LE(std::abs(got[i] * kOne - exact[i]), kOne / 2)
          << name << " at " << i << ": " << got[i] << " for " << static_cast<double>(exact[i]) / kOne;
    }
  }
}

TEST(LoweringEquivalenceTest, ScaleReluGroupConvolutionsAndTable) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t ch;
    bool uniform;
  };
  const Case kCases[] = {{"velna, 16 channels of both kinds", kMarchQ7, 16, false},
                         {"velna2, 12 channels", kMarchQ7A, 12, false},
                         {"doraq, per-channel slopes", kMarchV31, 16, false},
                         {"doraq, one slope: table", kMarchV31, 8, true},
                         {"doraq-e, one slope: table", kMarchV3E, 3, true}};
  std::mt19937 engine(7);
  std::uniform_int_distribution<int32_t> scale(1, 255);
  for (const Case& c : kCases) {
    // Shift 7 and scales 1 to 255: every factor k - 128 fits a byte, slopes below and above 1.
    std::vector<int32_t> scales;
    for (uint32_t i = 0; i < (c.uniform ? 1 : c.ch); ++i) scales.push_back(scale(engine));
    if (!c.uniform) {
      scales[0] = 40;
      scales[1] = 200;
    }
    const D dims{1, 3, 2, c.ch};
    auto make = [&](const std::string& name) {
      auto t = MakeFeature(name, dims);
      t->attributes->shift_scale_axes = {3};
      t->SetShifts(std::vector<int8_t>(c.ch, 0));
      return t;
    };
    auto x = make("x");
    auto y = make("y");
    auto relu = std::make_shared<ScaleRelu>("r", Tensors{x}, Tensors{y});
    relu->scale_values_ = scales;
    relu->scale_shifts_ = std::vector<int8_t>(scales.size(), 7);
    const std::vector<int64_t> values = RandomInt8(dims.reduceMultiply(), 11);
    IntEvaluator reference;
    reference.Set(*x, values);
    reference.Run({relu});
    IntEvaluator lowered;
    lowered.Set(*x, values);
    lowered.Run(Lower(c.march, {relu}, std::make_shared<pass::PassTransformScaleRelu>()));
    // The first generation rounds halves up, as the layer does; the second rounds to a nearest.
    ExpectNearest(lowered.Get(*y), reference.Get(*y), c.name, c.march == kMarchQ7 || c.march == kMarchQ7A);
  }
}

TEST(LoweringEquivalenceTest, FirstGenerationScaleReluRoundsHalvesUpForEveryInput) {
  struct Case {
    const char* name;
    std::vector<int32_t> scales;
    int8_t shift;
  };
  // Every int8 value in every channel of eight.
  const Case kCases[] = {
      // Slopes below 1 (stage A) and above 1 (stage B) whose factors k - 2^s fit a byte.
      {"factors in a byte", {40, 200, 129, 255, 1, 127, 192, 250}, 7},
      // 102 / 2^10, the slope 0.1 as the module stores it: k - 2^s = -922 needs ten bits.
      {"slope 0.1", {102, 102, 102, 102, 102, 102, 102, 102}, 10},
      // Slopes below 1 whose factors need more than a byte, next to slopes above 1.
      {"wide factors and slopes above 1", {102, 2000, 77, 1500, 127, 0, 64, 1025}, 10},
      {"shift 13", {101, 99, 1, 127, 64, 0, 3, 120}, 13},
      // Negative slopes: -0.5, -1, -2 and others, whose products of negative inputs saturate at
      // 127, next to slopes from 0 to 1 and above 1; a slope of 0 next to slopes of one kind.
      {"negative slopes", {-64, -128, -256, -1, -127, -200, -96, -3}, 7},
      {"negative slopes among others", {-64, 64, -128, 300, -256, 0, -1000, 128}, 7},
      {"slope 0", {0, 64, 0, 127, 1, 0, 100, 0}, 7},
      // Factors of more than a byte: in lowest terms a byte (-5 / 2^3, -23 / 2^3), or a byte that
      // agrees on every input below 0 (-39.06 rounds as -39, and -195 saturates every one).
      {"negative slopes with wide factors", {-102, 102, -640, 1500, -33, -40000, -2944, -200000}, 10},
  };
  const D dims{1, 16, 16, 8};
  std::vector<int64_t> values(dims.reduceMultiply());
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i / 8 % 256) - 128;
  for (const Case& c : kCases) {
    for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
      const std::string name = std::string(march == kMarchQ7 ? "velna, " : "velna2, ") + c.name;
      const std::vector<int32_t>& scales = c.scales;
      auto make = [&](const std::string& name) {
        auto t = MakeFeature(name, dims);
        t->attributes->shift_scale_axes = {3};
        t->SetShifts(std::vector<int8_t>(8, 0));
        return t;
      };
      auto x = make("x");
      auto y = make("y");
      auto relu = std::make_shared<ScaleRelu>("r", Tensors{x}, Tensors{y});
      relu->scale_values_ = scales;
      relu->scale_shifts_ = std::vector<int8_t>(scales.size(), c.shift);
      IntEvaluator reference;
      reference.Set(*x, values);
      reference.Run({relu});
      IntEvaluator lowered;
      lowered.Set(*x, values);
      lowered.Run(Lower(march, {relu}, std::make_shared<pass::PassTransformScaleRelu>()));
      ExpectNearest(lowered.Get(*y), reference.Get(*y), name.c_str(), true);
    }
  }
}

TEST(LoweringEquivalenceTest, ReshapeConvolutionsAndSliceFillChains) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    uint32_t fh, fw;
    D in;
    D out;
  };
  const Case kCases[] = {
      {"velna interleaved unfold", kMarchQ7, 4, 2, 2, {1, 2, 3, 8}, {1, 4, 6, 2}},
      {"doraq interleaved unfold", kMarchV31, 4, 2, 2, {1, 2, 3, 8}, {1, 4, 6, 2}},
      {"doraq unfold 2 x 3", kMarchV31, 2, 2, 3, {1, 2, 2, 12}, {1, 4, 6, 2}},
      {"doraq-k317-03 fold", kMarchV3S, 0, 2, 2, {1, 4, 2, 3}, {1, 2, 1, 12}},
      {"doraq-e interleaved fold", kMarchV3E, 1, 2, 2, {1, 4, 4, 2}, {1, 2, 2, 8}},
      {"velna2 interleaved fold", kMarchQ7A, 1, 1, 3, {2, 1, 6, 2}, {2, 1, 2, 6}},
  };
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", c.in);
    auto y = MakeFeature("y", c.out);
    auto reshape = MakeReshapeInst("r", x, y);
    reshape->reshape_mode_ = c.mode;
    reshape->factor_h_ = c.fh;
    reshape->factor_w_ = c.fw;
    const std::vector<int64_t> values = RandomInt8(c.in.reduceMultiply(), 5);
    IntEvaluator reference;
    reference.Set(*x, values);
    reference.Run({reshape});
    const std::vector<int64_t> want = reference.Get(*y);
    const std::vector<std::shared_ptr<Inst>> insts =
        Lower(c.march, {reshape}, std::make_shared<pass::PassPreProcessReshape>());
    IntEvaluator lowered;
    lowered.Set(*x, values);
    for (const auto& inst : insts) {
      // The fill buffer starts with a value no int8 has, so that a position left unwritten shows.
      if (inst->GetType() == SLICE_FILL && inst->inputs.at(1)->IsSramBuffer()) {
        lowered.Set(*inst->inputs[1], std::vector<int64_t>(inst->inputs[1]->GetRealDim().reduceMultiply(), 1000));
      }
    }
    lowered.Run(insts);
    EXPECT_EQ(lowered.Get(*y), want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
