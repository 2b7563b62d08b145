// Dimension vectors and mappers, alignment, DDR dimensions, byte sizes, steps and input splits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "inst/sram_regions.h"
#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

// The mapper must go in before the dims, since SetRealDimVector dies on a tensor that has no
// mapper. Entry i of the dims belongs to axis mapper[i], where 0 to 3 stand for n, h, w and c.
// Both setters check their input, so the death tests below can use this helper as the failing
// statement.
std::shared_ptr<Tensor> WithMapper(std::vector<int32_t> mapper, std::vector<uint32_t> dims) {
  auto t = Tensor::CreateDefaultFeature("t");
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// An axis named by several mapper entries gets the product of their extents, and an axis named by
// none gets 1. With {0, 0, 1, 2, 3} over {2, 3, 4, 5, 6}, n is 2 * 3 = 6 and h, w and c are 4, 5
// and 6.
TEST(TensorDimsTest, RealDimFoldsTheDimensionVector) {
  struct Case {
    const char* name;
    std::vector<int32_t> mapper;
    std::vector<uint32_t> dims;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"five entries, n twice", {0, 0, 1, 2, 3}, {2, 3, 4, 5, 6}, {6, 4, 5, 6}},
      {"three entries", {1, 2, 3}, {3, 5, 7}, {1, 3, 5, 7}},
      {"channels only", {3}, {10}, {1, 1, 1, 10}},
  };
  for (const auto& c : kCases) EXPECT_EQ(WithMapper(c.mapper, c.dims)->GetRealDim(), c.want) << c.name;
}

// A vector shorter than four takes the innermost axes, so size 2 maps to w and c. The fifth entry
// is absorbed by a second n at the front.
TEST(TensorDimsTest, DefaultMappersByRank) {
  struct Case {
    uint32_t size;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {{1, {3}}, {2, {2, 3}}, {3, {1, 2, 3}}, {4, {0, 1, 2, 3}}, {5, {0, 0, 1, 2, 3}}};
  for (const auto& c : kCases) {
    auto t = Tensor::CreateDefaultFeature("t");
    t->SetDefaultDimVectorMapper(c.size, false);
    EXPECT_EQ(t->attributes->real_dim_mapper, c.want) << c.size;
  }
  // The tensor already has the mapper {3}, over which an unforced default dies, as the "other
  // default" case below shows.
  auto t = WithMapper({3}, {8});
  t->SetDefaultDimVectorMapper(true);  // force replaces silently
  EXPECT_EQ(t->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(TensorDimsTest, SetRealDimRewritesTheVectorThroughTheMapper) {
  auto repeated = WithMapper({0, 0, 1, 2, 3}, {2, 3, 4, 5, 6});
  // Two entries share n, so an n of 4 does not say how to divide it between them. The vector
  // therefore stays {2, 3, 4, 5, 6}, whose n still folds to 6, while GetRealDim reports the new 4.
  repeated->SetRealDim({4, 4, 5, 6});
  EXPECT_EQ(repeated->GetRealDim(), T4<uint32_t>(4, 4, 5, 6));
  EXPECT_EQ(repeated->GetRealDimVector(), (std::vector<uint32_t>{2, 3, 4, 5, 6}));

  auto hwc = WithMapper({1, 2, 3}, {3, 5, 7});
  // The mapper has no entry for n, which is accepted because n stays 1. The h extent goes back
  // through entry 0, so 3 becomes 8.
  hwc->SetRealDim({1, 8, 5, 7});
  EXPECT_EQ(hwc->GetRealDimVector(), (std::vector<uint32_t>{8, 5, 7}));
  // An n of 2 has no entry to go to in {1, 2, 3}, and SetRealDim dies on these same extents in the
  // cases below. ResetRealDim installs the identity mapper first, so the vector grows from three
  // entries to four.
  hwc->ResetRealDim({2, 3, 5, 7});
  EXPECT_EQ(hwc->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(hwc->GetRealDimVector(), (std::vector<uint32_t>{2, 3, 5, 7}));

  auto channels = WithMapper({3}, {4});
  channels->SetRealDim({1, 1, 1, 9});
  EXPECT_EQ(channels->GetRealDimVector(), std::vector<uint32_t>{9});

  // A mapper without dimensions takes its first extent.
  auto fresh = Tensor::CreateDefaultFeature("fresh");
  fresh->SetDefaultDimVectorMapper(false);
  fresh->SetRealDim({1, 2, 3, 4});
  EXPECT_EQ(fresh->GetRealDimVector(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(TensorDimsDeathTest, MapperAndExtentFailures) {
  struct Case {
    const char* name;
    // Held as a function so that the tensor is built and broken inside the child process of
    // EXPECT_DEATH, not while the table is filled.
    std::function<void()> run;
    const char* message;
  };
  const Case kCases[] = {
      {"unmappable",
       [] {
         // The n of 2 has no mapper entry and is not 1, so it would be lost.
         WithMapper({1, 2, 3}, {3, 5, 7})->SetRealDim({2, 3, 5, 7});
       },
       "cannot map t4 back to dim vector. Use SetRealDimVector or reset to 4D"},
      {"channel mapper",
       [] {
         // Here h is the axis without an entry: its extent of 2 cannot be kept in a vector that
         // holds channels alone.
         WithMapper({3}, {4})->SetRealDim({1, 2, 1, 4});
       },
       "cannot map t4 back to dim vector"},
      {"no mapper", [] { Tensor::CreateDefaultFeature("t")->SetRealDimVector({1}); },
       "first time setting dim, should use SetRealDimVectorAndMapper"},
      {"length",
       [] {
         // Three mapper entries meet two extents. The mapper itself is accepted, and the mismatch
         // is found when the vector is set.
         WithMapper({1, 2, 3}, {1, 2});
       },
       "different dim vector and mapper size"},
      {"bad direction", [] { WithMapper({4}, {1}); }, "invalid index for direction 4"},
      {"empty mapper", [] { Tensor::CreateDefaultFeature("t")->SetDimVectorMapper({}); }, "must provide a mapper"},
      {"other mapper",
       [] {
         WithMapper({3}, {4})->SetDimVectorMapper({2, 3});
       },
       "setting a different mapper, should use RemoveRealDimAndVectorAndMapper first"},
      {"other default", [] { WithMapper({3}, {4})->SetDefaultDimVectorMapper(false); },
       "setting a different mapper, should use ResetRealDimAndVectorAndMapper first"},
      {"size zero", [] { Tensor::CreateDefaultFeature("t")->SetDefaultDimVectorMapper(0u, false); },
       "dim vector size should not be 0"},
      {"reset child",
       [] {
         // The extents equal the present ones, so it is being a child, not the dims, that gets
         // this refused.
         MakeFeature("r", {1, 1, 1, 1})->Clone()->ResetRealDim({1, 1, 1, 1});
       },
       "can only reset on root tensors"},
      {"aligned smaller",
       [] {
         // One short axis is enough: w would be aligned to 3 while its real extent is 4. The
         // message is matched as a regular expression, hence the escaped parentheses.
         MakeFeature("r", {1, 4, 4, 4})->SetAlignedDim({1, 4, 3, 4});
       },
       "aligned dim \\(1x4x3x4\\) should not be smaller than real dim \\(1x4x4x4\\)"},
  };
  for (const auto& c : kCases) EXPECT_DEATH(c.run(), std::string("internal error: ") + c.message) << c.name;
}

TEST(TensorDimsDeathTest, ExtentOverflowIsReportedNotWrapped) {
  // 65536 * 65536 would wrap to 0 in 32 bits.
  EXPECT_DEATH(WithMapper({3, 3}, {65536, 65536}), "causes overflow for data range");
  // 65535 * 65537 is 2^32 - 1, the largest value 32 bits hold. It pins the limit from the accepted
  // side, so a check that refused large but fitting products would fail here.
  EXPECT_EQ(WithMapper({3, 3}, {65535, 65537})->GetRealDim().c, 4294967295u);
}

TEST(TensorDimsTest, AlignmentAndByteSizes) {
  auto t = MakeFeature("t", {1, 3, 5, 6});
  // Aligning to the real extents leaves nothing to add on any axis, so the extra part is zero.
  t->SetAlignedDim(t->real_dim);
  EXPECT_EQ(t->extra_alignment, T4<uint32_t>(0, 0, 0, 0));
  t->attributes->min_loadstore_alignment = {1, 1, 8, 2};
  t->attributes->min_sram_layout_alignment = {1, 2, 4, 4};
  // The two records are combined axis by axis and the larger value wins here: h takes 2 from the
  // layout record, w takes 8 from the load/store record and c takes 4 from the layout record.
  EXPECT_EQ(t->GetMinAlignment(), T4<uint32_t>(1, 2, 8, 4));

  auto i4 = MakeFeature("i4", {1, 1, 1, 3}, ELEMENT_TYPE_INT4);
  i4->SetDdrDim({1, 1, 1, 3});
  EXPECT_EQ(i4->GetByteSizeInDdr(), 2u);  // 12 bits rounded up
  auto i16 = MakeFeature("i16", {1, 2, 3, 4}, ELEMENT_TYPE_INT16);
  // Real w is 3 and aligned w is 4, so the size below tells which of them is counted: 2 * 4 * 4
  // elements of 2 bytes are 64, where the real extents would give 48.
  i16->SetAlignedDim({1, 2, 4, 4});
  EXPECT_EQ(i16->GetBypeSizeInSram(), 64u);
  // Byte strides build up from the channel: c is one element of 2 bytes, w is 4 * 2 = 8, h is 4 *
  // 8 = 32 and n is 2 * 32 = 64. The aligned w of 4 enters the h stride; a w of 3 would give 24.
  EXPECT_EQ(i16->GetDdrSteps(), T4<uint32_t>(64, 32, 8, 2));
}

// The layout block a tensor is checked against: 1 x 4 x 4 x 8 here, so that each axis has its own
// size and a minimum alignment off the block on one axis alone is refused.
TEST(TensorDimsDeathTest, AlignmentDimIsTheBlockOnlyWhenEveryAxisIsAMultipleOfIt) {
  struct Case {
    const char* name;
    T4<uint32_t> alignment;
    bool multiple;
  };
  const Case kCases[] = {
      {"the block itself", {1, 4, 4, 8}, true},
      {"twice the block on every axis", {2, 8, 8, 16}, true},
      {"three blocks of channels", {1, 4, 4, 24}, true},
      {"five blocks of rows", {1, 20, 4, 8}, true},
      {"half a block of columns", {1, 4, 2, 8}, false},
      {"one and a half blocks of channels", {1, 4, 4, 12}, false},
      {"one row more than the block", {1, 5, 4, 8}, false},
      {"odd images over a one-image block", {3, 4, 4, 8}, true},
  };
  for (const Case& c : kCases) {
    auto t = MakeFeature("t", {4, 32, 32, 48});
    t->attributes->layout = LAYOUT_NHCW_4H4W8C;
    // With ones here the combined minimum alignment is the case's own value on every axis. The
    // assertion below checks that premise before the block is asked for.
    t->attributes->min_loadstore_alignment = {1, 1, 1, 1};
    t->attributes->min_sram_layout_alignment = c.alignment;
    ASSERT_EQ(t->GetMinAlignment(), c.alignment) << c.name;
    if (c.multiple) {
      // The answer is the layout's block, not the alignment: a minimum of {2, 8, 8, 16} still
      // gives {1, 4, 4, 8}. The alignment only decides whether the question is allowed.
      EXPECT_EQ(t->GetAlignmentDim(), T4<uint32_t>(1, 4, 4, 8)) << c.name;
    } else {
      EXPECT_DEATH(t->GetAlignmentDim(), "internal error: Tensor t's alignment dim is not correct.") << c.name;
    }
  }
}

TEST(TensorDimsDeathTest, ByteSizeOverflowNamesTheTensor) {
  // The element count, 65536 * 16384 * 3 = 3221225472, still fits 32 bits. Only the factor of 4
  // bytes passes the limit, and the product is exactly 3 * 2^32, which would wrap to 0 and look
  // like an empty tensor.
  auto big = MakeFeature("big", {1, 65536, 16384, 3}, ELEMENT_TYPE_INT32);
  EXPECT_DEATH(big->GetBypeSizeInSram(),
               "internal error: big.GetBypeSizeInSram\\(\\) causes overflow for data range uint32_t");
}

TEST(TensorDimsDeathTest, DdrDimMustFitTheAlignedDim) {
  auto t = MakeFeature("t", {1, 4, 4, 8});
  // Without padding the DDR dims must equal the aligned dims, so even a larger w of 8 is refused.
  EXPECT_DEATH(t->SetDdrDim({1, 4, 8, 8}), "internal error: DDR dim must be exactly the aligned dim");
  // Padding relaxes the rule from equality to a lower bound: w of 3 is still below the aligned 4,
  // while 6 is accepted. The refused calls run in child processes, so this tensor carries on
  // unharmed.
  t->attributes->ddr_padding = {1, 0, 1, 0};
  EXPECT_DEATH(t->SetDdrDim({1, 4, 3, 8}), "internal error: DDR dim must be larger than the aligned dim");
  t->SetDdrDim({1, 4, 6, 8});
  EXPECT_EQ(t->attributes->ddr_dim, T4<uint32_t>(1, 4, 6, 8));
}

TEST(TensorDimsTest, DdrBlockAndOrderOfNativeStorage) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t element_type;
    // The expected DDR block can have less in it than the layout's name suggests: the 16W16C row
    // expects a w of 1, and the 2H32W4C row an h of 1.
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"native", LAYOUT_NHWC_NATIVE, ELEMENT_TYPE_INT8, {1, 1, 1, 1}},
      {"8W4C", LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8, {1, 1, 8, 4}},
      {"8C int32", LAYOUT_NCHW_8C, ELEMENT_TYPE_INT32, {1, 1, 1, 8}},
      {"16W16C", LAYOUT_NHCW_16W16C, ELEMENT_TYPE_INT8, {1, 1, 1, 16}},
      {"16W2C", LAYOUT_NHWC_16W2C, ELEMENT_TYPE_INT8, {1, 1, 16, 2}},
      {"2H32W4C", LAYOUT_NHWC_2H32W4C, ELEMENT_TYPE_INT8, {1, 1, 32, 4}},
      {"plain block", LAYOUT_NHCW_32C, ELEMENT_TYPE_INT8, {1, 1, 1, 32}},
  };
  for (const auto& c : kCases) {
    auto t = MakeFeature("t", {1, 4, 8, 4}, c.element_type);
    t->attributes->layout = c.layout;
    t->SetReducedAlignment(c.layout);
    EXPECT_EQ(t->GetDdrBlockDim(), c.want) << c.name;
    // The expected order is read from the layout table by using the layout value as the row index,
    // so rows must stay in the order of the layout values.
    EXPECT_EQ(t->GetDdrLayoutParam(), static_cast<int32_t>(LayoutTableRows()[c.layout].order_type)) << c.name;
  }
  // A model input fed from the pyramid has its own answers, order 2 and a block of single
  // elements.
  auto pyramid = MakeFeature("p", {1, 4, 8, 4});
  pyramid->SetFeatureType(kFeatureModelInput);
  pyramid->SetInputSource(kInputFromPyramid);
  EXPECT_EQ(pyramid->GetDdrLayoutParam(), 2);
  EXPECT_EQ(pyramid->GetDdrBlockDim(), T4<uint32_t>(1, 1, 1, 1));
}

TEST(TensorDimsDeathTest, NativeStorageRefusals) {
  auto t = MakeFeature("t", {1, 4, 8, 4});
  t->attributes->layout = LAYOUT_NHCW_NATIVE;
  t->SetReducedAlignment(LAYOUT_NHCW_NATIVE);
  EXPECT_DEATH(t->GetDdrBlockDim(), "unreachable code: .*: invalid layout for software transposition");
  auto i8 = MakeFeature("i8", {1, 4, 8, 4});
  i8->attributes->layout = LAYOUT_NCHW_8W;
  i8->SetReducedAlignment(LAYOUT_NCHW_8W);
  // The layout is accepted by name but tied to int32 data, and this tensor is int8.
  EXPECT_DEATH(i8->GetDdrBlockDim(), "internal error: Tensor i8 should be an int32 output.");
  // The tensor is still int8, yet GetDdrLayoutParam names compression, so that is the refusal a
  // caller sees from it.
  i8->attributes->compressed = true;
  EXPECT_DEATH(i8->GetDdrLayoutParam(), "internal error: Tensor i8 should not be compressed.");
}

TEST(TensorDimsTest, SramBlockBytesAndSteps) {
  // NHCW_8W4C int8: 32 bytes per block; 4-byte words, 8 words per block: one row per block.
  testing::FakeMarchConfig q7(kMarchQ7, 4, 8);
  auto t = MakeFeature("t", {1, 2, 16, 8});
  t->attributes->layout = LAYOUT_NHCW_8W4C;
  EXPECT_EQ(TensorBlockUnits(*t, q7), 8u);
  EXPECT_EQ(t->GetSramBlockBytes(q7), 1u);
  // Order n, h, c, w with block counts w 2, c 2, h 2: w 1, c 2, h 4, n 8; h spread twice as far.
  t->sram_step = {1, 2, 1, 1};
  // The T4 lists n, h, w, c, while the steps grow in the order w, c, h, n. The h spread of 2
  // multiplies the h step alone, from 4 to 8; n is not pushed out and stays 8.
  EXPECT_EQ(t->GetSramByteSteps(q7), T4<uint32_t>(8, 8, 1, 2));
}

// Inside a memo scope the geometry of a tensor is its first answer only while nothing it is
// worked out from has changed: every change below, made after the first answers, must show, as
// the answers after the scope (which work everything out) say.
TEST(TensorDimsTest, SramGeometryMemoFollowsEveryChangeOfWhatItKeeps) {
  testing::FakeMarchConfig q7(kMarchQ7, 4, 8);
  // With 1-byte words and 16 words per block, the 32-byte layout block of this tensor is counted
  // in other units than with q7. The last case changes nothing but this march.
  testing::FakeMarchConfig wide(kMarchQ7, 1, 16);
  struct Case {
    const char* name;
    std::function<void(Tensor&)> change;
    const MarchConfig* march;
  };
  // The changes write the fields directly, with no setter that could tell the memo. It has to
  // notice them itself on the next question. "unchanged" is the control, in which the kept answers
  // may simply be reused.
  const std::vector<Case> cases = {
      {"unchanged", [](Tensor&) {}, &q7},
      {"layout", [](Tensor& t) { t.attributes->layout = LAYOUT_NHCW_8W4C_S2D; }, &q7},
      {"element type", [](Tensor& t) { t.attributes->element_type = ELEMENT_TYPE_INT16; }, &q7},
      {"real extent",
       [](Tensor& t) {
         t.real_dim = {1, 4, 32, 8};
       },
       &q7},
      {"extra extent",
       [](Tensor& t) {
         t.extra_alignment = {0, 0, 16, 0};
       },
       &q7},
      {"SRAM step",
       [](Tensor& t) {
         t.sram_step = {1, 2, 1, 1};
       },
       &q7},
      {"layout alignment",
       [](Tensor& t) {
         t.attributes->min_sram_layout_alignment = {1, 1, 8, 4};
       },
       &q7},
      {"another march", [](Tensor&) {}, &wide},
  };
  struct Answers {
    T4<uint32_t> block;
    uint32_t units;
    uint32_t bytes;
    T4<uint32_t> steps;
  };
  // One call asks all four questions, so each geometry value has been answered before the change
  // and is asked again after it.
  const auto ask = [](const Tensor& t, const MarchConfig& march) {
    return Answers{t.GetAlignmentDim(), TensorBlockUnits(t, march), t.GetSramBlockBytes(march),
                   t.GetSramByteSteps(march)};
  };
  for (const Case& c : cases) {
    auto t = MakeFeature("t", {1, 2, 16, 8});
    t->attributes->layout = LAYOUT_NHCW_8W4C;
    Answers kept;
    {
      // The memo lives as long as this inner block. The answers compared below are asked after its
      // end, and so cannot come from it.
      SramGeometryMemo memo;
      const Answers before = ask(*t, q7);
      // Asking twice before the change makes sure that repeating a question gives the first
      // answer.
      EXPECT_EQ(ask(*t, q7).steps, before.steps) << c.name;
      c.change(*t);
      kept = ask(*t, *c.march);
    }
    const Answers worked_out = ask(*t, *c.march);
    EXPECT_EQ(kept.block, worked_out.block) << c.name;
    EXPECT_EQ(kept.units, worked_out.units) << c.name;
    EXPECT_EQ(kept.bytes, worked_out.bytes) << c.name;
    EXPECT_EQ(kept.steps, worked_out.steps) << c.name;
  }
}

// Asked about many tensors in turn, more than the memo keeps at hand, a memo answers each with
// its own geometry: the same as worked out without it.
TEST(TensorDimsTest, SramGeometryMemoAnswersEachOfManyTensorsAskedInTurn) {
  testing::FakeMarchConfig q7(kMarchQ7, 4, 8);
  const uint32_t layouts[] = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};
  std::vector<std::shared_ptr<Tensor>> tensors;
  for (uint32_t i = 0; i < 40; ++i) {
    // The shapes and layouts repeat every 12 tensors, but the spread below comes every 5. So t0
    // and t12 agree in extents and layout and differ in the h step, which a memo that confused
    // them would get wrong.
    auto t = MakeFeature("t" + std::to_string(i), {1, 2 + i % 3, 16 * (1 + i % 4), 8 * (1 + i % 2)});
    t->attributes->layout = layouts[i % 2];
    if (i % 5 == 0) t->sram_step = {1, 2, 1, 1};
    tensors.push_back(std::move(t));
  }
  const auto ask = [&q7](const Tensor& t) {
    // The braces give the tuple element a fixed type and would not compile for a narrowing
    // conversion.
    return std::make_tuple(t.GetAlignmentDim(), uint32_t{TensorBlockUnits(t, q7)}, t.GetSramBlockBytes(q7),
                           t.GetSramByteSteps(q7));
  };
  std::vector<decltype(ask(*tensors[0]))> worked_out;
  // Worked out before the memo opens, so the expected values owe nothing to it. The memo then
  // stays open over all three rounds, and later rounds meet whatever earlier ones left.
  for (const auto& t : tensors) worked_out.push_back(ask(*t));
  SramGeometryMemo memo;
  for (int round = 0; round < 3; ++round) {
    // Forwards, then backwards, then every seventh: each order meets other tensors in between.
    for (size_t k = 0; k < tensors.size(); ++k) {
      // 7 and 40 share no factor, so the stride still visits every tensor once: 0, 7, 14, 21, 28,
      // 35, 2 and so on.
      const size_t i = round == 0 ? k : round == 1 ? tensors.size() - 1 - k : (7 * k) % tensors.size();
      EXPECT_EQ(ask(*tensors[i]), worked_out[i]) << tensors[i]->name << " in round " << round;
    }
  }
}

// A scope that closes hands its room on to the next one its thread opens, which must start with
// none of its answers: the march-dependent ones are kept by the march's address, and a march made
// again at the same address with another geometry must be worked out anew, as it is without a
// scope, also by a second scope that asks about more tensors than the first.
TEST(TensorDimsTest, SramGeometryMemoOpenedAfterAnotherClosedKeepsNoneOfItsAnswers) {
  struct Case {
    const char* name;
    uint32_t first_slice_word, first_block_words;
    uint32_t then_slice_word, then_block_words;
  };
  const Case kCases[] = {
      {"to a narrower slice word of more block words", 4, 8, 1, 16},
      {"to a wider slice word of fewer block words", 1, 16, 4, 8},
  };
  const auto ask = [](const Tensor& t, const MarchConfig& march) {
    return std::make_tuple(t.GetAlignmentDim(), uint32_t{TensorBlockUnits(t, march)}, t.GetSramBlockBytes(march),
                           t.GetSramByteSteps(march));
  };
  std::vector<std::shared_ptr<Tensor>> tensors;
  // 300 tensors against the 10 asked in the first scope, so the second scope goes far beyond the
  // room the first one used.
  for (uint32_t i = 0; i < 300; ++i) {
    auto t = MakeFeature("t" + std::to_string(i), {1, 2 + i % 3, 16 * (1 + i % 4), 8 * (1 + i % 2)});
    t->attributes->layout = i % 2 == 0 ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D;
    tensors.push_back(std::move(t));
  }
  for (const Case& c : kCases) {
    // An optional keeps its value inside itself, so resetting and filling it again builds the
    // second march at the same address. Two separate variables would not give this.
    std::optional<testing::FakeMarchConfig> march;
    march.emplace(kMarchQ7, c.first_slice_word, c.first_block_words);
    const auto first_answer = ask(*tensors[0], *march);
    {
      SramGeometryMemo first;
      // The answers are dropped on purpose: the loop is here to fill the memo for the first ten
      // tensors, the ones a leftover answer could spoil later.
      for (size_t i = 0; i < 10; ++i) ask(*tensors[i], *march);
    }
    march.reset();
    march.emplace(kMarchQ7, c.then_slice_word, c.then_block_words);
    std::vector<decltype(ask(*tensors[0], *march))> worked_out;
    for (const auto& t : tensors) worked_out.push_back(ask(*t, *march));
    // If both marches gave the same geometry, a stale answer would pass unnoticed, so the case
    // stops here.
    ASSERT_NE(worked_out[0], first_answer) << c.name << ": the test needs another geometry";
    SramGeometryMemo then;
    for (size_t i = 0; i < tensors.size(); ++i) {
      EXPECT_EQ(ask(*tensors[i], *march), worked_out[i]) << c.name << ", " << tensors[i]->name;
    }
  }
}

TEST(TensorDimsDeathTest, SramBlockWithoutWordsIsRefused) {
  // The zero is the words per block, by which the block size would be divided.
  testing::FakeMarchConfig none(kMarchQ7, 4, 0);
  auto t = MakeFeature("t", {1, 2, 16, 8});
  EXPECT_DEATH(t->GetSramBlockBytes(none), "internal error: Tensor t has no SRAM words per block");
}

// The result lists the axes along which the region breaks into separate runs of memory. Taking 4
// of 8 channels leaves a gap after every w, and so at every h as well, which gives {1, 2}. Taking
// 2 of 4 columns with all channels in a single row is one unbroken run and gives an empty list.
TEST(TensorDimsTest, NonConsecutiveDirections) {
  struct Case {
    const char* name;
    Roi roi;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {
      {"whole tensor", Roi({0, 0, 0, 0}, {2, 4, 4, 8}), {}},
      {"part of n only", Roi({1, 0, 0, 0}, {1, 4, 4, 8}), {}},
      {"partial c, several h and w", Roi({0, 1, 1, 0}, {1, 2, 2, 4}), {1, 2}},
      {"partial w, one h", Roi({0, 2, 1, 0}, {1, 1, 2, 8}), {}},
  };
  auto t = MakeFeature("t", {2, 4, 4, 8});
  for (const auto& c : kCases) EXPECT_EQ(t->GetNonConsecutiveDirections(c.roi), c.want) << c.name;
}

TEST(TensorDimsTest, SplitDimOfModelInputs) {
  auto t = WithMapper({0, 3}, {2, 7});
  t->SetFeatureType(kFeatureModelInput);
  // The first value exceeds the extent by far and stands for the whole axis, so n is 2. A value
  // below 1 is a fraction of the extent, rounded up: 7 * 0.5 = 3.5 becomes 4. The unmapped h and w
  // are 1.
  EXPECT_EQ(t->GetSplitDim({4294967295.0, 0.5}), T4<uint32_t>(2, 1, 1, 4));
  EXPECT_EQ(t->GetSplitDim({1, 3}), T4<uint32_t>(1, 1, 1, 3));
  // A zero cancels the whole split: all four axes read 0, even h and w, which have no entry in the
  // vector.
  EXPECT_EQ(t->GetSplitDim({0.1, 0}), T4<uint32_t>(0, 0, 0, 0));
}

TEST(TensorDimsDeathTest, SplitDimUserErrors) {
  auto t = WithMapper({0, 3}, {2, 7});
  t->SetFeatureType(kFeatureModelInput);
  // The index is printed unchanged in the messages, so they name input 1.
  t->attributes->input_index = 1;
  struct Case {
    const char* name;
    std::vector<double> values;
    const char* message;
  };
  const Case kCases[] = {
      {"negative", {-1}, "ERROR: Negative split dim specified for input 1"},
      {"extra", {1, 1, 1}, "ERROR: Extra split dim specified for input 1"},
      {"fraction", {1.5}, "ERROR: >=1 split dim must be integer"},
      {"too big", {1, 8}, "ERROR: Split dim value 8is too big for input 1"},
  };
  for (const auto& c : kCases) {
    // These are reported as user errors, with exit code 2 instead of an abort, so both the code
    // and the text are checked.
    EXPECT_EXIT(t->GetSplitDim(c.values), ::testing::ExitedWithCode(2), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
