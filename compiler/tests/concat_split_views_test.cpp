// DecideConcatSplitViews: which concatenations and splits lay their pieces straight into the joined
// tensor's DDR image, on first- and second-generation marches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/ddr_dimensions.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using U4 = T4<uint32_t>;

// Any code other than kMarchV31 ends in Q7Q7AConfig, whose flag is true for kMarchQ7A alone. A
// march code added to a table below without a branch here would therefore run silently under the
// Q7 rules.
std::unique_ptr<MarchConfig> MakeMarch(uint32_t code) {
  if (code == kMarchV31) return std::make_unique<V31Config>(code);
  return std::make_unique<Q7Q7AConfig>(code == kMarchQ7A);
}

// Layout and region are written straight into the attributes, so a test dictates what the layout
// search would otherwise choose. Region 0 stands for an inner tensor; a model input or output
// needs its flag passed in.
std::shared_ptr<Tensor> Piece(const std::string& name, const U4& dims, uint32_t layout, uint32_t region) {
  auto t = MakeFeature(name, dims);
  t->attributes->layout = layout;
  t->attributes->region = region;
  return t;
}

// The two generations start from different defaults. On Q7 and Q7A inner pieces are judged by
// layout and axis, while on V31 inner pieces leave view_mode as it was. A model input adds an
// alignment check: 3 rows are off a 2-row block and 4 rows are on it, and 16 channels are off a
// 32-channel block.
TEST(ConcatSplitViewsTest, JoinDecidesByRegionLayoutAndAlignment) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    uint32_t layout;
    uint32_t first_region;  // of input 0; input 1 and the output are inner tensors
    U4 first_dims;
    // The mode the concat holds before the decision. Paired V31 rows with preset 0 and 1 tell "set
    // to 0" apart from "left alone": the unaligned model input ends at 0 from 0 and at 1 from 1.
    uint8_t preset;
    uint8_t want;
  };
  const U4 c32(1, 4, 4, 32);
  const Case kCases[] = {
      {"Q7 inner pieces in 8W4C along C are moved", kMarchQ7, 3, LAYOUT_NHCW_8W4C, 0, c32, 0, 0},
      {"Q7A inner pieces in 8W4C along N are views", kMarchQ7A, 0, LAYOUT_NHCW_8W4C, 0, c32, 0, 1},
      {"Q7 inner pieces in another layout are views", kMarchQ7, 3, LAYOUT_NHWC_32C, 0, c32, 0, 1},
      {"Q7 model input along C is a view unaligned", kMarchQ7, 3, LAYOUT_NHCW_8W4C, 1, {1, 4, 4, 3}, 0, 1},
      {"Q7 unaligned model input along H is moved", kMarchQ7, 1, LAYOUT_NHWC_2H16W16C, 1, {1, 3, 16, 16}, 0, 0},
      {"Q7 aligned model input along H is a view", kMarchQ7, 1, LAYOUT_NHWC_2H16W16C, 1, {1, 4, 16, 16}, 0, 1},
      {"V31 inner pieces keep mode 0", kMarchV31, 3, LAYOUT_NHWC_32C, 0, c32, 0, 0},
      {"V31 inner pieces keep mode 1", kMarchV31, 3, LAYOUT_NHWC_32C, 0, c32, 1, 1},
      {"V31 aligned model input is a view", kMarchV31, 3, LAYOUT_NHWC_32C, 1, c32, 0, 1},
      {"V31 unaligned model input is moved", kMarchV31, 3, LAYOUT_NHWC_32C, 1, {1, 4, 4, 16}, 0, 0},
      {"V31 unaligned model input leaves a view as it was", kMarchV31, 3, LAYOUT_NHWC_32C, 1, {1, 4, 4, 16}, 1, 1},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarch(c.march);
    auto a = Piece("a", c.first_dims, c.layout, c.first_region);
    // Input 1 stays an inner tensor on the block in all cases, so a changed result can be traced
    // to input 0, the axis, the layout or the preset.
    auto b = Piece("b", c32, c.layout, 0);
    auto out = Piece("out", c32, c.layout, 0);
    auto concat = MakeConcatSplitInst("concat", c.axis, {a, b}, {out}, {0});
    // This must come before the call, because the V31 rows expect the decision to leave an
    // existing mode standing.
    concat->view_mode = c.preset;
    // With this reader the joined tensor does not count as unread, a condition that
    // JoinedModelOutputDecidesOnlyWithoutReaders tests separately.
    auto reader = testing::MakeKindInst(POOLING, "reader", {out});
    DecideConcatSplitViews(*march, {concat, reader});
    EXPECT_EQ(concat->view_mode, c.want) << c.name;
  }
}

// The pieces' offsets are checked against the DDR block with the PE spreading, the single axis
// against the table's block without it: a 16-channel input in a layout that deals 16-channel
// blocks to two PEs passes the second but puts the next piece off a 32-channel boundary.
TEST(ConcatSplitViewsTest, JoinOffsetsFollowThePeSpreadBlock) {
  struct Case {
    const char* name;
    // Channels of the inner piece in front, and so the channel offset at which the model input
    // starts.
    uint32_t first_c;
    uint8_t want;
  };
  const Case kCases[] = {{"16 channels before the model input", 16, 0}, {"32 channels before it", 32, 1}};
  for (const Case& c : kCases) {
    V31Config march(kMarchV31);
    auto a = Piece("a", {1, 4, 4, c.first_c}, LAYOUT_NHWC_16C_2PEC, 0);
    // The model input comes second so that its offset is first_c and not 0. Its own 32 channels
    // are on the boundary, which leaves the offset as the one thing that can fail: 16 % 32 = 16
    // gives mode 0, 32 % 32 = 0 gives mode 1.
    auto b = Piece("b", {1, 4, 4, 32}, LAYOUT_NHWC_16C_2PEC, kFeatureModelInput);
    auto out = Piece("out", {1, 4, 4, c.first_c + 32}, LAYOUT_NHWC_16C_2PEC, 0);
    auto concat = MakeConcatSplitInst("concat", 3, {a, b}, {out}, {0});
    DecideConcatSplitViews(march, {concat});
    EXPECT_EQ(concat->view_mode, c.want) << c.name;
  }
}

// The same joined output is decided twice per march, with and without a reader. Once an Inst reads
// it, the model output no longer settles the matter and the rules for the pieces apply, which here
// give 0 on both marches.
TEST(ConcatSplitViewsTest, JoinedModelOutputDecidesOnlyWithoutReaders) {
  struct Case {
    const char* name;
    uint32_t march;
    bool read;
    uint8_t want;
  };
  // In 8W4C along C the layout rule moves the pieces; an unread model output is a view on Q7.
  const Case kCases[] = {{"Q7 unread model output", kMarchQ7, false, 1},
                         {"Q7 model output read on", kMarchQ7, true, 0},
                         {"V31 unread aligned model output", kMarchV31, false, 1},
                         {"V31 model output read on", kMarchV31, true, 0}};
  for (const Case& c : kCases) {
    auto march = MakeMarch(c.march);
    // Each march gets a layout in which the reader makes the difference. On V31 the 32-channel
    // pieces fill a 32C block exactly, so the 0 of the read case cannot come from misalignment.
    const uint32_t layout = c.march == kMarchV31 ? LAYOUT_NHWC_32C : LAYOUT_NHCW_8W4C;
    auto a = Piece("a", {1, 4, 4, 32}, layout, 0);
    auto b = Piece("b", {1, 4, 4, 32}, layout, 0);
    auto out = Piece("out", {1, 4, 4, 64}, layout, kFeatureModelOutput);
    auto concat = MakeConcatSplitInst("concat", 3, {a, b}, {out}, {0});
    std::vector<std::shared_ptr<Inst>> insts{concat};
    // The reader is the sole difference between the paired cases, and the decision finds it by
    // looking through the list it is given.
    if (c.read) insts.push_back(testing::MakeKindInst(POOLING, "reader", {out}));
    DecideConcatSplitViews(*march, insts);
    EXPECT_EQ(concat->view_mode, c.want) << c.name;
  }
}

// A split's input decides nothing; its first part is checked along the axis only, the later ones
// in all four dims.
TEST(ConcatSplitViewsTest, SplitChecksItsPartsNotItsInput) {
  struct Case {
    const char* name;
    uint32_t input_region;
    uint32_t second_region;
    // Extents of the second part. The third case changes H, which is not the split axis: 3 rows
    // are off the 2-row block although the channel offset of 32 is fine, so a check along the axis
    // alone would wrongly give 1.
    U4 second_dims;
    uint8_t want;
  };
  const Case kCases[] = {
      {"model input split into inner parts", kFeatureModelInput, 0, {1, 4, 16, 32}, 0},
      {"aligned second part is a model output", 0, kFeatureModelOutput, {1, 4, 16, 32}, 1},
      {"second part off the block in H", 0, kFeatureModelOutput, {1, 3, 16, 32}, 0},
  };
  for (const Case& c : kCases) {
    V31Config march(kMarchV31);
    auto x = Piece("x", {1, 4, 16, 64}, LAYOUT_NHWC_2H16W16C, c.input_region);
    // The first part has another layout than the input and the second part, and stays an inner
    // tensor in all cases. The aligned case still becomes a view, so this difference alone does
    // not prevent one.
    auto p = Piece("p", {1, 4, 16, 32}, LAYOUT_NHWC_32C, 0);
    auto q = Piece("q", c.second_dims, LAYOUT_NHWC_2H16W16C, c.second_region);
    // The sizes 32 and 32 add up to the input's 64 channels, which puts the second part at channel
    // 32.
    auto split = MakeConcatSplitInst("split", 3, {x}, {p, q}, {32, 32});
    DecideConcatSplitViews(march, {split});
    EXPECT_EQ(split->view_mode, c.want) << c.name;
  }
}

// A second-generation concat whose joined tensor outgrows the SRAM, one of whose inputs reaches it
// past weights that outgrow the SRAM too, and whose producers can store their outputs straight
// into the joined tensor's DDR image becomes a view; otherwise it keeps the copy. An interleaving
// writer takes the joined tensor's order of the same block. At -O3 a joined tensor of 256 rows or
// more keeps the copy all the same.
TEST(ConcatSplitViewsTest, SecondGenerationJoinIsWrittenInPlaceWhenEveryProducerCan) {
  // Each form departs from kTwoConvolutions in one respect, so a 0 in the table points to a single
  // condition. The setup below branches on the form wherever that respect is built; a new form
  // that no branch mentions behaves like kTwoConvolutions.
  enum class Form {
    kTwoConvolutions,
    kFitsSram,
    kNoWideWeightsBetween,
    kFirstOffBlock,
    kModelInput,
    kSameInputTwice,
    kUnwritten,
    kReadByView,
    kInterleaved,
    kInterleavedReadElsewhere,
    kInterleavedOtherBlock,
    kAlongWOffBlock,
    kRowsBelowCopyBound,
    kRowsAtCopyBound
  };
  struct Case {
    const char* name;
    uint32_t march;
    Form form;
    uint8_t want;
    // Defaulted so that rows about the structural conditions can leave it out and run at level 0,
    // where the bound on rows does not apply.
    uint8_t opt_level = 0;
  };
  const Case kCases[] = {
      {"two convolutions along C, W off the DDR block", kMarchV31, Form::kTwoConvolutions, 1},
      {"first generation keeps its own rules", kMarchQ7, Form::kTwoConvolutions, 0},
      {"the joined tensor fits the SRAM", kMarchV31, Form::kFitsSram, 0},
      {"no weights beyond the SRAM between producer and concat", kMarchV31, Form::kNoWideWeightsBetween, 0},
      {"first input ends off the channel block", kMarchV31, Form::kFirstOffBlock, 0},
      {"an input is a model input", kMarchV31, Form::kModelInput, 0},
      {"the same input twice", kMarchV31, Form::kSameInputTwice, 0},
      {"an input no Inst writes", kMarchV31, Form::kUnwritten, 0},
      {"a view reads the joined tensor", kMarchV31, Form::kReadByView, 0},
      {"an interleaved input in the other order of the block", kMarchV31, Form::kInterleaved, 1},
      {"an interleaved input that another Inst reads", kMarchV31, Form::kInterleavedReadElsewhere, 0},
      {"an interleaved input in another block", kMarchV31, Form::kInterleavedOtherBlock, 0},
      {"along W, the first input ends off the W block", kMarchV31, Form::kAlongWOffBlock, 0},
      {"at -O2 a join of 512 rows is written in place", kMarchV31, Form::kTwoConvolutions, 1, 2},
      {"at -O3 a join of 512 rows stays a copy", kMarchV31, Form::kTwoConvolutions, 0, 3},
      {"at -O3 a join of 256 rows stays a copy", kMarchV31, Form::kRowsAtCopyBound, 0, 3},
      {"at -O3 a join of 255 rows is written in place", kMarchV31, Form::kRowsBelowCopyBound, 1, 3},
      {"at -O0 a join of 256 rows is written in place", kMarchV31, Form::kRowsAtCopyBound, 1, 0},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarch(c.march);
    // Q7 gets a layout of its own generation, so that its 0 comes from the march and not from a
    // layout foreign to it.
    const uint32_t joined_layout = c.march == kMarchV31 ? LAYOUT_CNHW_2H16W8C : LAYOUT_NHCW_8W4C;
    const bool along_w = c.form == Form::kAlongWOffBlock;
    // 264 columns are off the 16-column block; 512 rows of them in 44 or 64 channels outgrow the
    // SRAM of 6 MB, 8 rows fit it; 255 or 256 rows outgrow it in 128 channels.
    const bool near_bound = c.form == Form::kRowsBelowCopyBound || c.form == Form::kRowsAtCopyBound;
    const uint32_t rows = c.form == Form::kFitsSram             ? 8
                          : c.form == Form::kRowsBelowCopyBound ? 255
                          : c.form == Form::kRowsAtCopyBound    ? 256
                                                                : 512;
    // The rows near the bound need twice the channels to outgrow the SRAM still. At one byte per
    // element, 256 x 264 x 64 is 4,325,376 and would fit 6 MB; with 128 joined channels it is
    // 8,650,752, and 255 rows give 8,616,960. The result then turns on the row bound and not on
    // the size.
    const uint32_t channels = near_bound ? 64 : 32;
    // 12 channels end in the middle of an 8-channel block (12 % 8 = 4), so the second input would
    // have to start inside a block.
    const U4 first_dims(1, rows, 264, c.form == Form::kFirstOffBlock ? 12 : channels);
    const U4 second_dims(1, rows, 264, channels);
    U4 joined = first_dims;
    // The joined extent is the sum along the concat axis: 32 + 32 = 64 channels, or 264 + 264 =
    // 528 columns for kAlongWOffBlock. There the second input starts at column 264, and 264 % 16 =
    // 8 is off the block. Along C the same odd width does no harm, since both inputs start at
    // column 0.
    joined.dim(along_w ? 2 : 3) += second_dims.dim(along_w ? 2 : 3);
    auto x = Piece("x", {1, 8, 8, 16}, joined_layout, kFeatureModelInput);
    auto a = Piece("a", first_dims, joined_layout, c.form == Form::kModelInput ? kFeatureModelInput : 0);
    const bool interleaved = c.form == Form::kInterleaved || c.form == Form::kInterleavedReadElsewhere ||
                             c.form == Form::kInterleavedOtherBlock;
    // An interleaved input starts in the same 2H16W8C block but in NHCW order, which its writer
    // can exchange for the CNHW order of the joined tensor. For kInterleavedOtherBlock the block
    // itself differs, so changing the order is not enough.
    const uint32_t b_layout = !interleaved                             ? joined_layout
                              : c.form == Form::kInterleavedOtherBlock ? LAYOUT_NHWC_32C
                                                                       : LAYOUT_NHCW_2H16W8C;
    auto b = Piece("b", second_dims, b_layout, 0);
    auto out = Piece("out", joined, joined_layout, 0);
    // 8 MB of weights.
    auto weight = MakeFeature("weight", {2048, 1, 1, 4096});
    // The tensor keeps its 8 MB in both cases and just loses its weight type. The case thus shows
    // that a large feature input between producer and concat does not count as wide weights.
    weight->attributes->tensor_type = c.form == Form::kNoWideWeightsBetween ? kTensorFeature : kTensorWeight;
    std::vector<std::shared_ptr<Inst>> insts;
    // A model input has no writer in the list, so the Inst that would produce it is left out along
    // with the changed region.
    if (c.form != Form::kModelInput) {
      insts.push_back(std::make_shared<testing::KindInst>(CONV, "conv_a", std::vector{x}, std::vector{a}));
    }
    // The position matters: this Inst stands after conv_a and before write_b, so the first input
    // has to wait past the wide weights on its way to the concat. Moving it in front of conv_a
    // would take away the condition that the positive cases rely on.
    insts.push_back(std::make_shared<testing::KindInst>(CONV, "wide", std::vector{x, weight},
                                                        std::vector{MakeFeature("wide_out")}));
    if (c.form != Form::kUnwritten) {
      // COMPOSITE plays the interleaving writer and CONV the plain one. Both read the small tensor
      // x, so the producers themselves add no wide weights.
      insts.push_back(std::make_shared<testing::KindInst>(interleaved ? COMPOSITE : CONV, "write_b", std::vector{x},
                                                          std::vector{b}));
    }
    // A second reader expects b in the layout it has now. Changing the order for the concat's sake
    // would change what this pooling reads, hence the 0.
    if (c.form == Form::kInterleavedReadElsewhere) insts.push_back(testing::MakeKindInst(POOLING, "pool_b", {b}));
    auto concat =
        MakeConcatSplitInst("concat", along_w ? 2 : 3, {a, c.form == Form::kSameInputTwice ? a : b}, {out}, {0});
    insts.push_back(concat);
    insts.push_back(testing::MakeKindInst(CONV, "reader", {out}));
    if (c.form == Form::kReadByView) {
      auto split = MakeConcatSplitInst("split", 3, {out}, {Piece("part", second_dims, joined_layout, 0)}, {32});
      // Marking the split as a view makes it share the joined tensor's storage instead of reading
      // a copy, which is what blocks the in-place form. The ordinary convolution above does not
      // block it.
      split->view_mode = 1;
      insts.push_back(split);
    }
    DecideInPlaceConcats(*march, insts, c.opt_level);
    EXPECT_EQ(concat->view_mode, c.want) << c.name;
    // A refusal must leave the input's layout untouched, and an acceptance must bring it to the
    // joined one. The check has force for the interleaved forms: kInterleaved goes from
    // NHCW_2H16W8C to CNHW_2H16W8C. For the others both expectations are the same layout.
    EXPECT_EQ(b->GetLayout(), c.want == 1 ? joined_layout : b_layout) << c.name;
  }
}

// Input a is created without any dims, so there is no extent to derive an offset from. The
// decision must stop with the message instead of going on with an empty shape; EXPECT_DEATH runs
// the call in a child process and searches its error output for the text.
TEST(ConcatSplitViewsDeathTest, PieceWithoutRealDimsIsAnInternalError) {
  Q7Q7AConfig march(false);
  auto a = Tensor::CreateFeature("a", ELEMENT_TYPE_INT8);
  auto b = Piece("b", {1, 4, 4, 32}, LAYOUT_NHWC_32C, 0);
  auto concat = MakeConcatSplitInst("concat", 3, {a, b}, {Piece("out", {1, 4, 4, 64}, LAYOUT_NHWC_32C, 0)}, {0});
  EXPECT_DEATH(DecideConcatSplitViews(march, {concat}), "should SetRealDimVectorAndMapper first");
}

// The whole step: the layout search picks the layouts, then the decision and the DDR dims follow
// from them. Two model inputs joined into a model output.
TEST(ConcatSplitViewsTest, ApplyDataLayoutsDecidesFromTheChosenLayouts) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t axis;
    U4 first_dims;
    uint8_t want;
  };
  const Case kCases[] = {
      {"Q7 along C whatever the extent", kMarchQ7, 3, {1, 4, 8, 3}, 1},
      {"Q7 along W off the block", kMarchQ7, 2, {1, 4, 3, 4}, 0},
      {"Q7 along W on the block", kMarchQ7, 2, {1, 4, 8, 4}, 1},
      {"V31 along C on the block", kMarchV31, 3, {1, 4, 16, 32}, 1},
      {"V31 along H off the block", kMarchV31, 1, {1, 3, 16, 32}, 0},
      {"V31 along H on the block", kMarchV31, 1, {1, 4, 16, 32}, 1},
  };
  for (const Case& c : kCases) {
    U4 second_dims = c.first_dims;
    // The second input has extent 8 along the axis in all cases. For the first Q7 case this makes
    // 3 + 8 = 11 joined channels, with the second input starting at channel 3; along W the same 3
    // is off the block while 8 is on it.
    second_dims.dim(static_cast<uint32_t>(c.axis)) = 8;
    U4 joined = c.first_dims;
    joined.dim(static_cast<uint32_t>(c.axis)) += 8;
    auto x = MakeFeature("x", c.first_dims);
    auto y = MakeFeature("y", second_dims);
    auto out = MakeFeature("out", joined);
    // Region and index go together: the region makes a tensor a model input or output, and the
    // index picks its entry in the native mode lists below, which therefore need two entries for
    // inputs and one for outputs.
    x->attributes->region = kFeatureModelInput;
    y->attributes->region = kFeatureModelInput;
    out->attributes->region = kFeatureModelOutput;
    x->attributes->input_index = 0;
    y->attributes->input_index = 1;
    out->attributes->output_index = 0;
    auto concat = MakeConcatSplitInst("concat", c.axis, {x, y}, {out}, {0});
    CompilerOptions options = testing::OptionsFor(c.march);
    options.input_native_mode = {0, 0};
    options.output_native_mode = {0};
    std::vector<std::string> log;
    auto compiler = testing::MakeRecordingCompiler(options, {concat}, log);
    compiler->march_config = MakeMarch(c.march);
    compiler->ApplyDataLayouts();
    // The chosen layout is added to the message because the expected mode follows from it; a
    // failure then shows whether the search or the decision moved.
    EXPECT_EQ(concat->view_mode, c.want) << c.name << " in layout " << x->GetLayout();
    EXPECT_EQ(compiler->completed_steps.count(6), 1u) << c.name;
    // On the first generation a view's pieces live in the joined tensor's DDR image.
    if (c.march == kMarchQ7 && c.want == 1) {
      // A view has no DDR image of its own, so its dims must be those of the whole joined tensor.
      // With its own smaller dims, addresses inside the shared image would be computed wrongly.
      EXPECT_EQ(x->attributes->ddr_dim, out->attributes->ddr_dim) << c.name;
    }
  }
}

}  // namespace
}  // namespace qxdk
