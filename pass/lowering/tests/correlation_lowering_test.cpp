// Tests of the second-generation correlation lowering: the buffers, slices, multiplies and the
// averaging it builds, and the correlations it refuses.
#include "pass/lowering/correlation_lowering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/tests/correlation_fixture.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// The default shifts differ so that the tests can tell a sum of the two (12) from their maximum
// (7). They are set before the lowering runs, because the shift of the lowered output is derived
// from them.
std::shared_ptr<CorrelationInst> MakeShiftedCorrelation(const CorrelationSetup& s, int8_t shift_a = 5,
                                                        int8_t shift_b = 7, const std::string& name = "corr") {
  auto corr = MakeCorrelation(s, name);
  corr->inputs[0]->SetShift(shift_a);
  corr->inputs[1]->SetShift(shift_b);
  corr->outputs[0]->SetShift(1);
  return corr;
}

// Runs the pass once in the constructor and keeps the fixture for inspection. The instructions are
// shared pointers and the pass edits the correlation in place, so a test that keeps its own
// pointer sees the lowered state through it.
struct Lowered {
  explicit Lowered(std::vector<std::shared_ptr<Inst>> insts, uint32_t march = kMarchV31) : f(march, std::move(insts)) {
    pass::PassPreProcessCorrelation pass;
    pass.Run(*f.pm);
  }
  // Returns a reference to the live list, so a later sweep over the same fixture shows up here
  // too.
  const std::vector<std::shared_ptr<Inst>>& insts() const { return f.pm->insts_; }
  template <typename T>
  T& At(size_t i) const {
    // A wrong instruction type throws std::bad_cast and a wrong index std::out_of_range, so a
    // changed instruction order stops the test at this point.
    return dynamic_cast<T&>(*insts().at(i));
  }
  PassFixture f;
};

TEST(LowerCorrelationsTest, WorkedExampleWithEqualDisplacementAndPad) {
  CorrelationSetup s;
  s.params = {3, 4, 1, 1, 4, 1};
  auto corr = MakeShiftedCorrelation(s);
  // The original tensors are kept here, since the pass may put others in their place on the
  // correlation.
  auto f1 = corr->inputs[0];
  auto f0 = corr->outputs[0];
  Lowered l({corr});
  EXPECT_EQ(l.f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"PAD_corr_b", "corr", "AVG_corr_out"}));
  auto& pad = l.At<PadInst>(0);
  // The pad of 4 goes on both sides of height and width, which turns 32 into 4 + 32 + 4 = 40.
  EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 4, 4, 0}));
  EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 4, 4, 0}));
  EXPECT_EQ(pad.GetOutput()->GetRealDim(), (T4<uint32_t>{1, 40, 40, 64}));
  EXPECT_EQ(pad.GetOutput()->name, "PAD_corr_b");
  // The first input moves by pad less displacement, here 4 - 4 = 0, so it needs neither a pad nor
  // a slice.
  EXPECT_EQ(corr->inputs[0], f1) << "no change to F1";
  EXPECT_EQ(corr->inputs[1], pad.outputs[0]);
  EXPECT_EQ(corr->mode, 2);
  // Indexed by buffer number less one. The first entry has the dims of the padded second input.
  const std::vector<T4<uint32_t>> buffers = {
      {1, 40, 40, 64}, {1, 33, 33, 1}, {1, 31, 31, 1}, {1, 31, 31, 9}, {1, 33, 33, 1}};
  ASSERT_EQ(corr->aux_slot_map.size(), 5u);
  for (uint8_t role = 1; role <= 5; ++role) {
    const Tensor* b = corr->GetBufferInput(role);
    ASSERT_NE(b, nullptr) << int{role};
    EXPECT_EQ(b->name, "corr_BUFFER_" + std::to_string(role));
    EXPECT_EQ(b->GetRealDim(), buffers[role - 1]) << int{role};
    EXPECT_EQ(b->GetElementType(), role == 1 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16) << int{role};
  }
  const Tensor* t = corr->GetOutput();
  EXPECT_EQ(t->name, "BEFOREAVG_corr_out");
  EXPECT_EQ(t->GetElementType(), ELEMENT_TYPE_INT16);
  EXPECT_EQ(t->GetRealDim(), (T4<uint32_t>{1, 31, 31, 81}));
  // is_multiply: 5 + 7 - floor(log2(576)).
  EXPECT_TRUE(t->HasUniformShift());
  // S = 576 is kernel 3 x 3 times 64 channels, and its log2 rounds down to 9, so the shift is 12 -
  // 9 = 3.
  EXPECT_EQ(t->GetShifts().at(0), 3);
  auto& avg = l.At<ElementwiseInst>(2);
  EXPECT_EQ(avg.mode, ElementwiseInst::MUL);
  // The average writes the original output tensor, so a reader of that tensor needs no change; the
  // correlation itself now writes a new int16 tensor.
  EXPECT_EQ(avg.GetOutput(), f0.get());
  ASSERT_EQ(avg.GetInputNumber(), 2u);
  EXPECT_EQ(avg.GetInput(0), t);
  const Tensor* factor = avg.GetInput(1);
  EXPECT_EQ(factor->name, "FACTOR_corr_out");
  EXPECT_EQ(factor->GetTensorType(), kTensorLiteral);
  // The factor stands for 1/576: 2^24 / 576 = 29127.1, rounded to 29127 under shift 24. Shift 25
  // would need 58254, which int16 cannot hold.
  EXPECT_EQ(factor->GetData<int16_t>(), (std::vector<int16_t>{29127}));
  EXPECT_EQ(factor->GetShifts(), (std::vector<int8_t>{24}));
  EXPECT_EQ(avg.param, 0) << "the plain average rounds down";

  // The lowered correlation reads each buffer in a region of its own, and each buffer holds work
  // values under one shift 0.
  const Roi whole(T4<int32_t>{0, 0, 0, 0}, t->GetRealDim());
  EXPECT_EQ(corr->InferTouchingRoiBackward({whole}, RoiInferOptions{}).size(), corr->GetInputOutputNumber());
  for (uint8_t role = 1; role <= 5; ++role) {
    EXPECT_EQ(corr->GetBufferInput(role)->attributes->shifts, (std::vector<int8_t>{0})) << int{role};
  }

  // A second sweep over the result changes nothing.
  pass::PassPreProcessCorrelation again;
  again.Run(*l.f.pm);
  EXPECT_EQ(l.f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"PAD_corr_b", "corr", "AVG_corr_out"}));
  // Two features and five buffers: the second sweep attached no further ones.
  EXPECT_EQ(corr->GetInputNumber(), 7u);
}

TEST(LowerCorrelationsTest, FactorForSmallWindows) {
  struct Case {
    const char* name;
    uint32_t channels;
    int32_t kernel;
    int16_t value;
    int8_t shift;
  };
  // S is kernel squared times channels. For S = 3, 2^16 / 3 gives 21845 and 2^17 / 3 would already
  // pass 32767; for S = 1 the limit is 2^14, because 2^15 is one more than int16 holds.
  const Case kCases[] = {{"S 1", 1, 1, 16384, 14}, {"S 3", 3, 1, 21845, 16}, {"S 9", 1, 3, 29127, 18}};
  for (const Case& c : kCases) {
    CorrelationSetup s;
    s.in1 = s.in2 = {1, 8, 8, c.channels};
    s.out = {1, 8, 8, 1};
    s.params = {c.kernel, 0, 1, 1, 0, 1};
    Lowered l({MakeShiftedCorrelation(s)});
    const Tensor* factor = l.insts().back()->GetInput(1);
    EXPECT_EQ(factor->GetData<int16_t>(), (std::vector<int16_t>{c.value})) << c.name;
    EXPECT_EQ(factor->GetShifts(), (std::vector<int8_t>{c.shift})) << c.name;
  }
}

TEST(LowerCorrelationsTest, FactorIsTheFinestInt16ReciprocalUpToTenThousand) {
  std::vector<std::shared_ptr<Inst>> insts;
  for (uint32_t s = 1; s <= 10000; ++s) {
    CorrelationSetup setup;
    // With a 1 x 1 kernel S equals the channel count, so the loop reaches each S from 1 to 10000
    // directly.
    setup.in1 = setup.in2 = {1, 1, 1, s};
    setup.out = {1, 1, 1, 1};
    setup.params = {1, 0, 1, 1, 0, 1};
    insts.push_back(MakeShiftedCorrelation(setup, 0, 0, "c" + std::to_string(s)));
  }
  Lowered l(std::move(insts));
  // Without displacement or pad a correlation becomes two instructions, itself and its average.
  ASSERT_EQ(l.insts().size(), 20000u);
  for (uint32_t s = 1; s <= 10000; ++s) {
    // The pair of S sits at 2 * S - 2 and 2 * S - 1, and the average with the factor is the second
    // of the two.
    const Tensor* factor = l.insts()[2 * s - 1]->GetInput(1);
    const int64_t v = factor->GetData<int16_t>().at(0);
    const int shift = factor->GetShifts().at(0);
    const long double exact = std::ldexp(1.0L, shift) / s;
    // 2^shift / S rounded half up, and one more bit of shift would leave int16.
    EXPECT_LE(std::fabs(static_cast<long double>(v) - exact), 0.5L) << "S " << s;
    // Doubling the exact value gives the next shift's candidate. For S = 3 that is 43691, so shift
    // 16 was the largest usable one.
    EXPECT_GT(std::floor(2 * exact + 0.5L), 32767.0L) << "S " << s;
    // Stops at the first S that fails instead of reporting thousands.
    if (HasFailure()) break;
  }
}

TEST(LowerCorrelationsTest, KernelOneAttachesOnlyTheFirstBuffer) {
  CorrelationSetup s;
  s.params = {1, 0, 1, 1, 0, 1};
  s.out = {1, 32, 32, 1};
  auto corr = MakeShiftedCorrelation(s);
  Lowered l({corr});
  EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"corr", "AVG_corr_out"}));
  // The worked example with kernel 3 attaches five buffers; with kernel 1 there is just number 1.
  ASSERT_EQ(corr->aux_slot_map.size(), 1u);
  EXPECT_EQ(corr->GetBufferInput(1)->GetRealDim(), (T4<uint32_t>{1, 32, 32, 64})) << "the input dims without a pad";
  const Roi whole(T4<int32_t>{0, 0, 0, 0}, corr->GetOutput()->GetRealDim());
  // The number of regions has to follow the buffers really attached, so it is checked again with
  // the shorter input list.
  EXPECT_EQ(corr->InferTouchingRoiBackward({whole}, RoiInferOptions{}).size(), corr->GetInputOutputNumber());
}

TEST(LowerCorrelationsTest, DisplacementAgainstPadCutsOrPadsTheFirstInput) {
  {
    CorrelationSetup s;
    // Displacement 6 exceeds pad 4 by 2, so the first input loses 2 rows and columns on each side
    // while the second still gets its full pad of 4.
    s.params = {1, 6, 1, 1, 4, 1};
    auto corr = MakeShiftedCorrelation(s);
    Lowered l({corr});
    EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"SLICE_corr_a", "PAD_corr_b", "corr", "AVG_corr_out"}));
    auto& slice = l.At<SliceFillInst>(0);
    EXPECT_EQ(slice.begin_, (T4<int32_t>{0, 2, 2, 0}));
    // The end is in input coordinates, 32 - 2 = 30, while output_end_ counts in the slice's own
    // output, 30 - 2 = 28.
    EXPECT_EQ(slice.end_, (T4<int32_t>{1, 30, 30, 64}));
    EXPECT_EQ(slice.output_end_, (T4<int32_t>{1, 28, 28, 64}));
    EXPECT_EQ(slice.GetOutput()->GetRealDim(), (T4<uint32_t>{1, 28, 28, 64}));
    EXPECT_EQ(corr->inputs[0], slice.outputs[0]);
    EXPECT_EQ(l.At<PadInst>(1).pad_before_, (std::vector<uint32_t>{0, 4, 4, 0}));
  }
  {
    CorrelationSetup s;
    // The reverse case: pad 4 exceeds displacement 2 by 2, so the first input grows to 32 + 2 + 2
    // = 36.
    s.params = {1, 2, 1, 1, 4, 1};
    auto corr = MakeShiftedCorrelation(s);
    Lowered l({corr});
    EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"PAD_corr_a", "PAD_corr_b", "corr", "AVG_corr_out"}));
    EXPECT_EQ(l.At<PadInst>(0).pad_before_, (std::vector<uint32_t>{0, 2, 2, 0}));
    EXPECT_EQ(corr->inputs[0]->GetRealDim(), (T4<uint32_t>{1, 36, 36, 64}));
    EXPECT_EQ(corr->inputs[1]->GetRealDim(), (T4<uint32_t>{1, 40, 40, 64}));
  }
}

TEST(LowerCorrelationsTest, StrideOneAboveOneBecomesAStridedSlice) {
  CorrelationSetup s;
  s.in1 = s.in2 = {1, 32, 32, 8};
  s.out = {1, 16, 16, 9};
  // Displacement and pad are both 1, so the first input stays as it is and the only extra
  // instruction comes from the stride of 2.
  s.params = {1, 1, 2, 1, 1, 1};
  auto corr = MakeShiftedCorrelation(s);
  Lowered l({corr});
  EXPECT_EQ(InstNames(l.insts()),
            (std::vector<std::string>{"PAD_corr_b", "corr", "SLICE_MEDIUM_OUTPUT", "AVG_corr_out"}));
  EXPECT_EQ(corr->stride1, 1u);
  EXPECT_EQ(corr->GetOutput()->name, "BEFORESLICE_BEFOREAVG_corr_out");
  // The unstrided correlation covers just the rows the stride will pick: (16 - 1) * 2 + 1 = 31,
  // and not 32.
  EXPECT_EQ(corr->GetOutput()->GetRealDim(), (T4<uint32_t>{1, 31, 31, 9}));
  EXPECT_EQ(corr->GetOutput()->GetElementType(), ELEMENT_TYPE_INT16);
  auto& slice = l.At<SliceFillInst>(2);
  EXPECT_EQ(slice.GetInput(0), corr->GetOutput());
  EXPECT_EQ(slice.step_, (T4<int32_t>{1, 2, 2, 1}));
  // Steps of 2 over 31 rows take rows 0, 2 up to 30, which are the 16 rows of the output.
  EXPECT_EQ(slice.end_, (T4<int32_t>{1, 31, 31, 9}));
  EXPECT_EQ(slice.GetOutput()->GetRealDim(), (T4<uint32_t>{1, 16, 16, 9}));
  // The average comes after the slice, so it works on 16 x 16 positions and not on 31 x 31.
  EXPECT_EQ(l.insts()[3]->GetInput(0), slice.GetOutput());
}

TEST(LowerCorrelationsTest, QuantisedAndSubtractingShifts) {
  {
    CorrelationSetup s;
    s.params = {1, 0, 1, 1, 0, 1};
    auto corr = MakeShiftedCorrelation(s);
    kernel::SQuantiParam q;
    // The factor is a single value, so the first scale and right shift are used; 5 and 1 do not
    // appear in the result.
    q.output_scale = {300, 5};
    q.output_right_shift = {7, 1};
    corr->SetSQuantiParam(q);
    Lowered l({corr});
    auto& avg = l.At<ElementwiseInst>(1);
    EXPECT_EQ(avg.GetInput(1)->GetData<int16_t>(), (std::vector<int16_t>{300}));
    EXPECT_EQ(avg.GetInput(1)->GetShifts(), (std::vector<int8_t>{7}));
    EXPECT_TRUE(avg.GetInput(0)->HasUniformShift());
    // A quantisation record sets the shift to 0. The plain rule would have given 5 + 7 - log2(64)
    // = 6.
    EXPECT_EQ(avg.GetInput(0)->GetShifts().at(0), 0);
    EXPECT_EQ(avg.flag, 1);
    EXPECT_EQ(avg.param, 1) << "the scale-quantised average rounds half up";
  }
  {
    CorrelationSetup s;
    s.in1 = s.in2 = {1, 8, 8, 1};
    s.out = {1, 8, 8, 1};
    // The last parameter is 0, which selects subtraction. The shift then starts from the larger
    // input shift and not from the sum: 7 - 3 = 4, where multiplying would give 9.
    s.params = {3, 1, 1, 1, 1, 0};
    auto corr = MakeShiftedCorrelation(s, 5, 7);
    Lowered l({corr});
    EXPECT_EQ(corr->GetOutput()->GetShifts().at(0), 4) << "max(5, 7) - floor(log2(9))";
  }
}

TEST(LowerCorrelationsTest, FirstGenerationKeepsTheGraph) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    CorrelationSetup s;
    auto corr = MakeShiftedCorrelation(s);
    Lowered l({corr}, march);
    // These marches get neither pads, buffers nor an average, and the mode stays at the stage the
    // setup gave it.
    EXPECT_EQ(InstNames(l.insts()), (std::vector<std::string>{"corr"}));
    EXPECT_EQ(l.f.pm->num_changes_, 0u);
    EXPECT_EQ(corr->mode, 0);
  }
}

TEST(LowerCorrelationsDeathTest, RefusedCorrelations) {
  CorrelationSetup even;
  even.params = {2, 0, 1, 1, 0, 1};
  // Death tests run the statement in a child process, so a refusal there leaves this process and
  // its objects unchanged. The pattern is matched against what the child writes to stderr.
  EXPECT_DEATH(Lowered({MakeShiftedCorrelation(even)}), "correlation kernel size error\\.");
  CorrelationSetup differ;
  differ.in2 = {1, 32, 30, 64};
  EXPECT_DEATH(Lowered({MakeShiftedCorrelation(differ)}), "correlation two inputs shape NOT same\\.");
  CorrelationSetup wide;
  wide.params = {1, 0, 1, 1, 0, 1};
  auto corr = MakeShiftedCorrelation(wide);
  kernel::SQuantiParam q;
  // 40000 is above the int16 maximum of 32767, and the factor is stored as int16.
  q.output_scale = {40000};
  q.output_right_shift = {7};
  corr->SetSQuantiParam(q);
  // This refusal must exit with code 1 and name the layer, whereas EXPECT_DEATH accepts any
  // abnormal end.
  EXPECT_EXIT(Lowered({corr}), ::testing::ExitedWithCode(1),
              "unsupported model: Layer \"corr\" \\(CORRELATION\\): output scale 40000 does not fit int16");
  auto empty = MakeShiftedCorrelation(wide);
  // A record without scales is refused, which differs from setting no record: then the plain
  // average is used.
  empty->SetSQuantiParam(kernel::SQuantiParam{});
  EXPECT_DEATH(Lowered({empty}), "empty quantisation record");
}

}  // namespace
}  // namespace qxdk::testing
