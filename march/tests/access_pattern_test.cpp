// Access patterns (built, merged, reduced against each march's stride limits and against a walk
// of the addresses), byte strides of a tensor, DDR byte offsets against the runtime's layout
// conversion, block offsets, compressed units and the failures of these operations.
#include "march/interface/access_pattern.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Real dims stay as given while the aligned and DDR dims are rounded up to the layout's block, so
// the two bounds can differ: 1x2x6x4 in LAYOUT_NHCW_8W4C is padded to 1x2x8x4.
std::shared_ptr<Tensor> MakeTensor(const T4<uint32_t>& dims, uint32_t layout, uint32_t element_type) {
  auto t = Tensor::CreateFeature("t", element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = layout;
  const T4<uint32_t> aligned = dims.AlignCeil(GetLayoutBlockShape(layout));
  t->SetAlignedDim(aligned);
  t->attributes->ddr_dim = aligned;
  return t;
}

// A pattern entry is the axes it covers, a count and a byte stride. The entries run from the
// innermost level outwards, and axis numbers 0 to 3 stand for N, H, W, C.
TEST(AccessPatternTest, MakeAndMerge) {
  // One entry for the 4-byte unit plus one for each of the four axes. The order {3, 2, 1, 0} puts
  // C right after the unit, hence count 9 and stride 7 in entry 1.
  const AccessPattern made = MakeAccessPattern(4, {5, 1, 2, 9}, {100, 8, 4, 7}, {3, 2, 1, 0});
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0], (AccessPatternEntry{{}, 4, 1}));
  EXPECT_EQ(made[1], (AccessPatternEntry{{3}, 9, 7}));
  EXPECT_EQ(made[3], (AccessPatternEntry{{1}, 1, 8}));  // count 1 is kept until the merge
  // The count-1 level is dropped, so the next one continues the folded unit as well.
  const AccessPattern pattern = {{{}, 4, 1}, {{3}, 2, 4}, {{2}, 1, 8}, {{1}, 5, 8}};
  // Axis 3 steps by 4 over a 4-byte unit, which folds to a run of 8 bytes. Axis 1 then steps by
  // exactly 8, so five more runs join it: 5 x 8 = 40.
  EXPECT_EQ(MergeAccessPattern(pattern), (AccessPattern{{{3, 1}, 40, 1}}));
  // The same pattern with stride 16 leaves an 8-byte gap after each 8-byte run, so axis 1 must
  // stay a level of its own.
  const AccessPattern gapped = {{{}, 4, 1}, {{3}, 2, 4}, {{2}, 1, 8}, {{1}, 5, 16}};
  EXPECT_EQ(MergeAccessPattern(gapped), (AccessPattern{{{3}, 8, 1}, {{1}, 5, 16}}));
}

// The reduction merges first and then checks the levels that are left against the limits of the
// march. What it returns are the axes along which the access still has to be cut.
TEST(AccessPatternTest, ReduceAgainstStrideLimits) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  struct Case {
    const char* name;
    AccessPattern pattern;
    std::vector<uint32_t> limits;
    bool overlap;
    // Axis numbers of the cut levels, inner ones first. An empty list means that one access covers
    // the whole pattern.
    std::vector<uint32_t> want;
  };
  // 32 x 2 = 64 meets the next stride of 64, so nothing is left over to compare with a limit.
  const AccessPattern kContiguous = {{{}, 32, 1}, {{3}, 2, 32}, {{2}, 4, 64}};
  const AccessPattern kTwoLevels = {{{}, 32, 1}, {{2}, 4, 64}, {{1}, 3, 1000}};
  // Each stride is larger than the span of the levels below it, so none of the five merges. Axis 1
  // occurs twice; with four levels taken, the one at stride 4096 is left, which gives {1}.
  const AccessPattern kFiveLevels = {{{}, 8, 1},    {{3}, 2, 16},   {{2}, 2, 64},
                                     {{1}, 2, 256}, {{0}, 2, 1024}, {{1}, 2, 4096}};
  // In the row at the limit, stride 1000 of axis 1 is small, yet it is cut as well: once an inner
  // level cannot be taken, the levels outside it are not taken either. In the overlap row a step
  // of 16 under a 32-byte run makes neighbouring runs share 16 bytes.
  const Case kCases[] = {
      {"all merge into the unit", kContiguous, q7.sram_stride_limits, false, {}},
      {"velna SRAM cuts every level", kTwoLevels, q7.sram_stride_limits, false, {2, 1}},
      {"velna DDR takes one level", kTwoLevels, q7.ddr_stride_limits, false, {1}},
      {"velna DDR level at the limit",
       {{{}, 32, 1}, {{2}, 4, 131072}, {{1}, 3, 1000}},
       q7.ddr_stride_limits,
       false,
       {2, 1}},
      {"overlap cuts a stride below the run", {{{}, 32, 1}, {{2}, 4, 16}}, q7.ddr_stride_limits, true, {2}},
      {"doraq takes four levels", kFiveLevels, v31.sram_stride_limits, false, {1}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ReduceAccessPattern(c.pattern, c.limits, c.overlap), c.want) << c.name;
}

// Without limits, a region needs no cut exactly when its walk visits consecutive addresses.
TEST(AccessPatternTest, ReduceAgreesWithAddressWalk) {
  // A fixed seed, so that a failing trial comes back when the same binary runs again.
  std::mt19937 random(7);
  for (int trial = 0; trial < 300; ++trial) {
    const T4<uint32_t> dims(1 + random() % 3, 1 + random() % 4, 1 + random() % 4, 1 + random() % 3);
    // At least 1 and at most the tensor's own extent on each axis, so the region fits and its walk
    // is never empty.
    const T4<uint32_t> region(1 + random() % dims.n, 1 + random() % dims.h, 1 + random() % dims.w,
                              1 + random() % dims.c);
    const uint32_t unit = 4;
    // Multiplying by the unit turns the steps into byte distances, which is what the pattern and
    // the address walk below both use.
    const T4<uint32_t> strides =
        ComputeLayoutSteps(0, {1, 1, 1, 1}, dims, false) * T4<uint32_t>(unit, unit, unit, unit);
    const AccessPattern pattern = MakeAccessPattern(unit, region, strides, {3, 2, 1, 0});
    std::vector<uint64_t> addresses;
    for (uint32_t n = 0; n < region.n; ++n)
      for (uint32_t h = 0; h < region.h; ++h)
        for (uint32_t w = 0; w < region.w; ++w)
          for (uint32_t c = 0; c < region.c; ++c)
            for (uint32_t b = 0; b < unit; ++b) {
              // The loops nest with C innermost, the same order as {3, 2, 1, 0} above. With
              // another nesting the list would describe a different walk from the pattern's.
              addresses.push_back(n * strides.n + h * strides.h + w * strides.w + c * strides.c + b);
            }
    // A region of a single element passes whatever its strides are, since only its 4 unit bytes
    // are listed.
    bool consecutive = true;
    for (size_t i = 1; i < addresses.size(); ++i) consecutive = consecutive && addresses[i] == addresses[i - 1] + 1;
    EXPECT_EQ(ReduceAccessPattern(pattern, {}, false).empty(), consecutive)
        << dims.ToShapeString() << " region " << region.ToShapeString();
  }
}

// An empty pattern is refused with the same text as one whose first stride is not 1, because
// neither has a contiguous unit to build on.
TEST(AccessPatternDeathTest, Refusals) {
  EXPECT_EXIT(ReduceAccessPattern({}, {}, false), KilledBySignal(SIGABRT),
              "the first access pattern stride should only be 1");
  EXPECT_EXIT(ReduceAccessPattern({{{}, 4, 2}}, {}, false), KilledBySignal(SIGABRT),
              "the first access pattern stride should only be 1");
  // Axis numbers end at 3, so a 4 in the order aborts.
  EXPECT_EXIT(MakeAccessPattern(4, {1, 1, 1, 1}, {1, 1, 1, 1}, {3, 2, 1, 4}), KilledBySignal(SIGABRT),
              "invalid index for direction 4");
}

TEST(TensorBytesTest, StridesAndCompression) {
  const Q7Q7AConfig q7(false);
  std::shared_ptr<Tensor> t = MakeTensor({1, 4, 8, 32}, LAYOUT_NHWC_32C, ELEMENT_TYPE_INT8);
  // A block of 32 int8 channels takes 32 bytes, and one block fills the channel axis. A row is 8 x
  // 32 = 256 bytes and a batch 4 x 256 = 1024.
  EXPECT_EQ(q7.GetTensorByteStrides(*t, false), T4<uint32_t>(1024, 256, 32, 32));
  t->attributes->compressed = true;
  t->attributes->compressed_order = 0;  // stays in NHWC order while compressed
  // Four-lane compression leaves no regular steps; without the request the plain steps remain.
  Q7Q7AConfig four_lane(false);
  four_lane.compression_mode = 3;
  // All zeros is the answer for "no regular steps", so a caller that passes true has to check for
  // it before using the strides.
  EXPECT_EQ(four_lane.GetTensorByteStrides(*t, true), T4<uint32_t>(0, 0, 0, 0));
  EXPECT_EQ(four_lane.GetTensorByteStrides(*t, false), T4<uint32_t>(1024, 256, 32, 32));
  EXPECT_EXIT(q7.GetTensorByteStrides(*t, true), KilledBySignal(SIGABRT),
              "march does not support this compression mode");
  // The mask takes an eighth of the size, 256 / 8 = 32. Sizes that are not a multiple of the bus
  // width are refused instead of rounded up.
  EXPECT_EQ(q7.GetCompressionMaskByteSize(256), 32u);
  EXPECT_EXIT(q7.GetCompressionMaskByteSize(24), KilledBySignal(SIGABRT),
              "size before compression is not align to bus width");
}

TEST(TensorBytesTest, CompressedUnitOfA256ByteBlock) {
  const V31Config v31(kMarchV31);
  std::shared_ptr<Tensor> t = MakeTensor({1, 1, 16, 16}, LAYOUT_NHCW_16W16C, ELEMENT_TYPE_INT8);
  t->attributes->compressed = true;
  // Two sizes share the 64-bit result: the low half is the plain block, 16 x 16 = 256 bytes, and
  // the high half is the size allowed for it when compressed, which is larger.
  const uint64_t units = v31.GetCompressedUnitSize(*t);
  EXPECT_EQ(units & 0xFFFFFFFFu, 256u);
  EXPECT_EQ(units >> 32, 288u);  // AlignUp(17 x 16, 16) + 16
  t->attributes->compressed = false;
  EXPECT_EXIT(v31.GetCompressedUnitSize(*t), KilledBySignal(SIGABRT), "t is already compressed");
}

// Every element's offset must be where a walk of the layout puts it: blocks in the layout's order,
// outermost axis slowest, and inside a block the elements in N, H, W, C order.
TEST(TensorBytesTest, DdrByteOffsetAgainstLayoutWalk) {
  const Q7Q7AConfig q7(false);
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t element_type;
    T4<uint32_t> dims;
  };
  // Dims are whole multiples of the block, as DivExactly needs. The first row has 2 x 3 x 2 x 2 =
  // 24 blocks of 32 bytes, with more than one block on every axis, so a swapped axis order would
  // show.
  const Case kCases[] = {
      {"8w4c int8", LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {2, 3, 16, 8}},
      {"32c int8", LAYOUT_NHWC_32C, ELEMENT_TYPE_INT8, {1, 2, 3, 64}},
      {"8c int32", LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32, {1, 2, 3, 16}},
  };
  for (const Case& c : kCases) {
    std::shared_ptr<Tensor> t = MakeTensor(c.dims, c.layout, c.element_type);
    const uint32_t bytes = t->GetElementByteSize();
    const T4<uint32_t> block = GetLayoutBlockShape(c.layout);
    const T4<uint32_t> blocks = c.dims.DivExactly(block);
    const std::array<int32_t, 4> inner_first = OrderTypeToDimPermutation(GetLayoutOrderType(c.layout));
    std::map<std::array<uint32_t, 4>, uint32_t> offsets;
    uint32_t next = 0;
    std::array<uint32_t, 4> b{};  // block index by walking position, innermost first
    for (uint32_t i = 0; i < blocks.reduceMultiply(); ++i) {
      T4<uint32_t> origin;
      // The counter b is indexed by walking position, so inner_first translates it to an axis
      // before the block index is scaled to an element coordinate.
      for (int k = 0; k < 4; ++k) origin.dim(inner_first[k]) = b[k] * block.dim(inner_first[k]);
      for (uint32_t n = 0; n < block.n; ++n)
        for (uint32_t h = 0; h < block.h; ++h)
          for (uint32_t w = 0; w < block.w; ++w)
            for (uint32_t ch = 0; ch < block.c; ++ch, next += bytes) {
              // The running offset is not reset between blocks: they follow one another without
              // padding.
              offsets[{origin.n + n, origin.h + h, origin.w + w, origin.c + ch}] = next;
            }
      // Counts like an odometer: a position that reaches its block count goes back to 0 and
      // carries into the next, and the loop stops at the first that does not. With counts 2, 2, 3,
      // 2 the index {1, 1, 0, 0} is followed by {0, 0, 1, 0}.
      for (int k = 0; k < 4 && ++b[k] == blocks.dim(inner_first[k]); ++k) b[k] = 0;
    }
    for (const auto& [coord, want] : offsets) {
      const T4<uint32_t> at(coord[0], coord[1], coord[2], coord[3]);
      // The second flag is true because most coordinates here lie inside a block, not on its
      // corner.
      ASSERT_EQ(q7.GetDdrByteOffset(*t, at, false, true, false), want) << c.name << " " << at.ToShapeString();
    }
  }
}

// The last flag picks the bound, aligned or real dims; the one before it says whether a coordinate
// inside a block is accepted.
TEST(TensorBytesDeathTest, DdrByteOffsetRefusals) {
  const Q7Q7AConfig q7(false);
  std::shared_ptr<Tensor> t = MakeTensor({1, 2, 6, 4}, LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8);
  // The aligned extent is 8 wide: a coordinate equal to it passes the aligned bound.
  EXPECT_EQ(q7.GetDdrByteOffset(*t, {0, 0, 8, 0}, false, true, true), 32u);
  EXPECT_EXIT(q7.GetDdrByteOffset(*t, {0, 0, 9, 0}, false, true, true), KilledBySignal(SIGABRT),
              "Root coordinate should be within the scope of feature's aligned dim.");
  // The real bound is strict, unlike the aligned one: width 6 is refused for a tensor 6 wide.
  EXPECT_EXIT(q7.GetDdrByteOffset(*t, {0, 0, 6, 0}, false, true, false), KilledBySignal(SIGABRT),
              "Root coordinate should be within the scope of feature's real dim.");
  // 3 is not a multiple of the block width 8. The row start checked afterwards is a corner, one
  // 32-byte block further on.
  EXPECT_EXIT(q7.GetDdrByteOffset(*t, {0, 1, 3, 0}, false, false, false), KilledBySignal(SIGABRT),
              "Root coordinate should be aligned at ddr block.");
  EXPECT_EQ(q7.GetDdrByteOffset(*t, {0, 1, 0, 0}, false, false, false), 32u);
}

TEST(BlockOffsetTest, CountsAndRefusals) {
  const Q7Q7AConfig q7(false);
  const V31Config v31(kMarchV31);
  EXPECT_EQ(q7.GetBlockOffsetCount(LAYOUT_NHCW_8W4C, 8), 1u);
  EXPECT_EQ(v31.GetBlockOffsetCount(LAYOUT_NHCW_2H32W4C, 8), 1u);
  // LAYOUT_NUM is no layout at all, while the native layout in the next check is a valid one whose
  // block does not divide evenly.
  EXPECT_EXIT(q7.GetBlockOffsetCount(LAYOUT_NUM, 8), KilledBySignal(SIGABRT), "qxrtErrorIllegalLayout");
  EXPECT_EXIT(v31.GetBlockOffsetCount(LAYOUT_NHWC_NATIVE, 8), KilledBySignal(SIGABRT), "cannot be divisible by");
}

}  // namespace
}  // namespace qxdk
