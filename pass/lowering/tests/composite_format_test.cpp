// PassFormatComposite: levels of large factors, factor-1 removal, the second generation's resize,
// the cannot-run refusals and the wait for deconvolutions; split levels against one interleave.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/int_evaluator.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Row-major offset with c running fastest: in a {1, 6, 4, 4} tensor, (0, 1, 2, 3) gives ((0 * 6 +
// 1) * 4 + 2) * 4 + 3 = 27. It does not check ranges itself; reads are guarded by the at() calls
// in RunComposites.
size_t At(const T4<uint32_t>& d, uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  return ((static_cast<size_t>(n) * d.h + h) * d.w + w) * d.c + c;
}

// Repeat (mode 1) and interleave (mode 0) of composites, in 64-bit values.
void RunComposites(const InstList& insts, std::map<const Tensor*, std::vector<int64_t>>& values) {
  // Instructions are evaluated in list order, and results are stored under the tensor's address
  // for later levels to read. A level listed before the one that feeds it makes values.at() throw.
  for (const auto& inst : insts) {
    // A reference cast throws std::bad_cast for any other kind, so callers may pass lists of
    // composites and nothing else.
    const auto& x = dynamic_cast<const CompositeInst&>(*inst);
    const Tensor& y = *x.outputs[0];
    const T4<uint32_t> dy = y.GetRealDim();
    std::vector<int64_t> out(dy.reduceMultiply(), 0);
    const auto fh = static_cast<uint32_t>(x.factor_h);
    const auto fw = static_cast<uint32_t>(x.factor_w);
    for (uint32_t n = 0; n < dy.n; ++n)
      for (uint32_t h = 0; h < dy.h; ++h)
        for (uint32_t w = 0; w < dy.w; ++w)
          for (uint32_t c = 0; c < dy.c; ++c) {
            // Mode 0 picks the input by the pixel's phase. With factors 4x2, output pixel (5, 3)
            // has phase (1, 1), so it reads input 1 * 2 + 1 = 3 at pixel (1, 1). A repeat reads
            // the same pixel position from its single input.
            const Tensor& in = x.mode == 1 ? *x.inputs[0] : *x.inputs.at((h % fh) * fw + w % fw);
            const uint32_t ih = h / fh;
            const uint32_t iw = w / fw;
            out[At(dy, n, h, w, c)] = values.at(&in).at(At(in.GetRealDim(), n, ih, iw, c));
          }
    values[&y] = std::move(out);
  }
}

std::shared_ptr<Tensor> Feature(const std::string& name, uint32_t h, uint32_t w, uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, {1, h, w, 4}, type);
  t->SetShift(1);
  return t;
}

std::shared_ptr<CompositeInst> MakeComposite(const std::string& name, Tensors ins, std::shared_ptr<Tensor> out,
                                             int32_t mode, int32_t fh, int32_t fw) {
  auto c = std::make_shared<CompositeInst>(name, std::move(ins), std::move(out));
  c->mode = mode;
  c->factor_h = fh;
  c->factor_w = fw;
  return c;
}

// Runs the pass to its fixed point and checks that `out` holds what `original` computes.
void RunAndCompare(PassFixture& f, const std::shared_ptr<CompositeInst>& original, const std::string& what) {
  // Both maps start from identical inputs; `want` then goes through the unsplit composite and
  // `got` through the instructions the pass leaves.
  std::map<const Tensor*, std::vector<int64_t>> want;
  uint32_t seed = 1;
  // Consecutive seeds give the phases of a join different data, so a level that takes the wrong
  // phase shows up in the values.
  for (const auto& in : original->inputs) want[in.get()] = RandomInt8(in->GetRealDim().reduceMultiply(), seed++);
  std::map<const Tensor*, std::vector<int64_t>> got = want;
  const auto before = std::make_shared<CompositeInst>(*original);
  // The expected values are computed before the pass touches the instruction list.
  RunComposites({before}, want);
  pass::PassFormatComposite pass;
  pass.Run(*f.pm);
  pass::PassList passes{std::make_shared<pass::PassFormatComposite>()};
  const uint64_t runs = f.pm->num_runs_;
  // Saved after the direct Run and put back below, so that a caller's check of num_changes_ counts
  // that first run alone and not what RunPasses adds.
  const uint64_t changes = f.pm->num_changes_;
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  EXPECT_EQ(f.pm->num_runs_ - runs, 2u) << what << ": a second run changed something";
  f.pm->num_changes_ = changes;
  // The remaining list must consist of composites, which is why callers on the second generation
  // use int16: a byte repeat there becomes a resize and the cast in RunComposites would throw.
  RunComposites(f.pm->insts_, got);
  const Tensor& y = *original->outputs[0];
  // Looked up by the original output's address, so the last level has to write that very tensor; a
  // replacement with the same name would not be found.
  EXPECT_EQ(got.at(&y), want.at(&y)) << what;
}

// The factors listed for the levels multiply back to the requested ones: 8x2 is (2 * 2 * 2)x(2 * 1
// * 1), and 14x1 is (7 * 2)x(1 * 1).
TEST(PassFormatCompositeTest, ALargeRepeatRunsInLevels) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t fh, fw;
    std::vector<std::string> names;
    std::vector<std::pair<int32_t, int32_t>> factors;
  };
  const Case kCases[] = {
      {"4x4 on velna", kMarchQ7, 4, 4, {"repeat_out_level0_level0", "repeat_out_level1"}, {{2, 2}, {2, 2}}},
      {"8x2 on velna2",
       kMarchQ7A,
       8,
       2,
       {"repeat_out_level0_level0", "repeat_out_level1_level1", "repeat_out_level2"},
       {{2, 2}, {2, 1}, {2, 1}}},
      // int16: the second generation keeps it a composite.
      {"14 on doraq as 7 and 2", kMarchV31, 14, 1, {"repeat_out_level0_level0", "repeat_out_level1"}, {{7, 1}, {2, 1}}},
  };
  for (const Case& c : kCases) {
    const uint32_t type = c.march == kMarchV31 ? ELEMENT_TYPE_INT16 : ELEMENT_TYPE_INT8;
    auto in = Feature("in", 3, 2, type);
    auto out = Feature("out", 3 * c.fh, 2 * c.fw, type);
    auto x = MakeComposite("c", {in}, out, 1, c.fh, c.fw);
    PassFixture f(c.march, {x});
    RunAndCompare(f, x, c.name);
    EXPECT_EQ(f.pm->num_changes_, 1u) << c.name;
    // An ASSERT, because the loop below indexes insts_ by the expected number of levels.
    ASSERT_EQ(InstNames(f.pm->insts_), c.names) << c.name;
    for (size_t i = 0; i < c.factors.size(); ++i) {
      const auto& level = dynamic_cast<const CompositeInst&>(*f.pm->insts_[i]);
      EXPECT_EQ(level.mode, 1) << c.name;
      EXPECT_EQ((std::pair<int32_t, int32_t>{level.factor_h, level.factor_w}), c.factors[i]) << c.name << " " << i;
      // Levels refer straight to the user's composite, even where the name shows two rounds of
      // splitting, and not to an intermediate level.
      EXPECT_EQ(level.original_inst.get(), x.get()) << c.name;
    }
    EXPECT_EQ(f.pm->insts_.front()->outputs[0]->name, "out_level0") << c.name;
    EXPECT_EQ(f.pm->insts_.back()->outputs[0], out) << c.name;
  }
}

TEST(PassFormatCompositeTest, ALargeJoinRunsInLevelsOfPhaseGroups) {
  Tensors phases;
  for (int i = 0; i < 8; ++i) phases.push_back(Feature("p" + std::to_string(i), 3, 2));
  auto out = Feature("out", 12, 4);
  auto x = MakeComposite("c", phases, out, 0, 4, 2);
  PassFixture f(kMarchQ7, {x});
  RunAndCompare(f, x, "4x2 join");
  ASSERT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"joint_out_level0_h0_w0", "joint_out_level0_h1_w0", "joint_out_level1_final"}));
  const auto& first = dynamic_cast<const CompositeInst&>(*f.pm->insts_[0]);
  // Phase i stands for row i / 2 and column i % 2 of the 4x2 block. The final level separates even
  // from odd rows, so this group holds phase rows 0 and 2, and the other 1 and 3. For output row
  // 5, the final level takes row 2 of the second group, which takes row 1 of phase row 1.
  // Directly, 5 % 4 = 1 and 5 / 4 = 1 agree.
  EXPECT_EQ(first.inputs, (Tensors{phases[0], phases[1], phases[4], phases[5]}));
  const auto& second = dynamic_cast<const CompositeInst&>(*f.pm->insts_[1]);
  EXPECT_EQ(second.inputs, (Tensors{phases[2], phases[3], phases[6], phases[7]}));
  EXPECT_EQ(first.outputs[0]->name, "out_level0_h0_w0");
  // A 2x2 join of 3x2 phases; the final 2x1 level then doubles the height to reach 12x4.
  EXPECT_EQ(first.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 6, 4, 4}));
  const auto& last = dynamic_cast<const CompositeInst&>(*f.pm->insts_[2]);
  EXPECT_EQ(last.factor_h, 2);
  EXPECT_EQ(last.factor_w, 1);
  EXPECT_EQ(last.inputs, (Tensors{first.outputs[0], second.outputs[0]}));
}

TEST(PassFormatCompositeTest, AUnitCompositeDisappears) {
  auto in = Feature("in", 3, 2);
  auto out = Feature("out", 3, 2);
  auto x = MakeComposite("c", {in}, out, 1, 1, 1);
  auto reader = MakeTestInst(POOLING, "reader", {out}, {MakeFeature("r")});
  PassFixture f(kMarchV31, {x, reader});
  pass::PassFormatComposite pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"reader"}));
  // Removing the composite must reconnect its reader to the input, or the reader would be left
  // with a tensor that nothing writes.
  EXPECT_EQ(reader->inputs[0], in);
}

TEST(PassFormatCompositeTest, SecondGenerationByteRepeatsBecomeAResize) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto in = Feature("in", 3, 2);
    auto out = Feature("out", 6, 6);
    auto x = MakeComposite("c", {in}, out, 1, 2, 3);
    PassFixture f(march, {x});
    pass::PassFormatComposite pass;
    pass.Run(*f.pm);
    // The replacement is not counted as a change, unlike the split and the removal tested above.
    EXPECT_EQ(f.pm->num_changes_, 0u) << march;
    ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"roiresize_to_replace_composite_c"})) << march;
    const auto& r = dynamic_cast<const RoiResizeInst&>(*f.pm->insts_[0]);
    // Steps are 65536 / factor rounded down, height first: 65536 / 2 = 32768 and 65536 / 3 =
    // 21845, with 16 fractional bits.
    EXPECT_EQ(r.step_with_decimal_, (HwPair<int32_t>{32768, 21845})) << march;
    // The start is half a step minus half a source pixel, which lines up pixel centres. Across the
    // width, outputs 0 to 2 fall near -0.33, 0 and 0.33, and outputs 3 to 5 near 0.67, 1 and 1.33,
    // so the nearest source pixel is the one a repeat copies.
    EXPECT_EQ(r.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{16384 - 32768, 10922 - 32768})) << march;
    EXPECT_EQ(r.resizing_roi_size_, (HwPair<int32_t>{6, 6})) << march;
    EXPECT_EQ(r.step_decimal_bit_num_, (HwPair<int32_t>{16, 16})) << march;
    EXPECT_EQ(r.pad_mode_, 1) << march;
    EXPECT_EQ(r.interpolation_mode_, 1) << march;
    EXPECT_EQ(r.original_inst.get(), x.get()) << march;
    // int16 data stays a composite.
    auto wide =
        MakeComposite("w", {Feature("a", 3, 2, ELEMENT_TYPE_INT16)}, Feature("b", 6, 4, ELEMENT_TYPE_INT16), 1, 2, 2);
    PassFixture g(march, {wide});
    pass.Run(*g.pm);
    // Compares pointers, so the very same instruction must still be there.
    EXPECT_EQ(g.pm->insts_, InstList{wide}) << march;
  }
}

TEST(PassFormatCompositeTest, FactorsWithALargePrimeCannotRun) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t mode;
    int32_t fh;
    const char* message;
  };
  // The messages are matched as regular expressions and differ in their ending: the join's has a
  // full stop before the newline, the repeat's has none.
  const Case kCases[] = {
      {"repeat 17 on doraq", kMarchV31, 1, 17, "unsupported model: Composite Layer c with factor 17x1 cannot run\n"},
      {"join 3 on velna", kMarchQ7, 0, 3, "unsupported model: Composite Layer c with factor 3x1 cannot run\\.\n"},
  };
  for (const Case& c : kCases) {
    Tensors ins;
    // A repeat takes one input, a join one per phase, here fh * 1.
    for (int i = 0; i < (c.mode == 1 ? 1 : c.fh); ++i)
      ins.push_back(Feature("p" + std::to_string(i), 3, 2, ELEMENT_TYPE_INT16));
    auto x = MakeComposite("c", ins, Feature("out", 3 * c.fh, 2, ELEMENT_TYPE_INT16), c.mode, c.fh, 1);
    PassFixture f(c.march, {x});
    pass::PassFormatComposite pass;
    // The pass ends the process with code 1, so gtest runs it in a child process and the loop can
    // go on to the next case.
    EXPECT_EXIT(pass.Run(*f.pm), ::testing::ExitedWithCode(1), c.message) << c.name;
  }
}

TEST(PassFormatCompositeTest, WaitsWhileADeconvolutionOrDilatedConvolutionRemains) {
  auto x = MakeComposite("c", {Feature("in", 3, 2)}, Feature("out", 12, 8), 1, 4, 4);
  auto deconv = MakeTestInst(DECONV, "dc", {MakeFeature("a")}, {MakeFeature("b")});
  // The deconvolution shares no tensor with the composite: its mere presence in the list holds
  // back a 4x4 repeat that is split at once in the levels test.
  PassFixture f(kMarchQ7, {deconv, x});
  pass::PassFormatComposite pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_postponed_changes_, 1u);
  EXPECT_EQ(f.pm->num_changes_, 0u);
  EXPECT_EQ(f.pm->insts_, (InstList{deconv, x}));
}

}  // namespace
}  // namespace qxdk::testing
