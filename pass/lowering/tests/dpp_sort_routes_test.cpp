// The sort routes of PassPreProcessDpp: the stable-sort emulation of the first generation and the
// no-sort/sort pair of a unit that sorts stably (run on a configuration double).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "pass/lowering/preprocess_dpp.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Shift 7 matters here: the test of narrow boxes works out its limit of 4 << 7 = 512 from it.
std::shared_ptr<Tensor> Table(const std::string& name, uint32_t count) {
  auto t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT32);
  t->SetDefaultDimVectorMapper(4, false);
  t->SetRealDimVector({1, 1, 1, count});
  t->SetData(std::vector<int32_t>(count, 3));
  t->SetShift(7);
  return t;
}

// Gives every feature the same single shift, so that convolutions and their copies start from
// equal quantisation.
std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = MakeFeature(name, dims);
  t->attributes->shifts = {2};
  return t;
}

// A 1x1 convolution writing `out`, every weight and bias value 5.
std::shared_ptr<ConvInst> Conv(const std::string& name, const std::shared_ptr<Tensor>& out,
                               uint32_t bias_type = ELEMENT_TYPE_INT32, bool sumin = false) {
  // Unlike a one-channel convolution, each kernel here has 2 weights, so a kernel that is zeroed
  // shows up as a pair of zero bytes in the weight data.
  const uint32_t c = out->GetRealDim().c;
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name + "_w");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({c, 1, 1, 2});
  weight->SetData(std::vector<int8_t>(c * 2, 5));
  weight->SetShift(0);
  auto bias = Tensor::CreateBias(name + "_b", bias_type);
  bias->SetRealDimMapper({0});
  bias->SetRealDimVector({c});
  // The vector type has to agree with the tensor's element type. Any type other than int16 is
  // filled as int32, so a further bias type would need a branch of its own.
  if (bias_type == ELEMENT_TYPE_INT16) {
    bias->SetData(std::vector<int16_t>(c, 5));
  } else {
    bias->SetData(std::vector<int32_t>(c, 5));
  }
  bias->SetShift(0);
  const T4<uint32_t> d = out->GetRealDim();
  // The optional sumin tensor has the shape of the output, and leaving it null gives a plain
  // convolution.
  return MakeConvInst(name, Feature(name + "_in", {d.n, d.h, d.w, 2}), weight, bias,
                      sumin ? Feature(name + "_sumin", d) : nullptr, out, {1, 1}, {0, 0}, {1, 1}, 1);
}

// Two branches of 2 and 3 anchors of 1 class, heights 128 and 64, blocks 64, strides 16.
struct Model {
  explicit Model(uint32_t outputs = 1) {
    // The channels follow from anchors x (1 class + 4): 2 x 5 = 10 and 3 x 5 = 15. The height of
    // 128 spans two blocks of 64, while the other branch fits in one.
    f0 = Feature("f0", {1, 128, 8, 10});
    f1 = Feature("f1", {1, 64, 8, 15});
    conv0 = Conv("conv0", f0);
    conv1 = Conv("conv1", f1);
    attr.num_anchors = {2, 3};
    attr.class_num_list = {1, 1};
    attr.use_clipping_list = {1, 1};
    // Both starts are 7 on purpose of contrast: the {0, 2} expected of the reference run cannot be
    // copied from here.
    attr.anchor_start_addr = {7, 7};
    attr.class_offset_list = {0, 0};
    attr.feature_stride_h = {16, 16};
    attr.feature_stride_w = {1, 1};
    attr.__h_block_size_list__ = {64, 64};
    attr.__w_block_size_list__ = {64, 64};
    attr.stable_sort = true;
    // The threshold of 100 and the margin of 9 are seen again as parameters of the CPU sort, which
    // is how the tests follow them through the pass.
    attr.nms_threshold = 100;
    attr.nms_margin = 9;
    for (uint32_t i = 0; i < outputs; ++i) outs.push_back(MakeFeature("boxes" + std::to_string(i), {1, 1, 4096, 5}));
  }
  // Reads the features, outputs and attributes at the moment of the call, so a test must make its
  // edits to them first. Each call replaces `dpp` with a new instruction. The anchor table has 4
  // entries for each of the 5 anchors.
  std::shared_ptr<DetectionPostProcessInst> Dpp() {
    dpp = std::make_shared<DetectionPostProcessInst>("dpp", Tensors{f0, f1, Table("anchors", 20), Table("exps", 16)},
                                                     outs, attr);
    return dpp;
  }
  // Lists producers before their reader. `dpp` is null until this or Dpp() has run, so tests that
  // touch it call one of them first.
  std::vector<std::shared_ptr<Inst>> Insts() { return {conv0, conv1, Dpp()}; }

  std::shared_ptr<Tensor> f0, f1;
  std::shared_ptr<ConvInst> conv0, conv1;
  DetectionPostProcessAttr attr;
  Tensors outs;
  std::shared_ptr<DetectionPostProcessInst> dpp;
};

// The first generation cannot sort stably itself. The pass runs the DPP a second time with values
// of its own and lets a CPU instruction combine both results.
TEST(StableSortDppTest, AReferenceRunAndACpuSortFollowTheDpp) {
  Model m;
  PassFixture f(kMarchQ7, m.Insts());
  const std::shared_ptr<Tensor> r0 = m.outs[0];
  pass::StableSortDpp(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);
  // The sort comes last because it reads both runs, and each copied convolution must precede the
  // reference run that reads it.
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"conv0", "conv1", "dpp_orig_tnx", "conv0_dpp_sort_copy",
                                            "conv1_dpp_sort_copy", "dpp_dpp_sort_ref", "dpp_orig_tnx_stable_sort"}));
  // The reference run.
  const auto& ref = dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_[5]);
  EXPECT_EQ(ref.aux_tensor_a->name, "anchors_dpp_stable_sort");
  // Each anchor gets a different pair of sides: 4x4, 6x4, 4x6, 6x6 and 8x6. The exp table of ones
  // at shift 0 does not scale them, so the five anchors stay distinguishable by size.
  EXPECT_EQ(ref.aux_tensor_a->GetData<int32_t>(),
            (std::vector<int32_t>{4, 4, 0, 0, 6, 4, 0, 0, 4, 6, 0, 0, 6, 6, 0, 0, 8, 6, 0, 0}));
  EXPECT_EQ(ref.aux_tensor_b->GetData<int32_t>(), std::vector<int32_t>(16, 1));
  EXPECT_EQ(ref.aux_tensor_b->attributes->shifts, std::vector<int8_t>{0});
  // Branch 0 owns anchors 0 and 1, so branch 1 starts at 2. The original starts of 7 are not
  // carried over.
  EXPECT_EQ(ref.attributes.anchor_start_addr, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(ref.attributes.use_clipping_list, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(ref.attributes.score_shift, 0);
  EXPECT_EQ(ref.attributes.nms_threshold, 255);
  EXPECT_FALSE(ref.attributes.stable_sort);
  EXPECT_EQ(ref.outputs[0]->name, "boxes0_dpp_sort_ref");
  EXPECT_EQ(ref.outputs[0]->attributes->output_kind, 6u);
  // The copies zero the 4 box kernels and biases of each anchor.
  const auto& copy0 = dynamic_cast<const ConvInst&>(*f.pm->insts_[3]);
  EXPECT_EQ(ref.inputs[0], copy0.outputs[0]);
  EXPECT_EQ(copy0.outputs[0]->name, "f0_dpp_stable_sort");
  // An anchor has 5 kernels of 2 weights. The first 4 become 8 zero bytes and the class kernel
  // keeps its 5, 5; the second anchor repeats the pattern. The biases follow it with one value per
  // kernel.
  EXPECT_EQ(copy0.inputs[1]->GetData<int8_t>(),
            (std::vector<int8_t>{0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5}));
  EXPECT_EQ(copy0.inputs[2]->GetData<int32_t>(), (std::vector<int32_t>{0, 0, 0, 0, 5, 0, 0, 0, 0, 5}));
  // The original convolution still feeds the first run, so its weights must not change together
  // with those of the copy.
  EXPECT_EQ(m.conv0->inputs[1]->GetData<int8_t>(), std::vector<int8_t>(20, 5));
  // The original run and the sort.
  EXPECT_EQ(m.dpp->outputs[0]->name, "boxes0_orig_tnx");
  EXPECT_EQ(m.dpp->outputs[0]->attributes->output_kind, 6u);
  // Both runs use a threshold of 255. The requested 100 and 9 are applied later and reach the sort
  // as param_a and param_b.
  EXPECT_EQ(m.dpp->attributes.nms_threshold, 255);
  EXPECT_FALSE(m.dpp->attributes.stable_sort);
  const auto& sort = dynamic_cast<const DppStableSortInst&>(*f.pm->insts_[6]);
  // The order is fixed: the original result first, the reference result second.
  EXPECT_EQ(sort.inputs, (Tensors{m.dpp->outputs[0], ref.outputs[0]}));
  EXPECT_EQ(sort.outputs[0], r0);
  // The final output gets a kind of its own, while both intermediate results are marked 6.
  EXPECT_EQ(r0->attributes->output_kind, 4u);
  EXPECT_EQ(sort.param_a, 100);
  EXPECT_EQ(sort.param_b, 9);
  EXPECT_EQ(sort.param_c, 2);
  // Only branch 0 is taller than its block, 128 rows against 64, and only its entry in list_a
  // differs from 31. Both branches are 8 wide and fit in one block, so list_b is 31 throughout.
  EXPECT_EQ(sort.list_a, (std::vector<int8_t>{12, 31}));
  EXPECT_EQ(sort.list_b, (std::vector<int8_t>{31, 31}));
  EXPECT_EQ(sort.original_inst, m.dpp);
  // Once done, the DPP no longer asks for a stable sort.
  pass::StableSortDpp(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

// The route's second run never drops a box, so the compile says where the unit can: an exp entry
// times an anchor side (in the unit's 32 bits) below one pixel, 4 quarter pixels at the table's
// shift 7.
TEST(StableSortDppTest, ItWarnsWhereTheUnitCanDropABoxNarrowerThanAPixel) {
  // `exp` fills the whole exp table and `side` is used for both sides of every anchor, so one
  // product decides each case.
  struct Case {
    const char* name;
    int32_t exp;
    int32_t side;
    bool warns;
  };
  // The limit is 4 << 7 = 512. 170 x 3 = 510 falls below it and 171 x 3 = 513 does not. (1 << 30)
  // x 4 is 2^32, which wraps to 0 in 32 bits and so counts as narrow although the true product is
  // huge.
  const Case kCases[] = {
      {"below_a_pixel", 170, 3, true},
      {"a_pixel", 171, 3, false},
      {"wrapped_past_32_bits", 1 << 30, 4, true},
  };
  for (const Case& c : kCases) {
    Model m;
    // Replaces the starts of 7, so that both branches point at rows inside the 5-anchor table
    // filled below.
    m.attr.anchor_start_addr = {0, 2};
    const std::vector<std::shared_ptr<Inst>> insts = m.Insts();
    m.dpp->name = c.name;
    m.dpp->aux_tensor_b->SetData(std::vector<int32_t>(16, c.exp));
    std::vector<int32_t> anchors(20, 0);
    // Only the first two entries of each row of 4 are sides. The others stay 0.
    for (size_t k = 0; k < 5; ++k) anchors[4 * k] = anchors[4 * k + 1] = c.side;
    m.dpp->aux_tensor_a->SetData(anchors);
    PassFixture f(kMarchQ7A, insts);
    ::testing::internal::CaptureStderr();
    pass::StableSortDpp(f.pm.get());
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Comparing against an empty string in the quiet case also rules out any other message on
    // stderr.
    EXPECT_EQ(warnings, c.warns ? std::string("WARNING: layer \"") + c.name +
                                      "\": a stable sort is not exact on velna2: its exp table and anchors let the "
                                      "unit drop a box narrower than a pixel, after which boxes of equal score are "
                                      "ordered by other boxes' places\n"
                                : "")
        << c.name;
  }
}

TEST(StableSortDppTest, SpecialSortAndTwoOutputs) {
  Model special;
  // Set before Insts(), since the DPP takes its attributes when it is built. It changes the kind
  // of the final output from 4 to 2.
  special.attr.use_special_sort = true;
  PassFixture f(kMarchQ7A, special.Insts());
  const std::shared_ptr<Tensor> r0 = special.outs[0];
  pass::StableSortDpp(f.pm.get());
  EXPECT_EQ(r0->attributes->output_kind, 2u);

  Model two(2);
  PassFixture g(kMarchQ7, two.Insts());
  pass::StableSortDpp(g.pm.get());
  // With two outputs no CPU sort is added. The original run keeps the first output and the
  // reference run writes the second, so both raw results are handed to the caller.
  ASSERT_EQ(InstNames(g.pm->insts_),
            (Names{"conv0", "conv1", "dpp", "conv0_dpp_sort_copy", "conv1_dpp_sort_copy", "dpp_dpp_sort_ref"}));
  EXPECT_EQ(two.dpp->outputs, Tensors{two.outs[0]});
  EXPECT_EQ(g.pm->insts_[5]->outputs, Tensors{two.outs[1]});
  EXPECT_EQ(two.outs[0]->attributes->output_kind, 6u);
  EXPECT_EQ(two.outs[1]->attributes->output_kind, 6u);
}

TEST(StableSortDppTest, MarchesThatSortStablyAndEncodedTablesAreLeftAlone) {
  Model m;
  PassFixture f(kMarchV31, m.Insts());
  pass::StableSortDpp(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 0u);
  Model encoded;
  PassFixture g(kMarchQ7, encoded.Insts());
  // The fixture holds the same instruction object, so setting the flag after its construction
  // still reaches the pass.
  encoded.dpp->flag_d = 1;
  pass::StableSortDpp(g.pm.get());
  EXPECT_EQ(g.pm->insts_.size(), 3u);
}

TEST(StableSortDppTest, BranchesTheEmulationCannotServe) {
  // `edit` changes the model before any instruction is built. `status` is the expected exit code:
  // 1 for an unsupported model, 2 for a parameter that the emulation cannot work with.
  struct Case {
    const char* name;
    std::function<void(Model&)> edit;
    int status;
    const char* text;
  };
  const Case kCases[] = {
      {"pooling producer", [](Model& m) { m.conv0 = nullptr; }, 1,
       "unsupported model: stable sort DetectionPostProcess is not supported on a march not natively support stable "
       "sort DetectionPostProcess when any input to DPP is not from Convolution"},
      {"sumin", [](Model& m) { m.conv1 = Conv("conv1", m.f1, ELEMENT_TYPE_INT32, true); }, 1,
       "unsupported model: DetectionPostProcess needs special handling when stable sort is enabled onmarch not "
       "natively supporting stable sort, but the previous layer is a Convolution with sumin, such handling not "
       "implemented"},
      {"block 48",
       [](Model& m) {
         m.attr.__h_block_size_list__ = {48, 64};
       },
       2, "ERROR: Current implementation requires __h_block_size_list__ only have power of 2 values"},
      {"stride 3",
       [](Model& m) {
         // Branch 0 is only 8 wide and fits in its 64-wide block, yet its stride of 3 is still
         // refused.
         m.attr.feature_stride_w = {3, 1};
       },
       2, "ERROR: Current implementation requires dpp feature_stride_w only have power of 2 values"},
      {"zero stride on a tall branch",
       [](Model& m) {
         // Zero is not a power of 2 either. Branch 0 has 128 rows in blocks of 64, so it is the
         // branch that is split by height.
         m.attr.feature_stride_h = {0, 16};
       },
       2, "ERROR: Current implementation requires dpp feature_stride_h only have power of 2 values"},
  };
  for (const Case& c : kCases) {
    Model m;
    c.edit(m);
    // The list is put together by hand because Insts() would include a null conv0 in the pooling
    // case.
    std::vector<std::shared_ptr<Inst>> insts;
    if (m.conv0 != nullptr) {
      insts.push_back(m.conv0);
    } else {
      // The pooling writes the same f0, so the DPP is unchanged and only the type of its producer
      // differs.
      insts.push_back(MakeTestInst(POOLING, "pool", {Feature("x", {1, 128, 8, 10})}, {m.f0}));
    }
    insts.push_back(m.conv1);
    insts.push_back(m.Dpp());
    PassFixture f(kMarchQ7, std::move(insts));
    // The pass runs in a child process here, which is expected to exit with the given status; the
    // test itself goes on to the next case.
    EXPECT_EXIT(pass::StableSortDpp(f.pm.get()), ::testing::ExitedWithCode(c.status), c.text) << c.name;
  }
  Model m;
  // An int16 bias is not among the types that the copy can zero, and it ends the process with a
  // fatal message instead of a normal exit.
  m.conv0 = Conv("conv0", m.f0, ELEMENT_TYPE_INT16);
  PassFixture f(kMarchQ7, m.Insts());
  EXPECT_DEATH(pass::StableSortDpp(f.pm.get()), "Unexpected element_type 2");
}

TEST(StableSortDppTest, TheWholePassSettlesWithTheReferenceRun) {
  Model m;
  PassFixture f(kMarchQ7, m.Insts());
  pass::PassList passes{std::make_shared<pass::PassPreProcessDpp>()};
  f.pm->RunPasses(pass::kPassRunTwice, passes, nullptr, nullptr);
  const Names names = InstNames(f.pm->insts_);
  EXPECT_EQ(names.back(), "dpp_orig_tnx_stable_sort");
  EXPECT_EQ(f.pm->insts_.back()->outputs[0], m.outs[0]);
  size_t stages = 0;
  for (const auto& inst : f.pm->insts_) {
    // Other instructions are skipped before the cast, since a failed dynamic_cast to a reference
    // throws.
    if (inst->GetType() != DETECTION_POST_PROCESS) continue;
    ++stages;
    EXPECT_EQ(dynamic_cast<const DetectionPostProcessInst&>(*inst).GetFeatureInputs().size(), 1u) << inst->name;
  }
  // Each of the two runs: branch 0 in two tiles of 64 rows, branch 1 in one.
  EXPECT_EQ(stages, 6u);
}

TEST(SplitSortingDppStageTest, ANativeSortingUnitRunsTheLastStageAsAPair) {
  Model m;
  auto dpp = m.Dpp();
  // An encoded DPP carries one table, so the inputs are replaced to agree with the flag.
  dpp->flag_d = 1;  // the table is encoded
  dpp->inputs = {m.f0, m.f1, Table("table", 16)};
  PassFixture f(kMarchQ7, {dpp});
  // On an unchanged first-generation configuration nothing happens. The split depends on
  // special_sort_flag, which the test then switches on in the fixture's own march.
  pass::SplitSortingDppStage(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 0u);
  f.march->dpp_config.special_sort_flag = true;
  pass::SplitSortingDppStage(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);
  ASSERT_EQ(InstNames(f.pm->insts_), (Names{"dpp_nosort", "dpp_sort"}));
  const auto& sort = dynamic_cast<const DetectionPostProcessInst&>(*f.pm->insts_[1]);
  // The original instruction becomes the first half and writes a renamed intermediate. The real
  // outputs move to the new second half.
  EXPECT_EQ(dpp->outputs[0]->name, "boxes0_without_sort");
  EXPECT_EQ(sort.outputs, m.outs);
  // Both features, the unsorted result right behind them at index 2, and the table.
  EXPECT_EQ(sort.inputs.size(), 4u);
  EXPECT_EQ(sort.inputs[2], dpp->outputs[0]);
  // The second half is not a first stage and is the last one, so flag_c moves to it from the
  // original DPP.
  EXPECT_EQ(sort.flag_a, 0);
  EXPECT_EQ(sort.flag_b, 1);
  EXPECT_EQ(dpp->flag_c, 0);
  EXPECT_EQ(sort.flag_c, 1);
  // A further run must not split the pair again, so the change count stays at 1.
  pass::SplitSortingDppStage(f.pm.get());
  EXPECT_EQ(f.pm->num_changes_, 1u);
}

}  // namespace
}  // namespace qxdk::testing
