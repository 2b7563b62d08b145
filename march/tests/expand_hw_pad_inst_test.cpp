// Expanding an h/w pad into copies, edge broadcasts and constant fills.
#include "march/expand_hw_pad_inst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/pad_evaluator.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using march_test::PadEvaluator;

// Padding rows before and after the data (pt, pb), then padding columns before and after it (pl,
// pr). The tests fill this by position, so the order of the members matters.
struct Pads {
  uint32_t pt, pb, pl, pr;
};

// Keeps the tensors beside the pad so that a test can check by pointer which tensor each piece
// reads or writes.
struct PadGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<PadInst> pad;
};

// Builds a pad whose output size follows from the input and the pads: {1, 8, 8, 4} with pads {1,
// 0, 2, 0} gives {1, 9, 10, 4}. Only h and w are padded; n and c keep their size. Mode 0 fills
// with a constant and mode 1 repeats the input's edges.
PadGraph MakePadGraph(const T4<uint32_t>& in_dims, const Pads& p, int32_t mode, uint32_t layout = LAYOUT_NHWC_NATIVE) {
  PadGraph g;
  g.in = MakeFeature("in", in_dims, ELEMENT_TYPE_INT8, layout);
  g.out = MakeFeature("out", {in_dims.n, in_dims.h + p.pt + p.pb, in_dims.w + p.pl + p.pr, in_dims.c},
                      ELEMENT_TYPE_INT8, layout);
  g.pad = MakePadInst("pad", g.in, g.out);
  g.pad->pad_mode_ = mode;
  // Only the constant mode should ever write this value; the expected results below repeat the -7.
  g.pad->pad_value_ = -7;
  g.pad->pad_before_ = {0, p.pt, p.pl, 0};
  g.pad->pad_after_ = {0, p.pb, p.pr, 0};
  return g;
}

// Runs the expansion into a fresh list. The widths are handed over as left, right, top, bottom,
// which is not the order of the struct. The struct is taken by value, so the caller's pads stay as
// they are whatever the expansion does with them.
std::vector<std::shared_ptr<Inst>> Expand(const PadGraph& g, Pads p) {
  std::vector<std::shared_ptr<Inst>> result;
  ExpandHwPadInst(result, *g.pad, g.in, g.out, g.in->GetRealDim(), p.pl, p.pr, p.pt, p.pb);
  return result;
}

// The names tell the piece and the input tensor, as in "pad_l_in" for tensor "in", so one
// comparison checks which pieces exist and in what order.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// The bottom and right pads are 0, so their borders and the three corners touching them must not
// appear at all.
TEST(ExpandHwPadInstTest, ConstantPadWritesTheCopyAndTheNonEmptyBorders) {
  const Pads p{1, 0, 2, 0};
  PadGraph g = MakePadGraph({1, 8, 8, 4}, p, 0);
  const std::vector<std::shared_ptr<Inst>> insts = Expand(g, p);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"copy_in", "pad_l_in", "pad_t_in", "pad_lt_in"}));

  const auto* copy = dynamic_cast<const SliceFillInst*>(insts[0].get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->inputs[0], g.in);
  EXPECT_EQ(copy->begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(copy->end_, T4<int32_t>(1, 8, 8, 4));
  EXPECT_EQ(copy->step_, T4<int32_t>(1, 1, 1, 1));
  // The destination is the input box moved by the pads, one row down and two columns right: rows 1
  // to 8 and columns 2 to 9, with the end exclusive.
  EXPECT_EQ(copy->output_begin_, T4<int32_t>(0, 1, 2, 0));
  EXPECT_EQ(copy->output_end_, T4<int32_t>(1, 9, 10, 4));
  EXPECT_EQ(copy->work_mode_, 6);
  // A Roi holds a start and a size, not an end, so the same box reads {1, 8, 8, 4} here and {1, 9,
  // 10, 4} in output_end_.
  EXPECT_EQ(copy->GetOutputWrittenRoi(), Roi({0, 1, 2, 0}, {1, 8, 8, 4}));

  struct Fill {
    const char* name;
    Roi region;
  };
  // Together with the copy these regions cover the 9 by 10 output exactly once: 64 + 16 + 8 + 2 =
  // 90 positions.
  const Fill kFills[] = {
      {"pad_l_in", Roi({0, 1, 0, 0}, {1, 8, 2, 4})},
      {"pad_t_in", Roi({0, 0, 2, 0}, {1, 1, 8, 4})},
      {"pad_lt_in", Roi({0, 0, 0, 0}, {1, 1, 2, 4})},
  };
  for (size_t i = 0; i < 3; ++i) {
    // The copy is at index 0, so the fills start one later. The names checked above guarantee that
    // there are three of them.
    const auto* fill = dynamic_cast<const SetConstantInst*>(insts[i + 1].get());
    ASSERT_NE(fill, nullptr) << kFills[i].name;
    // A constant fill reads nothing, although its name mentions the input tensor.
    EXPECT_TRUE(fill->inputs.empty()) << kFills[i].name;
    EXPECT_EQ(fill->OutputAt(), g.out.get()) << kFills[i].name;
    EXPECT_EQ(fill->constant_value_, -7) << kFills[i].name;
    EXPECT_EQ(fill->constant_mode_, 1) << kFills[i].name;
    EXPECT_EQ(fill->GetOutputWrittenRoi(), kFills[i].region) << kFills[i].name;
  }
}

TEST(ExpandHwPadInstTest, WrittenRegionLimitsThePieces) {
  // The output is 8 rows by 6 columns. An end margin of 6 rows leaves rows 0 and 1, so the copy,
  // the left and right borders and the bottom pieces have nothing to write and are left out.
  const Pads p{2, 2, 1, 1};
  PadGraph g = MakePadGraph({1, 4, 4, 4}, p, 0);
  // Only the two top padding rows are written.
  g.pad->written_margin_end = T4<int32_t>(0, 6, 0, 0);
  EXPECT_EQ(Names(Expand(g, p)), (std::vector<std::string>{"pad_t_in", "pad_lt_in", "pad_rt_in"}));

  // Nothing is written at all.
  g.pad->written_margin_begin = T4<int32_t>(0, 2, 0, 0);
  // The begin margin of 2 rows and the end margin of 6 now use up all 8 rows, and the expansion
  // must return no pieces instead of empty ones.
  EXPECT_TRUE(Expand(g, p).empty());
}

// With padding on every side the 4 by 5 input grows to 8 by 9 and all nine pieces appear, the copy
// last. The bottom right corner shows the pattern: it reads the single pixel at row 3, column 4
// and repeats it over rows 6 and 7 and columns 7 and 8.
TEST(ExpandHwPadInstTest, EdgePadBroadcastsTheInputEdges) {
  const Pads p{2, 2, 2, 2};
  PadGraph g = MakePadGraph({1, 4, 5, 4}, p, 1);
  const std::vector<std::shared_ptr<Inst>> insts = Expand(g, p);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"pad_rb_in", "pad_r_in", "pad_b_in", "pad_rt_in", "pad_lb_in",
                                                    "pad_t_in", "pad_l_in", "pad_lt_in", "copy_in"}));
  struct Want {
    const char* name;
    T4<int32_t> begin, end, step, output_begin, output_end;
  };
  // A source of one row or column is repeated (input step 0) over a wider destination.
  const Want kWant[] = {
      {"rb", {0, 3, 4, 0}, {1, 4, 5, 4}, {1, 0, 0, 1}, {0, 6, 7, 0}, {1, 8, 9, 4}},
      {"r", {0, 0, 4, 0}, {1, 4, 5, 4}, {1, 1, 0, 1}, {0, 2, 7, 0}, {1, 6, 9, 4}},
      {"b", {0, 3, 0, 0}, {1, 4, 5, 4}, {1, 0, 1, 1}, {0, 6, 2, 0}, {1, 8, 7, 4}},
      {"rt", {0, 0, 4, 0}, {1, 1, 5, 4}, {1, 0, 0, 1}, {0, 0, 7, 0}, {1, 2, 9, 4}},
      {"lb", {0, 3, 0, 0}, {1, 4, 1, 4}, {1, 0, 0, 1}, {0, 6, 0, 0}, {1, 8, 2, 4}},
      {"t", {0, 0, 0, 0}, {1, 1, 5, 4}, {1, 0, 1, 1}, {0, 0, 2, 0}, {1, 2, 7, 4}},
      {"l", {0, 0, 0, 0}, {1, 4, 1, 4}, {1, 1, 0, 1}, {0, 2, 0, 0}, {1, 6, 2, 4}},
      {"lt", {0, 0, 0, 0}, {1, 1, 1, 4}, {1, 0, 0, 1}, {0, 0, 0, 0}, {1, 2, 2, 4}},
      {"copy", {0, 0, 0, 0}, {1, 4, 5, 4}, {1, 1, 1, 1}, {0, 2, 2, 0}, {1, 6, 7, 4}},
  };
  // The name check above stops the test unless there are nine pieces, which keeps the index within
  // kWant.
  for (size_t i = 0; i < insts.size(); ++i) {
    const auto* fill = dynamic_cast<const SliceFillInst*>(insts[i].get());
    ASSERT_NE(fill, nullptr) << kWant[i].name;
    EXPECT_EQ(fill->inputs[0], g.in) << kWant[i].name;
    EXPECT_EQ(fill->OutputAt(), g.out.get()) << kWant[i].name;
    EXPECT_EQ(fill->begin_, kWant[i].begin) << kWant[i].name;
    EXPECT_EQ(fill->end_, kWant[i].end) << kWant[i].name;
    EXPECT_EQ(fill->step_, kWant[i].step) << kWant[i].name;
    EXPECT_EQ(fill->output_begin_, kWant[i].output_begin) << kWant[i].name;
    EXPECT_EQ(fill->output_end_, kWant[i].output_end) << kWant[i].name;
    // The destination is written without gaps in every piece; repetition comes only from an input
    // step of 0.
    EXPECT_EQ(fill->output_step_, T4<int32_t>(1, 1, 1, 1)) << kWant[i].name;
    EXPECT_EQ(fill->work_mode_, 6) << kWant[i].name;
  }
}

TEST(ExpandHwPadInstTest, UnalignedColumnGoesThroughTemporaries) {
  // Blocks 8 wide: the right pad starts 3 columns into its block.
  const Pads p{0, 0, 3, 2};
  PadGraph g = MakePadGraph({1, 2, 8, 4}, p, 1, LAYOUT_NHWC_2H8W4C);
  const std::vector<std::shared_ptr<Inst>> insts = Expand(g, p);
  const std::vector<std::string> names = Names(insts);
  // The top and bottom pads are 0, so only the right border, the left border and the copy remain.
  // The output is 3 + 8 + 2 = 13 columns wide and its right pad begins at column 11, which is 8 +
  // 3; that border therefore takes two steps.
  ASSERT_EQ(names, (std::vector<std::string>{"pad_r-pre_in", "pad_r-post_in", "pad_l_in", "copy_in"}));
  const auto* pre = dynamic_cast<const SliceFillInst*>(insts[0].get());
  const auto* post = dynamic_cast<const SliceFillInst*>(insts[1].get());
  ASSERT_NE(pre, nullptr);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(pre->inputs[0], g.in);
  EXPECT_EQ(pre->OutputAt()->name, "TMP_out");
  // The first step moves the last input column, 7, to column 8 of a temporary, the start of the
  // block that holds the right pad.
  EXPECT_EQ(pre->begin_, T4<int32_t>(0, 0, 7, 0));
  EXPECT_EQ(pre->output_begin_, T4<int32_t>(0, 0, 8, 0));
  EXPECT_EQ(pre->output_end_, T4<int32_t>(1, 2, 9, 4));
  // The second step must read the very tensor the first one wrote, so the two cannot change
  // places.
  EXPECT_EQ(post->inputs[0].get(), pre->OutputAt());
  EXPECT_EQ(post->OutputAt()->name, "BIG(r)out");
  EXPECT_EQ(post->step_, T4<int32_t>(1, 1, 0, 1));
  EXPECT_EQ(post->output_begin_, T4<int32_t>(0, 0, 8, 0));
  // The spread covers columns 8 to 12, although only 11 and 12 are padding. Columns 8 to 10 also
  // belong to the data, and the copy comes later in the list.
  EXPECT_EQ(post->output_end_, T4<int32_t>(1, 2, 13, 4));
}

TEST(ExpandHwPadInstTest, SpreadsOfACorrectRegionInsideABlockStartAtItsBlock) {
  // Blocks 8 wide; a map of 12 columns padded by one column before and two after (15 columns),
  // of which a reader needs the columns from `first` on. A spread (input step 0) may write from
  // at most one column into its block; the pieces start no earlier than they need to.
  struct Case {
    const char* name;
    int32_t first;
    int32_t want_start;  // the first column the pad's pieces write
  };
  const Case kCases[] = {
      {"right padding alone, 5 into its block", 13, 8},
      {"last data column on, 3 into its block", 11, 8},
      {"one into its block", 9, 9},
      {"second block's start", 8, 8},
      {"inside the first block", 5, 0},
  };
  // The two bottom rows repeat the single input row, so the data columns are spread as well and
  // not merely copied. The output is 3 rows by 15 columns.
  const Pads p{0, 2, 1, 2};
  for (const Case& c : kCases) {
    PadGraph g = MakePadGraph({1, 1, 12, 4}, p, 1, LAYOUT_NHWC_2H8W4C);
    // A begin margin of `first` columns limits the pad to what the reader needs. For 13, which is
    // 8 + 5, the spread has to fall back to column 8; 9 is only one into its block and may stay.
    g.pad->written_margin_begin = T4<int32_t>(0, 0, c.first, 0);
    const std::vector<std::shared_ptr<Inst>> insts = Expand(g, p);
    ASSERT_FALSE(insts.empty()) << c.name;
    // The output's width, one past its last column, stands for nothing written yet.
    int32_t start = 15;
    for (const auto& inst : insts) {
      const auto* fill = dynamic_cast<const SliceFillInst*>(inst.get());
      ASSERT_NE(fill, nullptr) << c.name << ": " << inst->name;
      const Roi written = fill->GetOutputWrittenRoi();
      // A piece may write nothing once the margin is applied, and its start would then distort the
      // minimum.
      if (written.Empty()) continue;
      // A step of 0 in h or w marks a spread; the plain copies are not bound to the block start.
      if (fill->step_.h == 0 || fill->step_.w == 0) {
        EXPECT_LE(written.coord.w % 8, 1) << c.name << ": " << inst->name << " writes from " << written.coord.w;
      }
      // Writes to a "TMP_" tensor only prepare a later piece, so they do not count as the start of
      // the pad's output.
      if (fill->OutputAt()->name.rfind("TMP_", 0) != 0) start = std::min(start, written.coord.w);
    }
    EXPECT_EQ(start, c.want_start) << c.name;
  }
}

// Runs the pieces one after another in the evaluator and compares every output element with a pad
// worked out directly from the input. This catches gaps, wrong sources and a wrong order of
// overlapping pieces, whatever way the pad was divided.
TEST(ExpandHwPadInstTest, EqualToConstantAndEdgePads) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    Pads pads;
  };
  const Case kCases[] = {
      {"one each side", {1, 3, 4, 2}, {1, 1, 1, 1}},
      {"top and left only", {1, 8, 8, 3}, {1, 0, 2, 0}},
      {"wide right, tall bottom", {2, 2, 3, 1}, {0, 3, 0, 4}},
      {"one-pixel input", {1, 1, 1, 2}, {2, 1, 1, 2}},
  };
  // The fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 random(50);
  std::uniform_int_distribution<int64_t> value(-128, 127);
  for (const Case& c : kCases) {
    for (const int32_t mode : {0, 1}) {
      const std::string label = std::string(c.name) + (mode == 0 ? " constant" : " edge");
      PadGraph g = MakePadGraph(c.in, c.pads, mode);
      PadEvaluator eval;
      std::vector<int64_t>& in = eval.Data(g.in.get());
      for (int64_t& v : in) v = value(random);
      // Poison the output so that an element left unwritten shows.
      std::vector<int64_t>& out = eval.Data(g.out.get());
      // 1000 is outside the int8 range and is not the pad value, so no correct write can produce
      // it.
      std::fill(out.begin(), out.end(), 1000);
      for (const auto& inst : Expand(g, c.pads)) {
        // In this layout no piece needs a temporary; each one must write straight to the output.
        ASSERT_EQ(inst->OutputAt(), g.out.get()) << label << ": " << inst->name;
        eval.Run(*inst);
      }
      const T4<uint32_t> od = g.out->GetRealDim();
      for (int32_t n = 0; n < static_cast<int32_t>(od.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(od.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(od.w); ++w) {
            for (int32_t ch = 0; ch < static_cast<int32_t>(od.c); ++ch) {
              // Position in the input that matches this output element. It is negative in the top
              // and left padding, which is why the unsigned sizes are cast first.
              const int32_t ih = h - static_cast<int32_t>(c.pads.pt);
              const int32_t iw = w - static_cast<int32_t>(c.pads.pl);
              const bool inside =
                  ih >= 0 && ih < static_cast<int32_t>(c.in.h) && iw >= 0 && iw < static_cast<int32_t>(c.in.w);
              int64_t want = -7;
              if (inside || mode == 1) {
                // Clamping finds the nearest edge pixel: with a top pad of 2, output row 0 gives
                // ih = -2 and reads input row 0. Inside the data it changes nothing, so the same
                // lookup serves the copied part in both modes.
                const int32_t ch_h = std::clamp(ih, 0, static_cast<int32_t>(c.in.h) - 1);
                const int32_t ch_w = std::clamp(iw, 0, static_cast<int32_t>(c.in.w) - 1);
                want = in[PadEvaluator::Index(c.in, {n, ch_h, ch_w, ch})];
              }
              ASSERT_EQ(out[PadEvaluator::Index(od, {n, h, w, ch})], want)
                  << label << " at " << n << "," << h << "," << w << "," << ch;
            }
          }
        }
      }
    }
  }
}

// Covers an unknown mode and an instruction that is not a pad. Both end the process, so no partial
// list of pieces is returned.
TEST(ExpandHwPadInstTest, InternalErrors) {
  const Pads p{1, 1, 1, 1};
  PadGraph g = MakePadGraph({1, 4, 4, 4}, p, 3);
  EXPECT_DEATH(Expand(g, p), "unknown pad mode");
  // A valid slice fill on the same tensors, so that only the instruction type is wrong.
  auto other = MakeSliceFillInst("sf", {g.in}, {g.out}, {0, 0, 0, 0}, {1, 4, 4, 4}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                 {1, 4, 4, 4}, {1, 1, 1, 1});
  std::vector<std::shared_ptr<Inst>> result;
  uint32_t a = 1, b = 1, c = 1, d = 1;
  EXPECT_DEATH(ExpandHwPadInst(result, *other, g.in, g.out, {1, 4, 4, 4}, a, b, c, d), "inst type error");
}

}  // namespace
}  // namespace qxdk
