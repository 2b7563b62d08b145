// The second-generation rewrites of Compile: one reordered weight per weight, the two buffers of
// a channel maximum, and the Conv3d sum-in conversion; none of them on the first generation.
#include <gtest/gtest.h>

#include "backend/assembler/v31_assembler.h"
#include "common/numeric.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/pool_insts.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using testing::KindInst;
using testing::MakeChain;
using testing::MakeFeature;
using testing::MakeRecordingCompiler;
using testing::OptionsFor;

// A convolution-shaped Inst of `type`: feature, weight, bias and optional sum-in, one output.
std::shared_ptr<Inst> MakeConvLike(int32_t type, const std::string& name, const std::shared_ptr<Tensor>& weight,
                                   const std::shared_ptr<Tensor>& sumin = nullptr, uint32_t out_c = 16) {
  // The order of the inputs is what the tests below rely on: feature 0, weight 1, bias 2 and, when
  // there is one, the sum-in at 3. An Inst made without a sum-in has just three inputs.
  std::vector<std::shared_ptr<Tensor>> in = {MakeFeature(name + "_in"), weight,
                                             Tensor::CreateBias(name + "_bias", ELEMENT_TYPE_INT32)};
  if (sumin != nullptr) in.push_back(sumin);
  return std::make_shared<KindInst>(type, name, in, std::vector{MakeFeature(name + "_out", {1, 4, 4, out_c})});
}

// Three layers use two weights: c0 and c1 share w although one is a CONV and the other a CONV3D,
// and c2 has v to itself. ReorderWeights must therefore create two tensors, in the order in which
// the weights are first met, and not one for each layer.
TEST(SecondGenerationRewritesTest, OneReorderedWeightForAllItsUsers) {
  auto shared = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto own = Tensor::CreateWeight("v", ELEMENT_TYPE_INT8);
  std::vector<std::shared_ptr<Inst>> insts = {MakeConvLike(CONV, "c0", shared), MakeConvLike(CONV3D, "c1", shared),
                                              MakeConvLike(CONV, "c2", own)};
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), insts, log);
  // Building the compiler may already have logged steps. Clearing here lets the exact comparison
  // below see the calls of ReorderWeights alone.
  log.clear();
  compiler->ReorderWeights();
  EXPECT_EQ(log, (std::vector<std::string>{"CreateReorderedWeightTensor(w)", "CreateReorderedWeightTensor(v)"}));
  EXPECT_EQ(insts[0]->inputs[1]->name, "reordered_w_in_kcp_layout");
  // This compares pointers, because two separate tensors could carry the same name and still pass
  // the check on the name.
  EXPECT_EQ(insts[0]->inputs[1], insts[1]->inputs[1]);
  EXPECT_EQ(insts[2]->inputs[1]->name, "reordered_v_in_kcp_layout");
  // Step 23 is the mark ReorderWeights leaves behind. The first-generation test at the end looks
  // for its absence.
  EXPECT_EQ(compiler->completed_steps.count(23), 1u);
}

// The first layout whose blocks along N, H, W and C are the ones given (W 0: any).
uint32_t FindLayout(uint32_t n, uint32_t h, uint32_t w, uint32_t c) {
  // Ids are tried in ascending order, so the lowest matching one wins, and an id for which the
  // lookup returns non-zero is skipped.
  for (uint32_t id = 0; id < 531; ++id) {
    const qxrt_layout_info_t* info = nullptr;
    if (qxrtInternalGetLayoutInfo(&info, id) != 0) continue;
    // Matching blocks are not enough: a layout with another pe_count or a set s2d_flag is passed
    // over even when its four blocks fit.
    if (info->block_n == n && info->block_h == h && (w == 0 || info->block_w == w) && info->block_c == c &&
        info->pe_count == 1 && info->s2d_flag == 0) {
      return id;
    }
  }
  // This value lies outside the ids searched, 0 to 530, so it cannot be mistaken for a layout.
  // ChannelMaxBuffers asserts against it before it builds a model.
  return 0xFFFFFFFFu;
}

// A channel maximum with a single input of 1 x 4 x 20 x `channels` and an output of one channel,
// both in the same layout. The layout id must be one that the layout table knows, since the
// constructor reads its blocks at once.
struct ChannelMaxModel {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ChannelMaxInst> cm;

  ChannelMaxModel(uint32_t layout, uint32_t element_type, uint32_t channels) {
    in = Tensor::CreateFeature("in", element_type);
    in->SetDefaultDimVectorMapper(false);
    in->SetRealDimVector({1, 4, 20, channels});
    in->attributes->layout = layout;
    const qxrt_layout_info_t* info = nullptr;
    qxrtInternalGetLayoutInfo(&info, layout);
    // The input's alignments and its tiling unit all start as one layout block, for instance (1,
    // 2, 16, 8) in the first case below. The buffers' own units are later checked against their
    // own alignments, which differ from this block.
    const T4<uint32_t> block(info->block_n, info->block_h, info->block_w, info->block_c);
    in->attributes->min_sram_layout_alignment = block;
    in->attributes->min_loadstore_alignment = block;
    in->attributes->stage_dim_a = block;
    out = MakeFeature("out", {1, 4, 20, 1});
    out->attributes->layout = layout;
    cm = MakeChannelMaxInst("cm", in, out);
    cm->return_choice = ChannelMaxInst::ReturnChoice::VALUE_ONLY;
    cm->group_number = 1;
  }
};

// AddChannelMaxBuffers appends two SRAM buffers to the inputs of the channel maximum. Each case
// fixes their channels, their alignments and their tiling units for one pair of march and element
// type.
TEST(SecondGenerationRewritesTest, ChannelMaxBuffers) {
  // In these rows the maximum buffer has the C block as its channels and the reorder buffer two
  // more, so 8 gives 10 and 4 gives 6. want_m equals twice the W block times the C block: 2 x 16 x
  // 8 = 256, 2 x 16 x 4 = 128 and 2 x 8 x 4 = 64.
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t element_type;
    uint32_t w_block;  // the software W block of the input's layout
    uint32_t c_block;
    uint32_t want_max_c;
    uint32_t want_reorder_c;
    uint32_t want_m;
  };
  const Case cases[] = {
      {"8-bit C 10 on doraq", kMarchV31, ELEMENT_TYPE_INT8, 16, 8, 8, 10, 256},
      {"16-bit on doraq", kMarchV31, ELEMENT_TYPE_INT16, 16, 4, 4, 6, 128},
      {"16-bit on doraq-e", kMarchV3E, ELEMENT_TYPE_INT16, 8, 4, 4, 6, 64},
  };
  for (const Case& c : cases) {
    const uint32_t layout = FindLayout(1, 2, c.w_block, c.c_block);
    ASSERT_NE(layout, 0xFFFFFFFFu) << c.name;
    ChannelMaxModel model(layout, c.element_type, 10);
    std::vector<std::string> log;
    auto compiler = MakeRecordingCompiler(OptionsFor(c.march), {model.cm}, log);
    compiler->AddChannelMaxBuffers();
    // The original input stays at index 0, the maximum buffer follows at 1 and the reorder buffer
    // at 2. The count is asserted because both indexes are read right after it.
    ASSERT_EQ(model.cm->inputs.size(), 3u) << c.name;
    const Tensor& max = *model.cm->inputs[1];
    const Tensor& reorder = *model.cm->inputs[2];
    EXPECT_EQ(max.name, "buf_output_8c_max_in") << c.name;
    EXPECT_EQ(reorder.name, "buf_output_reorder_buf_output_8c_max_in") << c.name;
    EXPECT_EQ(max.GetRealDim(), T4<uint32_t>(1, 4, 20, c.want_max_c)) << c.name;
    EXPECT_EQ(reorder.GetRealDim(), T4<uint32_t>(1, 4, 20, c.want_reorder_c)) << c.name;
    // The real width stays 20 and only the aligned width grows: 20 rounds up to 256, 128 or 64, a
    // single unit of want_m in each case.
    EXPECT_EQ(reorder.GetAlignedDim().w, AlignCeil(20u, c.want_m)) << c.name;
    EXPECT_EQ(max.GetTensorType(), kTensorSramBuffer) << c.name;
    EXPECT_EQ(reorder.GetTensorType(), kTensorSramBuffer) << c.name;
    EXPECT_FALSE(max.attributes->is_reorder_buffer) << c.name;
    EXPECT_TRUE(reorder.attributes->is_reorder_buffer) << c.name;
    EXPECT_EQ(max.attributes->min_loadstore_alignment.c, c.want_max_c) << c.name;
    // The reorder buffer is aligned along W by want_m and along C by 1, whereas the maximum buffer
    // is aligned along C by its whole channel count. That is how 10 or 6 channels can stand
    // without being padded to a C block.
    EXPECT_EQ(reorder.attributes->min_loadstore_alignment, T4<uint32_t>(1, 2, c.want_m, 1)) << c.name;
    EXPECT_EQ(reorder.attributes->buffer_block, reorder.attributes->min_loadstore_alignment) << c.name;
    // The tiling unit is the buffers' own alignment, not the input's blocks: a unit below an
    // alignment leaves the layer grouping no tile to cut.
    EXPECT_EQ(max.attributes->stage_dim_a, max.GetMinAlignment()) << c.name;
    EXPECT_EQ(reorder.attributes->stage_dim_a, reorder.GetMinAlignment()) << c.name;
    EXPECT_TRUE(max.IsRoot() && reorder.IsRoot()) << c.name;
    // The input itself is untouched.
    EXPECT_EQ(model.in->GetRealDim().c, 10u) << c.name;
  }

  // An input whose blocks are (1, 1, W, 1) keeps its single input.
  const uint32_t plain = FindLayout(1, 1, 0, 1);
  ASSERT_NE(plain, 0xFFFFFFFFu);
  ChannelMaxModel model(plain, ELEMENT_TYPE_INT8, 10);
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchV31), {model.cm}, log);
  compiler->AddChannelMaxBuffers();
  EXPECT_EQ(model.cm->inputs.size(), 1u);
}

// Both convolutions write 16 channels. The sum-in of the first has 16 as well and must be kept,
// while that of the second has 8 and must be converted to 16.
TEST(SecondGenerationRewritesTest, Conv3dSuminConversion) {
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto same = MakeFeature("same_c", {1, 4, 4, 16});
  auto narrow = MakeFeature("narrow", {1, 4, 4, 8});
  auto origin = MakeChain({POOLING})[0];
  std::vector<std::shared_ptr<Inst>> insts = {MakeConvLike(CONV3D, "equal", weight, same),
                                              MakeConvLike(CONV3D, "differs", weight, narrow)};
  std::vector<std::string> log;
  CompileSteps steps = testing::RecordingSteps(log);
  std::vector<std::shared_ptr<Inst>> made;
  steps.build_conv3d_sumin_conversion = [&](const MarchConfig&, const std::shared_ptr<Tensor>& sumin,
                                            const std::vector<uint32_t>& dims) {
    log.push_back("BuildConv3dSuminConversion(" + sumin->name + ", C " + std::to_string(dims.back()) + ")");
    auto reorder = testing::MakeKindInst(POOLING, "Reorder_to_2h16w8c_narrow", {sumin});
    auto concat = testing::MakeKindInst(CONCAT_SPLIT, "Concat_sumin_all_w_narrow", {reorder->outputs[0]});
    made = {reorder, concat};
    return made;
  };
  // The compiler gets its own copy of the list. `insts` keeps its two entries while compiler.insts
  // grows to four, so insts[1] still means the second convolution below.
  Compiler compiler(OptionsFor(kMarchV31), std::vector<std::shared_ptr<Inst>>(insts), std::move(steps));
  insts[1]->original_inst = origin;  // construction clears the links; a later step may set them
  log.clear();
  compiler.ConvertConv3dSumins();
  EXPECT_EQ(log, std::vector<std::string>{"BuildConv3dSuminConversion(narrow, C 16)"});
  // The new Insts go directly before the convolution that reads them, in the order in which they
  // were returned: equal, reorder, concat, differs. Any later position would let the convolution
  // run before its sum-in is written.
  ASSERT_EQ(compiler.insts.size(), 4u);
  EXPECT_EQ(compiler.insts[0], insts[0]);
  EXPECT_EQ(compiler.insts[1], made[0]);
  EXPECT_EQ(compiler.insts[2], made[1]);
  EXPECT_EQ(compiler.insts[3], insts[1]);
  EXPECT_EQ(insts[0]->inputs[3], same);  // equal C: unchanged
  EXPECT_EQ(insts[1]->inputs[3], made[1]->outputs[0]);
  // Each inserted Inst takes over the original_inst of the convolution it serves, not a link to
  // the convolution itself.
  EXPECT_EQ(made[0]->original_inst, origin);
  EXPECT_EQ(made[1]->original_inst, origin);
}

// The output has 16 real channels but a stride of 24, so the two possible targets differ. The
// expected C 24 shows that the conversion follows the stride, which the test above cannot tell
// because only real dimensions are set there.
TEST(SecondGenerationRewritesTest, Conv3dSuminConversionTargetsTheOutputsAllocatedStride) {
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  auto narrow = MakeFeature("narrow", {1, 4, 4, 8});
  auto conv = MakeConvLike(CONV3D, "padded", weight, narrow);
  // A channel-padded output: 16 real channels allocated 24 wide.
  conv->outputs[0]->SetDimVectorStride({1, 4, 4, 24});
  std::vector<std::string> log;
  CompileSteps steps = testing::RecordingSteps(log);
  steps.build_conv3d_sumin_conversion = [&](const MarchConfig&, const std::shared_ptr<Tensor>& sumin,
                                            const std::vector<uint32_t>& dims) {
    log.push_back("BuildConv3dSuminConversion(" + sumin->name + ", C " + std::to_string(dims.back()) + ")");
    return std::vector<std::shared_ptr<Inst>>{testing::MakeKindInst(POOLING, "convert", {sumin})};
  };
  Compiler compiler(OptionsFor(kMarchV31), std::vector<std::shared_ptr<Inst>>{conv}, std::move(steps));
  log.clear();
  compiler.ConvertConv3dSumins();
  EXPECT_EQ(log, std::vector<std::string>{"BuildConv3dSuminConversion(narrow, C 24)"});
}

TEST(SecondGenerationRewritesTest, NothingOnTheFirstGeneration) {
  // A shared weight, a channel maximum whose layout the rewrite would refuse, and a Conv3d with a
  // narrower sum-in: on velna2 none of the three rewrites looks at them.
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  ChannelMaxModel model(FindLayout(1, 2, 8, 8), ELEMENT_TYPE_INT8, 10);
  model.cm->return_choice = ChannelMaxInst::ReturnChoice::INDEX_AND_VALUE;
  std::vector<std::shared_ptr<Inst>> insts = {MakeConvLike(CONV, "c0", weight), model.cm,
                                              MakeConvLike(CONV3D, "c1", weight, MakeFeature("narrow", {1, 4, 4, 8}))};
  std::vector<std::string> log;
  auto compiler = MakeRecordingCompiler(OptionsFor(kMarchQ7A), insts, log);
  // The first generation's assembler is not built; the second's stands in for its step.
  compiler->assembler = std::make_unique<V31Assembler>();
  // The whole of Compile runs here instead of single rewrites, because what is tested is the
  // choice to leave them out. The log is not cleared first, so entries from construction are
  // checked too.
  compiler->Compile();
  for (const std::string& entry : log) {
    // The logged entries of these two steps carry their arguments, so they are searched for by
    // prefix text; PreprocessConv3d is compared as a whole entry.
    EXPECT_EQ(entry.find("CreateReorderedWeightTensor"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("BuildConv3dSuminConversion"), std::string::npos) << entry;
    EXPECT_NE(entry, "PreprocessConv3d");
  }
  EXPECT_EQ(insts[0]->inputs[1], weight);
  EXPECT_EQ(model.cm->inputs.size(), 1u);
  EXPECT_EQ(compiler->completed_steps.count(23), 0u);
  // Still three Insts: nothing was inserted before c1, although its sum-in of 8 channels against
  // an output of 16 is the case converted on the second generation.
  EXPECT_EQ(compiler->insts.size(), 3u);
}

}  // namespace
}  // namespace qxdk
