// The first generation's matrix multiply lowering: the zero fill of a short reduction, the copy
// of B into the weight scratch whole or block column by block column, the weight view of the
// scratch and the 1x1 convolution, the refusals, and on the SRAM model what the copies and the
// zero fill write.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sram_range.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/matrix_insts.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::KindInst;
using ::qxdk::march_test::MakePlacedQ7Feature;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::Iota;
using ::qxdk::testing::MakeSramTensor;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Rounds up to a multiple of `divisor`, which must not be zero: Ceil(9, 8) is 16 and Ceil(16, 8)
// stays 16. The expected row counts below rest on it.
uint32_t Ceil(uint32_t value, uint32_t divisor) { return (value + divisor - 1) / divisor * divisor; }

// The converting constructor lets a case be written as {16, 8} with the last two arguments left
// out. `written` is not among its parameters, so a test that wants a partial output sets it
// afterwards.
struct MatmulShape {
  MatmulShape(uint32_t channels_value, uint32_t w_b_value, uint32_t out_type_value = ELEMENT_TYPE_INT8,
              uint32_t a_aligned_c_value = 0)
      : channels(channels_value), w_b(w_b_value), out_type(out_type_value), a_aligned_c(a_aligned_c_value) {}

  uint32_t channels;     // the reduction length: C of A and of B
  uint32_t w_b;          // B's W: the output channels
  uint32_t out_type;     // the product's element type
  uint32_t a_aligned_c;  // 0: the alignment the matrix multiply gives A
  Roi written;           // empty: the whole output
};

// Holds the operands next to the instruction so that a test can compare the lowered views with the
// tensors they were made from.
struct Matmul {
  std::shared_ptr<Tensor> a, b, scratch, bias, y;
  std::shared_ptr<MatrixMultiplyInst> mm;
  uint32_t k = 0;  // the shortest reduction of the convolution unit
};

// The parameter is the march name. It selects the configuration and also the shortest reduction K,
// so the same shape can need a zero fill on one march and none on the other.
class Q7MatrixMultiplyTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
  bool q7a() const { return std::string(GetParam()) == "Q7A"; }

  // A matrix multiply as the buffer pass and the alignment choice leave it: A and the scratch
  // aligned in C to the power of two that covers K, the scratch B's shape with W in whole blocks.
  Matmul Make(const MatmulShape& s, uint32_t scratch_type = ELEMENT_TYPE_INT8) const {
    Matmul m;
    // K depends on the product's type first: an int32 product takes 32 on both marches, and only
    // the other types tell Q7A (12) from Q7 (8).
    m.k = s.out_type == ELEMENT_TYPE_INT32 ? 32 : (q7a() ? 12 : 8);
    // 12 is not a power of two, so C is aligned to 16 for it. With 10 channels both marches end at
    // 16: Ceil(10, 16) on Q7A and Ceil(10, 8) on Q7.
    const uint32_t q = m.k == 12 ? 16 : m.k;
    const uint32_t c = s.channels;
    m.a = MakePlacedQ7Feature(config(), "a", {1, 2, 8, c}, LAYOUT_NHCW_8W4C, 0);
    // A nonzero `a_aligned_c` replaces the usual alignment, which is how the refusal test gets an
    // A whose storage is shorter than K.
    m.a->SetAlignedDim({1, 2, 8, s.a_aligned_c != 0 ? s.a_aligned_c : Ceil(c, q)});
    m.b = MakePlacedQ7Feature(config(), "b", {1, 1, s.w_b, c}, LAYOUT_NHCW_8W4C, 1);
    const T4<uint32_t> scratch_dims(1, 1, Ceil(s.w_b, 8), c);
    if (scratch_type == ELEMENT_TYPE_INT8) {
      m.scratch = MakePlacedQ7Feature(config(), "Buffer_as_weight_for_mm", scratch_dims, LAYOUT_NHCW_8W4C, 2);
    } else {
      // A scratch of another element type is built and placed by hand, since the placing helper is
      // called without a type for the int8 one. Range and position must name the same slice, here
      // 16.
      m.scratch = MakeSramTensor("Buffer_as_weight_for_mm", scratch_dims, LAYOUT_NHCW_8W4C, scratch_type);
      m.scratch->sram_range = SramRange(8, config().slice_height, 16, 1);
      m.scratch->sram_position = SramPosition(16, 0);
    }
    m.scratch->SetAlignedDim({1, 1, Ceil(s.w_b, 8), Ceil(c, q)});
    // One bias per output channel: B's W becomes the N of the weights, so the bias has `w_b`
    // entries along N.
    m.bias = march_test::MakeTensor("Buffer_as_bias_for_mm", kTensorBias, {s.w_b, 1, 1, 1}, ELEMENT_TYPE_INT32,
                                    LAYOUT_NHWC_4N);
    const uint32_t y_layout = s.out_type == ELEMENT_TYPE_INT32 ? LAYOUT_NCHW_8C : LAYOUT_NHCW_8W4C;
    m.y = MakePlacedQ7Feature(config(), "y", {1, 2, 8, s.w_b}, y_layout, 3, s.out_type);
    m.mm = std::make_shared<MatrixMultiplyInst>("mm", std::vector<std::shared_ptr<Tensor>>{m.a, m.b, m.scratch, m.bias},
                                                std::vector<std::shared_ptr<Tensor>>{m.y});
    if (!s.written.Empty()) m.mm->SetOutputWrittenRoi(s.written);
    return m;
  }
};

// Names the suffix of each test instance. gtest needs these to be unique, and every march but Q7A
// maps to "Q7", so a further march in the list would need its own branch.
std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// Dimensions are compared as text such as "1,1,8,16", so a failed check prints readable shapes.
std::string Dims(const T4<uint32_t>& dims) { return dims.ToString(true); }

// A root view named `name` of `dims` over `aligned` at `position` in `range`.
void ExpectView(const Tensor& view, const std::string& name, const std::string& dims, const std::string& aligned,
                const SramRange& range, const SramPosition& position) {
  SCOPED_TRACE(name);
  EXPECT_TRUE(view.IsRoot());
  EXPECT_EQ(view.name, name);
  EXPECT_EQ(Dims(view.GetRealDim()), dims);
  EXPECT_EQ(Dims(view.GetAlignedDim()), aligned);
  EXPECT_EQ(Dims(view.attributes->ddr_dim), aligned);
  EXPECT_EQ(view.sram_range, range);
  EXPECT_EQ(view.sram_position, position);
  EXPECT_EQ(view.GetFeatureType(), kFeatureNormal);
}

// Expects a copy that starts at coordinate 0 on both sides with step 1 and ends at `end`. Offsets
// into B or the scratch therefore never show up here; they are carried by the SRAM positions of
// the views, which the caller checks with ExpectView.
void ExpectCopy(const Inst& inst, const std::string& name, const std::string& end) {
  SCOPED_TRACE(name);
  // This has to stop the helper on a mismatch, because the static_cast below is valid only for a
  // slice fill. It leaves the helper alone, and the calling test goes on.
  ASSERT_EQ(inst.GetType(), SLICE_FILL);
  const auto& fill = static_cast<const SliceFillInst&>(inst);
  EXPECT_EQ(fill.name, name);
  ASSERT_EQ(fill.inputs.size(), 1u);
  ASSERT_EQ(fill.outputs.size(), 1u);
  EXPECT_EQ(fill.begin_.ToString(true), "0,0,0,0");
  EXPECT_EQ(fill.end_.ToString(true), end);
  EXPECT_EQ(fill.step_.ToString(true), "1,1,1,1");
  EXPECT_EQ(fill.output_begin_.ToString(true), "0,0,0,0");
  EXPECT_EQ(fill.output_end_.ToString(true), end);
  EXPECT_EQ(fill.output_step_.ToString(true), "1,1,1,1");
  EXPECT_EQ(fill.work_mode_, 3);
  EXPECT_EQ(fill.written_roi.coord.ToString(true), "0,0,0,0");
  EXPECT_EQ(fill.written_roi.size.ToString(true), end);
}

TEST_P(Q7MatrixMultiplyTest, LowersToTheZeroFillTheCopiesOfBAndOneConvolution) {
  const uint32_t k = q7a() ? 12 : 8;
  struct Case {
    const char* name;
    MatmulShape shape;
    bool pad;
    uint32_t copies;  // 0: one "slice_even_offsets_" fill
  };
  // `pad` is expected when the channels are below K: 10 is short of Q7A's 12 but not of Q7's 8,
  // and 31 is short of 32 on both. `copies` is 0 up to a w_B of 8, and otherwise the number of
  // 8-column blocks: 9 gives 2 and 20 gives 3.
  const std::vector<Case> cases = {
      {"w_B 8", {16, 8}, false, 0},
      {"w_B 9", {16, 9}, false, 2},
      {"w_B 20", {16, 20}, false, 3},
      {"c_B = K", {k, 8}, false, 0},
      {"10 channels", {10, 8}, q7a(), 0},
      {"10 channels, w_B 20", {10, 20}, q7a(), 3},
      {"int32 with 31 channels", {31, 9, ELEMENT_TYPE_INT32}, true, 2},
      {"int32 with 32 channels", {32, 8, ELEMENT_TYPE_INT32}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matmul m = Make(c.shape);
    m.mm->core_id = 1;
    const InstList lowered = config().TransformMatrixMultiply(m.mm);
    const uint32_t ch = c.shape.channels;
    const uint32_t w_b = c.shape.w_b;
    // A short reduction is widened to K for the convolution: 10 channels become 12 on Q7A and stay
    // 10 on Q7.
    const uint32_t kc = std::max(ch, m.k);  // the weights' channels
    std::vector<std::string> want;
    // The order matters: the zero fill covers channels 0 to K - 1, including those B supplies, so
    // after the copies it would erase them. The convolution reads the scratch and comes last.
    if (c.pad) want.push_back("pad_Buffer_as_weight_for_mm");
    if (c.copies == 0) want.push_back("slice_even_offsets_mm");
    for (uint32_t i = 0; i < c.copies; ++i) want.push_back("transpose_cw_pseudo_b_n" + std::to_string(i));
    want.push_back("mm_conv");
    // Fatal on purpose: the checks below index `lowered` through `next` and rely on its length and
    // order being as listed here.
    ASSERT_EQ(Names(lowered), want);
    for (const auto& inst : lowered) EXPECT_EQ(inst->original_inst, m.mm);

    const std::string scratch_aligned = Dims(m.scratch->GetAlignedDim());
    size_t next = 0;
    if (c.pad) {
      const Inst& load = *lowered[next++];
      ASSERT_EQ(load.GetType(), LOAD);
      const Tensor& zeros = *load.outputs.at(0);
      ExpectView(zeros, "pseudo_pseudo_Buffer_as_weight_for_mm", Dims({1, 1, w_b, m.k}), scratch_aligned,
                 m.scratch->sram_range, m.scratch->sram_position);
      EXPECT_EQ(zeros.GetTensorType(), kTensorLiteral);
      EXPECT_EQ(zeros.attributes->located_region, 6);
      // The literal has w_B x K bytes and not just the missing channels: for 10 channels and a w_B
      // of 8 on Q7A that is 8 x 12 = 96 zeros.
      EXPECT_EQ(zeros.GetData<int8_t>(), std::vector<int8_t>(w_b * m.k, 0));
      EXPECT_EQ(load.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), zeros.GetRealDim()));
    }
    const std::string b_dims = Dims({1, 1, w_b, ch});
    // With one block column, B's storage and the weight order agree: channel group g is row g in
    // both. One copy with the scratch's own alignment is then enough, and it ends at the real
    // `w_b`.
    if (c.copies == 0) {
      const Inst& fill = *lowered[next++];
      ExpectCopy(fill, "slice_even_offsets_mm", b_dims);
      ExpectView(*fill.inputs[0], "pseudo_b", b_dims, Dims(m.b->GetAlignedDim()), m.b->sram_range, m.b->sram_position);
      ExpectView(*fill.outputs[0], "pseudo_Buffer_as_weight_for_mm", b_dims, scratch_aligned, m.scratch->sram_range,
                 m.scratch->sram_position);
    }
    // Block column i of B: B's rows from i on, the scratch's from G x i on.
    const uint32_t groups = Ceil(kc, 4) / 4;
    const std::string column = Dims({1, 1, 8, ch});
    // B keeps the block columns of one channel group side by side, while the weights need the
    // groups of one block column together. For w_B 20 and 10 channels, copy i reads B's rows i, i
    // + 3 and i + 6 and writes the scratch's rows 3i to 3i + 2. The input view keeps B's aligned W
    // of 24 to step 3 rows per group; the output view is aligned to 8 to step one. The expected
    // positions count from 0, so both tensors must start at row 0 of their slice.
    for (uint32_t i = 0; i < c.copies; ++i) {
      const Inst& fill = *lowered[next++];
      ExpectCopy(fill, "transpose_cw_pseudo_b_n" + std::to_string(i), column);
      const int32_t b_slice = m.b->sram_position.slice_id;
      const int32_t s_slice = m.scratch->sram_position.slice_id;
      ExpectView(*fill.inputs[0], "pseudo_pseudo_b", column, Dims({1, 1, Ceil(w_b, 8), Ceil(ch, 4)}), m.b->sram_range,
                 SramPosition(b_slice, static_cast<int32_t>(i)));
      ExpectView(*fill.outputs[0], "pseudo_pseudo_Buffer_as_weight_for_mm", column, Dims({1, 1, 8, Ceil(ch, 4)}),
                 m.scratch->sram_range, SramPosition(s_slice, static_cast<int32_t>(i * groups)));
    }

    const Inst& conv_inst = *lowered[next];
    ASSERT_EQ(conv_inst.GetType(), CONV);
    const auto& conv = static_cast<const ConvInst&>(conv_inst);
    ASSERT_EQ(conv.inputs.size(), 3u);
    // A's view is widened to the same `kc` as the weights, over A's unchanged aligned dimensions.
    // This is why A's aligned C has to reach K.
    ExpectView(*conv.inputs[0], "pseudo_a", Dims({1, 2, 8, kc}), Dims(m.a->GetAlignedDim()), m.a->sram_range,
               m.a->sram_position);
    // The scratch seen as weights: B's W becomes N, and C is aligned to 4 rather than to the
    // scratch's 8, 16 or 32. For w_B 20 and 12 channels the view is {20, 1, 1, 12} over {24, 1, 1,
    // 12}, three blocks of 3 rows, matching the G x i offsets of the copies.
    const Tensor& weight = *conv.inputs[1];
    EXPECT_TRUE(weight.IsRoot());
    EXPECT_EQ(weight.name, "weight_Buffer_as_weight_for_mm");
    EXPECT_EQ(Dims(weight.GetRealDim()), Dims({w_b, 1, 1, kc}));
    EXPECT_EQ(Dims(weight.GetAlignedDim()), Dims({Ceil(w_b, 8), 1, 1, Ceil(kc, 4)}));
    EXPECT_EQ(weight.GetTensorType(), kTensorSramBuffer);
    EXPECT_EQ(weight.GetLayout(), LAYOUT_NCHW_8N4C);
    EXPECT_TRUE(weight.attributes->stage_flags[kLayoutDetermined]);
    EXPECT_EQ(Dims(weight.attributes->min_sram_layout_alignment), "8,1,1,4");
    EXPECT_EQ(Dims(weight.attributes->min_loadstore_alignment), "8,1,1,4");
    EXPECT_EQ(weight.sram_range, SramRange(8, config().slice_height, m.scratch->sram_range.slice_id, 1));
    EXPECT_EQ(weight.sram_position, m.scratch->sram_position);
    // The bias is handed on as the same object, with no view made, so the pointers are compared.
    EXPECT_EQ(conv.inputs[2], m.bias);
    ASSERT_EQ(conv.outputs.size(), 1u);
    ExpectView(*conv.outputs[0], "pseudo_y", Dims(m.y->GetRealDim()), Dims(m.y->GetAlignedDim()), m.y->sram_range,
               m.y->sram_position);
    EXPECT_EQ(conv.kernel[0], 1u);
    EXPECT_EQ(conv.kernel[1], 1u);
    EXPECT_EQ(conv.padding[0], 0);
    EXPECT_EQ(conv.padding[1], 0);
    EXPECT_EQ(conv.stride[0], 1u);
    EXPECT_EQ(conv.stride[1], 1u);
    EXPECT_EQ(conv.group_number, 1u);
    EXPECT_EQ(conv.conv_type, NORMAL);
    EXPECT_EQ(conv.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), m.y->GetRealDim()));
  }
}

TEST_P(Q7MatrixMultiplyTest, AWrittenRegionSelectsTheRowsOfAAndTheColumnsOfB) {
  // Output channels 8 to 15 of row 1: B's second block column, A's and the output's row 1.
  MatmulShape shape{16, 16};
  // The output's C runs along B's W, and its H along A's H. The region is 8 channels wide, so
  // although B has 16 columns a single block column is copied, and by the one-fill path.
  shape.written = Roi({0, 1, 0, 8}, {1, 1, 8, 8});
  Matmul m = Make(shape);
  const InstList lowered = config().TransformMatrixMultiply(m.mm);
  ASSERT_EQ(Names(lowered), (std::vector<std::string>{"slice_even_offsets_mm", "mm_conv"}));
  const Tensor& bv = *lowered[0]->inputs[0];
  EXPECT_EQ(bv.sram_position, m.b->GetSramPositionOfRootCoord(config(), {0, 0, 8, 0}));
  EXPECT_EQ(Dims(bv.GetRealDim()), "1,1,8,16");
  const Tensor& av = *lowered[1]->inputs[0];
  EXPECT_EQ(av.sram_position, m.a->GetSramPositionOfRootCoord(config(), {0, 1, 0, 0}));
  EXPECT_EQ(Dims(av.GetRealDim()), "1,1,8,16");
  const Tensor& yv = *lowered[1]->outputs[0];
  EXPECT_EQ(yv.sram_position, m.y->GetSramPositionOfRootCoord(config(), {0, 1, 0, 8}));
  EXPECT_EQ(Dims(yv.GetRealDim()), "1,1,8,8");
  EXPECT_EQ(Dims(lowered[1]->inputs[1]->GetRealDim()), "8,1,1,16");
  // The written region starts at 0 because it is relative to the output view, whose position
  // already accounts for row 1 and channel 8.
  EXPECT_EQ(lowered[1]->written_roi, Roi(T4<int32_t>(0, 0, 0, 0), {1, 1, 8, 8}));
}

TEST_P(Q7MatrixMultiplyTest, TheRegistryLowersEveryMatrixMultiply) {
  Matmul m = Make({16, 9});
  auto model = std::make_shared<KindInst>(MATRIX_MULTIPLY, std::vector<std::shared_ptr<Tensor>>{},
                                          std::vector<std::shared_ptr<Tensor>>{});
  // The multiply gets an original of its own. The lowered instructions must then point to `model`,
  // not to the multiply as they do in the direct call above, and must carry its segment.
  m.mm->SetOriginalInst(model.get());
  m.mm->segment_id = 3;
  const InstList lowered = config().TransformInsts({m.mm});
  ASSERT_EQ(Names(lowered),
            (std::vector<std::string>{"transpose_cw_pseudo_b_n0", "transpose_cw_pseudo_b_n1", "mm_conv"}));
  for (const auto& inst : lowered) {
    EXPECT_EQ(inst->original_inst, model);
    EXPECT_EQ(inst->segment_id, 3);
  }
}

TEST_P(Q7MatrixMultiplyTest, RefusesAShortReductionAScratchWithoutStorageAndMissingInputs) {
  // An int32 product needs 32 channels of A's storage, whatever its real reduction.
  Matmul short_a = Make({28, 8, ELEMENT_TYPE_INT32, 28});
  EXPECT_EXIT(config().TransformMatrixMultiply(short_a.mm), KilledBySignal(SIGABRT), "internal error: \n");
  // 4 channels are below K on both marches, so this shape calls for the zero fill, here on a
  // scratch of FLOAT64. A's storage is still aligned to K or more, so it is not the refusal above
  // that is met.
  Matmul wide = Make({4, 8}, ELEMENT_TYPE_FLOAT64);
  EXPECT_DEATH(config().TransformMatrixMultiply(wide.mm), "should not come here, need specialization");
  Matmul two = Make({16, 8});
  // Only A and B are left. A missing input surfaces as an exception in the test process, unlike
  // the two refusals above, which end a child process.
  two.mm->inputs.resize(2);
  EXPECT_THROW(config().TransformMatrixMultiply(two.mm), std::out_of_range);
}

// The rows of `t`'s storage from its position on, `rows` of them, as bytes (8 columns of 4).
std::vector<int64_t> ReadRows(const SramModel& model, const Tensor& t, uint32_t rows) {
  // With C = 4 there is a single channel group, so every 8 columns are one row of 32 bytes in
  // address order. The result is indexed as (row x 8 + column) x 4 + channel, whatever shape `t`
  // itself has, and padding is included.
  auto view = MakeSramTensor("rows", {1, 1, 8 * rows, 4}, LAYOUT_NHCW_8W4C);
  view->sram_range = t.sram_range;
  view->sram_position = t.sram_position;
  return model.Read(*view);
}

TEST_P(Q7MatrixMultiplyTest, OnTheSramModelTheCopiesPlaceBsBlockColumnsAndTheZeroFillItsRegion) {
  struct Case {
    const char* name;
    MatmulShape shape;
  };
  const Case kCases[] = {
      {"w_B 8, 16 channels", {16, 8}},
      {"w_B 5, 12 channels", {12, 5}},
      {"w_B 9, 10 channels", {10, 9}},
      {"w_B 20, 10 channels", {10, 20}},
      {"int32, 31 channels", {31, 8, ELEMENT_TYPE_INT32}},
  };
  constexpr uint8_t kFill = 0x5A;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Matmul m = Make(c.shape);
    const InstList lowered = config().TransformMatrixMultiply(m.mm);
    const uint32_t ch = c.shape.channels;
    const uint32_t w_b = c.shape.w_b;
    const uint32_t columns = Ceil(w_b, 8) / 8;
    // Same G as in the lowering test: rows per block column of the weights, from the channels
    // widened to K.
    const uint32_t groups = Ceil(std::max(ch, m.k), 4) / 4;
    const uint32_t b_rows = columns * Ceil(ch, 4) / 4;
    // Uses the scratch's aligned C, so it can exceed what the copies fill: w_B 9 with 10 channels
    // gives 2 x 16 / 4 = 8 rows, of which 2 x 3 = 6 belong to the weights.
    const uint32_t s_rows = columns * Ceil(ch, m.k == 12 ? 16 : m.k) / 4;
    // Keeps the index into `want` below within the rows that were read.
    ASSERT_GE(s_rows, columns * groups);

    SramModel model(config(), kFill);
    model.Write(*m.b, Iota(w_b * ch));
    // Taken after B is written, so that ChangedSince reports only what the copies do.
    const std::vector<uint8_t> start = model.bytes();
    const std::vector<int64_t> b_bytes = ReadRows(model, *m.b, b_rows);
    const std::vector<int64_t> s_before = ReadRows(model, *m.scratch, s_rows);

    // The copies alone: row G x i + g of the scratch holds group g of B's block column i (B's row
    // i + g x columns), its channels below c_B.
    InstList copies;
    // Only the slice fills are run. Leaving out the zero fill keeps the fill value in uncopied
    // bytes, so the copies are judged on their own.
    for (const auto& inst : lowered) {
      if (inst->GetType() == SLICE_FILL) copies.push_back(inst);
    }
    model.Run(copies);
    // Starting from the earlier contents makes the comparison also require that bytes outside the
    // copies stay as they were.
    std::vector<int64_t> want = s_before;
    for (uint32_t i = 0; i < columns; ++i) {
      for (uint32_t g = 0; g < Ceil(ch, 4) / 4; ++g) {
        for (uint32_t j = 0; j < 8; ++j) {
          for (uint32_t cc = 0; cc < 4; ++cc) {
            // Channels stop at `ch`: with 10, group 2 copies just its first two. Columns differ by
            // path: the single fill stops at `w_b`, so 5 leaves columns 5 to 7 alone, while the
            // per-block copies move 8 full columns even in the last block, such as columns 9 to 15
            // for a w_B of 9.
            const bool copied = 4 * g + cc < ch && (w_b > 8 || 8 * i + j < w_b);
            if (!copied) continue;
            // For w_B 20 and 10 channels, `columns` and `groups` are both 3: block column 1, group
            // 2 goes from B's row 1 + 2 x 3 = 7 to the scratch's row 1 x 3 + 2 = 5.
            want[((i * groups + g) * 8 + j) * 4 + cc] = b_bytes[((i + g * columns) * 8 + j) * 4 + cc];
          }
        }
      }
    }
    EXPECT_EQ(ReadRows(model, *m.scratch, s_rows), want);
    std::vector<uint64_t> scratch_bytes;
    {
      auto rows = MakeSramTensor("rows", {1, 1, 8 * s_rows, 4}, LAYOUT_NHCW_8W4C);
      rows->sram_range = m.scratch->sram_range;
      rows->sram_position = m.scratch->sram_position;
      scratch_bytes = model.RegionAddresses(*rows, Roi({0, 0, 0, 0}, rows->GetRealDim()));
    }
    // The comparison above sees just the scratch; this one catches a write anywhere else, B
    // included. The binary search relies on the region's addresses being in ascending order.
    for (const uint64_t address : model.ChangedSince(start)) {
      EXPECT_TRUE(std::binary_search(scratch_bytes.begin(), scratch_bytes.end(), address)) << address;
    }

    // The zero fill alone writes zeros over {1, 1, w_B, K} of the scratch and nothing else.
    if (lowered.front()->GetType() != LOAD) continue;
    // A fresh model keeps the earlier copies out of the result. Its nonzero fill is what makes
    // each written zero count as a change.
    SramModel fresh(config(), kFill);
    const std::vector<uint8_t> untouched = fresh.bytes();
    fresh.Run(*lowered.front());
    const Roi zeroed({0, 0, 0, 0}, {1, 1, w_b, m.k});
    EXPECT_EQ(fresh.Read(*m.scratch, zeroed), std::vector<int64_t>(w_b * m.k, 0));
    // Equality works both ways: a byte of the region left unwritten fails it, and so does a write
    // outside the region.
    EXPECT_EQ(fresh.ChangedSince(untouched), fresh.RegionAddresses(*m.scratch, zeroed));
  }
}

// Runs each TEST_P above once per march in the list, with MarchName supplying the suffix.
INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7MatrixMultiplyTest, ::testing::ValuesIn(march_test::kQ7Marches), MarchName);

}  // namespace
}  // namespace qxdk
