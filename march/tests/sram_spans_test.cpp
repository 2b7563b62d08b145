// Used slots of the first generation and the pairs of Insts that must stay in order.
#include "march/sram_spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/all_insts.h"
#include "inst/movement_insts.h"
#include "march/make_march_config.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

TEST(SramPositionLessTest, OrdersByPeSliceRowAndByte) {
  SramPosition a(4, 10);
  SramPosition b(4, 11);
  SramPosition c(8, 0);
  SramPosition d(4, 10);
  d.pe_id = 1;
  EXPECT_TRUE(SramPositionLess(a, b));
  EXPECT_TRUE(SramPositionLess(b, c));
  EXPECT_TRUE(SramPositionLess(c, d));  // the PE comes first
  EXPECT_FALSE(SramPositionLess(a, a));
}

std::string Describe(const std::vector<SramSpan>& spans) {
  std::string text;
  for (const auto& [a, b] : spans) text += "(" + a.ToString() + ", " + b.ToString() + ")";
  return text;
}

// Spans of slice group 0 from their first and last rows.
std::vector<SramSpan> SpansOfSliceGroup0(const std::vector<std::pair<uint32_t, uint32_t>>& rows) {
  std::vector<SramSpan> spans;
  for (const auto& [first, last] : rows) {
    spans.push_back({SramPosition(0, static_cast<int32_t>(first)), SramPosition(0, static_cast<int32_t>(last))});
  }
  return spans;
}

// Rings of slice groups of width 4 and the march's slice height.
class SramWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<MarchConfig> march_ = MakeMarchConfig(kMarchQ7A);
  const uint32_t h_ = march_->slice_height;
  SramRange Ring(uint32_t first_slice, uint32_t groups) const { return SramRange(4, h_, first_slice, groups); }
  SramPosition At(int32_t slice, uint32_t row) const { return SramPosition(slice, static_cast<int32_t>(row)); }
};

TEST_F(SramWindowTest, OneSpanWithoutWrapAndTwoWhenTheWindowWraps) {
  struct Case {
    const char* name;
    SramPosition first;
    int32_t first_wraps;
    SramPosition last;
    int32_t last_wraps;
    std::vector<SramSpan> want;
  };
  // Four groups from slice 0: rows 0 .. h - 1 of slices 0, 4, 8 and 12.
  const SramRange ring = Ring(0, 4);
  const Case kCases[] = {
      {"inside the range", At(4, 10), 0, At(8, 20), 0, {{At(4, 10), At(8, 20)}}},
      {"wrapped once: the tail, then the head",
       At(8, 100),
       0,
       At(4, 50),
       1,
       {{At(8, 100), At(12, h_ - 1)}, {At(0, 0), At(4, 50)}}},
      {"wrapped back to its own start: the whole range", At(4, 10), 0, At(4, 9), 1, {{At(0, 0), At(12, h_ - 1)}}},
      {"wrapped past its own start", At(4, 10), 0, At(4, 40), 1, {{At(0, 0), At(12, h_ - 1)}}},
  };
  for (const Case& c : kCases) {
    const auto got = SpansOfWindow(*march_, ring, c.first, c.first_wraps, c.last, c.last_wraps);
    EXPECT_EQ(got, c.want) << c.name << ": got " << Describe(got);
  }
}

TEST_F(SramWindowTest, RowsOfWindowCountTheWalkAcrossGroupsAndWraps) {
  struct Case {
    const char* name;
    SramPosition first;
    int32_t first_wraps;
    SramPosition last;
    int32_t last_wraps;
    int64_t want;
  };
  // Two groups from slice 4, starting at row 16 and holding 2h - 32 rows: it ends at row h - 17 of slice 8.
  const SramRange ring(4, h_, 4, 16, 2 * h_ - 32);
  const int64_t size = 2 * h_ - 32;
  const Case kCases[] = {
      {"one row", At(4, 16), 0, At(4, 16), 0, 1},
      {"into the next group", At(4, 20), 0, At(8, 3), 0, (h_ - 20) + 4},
      {"wrapped once, shorter than the ring", At(8, 10), 0, At(4, 30), 1, size - (h_ - 16 + 10) + 15},
      {"wrapped once onto its own first row", At(4, 30), 0, At(4, 30), 1, size + 1},
      {"wrapped once, ending just before its first row", At(4, 30), 0, At(4, 29), 1, size},
      {"wrapped once past its own first row", At(4, 30), 0, At(8, 5), 1, size + (h_ - 30) + 6},
      {"both ends wrapped alike", At(4, 17), 2, At(4, 18), 2, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RowsOfWindow(ring, c.first, c.first_wraps, c.last, c.last_wraps), c.want) << c.name;
  }
}

TEST_F(SramWindowTest, RangesOfSpansCountRowsAcrossSliceGroups) {
  const SramRange ring = Ring(0, 4);
  const std::vector<SramRange> got =
      RangesOfSpans(*march_, ring, {{At(4, 10), At(4, 20)}, {At(4, 10), At(12, 5)}, {At(8, 100), At(12, h_ - 1)}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], SramRange(4, h_, 4, 10, 11));
  // Two groups further: 2 x h + 5 - 10 + 1 rows.
  EXPECT_EQ(got[1], SramRange(4, h_, 4, 10, 2 * h_ - 4));
  EXPECT_EQ(got[2], SramRange(4, h_, 8, 100, 2 * h_ - 100));
}

TEST_F(SramWindowTest, NarrowingKeepsTheTouchedSliceGroups) {
  // The window touches the second and third of four groups.
  const SramRange got = NarrowRangeToSpans(*march_, Ring(0, 4), {{At(4, 0), At(8, h_ - 1)}});
  EXPECT_EQ(got.slice_id, 4u);
  EXPECT_EQ(got.slice_offset, 0u);
  EXPECT_EQ(got.size, 2 * h_);
  // A window over all four keeps the range.
  EXPECT_EQ(NarrowRangeToSpans(*march_, Ring(0, 4), {{At(8, 3), At(12, h_ - 1)}, {At(0, 0), At(4, 7)}}), Ring(0, 4));
}

TEST_F(SramWindowTest, RefusedWindows) {
  const SramRange ring = Ring(0, 4);
  EXPECT_DEATH(SpansOfWindow(*march_, ring, At(4, 10), 1, At(8, 0), 0), "loop count should always increase");
  EXPECT_DEATH(SpansOfWindow(*march_, ring, At(4, 10), 0, At(8, 0), 2), "cannot loop 2 times");
  EXPECT_DEATH(SpansOfWindow(*march_, ring, At(8, 10), 0, At(4, 0), 0),
               "SRAM position should be advanced if not wrapped around");
  EXPECT_DEATH(RangesOfSpans(*march_, ring, {{At(8, 0), At(4, 0)}}), "Invalid sram zone.");
  EXPECT_DEATH(RangesOfSpans(*march_, ring, {{At(4, 20), At(4, 10)}}), "Invalid sram zone.");
  EXPECT_DEATH(RangesOfSpans(*march_, Ring(4, 1), {{At(4, 0), At(8, 0)}}), "Invalid sram size.");
}

// A load of the whole of `tensor`.
std::shared_ptr<Inst> Load(const std::shared_ptr<Tensor>& tensor) {
  auto load = MakeLoadInst("load_" + tensor->name, tensor);
  load->written_roi = Roi({0, 0, 0, 0}, tensor->GetRealDim());
  return load;
}

// A load of two rows of sixteen W blocks each, one block after another in SRAM: a window of 32
// blocks, whatever row of its ring it starts on.
TEST(WindowsFitTheirRingsTest, AWindowFitsUnlessItComesRoundOntoItsOwnFirstRows) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto t = MakeFeature("t", {1, 2, 128, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  const uint32_t block_rows = t->GetSramBlockBytes(*march);
  ASSERT_GT(block_rows, 0u);
  auto other = MakeFeature("other", {1, 1, 8, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  other->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  other->sram_range = SramRange(TensorBlockUnits(*other, *march), march->slice_height, 0, 0, block_rows);
  other->sram_position = SramPosition(0, 0);
  const std::vector<std::shared_ptr<Inst>> insts = {Load(other), Load(t)};
  struct Case {
    const char* name;
    uint32_t ring_blocks;
    uint32_t start_block;
    bool fits;
  };
  const Case kCases[] = {
      {"a ring as long as the window", 32, 0, true},
      {"the same ring, the window wrapping once from its middle", 32, 5, true},
      {"a longer ring", 40, 20, true},
      {"one block short: the last block lands on the first", 31, 0, false},
      {"one block short, from the middle", 31, 7, false},
      {"half the window", 16, 0, false},
  };
  for (const Case& c : kCases) {
    t->sram_range = SramRange(TensorBlockUnits(*t, *march), march->slice_height, 0, 0, c.ring_blocks * block_rows);
    t->sram_position = SramPosition(0, static_cast<int32_t>(c.start_block * block_rows));
    EXPECT_EQ(IsTensorSramWindowLongerThanRange(*march, *insts[1], *t), !c.fits) << c.name;
    // The list fits only when every instruction's windows do.
    EXPECT_EQ(WindowsFitTheirRings(*march, insts), c.fits) << c.name;
    EXPECT_TRUE(WindowsFitTheirRings(*march, {insts[0]})) << c.name;
  }
}

// A velna2 1x1 convolution of two rows of eight columns over `channels` input channels, its input
// in SRAM in blocks of eight columns of four channels and its output written to DDR.
std::shared_ptr<ConvInst> Velna2PointwiseConv(uint32_t channels) {
  march_test::ConvShape shape;
  shape.input = {1, 2, 8, channels};
  shape.output = {1, 2, 8, 8};
  shape.kernel = {1, 1};
  shape.padding = {0, 0};
  std::shared_ptr<ConvInst> conv = march_test::MakeConv(shape);
  conv->conv_type = ConvKind::NORMAL;
  conv->written_roi = Roi({0, 0, 0, 0}, shape.output);
  Tensor& in = *conv->inputs[0];
  in.attributes->layout = LAYOUT_NHCW_8W4C;
  in.attributes->min_loadstore_alignment = {1, 1, 8, 4};
  in.attributes->min_sram_layout_alignment = {1, 1, 8, 4};
  conv->outputs[0]->attributes->is_sram_needed = false;
  return conv;
}

// A velna2 1x1 convolution takes its input channels twelve at a time, so it reads 1024 channels
// as 1032 (and on to the layout block): past the end of a ring that holds the region exactly.
// Those rows add nothing to the sums, so the window fits; a ring one block short does not.
TEST(WindowsFitTheirRingsTest, AConvolutionInputFitsUpToItsRegionNotUpToItsReadingSteps) {
  auto march = MakeMarchConfig(kMarchQ7A);
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(1024);
  ASSERT_EQ(march->GetConvChannelAlignment(*conv), 12u);
  Tensor& in = *conv->inputs[0];
  const uint32_t block_rows = in.GetSramBlockBytes(*march);
  const uint32_t blocks = 2 * 1024 / 4;  // two rows of one W block of four channels each
  struct Case {
    const char* name;
    uint32_t ring_blocks;
    bool fits;
  };
  const Case kCases[] = {
      {"a ring as long as the region", blocks, true},
      {"a longer ring", blocks + 8, true},
      {"one block short", blocks - 1, false},
  };
  for (const Case& c : kCases) {
    in.sram_range = SramRange(TensorBlockUnits(in, *march), march->slice_height, 0, 0, c.ring_blocks * block_rows);
    in.sram_position = SramPosition(0, 0);
    EXPECT_EQ(IsTensorSramWindowLongerThanRange(*march, *conv, in), !c.fits) << c.name;
    // The reading steps themselves do run past the ring's end.
    int32_t wraps = 0;
    (void)march->GetTensorLastSramPosition(*conv, in, &wraps);
    EXPECT_EQ(wraps, c.ring_blocks <= blocks ? 1 : 0) << c.name;
  }
}

// The windows the ring check keeps give the spans the slot tracker would walk again: for loads and
// a convolution input whose reading steps pass its region, wherever each window starts in rings
// that hold it with room to spare, exactly or wrapping once, and the slice groups they touch. While
// the scope lives they are the kept ones even when a tensor moves (which its owner promises not to
// do).
TEST(KnownSramWindowsTest, TheKeptWindowsGiveTheSpansOfTheSeparateWalk) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto t = MakeFeature("t", {1, 2, 128, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(1024);
  Tensor& in = *conv->inputs[0];
  // Its weights and bias stand outside SRAM here, like its output.
  for (size_t i = 1; i < conv->inputs.size(); ++i) conv->inputs[i]->attributes->is_sram_needed = false;
  const std::vector<std::shared_ptr<Inst>> insts = {Load(t), conv};
  const uint32_t t_rows = t->GetSramBlockBytes(*march);
  const uint32_t in_rows = in.GetSramBlockBytes(*march);
  int cases = 0;
  for (const uint32_t t_ring : {32u, 40u}) {
    for (const uint32_t in_ring : {512u, 520u}) {
      for (const uint32_t start : {0u, 5u, 31u}) {
        const std::string name = "rings of " + std::to_string(t_ring) + " and " + std::to_string(in_ring) +
                                 " blocks from block " + std::to_string(start);
        t->sram_range = SramRange(TensorBlockUnits(*t, *march), march->slice_height, 0, 0, t_ring * t_rows);
        t->sram_position = SramPosition(0, static_cast<int32_t>(start * t_rows));
        in.sram_range = SramRange(TensorBlockUnits(in, *march), march->slice_height, 0, 0, in_ring * in_rows);
        in.sram_position = SramPosition(0, static_cast<int32_t>(start * in_rows));
        const std::vector<SramSpan> plain_t = GetTensorSramSpans(*march, *insts[0], *t);
        const std::vector<SramSpan> plain_in = GetTensorSramSpans(*march, *conv, in);
        const SramRange touched_t = GetTouchedSramRange(*march, *insts[0], *t);
        const SramRange touched_in = GetTouchedSramRange(*march, *conv, in);
        KnownSramWindows known;
        ASSERT_TRUE(WindowsFitTheirRings(*march, insts, known)) << name;
        ASSERT_NE(known.Find(insts[0].get(), t.get()), nullptr) << name;
        ASSERT_NE(known.Find(conv.get(), &in), nullptr) << name;
        EXPECT_EQ(known.Find(conv.get(), t.get()), nullptr) << name << ": a tensor the Inst does not name";
        const KnownSramWindowsScope scope(&known);
        EXPECT_EQ(Describe(GetTensorSramSpans(*march, *insts[0], *t)), Describe(plain_t)) << name;
        EXPECT_EQ(Describe(GetTensorSramSpans(*march, *conv, in)), Describe(plain_in)) << name;
        // A kept window also says the Inst touches its tensor, for the slice groups it touches.
        EXPECT_EQ(GetTouchedSramRange(*march, *insts[0], *t), touched_t) << name;
        EXPECT_EQ(GetTouchedSramRange(*march, *conv, in), touched_in) << name;
        // A window shorter than its ring moves with its tensor's start.
        if (t_ring > 32) {
          t->sram_position = SramPosition(0, static_cast<int32_t>((start + 1) * t_rows));
          EXPECT_EQ(Describe(GetTensorSramSpans(*march, *insts[0], *t)), Describe(plain_t)) << name;
          const KnownSramWindowsScope none(nullptr);
          EXPECT_NE(Describe(GetTensorSramSpans(*march, *insts[0], *t)), Describe(plain_t))
              << name << ": an inner scope without windows walks the moved window";
        }
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 12);
}

// The kept windows of a list of many Insts answer in whatever order the questions come: the
// scheduling asks in the list's order, and it also asks for the pieces of a cut transfer (clones
// of an Inst of the list, whose windows were not kept) and out of order. Every answer gives the
// spans of the separate walk: in the list's order, from its end back, every third Inst, and for
// a clone of each.
TEST(KnownSramWindowsTest, EveryOrderOfQuestionsGivesTheSpansOfTheSeparateWalk) {
  auto march = MakeMarchConfig(kMarchQ7A);
  std::vector<std::shared_ptr<Tensor>> tensors;
  std::vector<std::shared_ptr<Inst>> insts;
  for (uint32_t k = 0; k < 40; ++k) {
    auto t = MakeFeature("t" + std::to_string(k), {1, 2, 128, 4}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
    t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
    const uint32_t rows = t->GetSramBlockBytes(*march);
    t->sram_range = SramRange(TensorBlockUnits(*t, *march), march->slice_height, 0, 0, (32 + k % 3) * rows);
    t->sram_position = SramPosition(0, static_cast<int32_t>((k % 32) * rows));
    insts.push_back(Load(t));
    tensors.push_back(std::move(t));
  }
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(1024);
  Tensor& in = *conv->inputs[0];
  for (size_t i = 1; i < conv->inputs.size(); ++i) conv->inputs[i]->attributes->is_sram_needed = false;
  in.sram_range =
      SramRange(TensorBlockUnits(in, *march), march->slice_height, 0, 0, 520 * in.GetSramBlockBytes(*march));
  in.sram_position = SramPosition(0, static_cast<int32_t>(7 * in.GetSramBlockBytes(*march)));
  insts.insert(insts.begin() + 20, conv);
  // Each Inst with its operands, and their spans from the separate walk.
  struct Question {
    const Inst* inst;
    const Tensor* tensor;
    std::string plain;
  };
  std::vector<Question> questions;
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      const Tensor* tensor = inst->GetInputOutput(i);
      questions.push_back({inst.get(), tensor, Describe(GetTensorSramSpans(*march, *inst, *tensor))});
    }
  }
  KnownSramWindows known;
  ASSERT_TRUE(WindowsFitTheirRings(*march, insts, known));
  const KnownSramWindowsScope scope(&known);
  const auto ask = [&](const Question& q, const std::string& order) {
    EXPECT_EQ(Describe(GetTensorSramSpans(*march, *q.inst, *q.tensor)), q.plain)
        << order << ": " << q.inst->name << ", " << q.tensor->name;
  };
  for (const Question& q : questions) ask(q, "in the list's order");
  for (auto q = questions.rbegin(); q != questions.rend(); ++q) ask(*q, "from the end back");
  for (size_t i = 0; i < questions.size(); i += 3) ask(questions[i], "every third");
  for (const auto& inst : insts) {
    const std::shared_ptr<Inst> clone = inst->Clone();
    for (uint32_t i = 0; i < clone->GetInputOutputNumber(); ++i) {
      const Tensor& tensor = *clone->GetInputOutput(i);
      const std::string kept = Describe(GetTensorSramSpans(*march, *clone, tensor));
      const KnownSramWindowsScope none(nullptr);
      EXPECT_EQ(kept, Describe(GetTensorSramSpans(*march, *clone, tensor))) << "a clone of " << inst->name;
    }
  }
  EXPECT_EQ(questions.size(), 40u + conv->GetInputOutputNumber());
}

// The ring check takes both last positions of a window from one region of the Inst: they are
// the positions (and turns round the ring) of the separate questions, for an input whose reading
// steps pass its region (1032 of 1024 channels) and for one whose steps end with it (24 channels,
// two steps of twelve), wherever the window starts in a ring that it fills, overruns or not.
TEST(GetTensorLastSramPositionsOfTest, BothEndsAreThoseOfTheSeparateQuestions) {
  auto march = MakeMarchConfig(kMarchQ7A);
  struct Case {
    const char* name;
    uint32_t channels;
    uint32_t ring_blocks;
    uint32_t start_block;
    bool same_end;
  };
  const Case kCases[] = {
      {"steps past the region, ring holds the region", 1024, 512, 0, false},
      {"steps past the region, ring one block short", 1024, 511, 0, false},
      {"steps past the region, from the ring's last block", 1024, 512, 511, false},
      {"steps past the region, a longer ring from its middle", 1024, 600, 300, false},
      {"steps end with the region, ring holds the region", 24, 12, 0, true},
      {"steps end with the region, from the ring's last block", 24, 12, 11, true},
      {"steps end with the region, a ring of one block", 24, 1, 0, true},
  };
  for (const Case& c : kCases) {
    std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(c.channels);
    Tensor& in = *conv->inputs[0];
    const uint32_t block_rows = in.GetSramBlockBytes(*march);
    in.sram_range = SramRange(TensorBlockUnits(in, *march), march->slice_height, 0, 0, c.ring_blocks * block_rows);
    in.sram_position = SramPosition(0, static_cast<int32_t>(c.start_block * block_rows));
    int32_t used_wraps = 0;
    const SramPosition used = GetTensorLastSramPositionOf(*march, *conv, in, true, &used_wraps);
    int32_t region_wraps = 0;
    const SramPosition region = GetTensorLastSramPositionOf(*march, *conv, in, false, &region_wraps);
    const TensorLastSramPositions both = GetTensorLastSramPositionsOf(*march, *conv, in);
    EXPECT_EQ(GetTensorLastCoord(*march, *conv, in, true) == GetTensorLastCoord(*march, *conv, in, false), c.same_end)
        << c.name;
    EXPECT_EQ(both.used, used) << c.name;
    EXPECT_EQ(both.used_wraps, used_wraps) << c.name;
    EXPECT_EQ(both.region, region) << c.name;
    EXPECT_EQ(both.region_wraps, region_wraps) << c.name;
    int32_t march_wraps = 0;
    EXPECT_EQ(march->GetTensorLastSramPosition(*conv, in, &march_wraps), used) << c.name;
    EXPECT_EQ(march_wraps, used_wraps) << c.name;
    const TensorLastSramPositions asked = GetTensorLastSramPositions(*march, *conv, in);
    EXPECT_EQ(asked.used, used) << c.name;
    EXPECT_EQ(asked.used_wraps, used_wraps) << c.name;
    EXPECT_EQ(asked.region, region) << c.name;
    EXPECT_EQ(asked.region_wraps, region_wraps) << c.name;
  }
}

// A velna2 march that answers the last position of one tensor itself, as test marches do.
class OwnLastPositionMarch : public Q7Q7AConfig {
 public:
  OwnLastPositionMarch() : Q7Q7AConfig(true) {}
  SramPosition GetTensorLastSramPosition(const Inst& inst, const Tensor& tensor, int32_t* wraps) const override {
    if (&tensor != own_tensor) return Q7Q7AConfig::GetTensorLastSramPosition(inst, tensor, wraps);
    *wraps = own_wraps;
    return own_last;
  }
  const Tensor* own_tensor = nullptr;
  SramPosition own_last;
  int32_t own_wraps = 0;
};

// A march that answers the last position itself is asked and keeps its answer, for the window
// check too; the region's last position is still the common one. One that passes the question
// on to the common body for another tensor gets the common answers.
TEST(GetTensorLastSramPositionsTest, AMarchThatAnswersItselfKeepsItsAnswer) {
  OwnLastPositionMarch march;
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(24);
  Tensor& in = *conv->inputs[0];
  const uint32_t block_rows = in.GetSramBlockBytes(march);
  in.sram_range = SramRange(TensorBlockUnits(in, march), march.slice_height, 0, 0, 12 * block_rows);
  in.sram_position = SramPosition(0, 0);
  int32_t region_wraps = 0;
  const SramPosition region = GetTensorLastSramPositionOf(march, *conv, in, false, &region_wraps);
  struct Case {
    const char* name;
    bool own;
    int32_t own_wraps;
    bool longer;
  };
  const Case kCases[] = {
      {"the common answer", false, 0, false},
      {"its own answer, once round", true, 1, false},
      {"its own answer, twice round", true, 2, true},
  };
  for (const Case& c : kCases) {
    march.own_tensor = c.own ? &in : nullptr;
    march.own_last = SramPosition(0, 5);
    march.own_wraps = c.own_wraps;
    int32_t used_wraps = 0;
    const SramPosition used = march.GetTensorLastSramPosition(*conv, in, &used_wraps);
    const TensorLastSramPositions asked = GetTensorLastSramPositions(march, *conv, in);
    EXPECT_EQ(asked.used, used) << c.name;
    EXPECT_EQ(asked.used_wraps, used_wraps) << c.name;
    EXPECT_EQ(asked.region, region) << c.name;
    EXPECT_EQ(asked.region_wraps, region_wraps) << c.name;
    if (c.own) {
      EXPECT_EQ(asked.used, march.own_last) << c.name;
    }
    EXPECT_EQ(IsTensorSramWindowLongerThanRange(march, *conv, in), c.longer) << c.name;
  }
}

// The same reading steps over an input that fills its ring and starts on the ring's last block go
// round the ring twice, as those of the views an int8/uint8 conversion rereads its tiles through
// can: the input touches every row of its ring.
TEST(GetTensorSramSpansTest, AConvolutionInputReadPastItsRingTwiceTouchesTheWholeRing) {
  auto march = MakeMarchConfig(kMarchQ7A);
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(16);
  ASSERT_EQ(march->GetConvChannelAlignment(*conv), 12u);
  Tensor& in = *conv->inputs[0];
  const uint32_t block_rows = in.GetSramBlockBytes(*march);
  const uint32_t blocks = 2 * 16 / 4;  // two rows of one W block of four groups of four channels
  struct Case {
    const char* name;
    uint32_t start_block;
    int32_t wraps;
  };
  const Case kCases[] = {
      {"from the ring's start: the steps wrap once", 0, 1},
      {"from the ring's last block: the steps wrap twice", blocks - 1, 2},
  };
  const SramRange ring(TensorBlockUnits(in, *march), march->slice_height, 0, 0, blocks * block_rows);
  const SramPosition ring_end(0, static_cast<int32_t>(blocks * block_rows - 1));
  for (const Case& c : kCases) {
    in.sram_range = ring;
    in.sram_position = SramPosition(0, static_cast<int32_t>(c.start_block * block_rows));
    int32_t wraps = 0;
    (void)march->GetTensorLastSramPosition(*conv, in, &wraps);
    EXPECT_EQ(wraps, c.wraps) << c.name;
    const std::vector<SramSpan> spans = GetTensorSramSpans(*march, *conv, in);
    ASSERT_FALSE(spans.empty()) << c.name;
    if (c.wraps == 2) {
      EXPECT_EQ(spans, (std::vector<SramSpan>{{SramPosition(0, 0), ring_end}})) << c.name << ": " << Describe(spans);
    }
  }
}

// A feature of `dims` in `layout` (of int16 elements unless `type` says), aligned to the layout's
// block.
std::shared_ptr<Tensor> BlockedFeature(const std::string& name, const T4<uint32_t>& dims, uint32_t layout,
                                       uint32_t type = ELEMENT_TYPE_INT16) {
  auto t = MakeFeature(name, dims, type, layout);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  TensorAttributes& a = *t->attributes;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = block;
  a.min_sram_layout_alignment = block;
  a.stage_dim_a = block;
  t->SetAlignedDim(dims.AlignCeil(block));
  return t;
}

// Out of 2H x 16W x 8C blocks into all-width ones the transform unit reads an output block's
// columns (64 of int16 values) of each block row of its input: a map of 16 columns is read 48
// columns past its last block, 6 block rows (of 8 columns of 4 channels each) past its end, which
// wrap onto the first rows of a ring that the map ends. The window holds those rows too, so that
// no other unit's stream is let into their slices while the transform reads them.
TEST(GetTensorSramSpansTest, ATransformIntoAllWidthBlocksReadsAnOutputBlockOfColumnsOfItsInput) {
  struct Case {
    const char* name;
    uint32_t width;                                   // columns of the map
    uint32_t first_row;                               // where the map starts in a ring of 256 rows
    std::vector<std::pair<uint32_t, uint32_t>> rows;  // the window's spans, as rows of slice group 0
  };
  const Case kCases[] = {
      {"16 columns ending the ring: 6 rows past it, at the ring's start", 16, 128, {{128, 255}, {0, 5}}},
      {"16 columns at the ring's start: 6 rows past the map", 16, 0, {{0, 133}}},
      {"64 columns: one block row of columns, read as it is held", 64, 0, {{0, 511}}},
  };
  for (const Case& c : kCases) {
    const auto march = MakeMarchConfig(kMarchV3E);
    const auto& v31 = dynamic_cast<const V31Config&>(*march);
    const T4<uint32_t> dims(1, 2, c.width, 256);
    const auto in = BlockedFeature("in", dims, v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 16));
    const auto out = BlockedFeature("out", dims, v31.GetLayoutBySeries(V31Config::L_ALL_W, 16));
    const uint32_t units = TensorBlockUnits(*in, *march);
    const uint32_t ring_rows = std::max(256u, dims.w / 8 * 64 * in->GetSramBlockBytes(*march));
    in->sram_range = SramRange(units, march->slice_height, 0, 0, ring_rows);
    in->sram_range.circular = 1;
    in->sram_position = SramPosition(0, static_cast<int32_t>(c.first_row));
    out->sram_range = SramRange(units, march->slice_height, 64, 0, 512);
    out->sram_position = SramPosition(64, 0);
    const ReorderInst reorder("reorder", in, out);
    EXPECT_EQ(Describe(GetTensorSramSpans(*march, reorder, *in)), Describe(SpansOfSliceGroup0(c.rows))) << c.name;
  }
}

// Out of all-channel blocks into 2H x 16W x 8C ones the transform unit reads its input over the
// output's whole blocks of 16 columns, but over the input's own rows (it pads the output's last
// block row itself): a map of 33 columns of 256 int8 channels, one row of a group of slices a
// pixel, is read 15 columns past its last pixel, 15 rows past its end, which wrap onto the first
// rows of a ring that the map ends (DeepLab's rate-6 branch on doraq folds its 33 x 33 map into
// such images, the last of which ends its ring). The window holds those rows too, so that no load
// is let into their slices while the transform reads them.
TEST(GetTensorSramSpansTest, ATransformOutOfAllChannelBlocksReadsWholeOutputBlocksOfColumnsOfItsInput) {
  struct Case {
    const char* name;
    uint32_t height;                                  // rows of the map
    uint32_t width;                                   // columns of the map
    uint32_t first_row;                               // where the map starts in a ring of 128 rows
    std::vector<std::pair<uint32_t, uint32_t>> rows;  // the window's spans, as rows of slice group 0
  };
  const Case kCases[] = {
      {"2 x 33 ending the ring: 15 rows past it, at the ring's start", 2, 33, 62, {{62, 127}, {0, 14}}},
      {"2 x 33 at the ring's start: 15 rows past the map", 2, 33, 0, {{0, 80}}},
      {"3 x 33: the rows as the input holds them, none past the third", 3, 33, 0, {{0, 113}}},
      {"2 x 48: whole output blocks of columns, read as they are held", 2, 48, 0, {{0, 95}}},
  };
  for (const Case& c : kCases) {
    const auto march = MakeMarchConfig(kMarchV31);
    const auto& v31 = dynamic_cast<const V31Config&>(*march);
    const T4<uint32_t> dims(1, c.height, c.width, 256);
    const auto in = BlockedFeature("in", dims, v31.GetLayoutBySeries(V31Config::L_ALL_C, 8), ELEMENT_TYPE_INT8);
    const auto out = BlockedFeature("out", dims, v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8), ELEMENT_TYPE_INT8);
    const uint32_t units = TensorBlockUnits(*in, *march);
    in->sram_range = SramRange(units, march->slice_height, 0, 0, 128);
    in->sram_range.circular = 1;
    in->sram_position = SramPosition(0, static_cast<int32_t>(c.first_row));
    out->sram_range = SramRange(TensorBlockUnits(*out, *march), march->slice_height, 256, 0, 512);
    out->sram_position = SramPosition(256, 0);
    const ReorderInst reorder("reorder", in, out);
    EXPECT_EQ(Describe(GetTensorSramSpans(*march, reorder, *in)), Describe(SpansOfSliceGroup0(c.rows))) << c.name;
  }
}

TEST(SramSpanMemoTest, AScopeAnswersItsRepeatedQuestionsAsFirstAskedAndEndsWithItsLife) {
  auto march = MakeMarchConfig(kMarchQ7A);
  std::shared_ptr<ConvInst> conv = Velna2PointwiseConv(16);
  Tensor& in = *conv->inputs[0];
  const uint32_t block_rows = in.GetSramBlockBytes(*march);
  in.sram_range = SramRange(TensorBlockUnits(in, *march), march->slice_height, 0, 0, 64 * block_rows);
  const auto at_block = [&](uint32_t block) {
    in.sram_position = SramPosition(0, static_cast<int32_t>(block * block_rows));
    return GetTensorSramSpans(*march, *conv, in);
  };
  const std::vector<SramSpan> from_0 = at_block(0);
  const std::vector<SramSpan> from_62 = at_block(62);
  ASSERT_NE(from_0, from_62) << "the test needs two windows that differ";
  {
    SramSpanMemo outer;
    EXPECT_EQ(at_block(0), from_0) << "a first question is answered as without a scope";
    // Moving the tensor is what a scope's owner promises not to do; doing it shows whose answer comes.
    EXPECT_EQ(at_block(62), from_0) << "a repeated question takes the first answer";
    {
      SramSpanMemo inner;
      EXPECT_EQ(at_block(62), from_62) << "an inner scope starts with no answers";
    }
    EXPECT_EQ(at_block(62), from_0) << "the outer scope answers again once the inner one ends";
  }
  EXPECT_EQ(at_block(62), from_62) << "no scope: every question is answered afresh";
}

std::vector<uint32_t> MarkedSlots(const MarchConfig& march, const Inst& inst) {
  std::vector<bool> slots;
  march.MarkUsedSlots(inst, &slots, 64, 4);
  std::vector<uint32_t> marked;
  for (uint32_t i = 0; i < slots.size(); ++i) {
    if (slots[i]) marked.push_back(i);
  }
  return marked;
}

TEST(MarkUsedSlotsTest, PoolingMarksItsInputAndTheFirstChipsPaddedPoolingEverySlot) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t kernel;
    int32_t top_padding;
    std::vector<uint32_t> want;
  };
  std::vector<uint32_t> all(64);
  for (uint32_t i = 0; i < 64; ++i) all[i] = i;
  // The input owns two groups of four slices from slice 8: slots 2 and 3. No range is circular,
  // so the per-tensor step marks nothing.
  const Case kCases[] = {
      {"velna, 3x3 with top padding", kMarchQ7, 3, 1, all},
      {"velna, 3x3 without top padding", kMarchQ7, 3, 0, {2, 3}},
      {"velna, 2x2 with top padding", kMarchQ7, 2, 1, {2, 3}},
      {"velna2, 3x3 with top padding", kMarchQ7A, 3, 1, {2, 3}},
  };
  for (const Case& c : kCases) {
    auto march = MakeMarchConfig(c.code);
    auto in = MakeFeature("in", {1, 16, 16, 8});
    auto out = MakeFeature("out", {1, 16, 16, 8});
    in->sram_range = SramRange(4, march->slice_height, 8, 2);
    in->sram_range.circular = 0;
    out->sram_range = SramRange(4, march->slice_height, 20, 1);
    out->sram_range.circular = 0;
    PoolingInst pooling("pool", in, out, {c.kernel, c.kernel}, {c.top_padding, c.top_padding}, {1, 1}, 0);
    EXPECT_EQ(MarkedSlots(*march, pooling), c.want) << c.name;
  }
}

TEST(MarkUsedSlotsTest, SecondGenerationMarksNothing) {
  auto march = MakeMarchConfig(kMarchV31);
  auto in = MakeFeature("in", {1, 16, 16, 8});
  in->sram_range = SramRange(4, march->slice_height, 8, 2);
  auto reorder = std::make_shared<KindInst>(REORDER, std::vector<std::shared_ptr<Tensor>>{in},
                                            std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", {1, 16, 16, 8})});
  EXPECT_TRUE(MarkedSlots(*march, *reorder).empty());
}

std::shared_ptr<Inst> Op(int32_t type, std::vector<std::shared_ptr<Tensor>> in,
                         std::vector<std::shared_ptr<Tensor>> out, uint8_t core = 0) {
  auto inst = std::make_shared<KindInst>(type, std::move(in), std::move(out));
  inst->core_id = core;
  return inst;
}

TEST(CollectOrderingPairsTest, SpecialRegionWriterPairsWithTheLastLaterReaderOnItsCore) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto special = MakeFeature("special", {1, 4, 4, 8});
  special->attributes->special_region_id = 0;
  auto plain = MakeFeature("plain", {1, 4, 4, 8});
  auto x = [] { return MakeFeature("x", {1, 4, 4, 8}); };
  const std::vector<std::shared_ptr<Inst>> insts = {
      Op(ELEMENTWISE, {x()}, {special}),     // 0: writer
      Op(ELEMENTWISE, {special}, {x()}),     // 1
      Op(ELEMENTWISE, {special}, {x()}),     // 2
      Op(ELEMENTWISE, {special}, {x()}, 1),  // 3: other core
      Op(ELEMENTWISE, {special}, {plain}),   // 4: last reader on core 0
      Op(ELEMENTWISE, {plain}, {x()}),       // 5: an ordinary tensor pairs nothing
  };
  EXPECT_EQ(CollectOrderingPairs(*march, insts, true), (std::map<size_t, size_t>{{0, 4}}));
  EXPECT_TRUE(CollectOrderingPairs(*march, insts, false).empty());
}

TEST(CollectOrderingPairsTest, DetectionChainsEndAtTheStoreOfTheirOutput) {
  auto march = MakeMarchConfig(kMarchQ7A);
  auto x = [] { return MakeFeature("x", {1, 4, 4, 8}); };
  auto dpp_out = MakeFeature("dpp_out", {1, 4, 4, 8});
  dpp_out->attributes->is_dpp_output = true;
  const std::vector<std::shared_ptr<Inst>> insts = {
      Op(DETECTION_POST_PROCESS, {x()}, {x()}),      // 0
      Op(ELEMENTWISE, {x()}, {x()}),                 // 1: not a member
      Op(DETECTION_POST_PROCESS, {x()}, {x()}),      // 2
      Op(DETECTION_POST_PROCESS, {x()}, {dpp_out}),  // 3
      Op(STORE, {dpp_out}, {}),                      // 4: ends the chain
      Op(DETECTION_POST_PROCESS, {x()}, {x()}),      // 5: starts a new one
      Op(DETECTION_POST_PROCESS, {x()}, {x()}),      // 6
  };
  EXPECT_EQ(CollectOrderingPairs(*march, insts, true), (std::map<size_t, size_t>{{0, 2}, {2, 3}, {3, 4}, {5, 6}}));
}

TEST(CollectOrderingPairsTest, FilterChainsOnlyOnTheFirstGeneration) {
  auto x = [] { return MakeFeature("x", {1, 4, 4, 8}); };
  const std::vector<std::shared_ptr<Inst>> insts = {Op(FILTER, {x()}, {x()}), Op(FILTER, {x()}, {x()})};
  EXPECT_EQ(CollectOrderingPairs(*MakeMarchConfig(kMarchQ7), insts, true), (std::map<size_t, size_t>{{0, 1}}));
  EXPECT_TRUE(CollectOrderingPairs(*MakeMarchConfig(kMarchV31), insts, true).empty());
}

TEST(CollectOrderingPairsDeathTest, AChainMemberPairedElsewhere) {
  // The special-region pairing sends the first detection post-process to the third Inst, which the
  // chain then contradicts.
  auto march = MakeMarchConfig(kMarchQ7A);
  auto special = MakeFeature("special", {1, 4, 4, 8});
  special->attributes->special_region_id = 1;
  auto x = [] { return MakeFeature("x", {1, 4, 4, 8}); };
  const std::vector<std::shared_ptr<Inst>> insts = {
      Op(DETECTION_POST_PROCESS, {x()}, {special}),
      Op(DETECTION_POST_PROCESS, {x()}, {x()}),
      Op(ELEMENTWISE, {special}, {x()}),
  };
  EXPECT_DEATH(CollectOrderingPairs(*march, insts, true), "internal error");
}

}  // namespace
}  // namespace qxdk
