// The second generation's matrix multiply lowering: the split into batches, the 1x1 convolution
// and its views, the fold of long rows on "V31", and the weight read from B in place or copied.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "inst/conv_insts.h"
#include "inst/matrix_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// The configurations the compiler makes; "V3S" among them carries the code "V31".
const V31Config& Config(uint32_t march) {
  // A code that is neither kMarchV31 nor kMarchV3E falls through to "V3S", so a wrong code gives
  // no error here; callers pass one of the three.
  return march_test::RealV31Config(march == kMarchV31 ? "V31" : march == kMarchV3E ? "V3E" : "V3S");
}

// A configuration that still carries the chip code "V3S".
const V31Config& ChipCodedV3S() {
  // Constructed straight from the code instead of being fetched by name as in Config, which is
  // what keeps kMarchV3S in its march field. The refusal test needs that to reach the "unreachable
  // code" report.
  static const V31Config config(kMarchV3S);
  return config;
}

// Where a tensor lies: the first slice of its range and its position, the row of its position
// and the number of slice groups of its range.
struct Place {
  uint32_t slice;
  uint32_t row = 0;
  uint32_t groups = 1;
};

// Puts a tensor into the state that follows layout choice and placement: the layout is flagged as
// determined, both minimum alignments are the given one, the aligned dims are the real dims
// rounded up to it, and range and position start at the same slice.
std::shared_ptr<Tensor> MakePlaced(const V31Config& config, const std::string& name, int32_t kind,
                                   const T4<uint32_t>& dims, uint32_t type, uint32_t layout,
                                   const T4<uint32_t>& alignment, const Place& place) {
  auto t = march_test::MakeTensor(name, kind, dims, type, layout);
  TensorAttributes& a = *t->attributes;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = alignment;
  a.min_sram_layout_alignment = alignment;
  t->SetAlignedDim(dims.AlignCeil(alignment));
  // The range is as wide as one layout block. With a slice_word of 8, an int8 block of 2 x 32 x 4
  // is 256 bytes and takes 32 slices, while a block of 2 x 16 x 4 takes 16.
  const uint32_t width = GetLayoutBlockShape(layout).reduceMultiply() * t->GetElementBitSize() / 8 / config.slice_word;
  t->sram_range = SramRange(width, config.slice_height, place.slice, place.groups);
  t->sram_position = SramPosition(static_cast<int32_t>(place.slice), static_cast<int32_t>(place.row));
  return t;
}

// The part of a matrix multiply that a case may vary. By default A, B and the weight buffer start
// at slices 0, 64 and 128 with one slice group each, and MakeMatmul puts the output at 192, so the
// four stay apart.
struct MatmulShape {
  T4<uint32_t> a{1, 1, 8, 16};  // A (n, h, w, c); B's C is A's C
  uint32_t k = 32;              // B's W: the output channels
  uint32_t b_n = 1;
  uint32_t out_n = 0;  // 0: A's N
  uint32_t out_type = ELEMENT_TYPE_INT8;
  Place b_place{64};
  Place wb_place{128};
  // B loaded and stored by its layout's blocks of 4 channels, as the compiler's B of a product of
  // two features is, instead of by 8 channels; its storage still holds 8-channel multiples.
  bool b_by_blocks = false;
};

// Holds the same tensor objects that the instruction refers to, so a test can change them before
// the lowering and compare the resulting views with them afterwards. Replacing an entry of mm's
// lists does not update the member here.
struct MatmulGraph {
  std::shared_ptr<Tensor> a, b, wb, bias, out;
  std::shared_ptr<MatrixMultiplyInst> mm;
};

// A matrix multiply as the buffer pass leaves it, its tensors in the layouts and alignments the
// march gives them ("V3S" takes those of "V31").
MatmulGraph MakeMatmul(const V31Config& config, const MatmulShape& s) {
  const bool v3e = config.march == kMarchV3E;
  // g is the W block of A and of the output, bw the W block of B. B's W becomes the output's C, so
  // bw is also the output's channel alignment: 17 kernels on "V3E" give 32 aligned output
  // channels.
  const uint32_t g = v3e ? 8 : 16;
  const uint32_t bw = v3e ? 16 : 32;
  const uint32_t a_layout = v3e ? LAYOUT_NHCW_2H8W8C : LAYOUT_NHCW_2H16W8C;
  const uint32_t b_layout = v3e ? LAYOUT_NHWC_2H16W4C : LAYOUT_NHWC_2H32W4C;
  const T4<uint32_t> b_dims(s.b_n, 1, s.k, s.a.c);
  const T4<uint32_t> out_dims(s.out_n == 0 ? s.a.n : s.out_n, s.a.h, s.a.w, s.k);
  // The output's block depends on its element type, so the configuration is asked for the layout;
  // the order type is taken from A's layout so that both tensors share it.
  const uint32_t out_layout =
      config.GetLayoutBySeriesAndElementType(V31Config::L_2H_16W_8C, s.out_type, GetLayoutOrderType(a_layout));
  MatmulGraph m;
  // The H alignment of 2 gives even an A of one row a second row of storage. The fold of long rows
  // writes into that row, so it has to be there.
  m.a = MakePlaced(config, "a", kTensorFeature, s.a, ELEMENT_TYPE_INT8, a_layout, {1, 2, g, 8}, {0});
  m.b = MakePlaced(config, "b", kTensorFeature, b_dims, ELEMENT_TYPE_INT8, b_layout, {1, 2, bw, 8}, s.b_place);
  // Changes the load/store alignment alone; the aligned dims set above stay. With C 9 the storage
  // holds 16 channels, while loading and storing round up to 12.
  if (s.b_by_blocks) m.b->attributes->min_loadstore_alignment = T4<uint32_t>(1, 2, bw, 4);
  m.wb = MakePlaced(config, "Buffer_as_weight_for_mm", kTensorFeature, b_dims, ELEMENT_TYPE_INT8, b_layout,
                    {1, 2, bw, 8}, s.wb_place);
  m.bias = march_test::MakeTensor("Buffer_as_bias_for_mm", kTensorBias, {s.k, 1, 1, 1}, ELEMENT_TYPE_INT32,
                                  LAYOUT_NCHW_8N4C);
  m.out = MakePlaced(config, "out", kTensorFeature, out_dims, s.out_type, out_layout, {1, 2, g, bw}, {192});
  // The lowering finds its operands by place: A, B, the weight buffer, the bias, and after them an
  // optional input C. The refusal test drops the last entry or adds a fifth and expects the run to
  // end.
  m.mm = std::make_shared<MatrixMultiplyInst>("mm", std::vector<std::shared_ptr<Tensor>>{m.a, m.b, m.wb, m.bias},
                                              std::vector<std::shared_ptr<Tensor>>{m.out});
  return m;
}

// Calls the lowering directly and not through the transform list, so what the list adds, such as
// core_id, is not covered by the tests that use this helper.
InstList Lower(const V31Config& config, const MatmulGraph& m) {
  return V31Config::TransformMatrixMultiply(config, m.mm);
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// Looks an Inst up by name instead of by index, so a check holds whether or not a clearing, copy
// or move Inst stands in front of the one it wants. The first match counts.
template <typename T>
const T& As(const InstList& insts, const std::string& name) {
  for (const auto& inst : insts) {
    if (inst->name == name) {
      const T* typed = dynamic_cast<const T*>(inst.get());
      if (typed == nullptr) ADD_FAILURE() << name << " has another kind";
      return *typed;
    }
  }
  ADD_FAILURE() << "no " << name;
  return *dynamic_cast<const T*>(insts.at(0).get());
}

// Expected places come from the tensor's own address calculation, which lets the tests state where
// a batch or row begins without spelling out slices and rows by hand.
SramPosition PositionOf(const V31Config& config, const std::shared_ptr<Tensor>& t, const T4<int32_t>& coord) {
  return t->GetSramPositionOfCoordEx(config, coord, true);
}

const T4<int32_t> kUnit(1, 1, 1, 1);

// One convolution comes out for each batch of the output, and the suffix "_n0", "_n1" appears only
// when there are several. A single batch keeps the plain name "conv_mm", which the other tests
// look up.
TEST(V31MatrixMultiplyTest, BatchesAreLoweredOneByOne) {
  struct Case {
    const char* name;
    uint32_t march;
    T4<uint32_t> a;
    uint32_t out_n;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"V31 one batch", kMarchV31, {1, 1, 8, 16}, 0, {"conv_mm"}},
      {"V31 two batches", kMarchV31, {2, 1, 8, 16}, 0, {"conv_mm_n0", "conv_mm_n1"}},
      {"V3S as V31, two batches", kMarchV3S, {2, 1, 8, 16}, 0, {"conv_mm_n0", "conv_mm_n1"}},
      {"V3E one batch", kMarchV3E, {1, 2, 8, 16}, 0, {"conv_mm"}},
      {"V3E three batches", kMarchV3E, {3, 2, 8, 16}, 0, {"conv_mm_n0", "conv_mm_n1", "conv_mm_n2"}},
  };
  for (const Case& c : kCases) {
    const V31Config& config = Config(c.march);
    MatmulShape shape;
    shape.a = c.a;
    // Exactly one W block of B for the march. Together with 16 channels, an even number of
    // 4-channel groups, this keeps clearing and copy fills out of the list, so the names are those
    // of the convolutions alone.
    shape.k = c.march == kMarchV3E ? 16 : 32;
    shape.b_n = c.a.n;
    const MatmulGraph m = MakeMatmul(config, shape);
    const InstList insts = Lower(config, m);
    ASSERT_EQ(Names(insts), c.names) << c.name;
    for (size_t n = 0; n < insts.size(); ++n) {
      const auto& conv = dynamic_cast<const ConvInst&>(*insts[n]);
      EXPECT_EQ(conv.original_inst, m.mm) << c.name;
      EXPECT_EQ(conv.conv_type, NORMAL) << c.name;
      EXPECT_EQ(conv.kernel, (HwPair<uint32_t>{1, 1})) << c.name;
      EXPECT_EQ(conv.inputs.size(), 3u) << c.name;
      EXPECT_EQ(conv.inputs[2], m.bias) << c.name;
      const Tensor& in = *conv.inputs[0];
      const Tensor& out = *conv.OutputAt();
      EXPECT_EQ(in.name, "pseudo_conv_input_a") << c.name;
      EXPECT_EQ(out.name, "pseudo_conv_output_out") << c.name;
      EXPECT_TRUE(in.IsRoot() && out.IsRoot()) << c.name;
      EXPECT_EQ(in.GetRealDim(), T4<uint32_t>(1, c.a.h, c.a.w, c.a.c)) << c.name;
      EXPECT_EQ(out.GetRealDim(), T4<uint32_t>(1, c.a.h, c.a.w, shape.k)) << c.name;
      // The view is one batch in its real dims but keeps A's aligned dims, N included: two batches
      // of {1, 8, 16} on "V31" still show {2, 2, 16, 16}. Its storage shape is therefore A's own.
      EXPECT_EQ(in.GetAlignedDim(), m.a->GetAlignedDim()) << c.name;
      EXPECT_EQ(in.GetLayout(), m.a->GetLayout()) << c.name;
      const T4<int32_t> at(static_cast<int32_t>(n), 0, 0, 0);
      EXPECT_EQ(in.sram_position, PositionOf(config, m.a, at)) << c.name;
      EXPECT_EQ(out.sram_position, PositionOf(config, m.out, at)) << c.name;
      EXPECT_EQ(in.sram_range, m.a->sram_range) << c.name;
      // B has as many batches as A in these cases, so the weight moves on with the batch as well;
      // compare the next test, where B has one batch and the weight stays in place.
      EXPECT_EQ(conv.inputs[1]->sram_position, PositionOf(config, m.b, at)) << c.name;
    }
  }
}

TEST(V31MatrixMultiplyTest, InputsOfOneBatchAreReadByEveryBatchAndStayUntouched) {
  // A and B of one batch, an output of two whose written region starts at row 2: each batch reads
  // A's rows 2 and 3 where they lie, and A keeps its own place for the Insts that share it.
  const V31Config& config = Config(kMarchV31);
  MatmulShape shape;
  shape.a = {1, 4, 16, 16};
  shape.out_n = 2;
  MatmulGraph m = MakeMatmul(config, shape);
  // A Roi is a begin and a size, not a begin and an end: this one covers rows 2 and 3 of both
  // batches. The convolution views are hence two rows high although A has four.
  m.mm->SetOutputWrittenRoi(Roi({0, 2, 0, 0}, {2, 2, 16, 32}));
  // Taken by value before the lowering, so that a lowering which shifted A or B themselves instead
  // of their views would be noticed.
  const SramPosition a_place = m.a->sram_position;
  const SramPosition b_place = m.b->sram_position;
  const InstList insts = Lower(config, m);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"conv_mm_n0", "conv_mm_n1"}));
  EXPECT_EQ(m.a->sram_position, a_place);
  EXPECT_EQ(m.b->sram_position, b_place);
  for (int32_t n = 0; n < 2; ++n) {
    const auto& conv = dynamic_cast<const ConvInst&>(*insts[static_cast<size_t>(n)]);
    EXPECT_EQ(conv.inputs[0]->GetRealDim(), T4<uint32_t>(1, 2, 16, 16));
    // Batch 0 of A for both values of n, since A has no second batch, while the output coordinate
    // below does move with n.
    EXPECT_EQ(conv.inputs[0]->sram_position, PositionOf(config, m.a, {0, 2, 0, 0})) << n;
    EXPECT_EQ(conv.OutputAt()->sram_position, PositionOf(config, m.out, {n, 2, 0, 0})) << n;
    EXPECT_EQ(conv.inputs[1]->sram_position, b_place) << n;
  }
}

TEST(V31MatrixMultiplyTest, QuantisationGoesToTheConvolution) {
  const V31Config& config = Config(kMarchV31);
  for (uint32_t batches : {1u, 2u}) {
    MatmulShape shape;
    shape.a = {batches, 1, 8, 16};
    MatmulGraph m = MakeMatmul(config, shape);
    kernel::SQuantiParam param;
    param.accu_right_shift = {3};
    m.mm->SetSQuantiParam(param);
    m.mm->enable_rounding_ = true;
    for (const auto& inst : Lower(config, m)) {
      const auto& conv = dynamic_cast<const ConvInst&>(*inst);
      ASSERT_NE(conv.sq_param, nullptr) << batches;
      // Each convolution needs a record of its own with equal contents; sharing the matrix
      // multiply's record would let a later change to one reach the other.
      EXPECT_NE(conv.sq_param, m.mm->sq_param) << batches;
      EXPECT_EQ(conv.sq_param->accu_right_shift, param.accu_right_shift) << batches;
      EXPECT_TRUE(conv.enable_rounding) << batches;
    }
    // Without a record the shift form rounds by the matrix multiply's flag all the same.
    for (bool rounding : {true, false}) {
      MatmulGraph plain = MakeMatmul(config, shape);
      plain.mm->enable_rounding_ = rounding;
      for (const auto& inst : Lower(config, plain)) {
        const auto& conv = dynamic_cast<const ConvInst&>(*inst);
        EXPECT_EQ(conv.sq_param, nullptr) << batches;
        EXPECT_EQ(conv.enable_rounding, rounding) << batches;
      }
    }
  }
}

// On "V31" a row of 32 or more columns is cut in two: the second part moves to row 1 of A's
// storage, the convolution runs on the narrower shape, and a second fill puts that part of the
// result back. For w 64, two rows of 32 columns are convolved as four rows of 16, 64 positions
// either way.
TEST(V31MatrixMultiplyTest, LongRowsFoldOnV31Only) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t w;
    uint32_t out_type;
    bool folded;
    // half is the number of columns that stay in row 0, rest the number moved to row 1, and
    // together they are w. The cut falls on a 16-column block: 33 columns occupy three blocks, so
    // two stay (32) and 1 column moves.
    uint32_t half, rest;
    T4<uint32_t> conv_in_real, conv_in_aligned;
    uint32_t conv_out_layout;
  };
  const Case kCases[] = {
      // Two blocks in each row: they pair up into views four rows high.
      {"V31 w 32", kMarchV31, 32, ELEMENT_TYPE_INT8, true, 16, 16, {1, 4, 16, 16}, {1, 4, 16, 16}, LAYOUT_NCWH_2H16W8C},
      // Three blocks in A's row: two rows as they are.
      {"V31 w 33", kMarchV31, 33, ELEMENT_TYPE_INT8, true, 32, 1, {1, 2, 32, 16}, {1, 2, 48, 16}, LAYOUT_NCWH_2H16W8C},
      {"V31 w 64 int16 output",
       kMarchV31,
       64,
       ELEMENT_TYPE_INT16,
       true,
       32,
       32,
       {1, 4, 16, 16},
       {1, 4, 32, 16},
       LAYOUT_NCWH_2H16W4C},
      {"V31 w 31", kMarchV31, 31, ELEMENT_TYPE_INT8, false, 0, 0, {1, 1, 31, 16}, {1, 2, 32, 16}, LAYOUT_NHCW_2H16W8C},
      {"V3E w 64", kMarchV3E, 64, ELEMENT_TYPE_INT8, false, 0, 0, {1, 1, 64, 16}, {1, 2, 64, 16}, LAYOUT_NHCW_2H8W8C},
  };
  for (const Case& c : kCases) {
    const V31Config& config = Config(c.march);
    MatmulShape shape;
    shape.a = {1, 1, c.w, 16};
    shape.k = c.march == kMarchV3E ? 16 : 32;
    shape.out_type = c.out_type;
    const MatmulGraph m = MakeMatmul(config, shape);
    const InstList insts = Lower(config, m);
    const auto& conv = As<ConvInst>(insts, "conv_mm");
    const Tensor& conv_in = *conv.inputs[0];
    EXPECT_EQ(conv_in.GetRealDim(), c.conv_in_real) << c.name;
    EXPECT_EQ(conv_in.GetAlignedDim(), c.conv_in_aligned) << c.name;
    EXPECT_EQ(conv.OutputAt()->GetLayout(), c.conv_out_layout) << c.name;
    // A 1x1 convolution keeps H and W, so the output view must have the input view's folded shape,
    // with the kernels as its channels.
    EXPECT_EQ(conv.OutputAt()->GetRealDim(), (T4<uint32_t>(1, c.conv_in_real.h, c.conv_in_real.w, shape.k))) << c.name;
    // Folded or not, the convolution starts reading at A's own place; the fold rearranges columns
    // inside A's storage and needs no extra buffer.
    EXPECT_EQ(conv_in.sram_position, m.a->sram_position) << c.name;
    if (!c.folded) {
      EXPECT_EQ(Names(insts), (std::vector<std::string>{"conv_mm"})) << c.name;
      continue;
    }
    EXPECT_EQ(conv_in.GetLayout(), LAYOUT_NCWH_2H16W8C) << c.name;
    // The order matters: the convolution reads the row that the first fill writes, and the last
    // fill reads the row that the convolution writes.
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"fetch_back_half_w_to_h_a", "conv_mm", "fetch_back_h_to_w_out"}))
        << c.name;
    const int32_t half = static_cast<int32_t>(c.half);
    const int32_t rest = static_cast<int32_t>(c.rest);
    const int32_t w = static_cast<int32_t>(c.w);

    const auto& fold = As<SliceFillInst>(insts, "fetch_back_half_w_to_h_a");
    EXPECT_EQ(fold.inputs[0]->name, "pseudo_Input_fetch_back_half_w_to_h_a") << c.name;
    EXPECT_EQ(fold.OutputAt()->name, "pseudo_Output_fetch_back_half_w_to_h_a") << c.name;
    EXPECT_EQ(fold.begin_, T4<int32_t>(0, 0, half, 0)) << c.name;
    EXPECT_EQ(fold.end_, T4<int32_t>(1, 1, w, 16)) << c.name;
    EXPECT_EQ(fold.step_, kUnit) << c.name;
    // Row 1 lies outside A's real height of 1 but inside its aligned height of 2. Ends are
    // exclusive, so for w 33 column 32 alone goes to column 0 of row 1.
    EXPECT_EQ(fold.output_begin_, T4<int32_t>(0, 1, 0, 0)) << c.name;
    EXPECT_EQ(fold.output_end_, T4<int32_t>(1, 2, rest, 16)) << c.name;
    EXPECT_EQ(fold.output_step_, kUnit) << c.name;
    EXPECT_EQ(fold.work_mode_, 6) << c.name;
    EXPECT_EQ(fold.GetOutputWrittenRoi(), Roi({0, 1, 0, 0}, {1, 1, c.rest, 16})) << c.name;
    EXPECT_EQ(fold.original_inst, m.mm) << c.name;
    // Source and target are two views of the same storage, equal in place, aligned dims and
    // layout. The fill is a copy within A, from row 0 to row 1.
    for (const Tensor* view : {fold.inputs[0].get(), fold.OutputAt()}) {
      EXPECT_EQ(view->sram_position, m.a->sram_position) << c.name;
      EXPECT_EQ(view->GetAlignedDim(), m.a->GetAlignedDim()) << c.name;
      EXPECT_EQ(view->GetLayout(), m.a->GetLayout()) << c.name;
    }

    const auto& unfold = As<SliceFillInst>(insts, "fetch_back_h_to_w_out");
    EXPECT_EQ(unfold.inputs[0]->name, "pseudo_Input_fetch_back_h_to_w_out") << c.name;
    EXPECT_EQ(unfold.OutputAt()->name, "pseudo_Output_fetch_back_h_to_w_out") << c.name;
    // The mirror image of the fold, now on the output with its 32 channels: what was the fold's
    // target region is the source here, and the other way round.
    EXPECT_EQ(unfold.begin_, T4<int32_t>(0, 1, 0, 0)) << c.name;
    EXPECT_EQ(unfold.end_, T4<int32_t>(1, 2, rest, 32)) << c.name;
    EXPECT_EQ(unfold.output_begin_, T4<int32_t>(0, 0, half, 0)) << c.name;
    EXPECT_EQ(unfold.output_end_, T4<int32_t>(1, 1, w, 32)) << c.name;
    EXPECT_EQ(unfold.work_mode_, 6) << c.name;
    // Covers just the columns from half onwards, because the convolution has already left the
    // first part of row 0 where the output wants it.
    EXPECT_EQ(unfold.GetOutputWrittenRoi(), Roi({0, 0, half, 0}, {1, 1, c.w - c.half, 32})) << c.name;
    EXPECT_EQ(unfold.OutputAt()->sram_position, m.out->sram_position) << c.name;
    EXPECT_EQ(unfold.OutputAt()->GetLayout(), m.out->GetLayout()) << c.name;
  }
}

// The channels are first rounded up to 4 and then counted in groups of 4; an odd count gets one
// more group of zeros. 12 channels make 3 groups and are filled, while 13 round up to 16, make 4
// groups and are not.
TEST(V31MatrixMultiplyTest, AnOddNumberOfFourChannelGroupsIsClearedBehindB) {
  struct Case {
    uint32_t march;
    uint32_t channels;
    bool fill;
  };
  const Case kCases[] = {{kMarchV31, 12, true},  {kMarchV31, 4, true},  {kMarchV31, 8, false}, {kMarchV31, 13, false},
                         {kMarchV31, 16, false}, {kMarchV3E, 12, true}, {kMarchV3E, 20, true}, {kMarchV3E, 13, false}};
  for (const Case& c : kCases) {
    const V31Config& config = Config(c.march);
    const bool v3e = c.march == kMarchV3E;
    const std::string label = std::string(v3e ? "V3E" : "V31") + " C " + std::to_string(c.channels);
    MatmulShape shape;
    shape.a = {1, 1, 8, c.channels};
    // Two W blocks of B on "V31" and four on "V3E", so the fill has to clear the group behind each
    // block and not just behind the first. On "V3E" this width also brings in the copy, hence the
    // check that the fill comes first.
    shape.k = 64;
    const MatmulGraph m = MakeMatmul(config, shape);
    const InstList insts = Lower(config, m);
    if (!c.fill) {
      EXPECT_EQ(dynamic_cast<const SetConstantInst*>(insts.at(0).get()), nullptr) << label;
      continue;
    }
    ASSERT_EQ(insts.at(0)->name, "set_some_constant_zero_input_b_mm") << label;
    const auto& fill = dynamic_cast<const SetConstantInst&>(*insts[0]);
    EXPECT_TRUE(fill.inputs.empty()) << label;
    EXPECT_EQ(fill.constant_value_, 0) << label;
    EXPECT_EQ(fill.constant_mode_, 1) << label;
    EXPECT_EQ(fill.original_inst, m.mm) << label;
    const Tensor& zero = *fill.OutputAt();
    EXPECT_EQ(zero.name, "set_some_constant_zero_b") << label;
    EXPECT_TRUE(zero.IsRoot()) << label;
    EXPECT_EQ(zero.GetLayout(), v3e ? LAYOUT_NHWC_2H8W8C : LAYOUT_NHWC_2H16W8C) << label;
    // B's W blocks: 64 / 32 on V31, 64 / 16 on V3E; its 4-channel blocks of the aligned C.
    const uint32_t w_blocks = v3e ? 4 : 2;
    // The fill sees each 4-channel block of B as one 8-channel block of half the width, equal in
    // bytes. For 12 channels the aligned C is 16, so 4 blocks, and the view's aligned C is 32.
    // That keeps the distance between W blocks equal to B's, while the real C of 8 limits the
    // writing to one block in each.
    const uint32_t c_blocks = AlignCeil<uint32_t>(c.channels, 8) / 4;
    const uint32_t g = v3e ? 8 : 16;
    EXPECT_EQ(zero.GetRealDim(), T4<uint32_t>(1, 2, g * w_blocks, 8)) << label;
    EXPECT_EQ(zero.GetAlignedDim(), T4<uint32_t>(1, 2, g * w_blocks, 8 * c_blocks)) << label;
    EXPECT_EQ(zero.attributes->min_loadstore_alignment, T4<uint32_t>(1, 2, g, 8)) << label;
    EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, zero.GetRealDim())) << label;
    EXPECT_EQ(zero.sram_range, m.b->sram_range) << label;
    // One 4-channel group takes one row, so the group to clear begins in the row right after B's
    // own: row 3 for 12 channels, counted from B's row 0.
    const int32_t groups = static_cast<int32_t>(AlignCeil<uint32_t>(c.channels, 4) / 4);
    EXPECT_EQ(zero.sram_position, SramPosition(64, groups)) << label;
  }
}

// The weight is B itself when one block row of B can serve as is, otherwise a packed copy in the
// buffer. "V31" copies when B spans two slice groups, "V3E" when the region is wider than one
// 16-column block, so 16 is read in place and 17 is copied.
TEST(V31MatrixMultiplyTest, WeightIsReadInPlaceOrCopied) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t k;
    Place b_place;
    Place wb_place;
    std::vector<std::string> names;
    T4<uint32_t> copy_in, copy_out;  // of the copy fill, when there is one
    T4<int32_t> copy_out_begin, copy_out_end;
    SramRange range;
    SramPosition position;
    // The kernels rounded up to blocks of 32: 48 and 40 give 64, and 16 and 17 give 32.
    T4<uint32_t> weight_aligned;
  };
  // Has to equal the configurations' slice_height, since the expected ranges are compared as a
  // whole.
  const uint32_t sh = 1024;
  const Case kCases[] = {
      {"V31 B in one slice group",
       kMarchV31,
       48,
       {64, 5},
       {128},
       {"conv_mm"},
       {},
       {},
       {},
       {},
       SramRange(16, sh, 64, 1),
       SramPosition(64, 5),
       {64, 1, 1, 16}},
      // Rows 0 of B's blocks go to rows 1 of the buffer's blocks, slices 144 to 159.
      {"V31 B over two slice groups",
       kMarchV31,
       48,
       {64, 0, 2},
       {128, 3, 2},
       {"Copy_b", "conv_mm"},
       {1, 2, 32, 32},
       {1, 2, 32, 32},
       {0, 1, 0, 0},
       {1, 2, 32, 32},
       SramRange(16, sh, 144, 2),
       SramPosition(144, 3),
       {64, 1, 1, 16}},
      {"V3E region 16 wide",
       kMarchV3E,
       16,
       {64, 7},
       {128},
       {"conv_mm"},
       {},
       {},
       {},
       {},
       SramRange(16, sh, 64, 1),
       SramPosition(64, 7),
       {32, 1, 1, 16}},
      // Two of B's W blocks; their rows 0 pair up in one block row of the buffer.
      {"V3E region 17 wide",
       kMarchV3E,
       17,
       {64},
       {128, 9, 2},
       {"Copy_b", "conv_mm"},
       {1, 4, 8, 32},
       {1, 2, 8, 32},
       {0, 0, 0, 0},
       {1, 2, 8, 32},
       SramRange(16, sh, 128, 2),
       SramPosition(128, 9),
       {32, 1, 1, 16}},
      {"V3E region 40 wide",
       kMarchV3E,
       40,
       {64},
       {128},
       {"Copy_b", "conv_mm"},
       {1, 6, 8, 32},
       // Three W blocks of B: three rows of the target's four.
       {1, 4, 8, 32},
       {0, 0, 0, 0},
       {1, 3, 8, 32},
       SramRange(16, sh, 128, 1),
       SramPosition(128, 0),
       {64, 1, 1, 16}},
  };
  for (const Case& c : kCases) {
    const V31Config& config = Config(c.march);
    MatmulShape shape;
    shape.a = {1, 1, 8, 16};
    shape.k = c.k;
    shape.b_place = c.b_place;
    shape.wb_place = c.wb_place;
    const MatmulGraph m = MakeMatmul(config, shape);
    const InstList insts = Lower(config, m);
    ASSERT_EQ(Names(insts), c.names) << c.name;
    const auto& conv = As<ConvInst>(insts, "conv_mm");
    const Tensor& weight = *conv.inputs[1];
    EXPECT_EQ(weight.name, "Weight_b") << c.name;
    EXPECT_TRUE(weight.IsRoot()) << c.name;
    EXPECT_EQ(weight.GetTensorType(), kTensorSramBuffer) << c.name;
    EXPECT_EQ(weight.GetLayout(), LAYOUT_NCWH_32N4C) << c.name;
    EXPECT_EQ(weight.GetRealDim(), T4<uint32_t>(c.k, 1, 1, 16)) << c.name;
    EXPECT_EQ(weight.GetAlignedDim(), c.weight_aligned) << c.name;
    EXPECT_EQ(weight.attributes->stage_dim_a, T4<uint32_t>(32, 1, 1, 4)) << c.name;
    EXPECT_EQ(weight.GetMinAlignment(), T4<uint32_t>(32, 1, 1, 4)) << c.name;
    EXPECT_EQ(weight.sram_range, c.range) << c.name;
    EXPECT_EQ(weight.sram_position, c.position) << c.name;
    // A single name means the weight was read in place, so there is no copy fill to look at.
    if (c.names.size() == 1) continue;

    const auto& copy = As<SliceFillInst>(insts, "Copy_b");
    const Tensor& in = *copy.inputs[0];
    const Tensor& out = *copy.OutputAt();
    EXPECT_EQ(in.name, "pseudo_Copy_input_b") << c.name;
    EXPECT_EQ(out.name, "pseudo_Copy_output_b") << c.name;
    // B's 4-channel blocks are viewed through 8-channel ones of the same size: 2 x 32 x 4 and 2 x
    // 16 x 8 are both 256 bytes on "V31", 2 x 16 x 4 and 2 x 8 x 8 both 128 on "V3E".
    const uint32_t basic = c.march == kMarchV3E ? LAYOUT_NHWC_2H8W8C : LAYOUT_NHWC_2H16W8C;
    EXPECT_EQ(in.GetLayout(), basic) << c.name;
    EXPECT_EQ(out.GetLayout(), basic) << c.name;
    EXPECT_EQ(in.GetRealDim(), c.copy_in) << c.name;
    EXPECT_EQ(out.GetRealDim(), c.copy_out) << c.name;
    EXPECT_EQ(out.GetAlignedDim(), c.copy_out) << c.name;
    EXPECT_EQ(in.sram_position, m.b->sram_position) << c.name;
    EXPECT_EQ(in.sram_range, m.b->sram_range) << c.name;
    EXPECT_EQ(out.sram_position, m.wb->sram_position) << c.name;
    EXPECT_EQ(out.sram_range, m.wb->sram_range) << c.name;
    EXPECT_EQ(copy.begin_, T4<int32_t>(0, 0, 0, 0)) << c.name;
    EXPECT_EQ(copy.end_, T4<int32_t>(0, 0, 0, 0) + c.copy_in) << c.name;
    // B has one real row, so the second row of each two-row block is padding. A step of 2 in H
    // takes row 0 of each block and leaves the padding out.
    EXPECT_EQ(copy.step_, T4<int32_t>(1, 2, 1, 1)) << c.name;
    // On "V31" the copy lands in row 1 of the buffer's blocks, 16 slices further on, which is why
    // the weight starts at slice 144 for a buffer at 128. On "V3E" the rows taken from B are
    // packed from row 0, two to a block.
    EXPECT_EQ(copy.output_begin_, c.copy_out_begin) << c.name;
    EXPECT_EQ(copy.output_end_, c.copy_out_end) << c.name;
    EXPECT_EQ(copy.output_step_, kUnit) << c.name;
    EXPECT_EQ(copy.work_mode_, 6) << c.name;
    // The region covers the whole target view even where the fill writes less: row 1 alone on
    // "V31", and three rows of four for the region 40 wide on "V3E".
    EXPECT_EQ(copy.GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, c.copy_out)) << c.name;
  }
}

// Copy_b fills the upper 16 slices of each 32-slice group: 144, 176 and 208 for three groups. The
// weight is 16 slices wide and continues at 160 and 176, so the later parts are moved there. The
// move into 160 must run first, because the next one overwrites slices 176 to 191, which it reads.
TEST(V31MatrixMultiplyTest, RowsPastTheBuffersFirstSliceGroupAreMovedGroupByGroup) {
  // V31 copies: B of 257 W blocks of 4 rows each; the buffer from slice 128.
  struct Case {
    const char* name;
    uint32_t k;
    Place wb_place;
    std::vector<std::string> moves;
    std::vector<uint32_t> move_channels;  // 8 x the rows of each move
    // The group that receives a move and the H row within it. Both moves of the long case go to
    // the group at 160: the first to row 0, slices 160 to 175, the second to row 1, slices 176 to
    // 191.
    std::vector<uint32_t> out_slices;
    std::vector<int32_t> out_rows;
  };
  const Case kCases[] = {
      {"rows within the first group", 64, {128, 0, 2}, {}, {}, {}, {}},
      // 1028 rows from row 1023: 1027 rows left over, in groups of 1024 and 3.
      {"two groups left over",
       32 * 257,
       {128, 1023, 3},
       {"move_a_sram_group_Buffer_as_weight_for_mm_160", "move_a_sram_group_Buffer_as_weight_for_mm_192"},
       {8 * 1024, 8 * 3},
       {160, 160},
       {0, 1}},
      // One slice group: the rows past it are not moved.
      {"one group", 64, {128, 1020, 1}, {}, {}, {}, {}},
  };
  const V31Config& config = Config(kMarchV31);
  for (const Case& c : kCases) {
    MatmulShape shape;
    shape.k = c.k;
    // Two slice groups for B are what makes "V31" copy at all; with one group the weight would be
    // read in place and there would be nothing to move.
    shape.b_place = {64, 0, 2};
    shape.wb_place = c.wb_place;
    const MatmulGraph m = MakeMatmul(config, shape);
    const InstList insts = Lower(config, m);
    std::vector<std::string> expected{"Copy_b"};
    expected.insert(expected.end(), c.moves.begin(), c.moves.end());
    expected.push_back("conv_mm");
    ASSERT_EQ(Names(insts), expected) << c.name;
    const auto& conv = As<ConvInst>(insts, "conv_mm");
    EXPECT_EQ(conv.inputs[1]->sram_position, SramPosition(144, static_cast<int32_t>(c.wb_place.row))) << c.name;
    EXPECT_EQ(conv.inputs[1]->sram_range, SramRange(16, 1024, 144, c.wb_place.groups)) << c.name;
    for (size_t i = 0; i < c.moves.size(); ++i) {
      const auto& move = As<SliceFillInst>(insts, c.moves[i]);
      const T4<uint32_t> d(1, 2, 16, c.move_channels[i]);
      // Move i reads group i + 1 of the buffer. The first group is skipped because its part
      // already lies where the weight begins.
      const uint32_t source = 128 + 32 * static_cast<uint32_t>(i + 1);
      for (const Tensor* view : {move.inputs[0].get(), move.OutputAt()}) {
        EXPECT_EQ(view->GetRealDim(), d) << c.moves[i];
        EXPECT_EQ(view->GetAlignedDim(), d) << c.moves[i];
        EXPECT_EQ(view->GetMinAlignment(), T4<uint32_t>(1, 2, 16, 8)) << c.moves[i];
        EXPECT_EQ(view->GetLayout(), LAYOUT_NHWC_2H16W8C) << c.moves[i];
      }
      EXPECT_EQ(move.inputs[0]->name, "pseudo_Move_a_sram_group_input_Buffer_as_weight_for_mm");
      EXPECT_EQ(move.OutputAt()->name, "pseudo_Move_a_sram_group_output_Buffer_as_weight_for_mm");
      EXPECT_EQ(move.inputs[0]->sram_range, SramRange::OneGroup(32, 1024, source)) << c.moves[i];
      EXPECT_EQ(move.inputs[0]->sram_position, SramPosition(static_cast<int32_t>(source), 0)) << c.moves[i];
      EXPECT_EQ(move.OutputAt()->sram_range, SramRange::OneGroup(32, 1024, c.out_slices[i])) << c.moves[i];
      EXPECT_EQ(move.OutputAt()->sram_position, SramPosition(static_cast<int32_t>(c.out_slices[i]), 0)) << c.moves[i];
      // Reads row 1 of the source group, the row that Copy_b wrote; with H ending at 2 it is the
      // one row taken.
      EXPECT_EQ(move.begin_, T4<int32_t>(0, 1, 0, 0)) << c.moves[i];
      EXPECT_EQ(move.end_, T4<int32_t>(0, 0, 0, 0) + d) << c.moves[i];
      EXPECT_EQ(move.step_, T4<int32_t>(1, 2, 1, 1)) << c.moves[i];
      const T4<int32_t> out_begin(0, c.out_rows[i], 0, 0);
      EXPECT_EQ(move.output_begin_, out_begin) << c.moves[i];
      EXPECT_EQ(move.output_end_, T4<int32_t>(1, c.out_rows[i] + 1, 16, static_cast<int32_t>(c.move_channels[i])))
          << c.moves[i];
      EXPECT_EQ(move.output_step_, kUnit) << c.moves[i];
      EXPECT_EQ(move.GetOutputWrittenRoi(), Roi(out_begin, {1, 1, 16, c.move_channels[i]})) << c.moves[i];
      EXPECT_EQ(move.work_mode_, 6) << c.moves[i];
    }
  }
}

TEST(V31MatrixMultiplyTest, TheLoweringRunsFromTheTransformList) {
  const V31Config& config = Config(kMarchV31);
  const MatmulGraph m = MakeMatmul(config, MatmulShape{});
  // Set before the run to show that the list hands the matrix multiply's core on to the Inst that
  // replaces it.
  m.mm->core_id = 1;
  const InstList insts = config.TransformInsts({m.mm});
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"conv_mm"}));
  EXPECT_EQ(insts[0]->core_id, 1);
  EXPECT_EQ(insts[0]->original_inst, m.mm);
}

// These are starting values. The fill that clears behind B is expected with mode 1, so whoever
// makes a fill this way has to set the mode afterwards.
TEST(V31MatrixMultiplyTest, ANewSetConstantFillHasValueAndModeZero) {
  auto out = march_test::MakeFeature("out", {1, 2, 16, 8});
  const std::shared_ptr<SetConstantInst> fill = MakeSetConstantInst("fill", {}, {out});
  EXPECT_EQ(fill->name, "fill");
  EXPECT_TRUE(fill->inputs.empty());
  EXPECT_EQ(fill->outputs, (std::vector<std::shared_ptr<Tensor>>{out}));
  EXPECT_EQ(fill->constant_value_, 0);
  EXPECT_EQ(fill->constant_mode_, 0);
  EXPECT_EQ(fill->GetType(), SET_CONSTANT);
}

// Two ways of refusing are told apart: a model that is not supported ends the process with exit
// code 1, while a broken precondition or a range error aborts it. The message has to match as
// well, so an abort for another reason does not pass.
TEST(V31MatrixMultiplyDeathTest, RefusedMatrixMultiplies) {
  struct Case {
    const char* name;
    uint32_t march;
    // A plain function pointer, so the lambdas below cannot capture anything and fetch the
    // configuration themselves where they need one.
    void (*edit)(MatmulGraph&);
    int exit_code;  // 0: killed by SIGABRT
    const char* message;
  };
  const Case kCases[] = {
      {"V31 input C", kMarchV31,
       [](MatmulGraph& m) {
         m.mm->has_sumin_ = true;
         m.mm->inputs.push_back(m.out);
       },
       1, "^unsupported model: The third input C is unsupported yet.\n$"},
      {"V3E batched input C", kMarchV3E,
       [](MatmulGraph& m) {
         m.mm->has_sumin_ = true;
         m.mm->inputs.push_back(m.out);
         // Two output batches over an A of one batch lead into the lowering by batches, so the
         // refusal of input C is checked on that path too. The earlier output tensor serves as C.
         m.mm->outputs[0] = MakePlaced(Config(kMarchV3E), "out2", kTensorFeature, {2, 1, 8, 32}, ELEMENT_TYPE_INT8,
                                       LAYOUT_NHCW_2H8W8C, {1, 2, 8, 16}, {192});
       },
       1, "^unsupported model: The third input C is unsupported yet.\n$"},
      {"V31 batched input C without a fifth input", kMarchV31,
       [](MatmulGraph& m) {
         // The flag announces an input C, but no fifth input is added, so the count in the message
         // stays at 4.
         m.mm->has_sumin_ = true;
         m.mm->outputs[0] = MakePlaced(Config(kMarchV31), "out2", kTensorFeature, {2, 1, 8, 32}, ELEMENT_TYPE_INT8,
                                       LAYOUT_NHCW_2H16W8C, {1, 2, 16, 32}, {192});
       },
       0, "Invalid matmul input number, the inst has input c, but the input number is 4"},
      {"V31 B of two rows", kMarchV31,
       [](MatmulGraph& m) {
         m.b->ResetRealDim({1, 2, 32, 16});
       },
       0, "second input \\(B\\) dim N and H must be 1"},
      {"V3E int16 A", kMarchV3E, [](MatmulGraph& m) { m.a->attributes->element_type = ELEMENT_TYPE_INT16; }, 0,
       "input \\(A,B\\) element type must be int8"},
      {"V31 B in the layout of A", kMarchV31, [](MatmulGraph& m) { m.b->attributes->layout = LAYOUT_NHCW_2H16W8C; }, 0,
       "first input \\(A\\) layout must be NHCW_2H16W8C, second input \\(B\\) layout must be NHWC_2H32W4C"},
      {"V3E A in the layout of V31", kMarchV3E, [](MatmulGraph& m) { m.a->attributes->layout = LAYOUT_NHCW_2H16W8C; },
       0, "first input \\(A\\) layout must be 2H8W8C, second input \\(B\\) layout must be 2H16W4C"},
      {"V3S by its chip code", kMarchV3S, [](MatmulGraph&) {}, 0, "unreachable code"},
      {"V31 three inputs", kMarchV31, [](MatmulGraph& m) { m.mm->inputs.pop_back(); }, 0, "out_of_range"},
  };
  for (const Case& c : kCases) {
    // Config would return the "V3S" configuration that carries the code "V31", and that one is
    // lowered normally; the refusal needs the configuration with the chip code.
    const V31Config& config = c.march == kMarchV3S ? ChipCodedV3S() : Config(c.march);
    MatmulGraph m = MakeMatmul(config, MatmulShape{});
    c.edit(m);
    // A range error ends the run as it does in the compiler.
    const auto lower = [&]() noexcept { Lower(config, m); };
    if (c.exit_code != 0) {
      EXPECT_EXIT(lower(), ExitedWithCode(c.exit_code), c.message) << c.name;
    } else {
      EXPECT_EXIT(lower(), KilledBySignal(SIGABRT), c.message) << c.name;
    }
  }
}

// ---- On the SRAM model ----

// Runs the weight preparation (every Inst in front of the convolution) on B's values and checks
// that the weight the convolution reads holds B[0, 0, k, c] at (k, 0, 0, c), zeros in the
// channels the clearing covers, and that no byte outside the written regions changed.
void CheckWeightBytes(const V31Config& config, const MatmulShape& shape, uint32_t seed,
                      const std::vector<std::string>& expected_names) {
  const std::string label = std::string(config.march == kMarchV3E ? "V3E" : "V31") + " K " + std::to_string(shape.k) +
                            " C " + std::to_string(shape.a.c) + " B row " + std::to_string(shape.b_place.row) +
                            " buffer row " + std::to_string(shape.wb_place.row);
  SCOPED_TRACE(label);
  const MatmulGraph m = MakeMatmul(config, shape);
  testing::SramModel sram(config, 0x5a);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> value(-128, 127);
  std::vector<int64_t> b_values(m.b->GetRealDim().reduceMultiply());
  for (int64_t& v : b_values) v = value(random);
  sram.Write(*m.b, b_values);
  // The snapshot is taken after B has been written, so that B's own values do not show up as
  // changes made by the preparation.
  const std::vector<uint8_t> before = sram.bytes();

  const InstList insts = Lower(config, m);
  InstList preparation;
  for (const auto& inst : insts) {
    // The convolution itself is not run; its weight operand is read straight from the model once
    // the preparation is done.
    if (inst->GetType() == CONV) break;
    preparation.push_back(inst);
  }
  ASSERT_EQ(Names(preparation), expected_names);
  std::set<uint64_t> written;
  for (const auto& inst : preparation) {
    sram.Run(*inst);
    const Tensor& out = *inst->OutputAt();
    const Roi region = inst->GetOutputWrittenRoi();
    // The addresses of all preparation steps are gathered in one set, and the check below goes one
    // way: a changed byte must lie in some written region, but a byte in a region may well keep
    // its value.
    for (uint64_t address : sram.RegionAddresses(out, out.RoiFromParent(region))) written.insert(address);
  }
  for (uint64_t address : sram.ChangedSince(before)) {
    ASSERT_EQ(written.count(address), 1u) << "byte " << address << " changed outside the written regions";
  }
  // B must survive its own preparation. The clearing fill works in B's storage and may touch the
  // padding behind the channels, not the values.
  EXPECT_EQ(sram.Read(*m.b), b_values);

  const auto& conv = As<ConvInst>(insts, "conv_mm");
  const Tensor& weight = *conv.inputs[1];
  const uint32_t k = shape.k;
  const uint32_t c = shape.a.c;
  // The weight's channels are B's rounded up to 8, so w_values has rows of c8 entries while
  // b_values has rows of c.
  const uint32_t c8 = AlignCeil<uint32_t>(c, 8);
  ASSERT_EQ(weight.GetRealDim(), T4<uint32_t>(k, 1, 1, c8));
  const std::vector<int64_t> w_values = sram.Read(weight);
  // Bit 2 of the rounded channel count tells whether the number of 4-channel groups is odd: 12 & 4
  // is 4, so a group was cleared, and 16 & 4 is 0, so none was.
  const bool cleared = (AlignCeil<uint32_t>(c, 4) & 4) != 0;
  for (uint32_t n = 0; n < k; ++n) {
    for (uint32_t ch = 0; ch < c8; ++ch) {
      const int64_t got = w_values[static_cast<size_t>(n) * c8 + ch];
      // The real channels must match B. Of the rest, just the cleared group is checked: with C 9
      // channels 12 to 15 must be zero, while 9 to 11 share a group with real data and may hold
      // anything.
      if (ch < c) {
        ASSERT_EQ(got, b_values[static_cast<size_t>(n) * c + ch]) << "weight (" << n << ", " << ch << ")";
      } else if (cleared && ch >= AlignCeil<uint32_t>(c, 4)) {
        ASSERT_EQ(got, 0) << "weight (" << n << ", " << ch << ")";
      }
    }
  }
}

TEST(V31MatrixMultiplySramTest, TheWeightHoldsBsValues) {
  struct Case {
    uint32_t march;
    uint32_t k, c;
    Place b_place, wb_place;
    std::vector<std::string> names;
    bool b_by_blocks = false;
  };
  const std::string zero = "set_some_constant_zero_input_b_mm";
  // The number that ends a move's name is the first slice of the group it reads. In the case of
  // 100 kernels with 13 channels, 4 blocks of 32 kernels times 4 rows make 16 rows; from row 1019
  // five fit into the first group, and the other 11 need the move from 160.
  const std::string move = "move_a_sram_group_Buffer_as_weight_for_mm_";
  const Case kCases[] = {
      // In place: B in one slice group.
      {kMarchV31, 70, 16, {64, 17}, {128}, {}},
      {kMarchV31, 32, 12, {64, 0}, {128}, {zero}},
      {kMarchV31, 40, 5, {64, 1000}, {128}, {}},
      {kMarchV31, 9, 20, {64, 3}, {128}, {zero}},
      // Copied: B over two slice groups, the buffer within its first one or past it.
      {kMarchV31, 64, 12, {64, 0, 2}, {128, 0, 2}, {zero, "Copy_b"}},
      {kMarchV31, 100, 13, {64, 1020, 2}, {128, 1019, 2}, {"Copy_b", move + "160"}},
      {kMarchV31, 8224, 16, {64, 0, 2}, {128, 1023, 3}, {"Copy_b", move + "160", move + "192"}},
      {kMarchV3E, 16, 12, {64, 9}, {128}, {zero}},
      {kMarchV3E, 5, 8, {64, 0}, {128}, {}},
      {kMarchV3E, 17, 16, {64, 0}, {128, 5}, {"Copy_b"}},
      {kMarchV3E, 40, 16, {64, 0}, {128, 5}, {"Copy_b"}},
      {kMarchV3E, 64, 4, {64, 0}, {128, 0, 2}, {zero, "Copy_b"}},
      // Copied with an odd number of B's 4-channel groups behind more than one block of 32 kernels:
      // each block of kernels takes the cleared group too.
      {kMarchV3E, 64, 9, {64, 0}, {128, 0}, {zero, "Copy_b"}, true},
      {kMarchV3E, 40, 20, {64, 0}, {128, 3}, {zero, "Copy_b"}, true},
      {kMarchV3E, 40, 16, {64, 0}, {128, 3}, {"Copy_b"}, true},
      {kMarchV31, 70, 9, {64, 0, 2}, {128, 0, 2}, {zero, "Copy_b"}, true},
      {kMarchV31, 40, 1, {64, 1000, 2}, {128, 0, 2}, {zero, "Copy_b"}, true},
  };
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    MatmulShape shape;
    shape.a = {1, 1, 8, c.c};
    shape.k = c.k;
    shape.b_place = c.b_place;
    shape.wb_place = c.wb_place;
    shape.b_by_blocks = c.b_by_blocks;
    // A new seed for each case gives different but repeatable values, so a failing case can be run
    // again with the same bytes.
    CheckWeightBytes(Config(c.march), shape, seed++, c.names);
  }
}

TEST(V31MatrixMultiplySramTest, TheFoldedConvolutionSeesEveryColumnOnceAndTheUnfoldPutsItBack) {
  // With as many channels in A as in the output, a convolution that copies its input element by
  // element stands for any 1x1 convolution: the output must then be A itself.
  const V31Config& config = Config(kMarchV31);
  // Covers both forms of the folded view: 32 and 64 columns have an even number of 16-column
  // blocks (2 and 4), while 33, 40 and 100 have an odd one (3, 3 and 7).
  for (uint32_t w : {32u, 33u, 40u, 64u, 100u}) {
    SCOPED_TRACE("w " + std::to_string(w));
    MatmulShape shape;
    shape.a = {1, 1, w, 32};
    shape.k = 32;
    const MatmulGraph m = MakeMatmul(config, shape);
    testing::SramModel sram(config, 0x77);
    const std::vector<int64_t> a_values = testing::Iota(m.a->GetRealDim().reduceMultiply());
    sram.Write(*m.a, a_values);
    const InstList insts = Lower(config, m);
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"fetch_back_half_w_to_h_a", "conv_mm", "fetch_back_h_to_w_out"}));
    sram.Run(*insts[0]);
    const Tensor& conv_in = *insts[1]->inputs[0];
    const Tensor& conv_out = *insts[1]->OutputAt();
    ASSERT_EQ(conv_in.GetRealDim(), conv_out.GetRealDim());
    // Takes the place of the convolution. Values are copied by coordinate and not by byte, which
    // works because the two views have equal real dims, as asserted above.
    sram.Write(conv_out, sram.Read(conv_in));
    sram.Run(*insts[2]);
    // Comparing all of A catches a column that was lost, doubled or put back in the wrong place by
    // either fill.
    EXPECT_EQ(sram.Read(*m.out), a_values);
  }
}

TEST(V31MatrixMultiplySramTest, RandomShapes) {
  // A fixed seed keeps the sequence of shapes the same in each run. Both marches draw from the one
  // generator, so another draw in the loop changes the shapes that follow it.
  std::mt19937 random(75);
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    const V31Config& config = Config(march);
    for (int i = 0; i < 12; ++i) {
      MatmulShape shape;
      shape.a = {1, 1, 8, std::uniform_int_distribution<uint32_t>(1, 24)(random)};
      // Odd rounds are meant to copy. On "V31" two slice groups for B bring that about, on "V3E" a
      // k above 16: 32 times 1 to 3, less at most 15, gives 17 to 32, 49 to 64 or 81 to 96, hence
      // 2, 4 or 6 blocks.
      const bool copy = i % 2 == 1;
      // On V3E an even number of B's W blocks when copied (see the odd-count test below).
      shape.k = march == kMarchV3E && copy
                    ? 32 * std::uniform_int_distribution<uint32_t>(1, 3)(random) -
                          std::uniform_int_distribution<uint32_t>(0, 15)(random)
                    : std::uniform_int_distribution<uint32_t>(1, march == kMarchV3E ? 16 : 96)(random);
      const uint32_t groups = march == kMarchV31 && copy ? 2 : 1;
      shape.b_place = {64, std::uniform_int_distribution<uint32_t>(0, 1023)(random), groups};
      // Two groups leave room for a copy that starts near the end of the first. At most 3 blocks
      // of 32 kernels with 6 rows each are needed, 18 rows, so a start at row 1023 still fits.
      shape.wb_place = {128, std::uniform_int_distribution<uint32_t>(0, 1023)(random), 2};
      // Lowered once beforehand to collect the names that CheckWeightBytes asks for. The name
      // check therefore proves nothing here; this test is about the bytes.
      const MatmulGraph probe = MakeMatmul(config, shape);
      std::vector<std::string> names;
      for (const auto& inst : Lower(config, probe)) {
        if (inst->GetType() == CONV) break;
        names.push_back(inst->name);
      }
      CheckWeightBytes(config, shape, static_cast<uint32_t>(100 + i), names);
    }
  }
}

}  // namespace
}  // namespace qxdk
