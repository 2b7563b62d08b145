// View, Transpose, Pad, Crop, Roll, the space-batch moves and Slice: the shapes they accept, the
// fields they set and the refusals with their texts.
#include <gtest/gtest.h>

#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tests/layer_fixtures.h"

namespace qxdk {
namespace {

using namespace testing_layers;

// Builds layers by hand, gives them straight to their converter functions and compares the fields
// of the first instruction in the returned list with literal values. Model supplies the
// ConvertQXIR that the converters need; its layer list stays empty, because the layer under test
// goes in as an argument. layers must stay declared before converter, since members are
// initialised in declaration order and converter is built from it. Refusals are run as death tests
// in a child process, so the parent's Model and layers can go on being used after them.
struct Model {
  Layers layers;
  ConvertQXIR converter{layers};
};

using Dims = std::vector<uint32_t>;

// A view keeps the element count: 2 * 3 * 4 = 24 fits an output of {24} or {6, 4} but not {25}. A
// shape given on the layer must also equal the output shape entry by entry, so {4, 6} against {6,
// 4} is refused although both hold 24 elements.
TEST(ViewConverterTest, ShapesAndElementCounts) {
  struct Case {
    const char* name;
    Dims in, out, shape;
    const char* error;  // null: accepted
  };
  const Case kCases[] = {
      {"flattened", {2, 3, 4}, {24}, {}, nullptr},
      {"given shape agrees", {2, 3, 4}, {6, 4}, {6, 4}, nullptr},
      {"given shape differs", {2, 3, 4}, {6, 4}, {4, 6}, "Given shape and output tensor shape mismatch for ViewLayer."},
      {"counts differ", {2, 3, 4}, {25}, {}, "The element number for input and output of ViewLayer must be equal."},
      // 65536 * 65536 wraps to 0 in 32 bits, as does 65536 * 65536 * 2: the counts still differ.
      {"counts differ past 32 bits",
       {65536, 65536},
       {65536, 65536, 2},
       {},
       "The element number for input and output of ViewLayer must be equal."},
  };
  for (const auto& c : kCases) {
    // A fresh converter for each case, so no tensor converted for one case is still around in the
    // next.
    Model r;
    auto view = MakeLayer<qxir::ViewLayer>("v", {Feature("a", c.in)}, {Feature("o", c.out)});
    // An empty list stands for a layer that gives no shape; then the element counts alone decide.
    view->shape = c.shape;
    if (c.error == nullptr) {
      const InstList list = ConvertView(r.converter, *view);
      // at() throws on an empty list and the reference cast throws on another instruction type, so
      // either mistake fails the test instead of reading through a bad pointer.
      const auto& inst = dynamic_cast<const ChangeViewInst&>(*list.at(0));
      EXPECT_EQ(inst.change_kind, 7) << c.name;
      EXPECT_EQ(inst.view_mode, 1) << c.name;
    } else {
      // The table holds the bare message, and the prefix is added here. The leading ^ requires it
      // to be the first thing the child writes to stderr.
      EXPECT_EXIT(ConvertView(r.converter, *view), ::testing::ExitedWithCode(2), std::string("^ERROR: ") + c.error)
          << c.name;
    }
  }
  Model r;
  // The first input has as many elements as the output, so the number of inputs is all there is to
  // refuse.
  auto two = MakeLayer<qxir::ViewLayer>("v2", {Feature("a", {4}), Feature("b", {4})}, {Feature("o", {4})});
  EXPECT_EXIT(ConvertView(r.converter, *two), ::testing::ExitedWithCode(2), "^ERROR: v2 has 2 inputs, should be 1\n");
}

// Output axis i takes the size of input axis perm[i]. With input {1, 8, 6, 3} and perm {0, 2, 3,
// 1} that gives {1, 6, 3, 8}.
TEST(TransposeConverterTest, ExpectedShapeAndPermutation) {
  struct Case {
    const char* name;
    Dims perm, out;
    const char* error;
  };
  // The faulty rows are built to reach different checks. Entry 4 lies past the last axis, 3. The
  // repeated {0, 1, 1, 3} comes with {1, 8, 8, 3}, the very shape that order yields, so comparing
  // shapes could not catch it and the test for duplicates has to.
  const Case kCases[] = {
      {"channels last", {0, 2, 3, 1}, {1, 6, 3, 8}, nullptr},
      {"wrong output", {0, 2, 3, 1}, {1, 3, 6, 8}, "^ERROR: Output shape is wrongly set for TransposeLayer.\n"},
      {"entry past the rank", {0, 2, 4, 1}, {1, 6, 3, 8}, "^ERROR: t has invalid perm\n"},
      {"repeated entry",
       {0, 1, 1, 3},
       {1, 8, 8, 3},
       "^ERROR: Permute order of Transpose must be a non-redundant vector of 0~3\n"},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::TransposeLayer>("t", {Feature("a", {1, 8, 6, 3})}, {Feature("o", c.out)});
    layer->perm = c.perm;
    if (c.error == nullptr) {
      const InstList list = ConvertTranspose(r.converter, *layer);
      const auto& inst = dynamic_cast<const TransposeInst&>(*list.at(0));
      // The instruction holds the order in two fields, and both must carry the layer's list
      // unchanged.
      EXPECT_EQ(inst.perm_vector_, c.perm) << c.name;
      EXPECT_EQ(inst.perm_, c.perm) << c.name;
    } else {
      EXPECT_EXIT(ConvertTranspose(r.converter, *layer), ::testing::ExitedWithCode(2), c.error) << c.name;
    }
  }
}

TEST(PadConverterTest, ModesAndPadLists) {
  Model r;
  // One element before and one after on the two middle axes turn 8 into 10.
  auto pad = MakeLayer<qxir::PadLayer>("p", {Feature("a", {1, 8, 8, 4})}, {Feature("o", {1, 10, 10, 4})});
  pad->mode = qxir::PadLayer::EDGE;
  // The constant is handed on even though the mode is EDGE, and it keeps its sign.
  pad->constant_value = -5;
  pad->pad_before = {0, 1, 1, 0};
  pad->pad_after = {0, 1, 1, 0};
  const InstList list = ConvertPad(r.converter, *pad);
  const auto& inst = dynamic_cast<const PadInst&>(*list.at(0));
  EXPECT_EQ(inst.pad_mode_, 1);
  EXPECT_EQ(inst.pad_value_, -5);
  EXPECT_EQ(inst.pad_before_, (Dims{0, 1, 1, 0}));
  EXPECT_EQ(inst.pad_after_, (Dims{0, 1, 1, 0}));

  // The mode is tested before the lists.
  pad->pad_before = {1, 1, 0};
  // The cast makes a mode that is neither of the two used here. The three-entry pad_before is
  // already in place, so the layer now has two faults and the message shows which is reported
  // first.
  pad->mode = static_cast<qxir::PadLayer::pad_mode_t>(2);
  EXPECT_EXIT(ConvertPad(r.converter, *pad), ::testing::ExitedWithCode(2), "^ERROR: unknow pad mode 2\n");
  // With a valid mode again, the short pad_before is the fault left to report; pad_after still has
  // its four entries.
  pad->mode = qxir::PadLayer::CONSTANT;
  EXPECT_EXIT(ConvertPad(r.converter, *pad), ::testing::ExitedWithCode(2), "^ERROR: currently support 4D only\n");
}

// The converters differ in how they treat tensor counts: crop passes on one of its three inputs
// and refuses a second output, while roll passes on all its inputs and outputs but needs at least
// one input.
TEST(CropRollSpaceBatchConverterTest, TensorsAndFields) {
  Model r;
  const Dims shape{1, 8, 8, 4};
  auto crop = MakeLayer<qxir::CropLayer>("c", {Feature("a", shape), Feature("b", shape), Feature("d", shape)},
                                         {Feature("o", {1, 4, 4, 4})});
  crop->rect = {0, 2, 2, 0};
  const InstList cropped = ConvertCrop(r.converter, *crop);
  const auto& c = dynamic_cast<const CropInst&>(*cropped.at(0));
  // Two of the three inputs given are left out of the instruction without an error.
  EXPECT_EQ(c.inputs.size(), 1u);
  EXPECT_EQ(c.crop_params_, (Dims{0, 2, 2, 0}));
  auto crop2 = MakeLayer<qxir::CropLayer>("c2", {Feature("a", shape)}, {Feature("o", shape), Feature("p", shape)});
  EXPECT_EXIT(ConvertCrop(r.converter, *crop2), ::testing::ExitedWithCode(2),
              "^ERROR: c2 has 2 outputs, should be 1\n");

  auto roll = MakeLayer<qxir::RollLayer>("r", {Feature("a", shape), Feature("b", shape)},
                                         {Feature("o", shape), Feature("p", shape)});
  // Shifts are signed and pair up with dims by position: -1 belongs to axis 1 and 2 to axis 2.
  roll->shifts = {-1, 2};
  roll->dims = {1, 2};
  const InstList rolled = ConvertRoll(r.converter, *roll);
  const auto& rl = dynamic_cast<const RollInst&>(*rolled.at(0));
  EXPECT_EQ(rl.inputs.size(), 2u);
  EXPECT_EQ(rl.outputs.size(), 2u);
  EXPECT_EQ(rl.shifts_, (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ(rl.axes_, (Dims{1, 2}));
  auto no_input = MakeLayer<qxir::RollLayer>("r0", {}, {Feature("o", shape)});
  // A roll without inputs counts as an internal error, so only a failing end and the text are
  // expected here, not exit code 2.
  EXPECT_DEATH(ConvertRoll(r.converter, *no_input), "internal error");

  auto s2b = MakeLayer<qxir::SpaceToBatchLayer>("s", {Feature("a", shape)}, {Feature("o", {12, 2, 2, 4})});
  // Unequal factors show a swap of height and width: 3 must arrive as block_h_ and 4 as block_w_.
  s2b->factor = {3, 4};
  const InstList moved = ConvertSpaceToBatch(r.converter, *s2b);
  const auto& s = dynamic_cast<const SpaceToBatchInst&>(*moved.at(0));
  EXPECT_EQ(s.block_h_, 3u);
  EXPECT_EQ(s.block_w_, 4u);
  auto b2s = MakeLayer<qxir::BatchToSpaceLayer>("b", {Feature("x", {4, 4, 4, 4})}, {Feature("y", {1, 8, 8, 4})});
  b2s->factor = {2, 3};
  const InstList back = ConvertBatchToSpace(r.converter, *b2s);
  EXPECT_EQ(dynamic_cast<const BatchToSpaceInst&>(*back.at(0)).block_w_, 3u);
}

// Lists of any length are brought to four entries, aligned at the last axis. The begin {4, 0, 0}
// becomes {0, 4, 0, 0}, with a 0 in front; a missing step becomes 1, and empty lists select the
// whole input {1, 16, 16, 8}. From lists that are too long the leading entries are dropped, here
// the 9s.
TEST(SliceConverterTest, FourDimensionalForm) {
  struct Case {
    const char* name;
    Dims begin, end, step;
    T4<int32_t> want_begin, want_end, want_step;
  };
  const Case kCases[] = {
      {"three entries", {4, 0, 0}, {12, 16, 8}, {1, 1, 1}, {0, 4, 0, 0}, {1, 12, 16, 8}, {1, 1, 1, 1}},
      {"empty lists", {}, {}, {}, {0, 0, 0, 0}, {1, 16, 16, 8}, {1, 1, 1, 1}},
      {"six entries keep the last four",
       {9, 9, 0, 4, 0, 0},
       {9, 9, 1, 12, 16, 8},
       {9, 9, 1, 1, 1, 1},
       {0, 4, 0, 0},
       {1, 12, 16, 8},
       {1, 1, 1, 1}},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::SliceLayer>("s", {Feature("a", {1, 16, 16, 8})}, {Feature("o", {1, 8, 16, 8})});
    layer->begin = c.begin;
    layer->end = c.end;
    layer->step = c.step;
    const InstList list = ConvertSlice(r.converter, *layer);
    const auto& inst = dynamic_cast<const SliceFillInst&>(*list.at(0));
    EXPECT_EQ(inst.begin_, c.want_begin) << c.name;
    EXPECT_EQ(inst.end_, c.want_end) << c.name;
    EXPECT_EQ(inst.step_, c.want_step) << c.name;
    EXPECT_EQ(inst.output_begin_, (T4<int32_t>{0, 0, 0, 0})) << c.name;
    // The output range follows the output tensor and not the lists: it ends at 8 on the second
    // axis even in the empty-list case, where the input range runs to 16.
    EXPECT_EQ(inst.output_end_, (T4<int32_t>{1, 8, 16, 8})) << c.name;
    EXPECT_EQ(inst.output_step_, (T4<int32_t>{1, 1, 1, 1})) << c.name;
    // No listed axes: this field is used by the dimension-vector form.
    EXPECT_TRUE(inst.slice_dims_.empty()) << c.name;
  }
}

// Five dimensions on either side lead to this form, as the last case shows with a four-dimensional
// input and a five-dimensional output. In that case all four axes count as sliced although the
// range covers the whole input: the sizes 2, 3, 4, 5 differ from the output's 1, 2, 3, 4 at the
// same positions. In the first case only the last axis differs, 5 against 3 - 1 = 2.
TEST(SliceConverterTest, DimensionVectorForm) {
  struct Case {
    const char* name;
    Dims in, out, begin, end, step, sliced;
  };
  const Case kCases[] = {
      {"last axis sliced", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 2}, {0, 0, 0, 0, 1}, {1, 2, 3, 4, 3}, {1, 1, 1, 1, 1}, {4}},
      {"copies everything", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {}},
      {"five-dimensional output",
       {2, 3, 4, 5},
       {1, 2, 3, 4, 5},
       {0, 0, 0, 0},
       {2, 3, 4, 5},
       {1, 1, 1, 1},
       {0, 1, 2, 3}},
  };
  for (const auto& c : kCases) {
    Model r;
    auto layer = MakeLayer<qxir::SliceLayer>("s", {Feature("a", c.in)}, {Feature("o", c.out)});
    layer->begin = c.begin;
    layer->end = c.end;
    layer->step = c.step;
    const InstList list = ConvertSlice(r.converter, *layer);
    const auto& inst = dynamic_cast<const SliceFillInst&>(*list.at(0));
    // The four-entry fields stay at their default, because the ranges travel in slice_vectors_
    // instead.
    EXPECT_EQ(inst.begin_, (T4<int32_t>{})) << c.name;
    EXPECT_EQ(inst.slice_vectors_[0], c.begin) << c.name;
    EXPECT_EQ(inst.slice_vectors_[1], c.end) << c.name;
    EXPECT_EQ(inst.slice_vectors_[2], c.step) << c.name;
    // Vectors 3 to 5 are the output's begin, end and step. Begin and step are as long as the
    // layer's lists, four entries in the last case, while the end is the full five-entry output
    // shape.
    EXPECT_EQ(inst.slice_vectors_[3], Dims(c.begin.size(), 0)) << c.name;
    EXPECT_EQ(inst.slice_vectors_[4], c.out) << c.name;
    EXPECT_EQ(inst.slice_vectors_[5], Dims(c.begin.size(), 1)) << c.name;
    EXPECT_EQ(inst.slice_dims_, c.sliced) << c.name;
  }
  Model r;
  auto short_end = MakeLayer<qxir::SliceLayer>("s5", {Feature("a", {1, 2, 3, 4, 5})}, {Feature("o", {1, 2, 3, 4, 2})});
  short_end->begin = {0, 0, 0, 0, 1};
  // Three entries against five in begin and step. In this form a short list is refused, not filled
  // up as in the four-dimensional form.
  short_end->end = {1, 2, 3};
  short_end->step = {1, 1, 1, 1, 1};
  EXPECT_EXIT(ConvertSlice(r.converter, *short_end), ::testing::ExitedWithCode(2),
              "^ERROR: s5 has invalid slice lengths\n");
  auto two_out = MakeLayer<qxir::SliceLayer>("s2", {Feature("a", {4})}, {Feature("o", {4}), Feature("p", {4})});
  EXPECT_EXIT(ConvertSlice(r.converter, *two_out), ::testing::ExitedWithCode(2),
              "^ERROR: s2 has 2 outputs, should be 1\n");
}

}  // namespace
}  // namespace qxdk
