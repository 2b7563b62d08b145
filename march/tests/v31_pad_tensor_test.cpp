// The second generation's lowering of PAD_TENSOR along n, c, and h and w.
#include "march/v31_pad_tensor.h"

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
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using march_test::PadEvaluator;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Paddings per axis in n, h, w, c order.
struct PadWidths {
  // Elements added ahead of the data on each axis; this is also the offset of the data inside the
  // output. An empty initialiser means no padding.
  T4<uint32_t> before;
  T4<uint32_t> after;
};

// Holds shared ownership of both tensors and the pad, so a test can edit the pad's margins or ids
// before lowering and compare tensor pointers afterwards.
struct PadGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<PadInst> pad;
};

// Builds one PAD_TENSOR whose output dims are the input dims plus both paddings, so the sizes
// agree by construction. Mode 0 pads with the constant -9 and mode 1 repeats the edge element.
// Other modes are passed through unchanged, which the error test uses.
PadGraph MakePadGraph(const T4<uint32_t>& in_dims, const PadWidths& p, int32_t mode) {
  PadGraph g;
  g.in = MakeFeature("in", in_dims);
  g.out = MakeFeature("out", in_dims + p.before + p.after);
  g.pad = MakePadInst("pad", g.in, g.out);
  g.pad->pad_mode_ = mode;
  g.pad->pad_value_ = -9;
  // The instruction keeps its paddings as lists in n, h, w, c order. Swapping two entries here
  // would pad a different axis than the output dims allow for.
  g.pad->pad_before_ = {p.before.n, p.before.h, p.before.w, p.before.c};
  g.pad->pad_after_ = {p.after.n, p.after.h, p.after.w, p.after.c};
  return g;
}

// The configuration is built on the first call and then shared by the tests of this program run.
// It is const, so no test can change it for another.
const V31Config& Config() {
  static const V31Config config(kMarchV31);
  return config;
}

InstList Transform(const PadGraph& g) { return V31Config::TransformPadTensor(Config(), g.pad); }

// Reduces a lowering to its instruction names in order, which shows at once which pieces were
// emitted and in what sequence.
std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

// Input C is 8 with 8 before and 16 after, so output C is 32. The copy lands in channels 8 to 15,
// the front fill covers 0 to 7 and the back fill 16 to 31. Together they cover the output once,
// without overlap.
TEST(V31TransformPadTensorTest, ConstantPadAlongCCopiesThenFillsFrontAndBack) {
  PadGraph g = MakePadGraph({1, 4, 4, 8}, {{0, 0, 0, 8}, {0, 0, 0, 16}}, 0);
  const InstList insts = Transform(g);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"copy_in", "pad_front_in", "pad_back_in"}));

  const auto* copy = dynamic_cast<const SliceFillInst*>(insts[0].get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->inputs, (std::vector<std::shared_ptr<Tensor>>{g.in}));
  EXPECT_EQ(copy->OutputAt(), g.out.get());
  EXPECT_EQ(copy->begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(copy->end_, T4<int32_t>(1, 4, 4, 8));
  EXPECT_EQ(copy->step_, T4<int32_t>(1, 1, 1, 1));
  // The copy reads the input from channel 0 and writes from channel 8, the width of the front
  // padding. Input and output coordinates therefore differ here.
  EXPECT_EQ(copy->output_begin_, T4<int32_t>(0, 0, 0, 8));
  EXPECT_EQ(copy->output_end_, T4<int32_t>(1, 4, 4, 16));
  EXPECT_EQ(copy->output_step_, T4<int32_t>(1, 1, 1, 1));
  EXPECT_EQ(copy->work_mode_, 5);
  EXPECT_EQ(copy->GetOutputWrittenRoi(), Roi({0, 0, 0, 8}, {1, 4, 4, 8}));

  // Listed in the order of emission, front then back, because entry i is compared with instruction
  // i + 1; instruction 0 is the copy.
  const Roi kRegions[] = {Roi({0, 0, 0, 0}, {1, 4, 4, 8}), Roi({0, 0, 0, 16}, {1, 4, 4, 16})};
  for (size_t i = 0; i < 2; ++i) {
    const auto* fill = dynamic_cast<const SetConstantInst*>(insts[i + 1].get());
    ASSERT_NE(fill, nullptr) << insts[i + 1]->name;
    // A constant border takes its value from the instruction itself, so it has no input tensor.
    EXPECT_TRUE(fill->inputs.empty()) << fill->name;
    EXPECT_EQ(fill->OutputAt(), g.out.get()) << fill->name;
    EXPECT_EQ(fill->constant_value_, -9) << fill->name;
    EXPECT_EQ(fill->constant_mode_, 4) << fill->name;
    EXPECT_EQ(fill->GetOutputWrittenRoi(), kRegions[i]) << fill->name;
  }
}

// Shows which lowering is chosen from the padded axes and the mode. A side without padding yields
// no border instruction, and a pad of zero width on all axes yields the copy alone, in edge mode
// too.
TEST(V31TransformPadTensorTest, EachDirectionTakesItsOwnLowering) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    PadWidths pads;
    int32_t mode;
    std::vector<std::string> names;
    int32_t copy_work_mode;
    int32_t fill_work_mode;  // of the border Insts; 0 for none
  };
  const Case kCases[] = {
      {"no padding is the n lowering's copy alone", {1, 4, 4, 8}, {{}, {}}, 0, {"copy_in"}, 6, 0},
      {"an edge pad of no width is the copy alone too", {1, 3, 7, 64}, {{}, {}}, 1, {"copy_in"}, 6, 0},
      {"an edge pad of zero widths is the copy alone too",
       {1, 3, 7, 64},
       {{0, 0, 0, 0}, {0, 0, 0, 0}},
       1,
       {"copy_in"},
       6,
       0},
      {"n constant",
       {2, 2, 2, 8},
       {{1, 0, 0, 0}, {2, 0, 0, 0}},
       0,
       {"copy_in", "pad_previous_in", "pad_following_in"},
       6,
       1},
      {"n after only", {1, 2, 2, 8}, {{}, {3, 0, 0, 0}}, 0, {"copy_in", "pad_following_in"}, 6, 1},
      {"c edge", {1, 2, 2, 4}, {{0, 0, 0, 2}, {0, 0, 0, 3}}, 1, {"copy_in", "pad_front_in", "pad_back_in"}, 5, 5},
      {"c before only", {1, 2, 2, 4}, {{0, 0, 0, 4}, {}}, 0, {"copy_in", "pad_front_in"}, 5, 4},
      // The h/w expansion has its own tests; here it is only reached.
      {"h and w", {1, 8, 8, 4}, {{0, 1, 2, 0}, {}}, 0, {"copy_in", "pad_l_in", "pad_t_in", "pad_lt_in"}, 6, 1},
  };
  for (const Case& c : kCases) {
    const InstList insts = Transform(MakePadGraph(c.in, c.pads, c.mode));
    ASSERT_EQ(Names(insts), c.names) << c.name;
    // Casting to a reference throws std::bad_cast if the first instruction is not a slice fill, so
    // a wrong type fails the test instead of being skipped.
    EXPECT_EQ(dynamic_cast<const SliceFillInst&>(*insts[0]).work_mode_, c.copy_work_mode) << c.name;
    for (size_t i = 1; i < insts.size(); ++i) {
      // A border can be a constant fill or a slice fill, and each keeps its work mode in a
      // different field. One expected number per case serves for both kinds.
      if (const auto* fill = dynamic_cast<const SetConstantInst*>(insts[i].get())) {
        EXPECT_EQ(fill->constant_mode_, c.fill_work_mode) << c.name << ": " << fill->name;
      } else {
        EXPECT_EQ(dynamic_cast<const SliceFillInst&>(*insts[i]).work_mode_, c.fill_work_mode)
            << c.name << ": " << insts[i]->name;
      }
    }
  }
}

// The written margins cut the region the pad has to produce, and a piece is emitted only where it
// meets what remains. Along C the data occupies channels 4 to 11 of 16, so margins of 4 on both
// sides leave just the copy.
TEST(V31TransformPadTensorTest, WrittenRegionChoosesThePieces) {
  // Output (1, 2, 2, 4 + 8 + 4) along c, (2 + 1 + 1, 2, 2, 8) along n.
  const T4<uint32_t> in{1, 2, 2, 8};
  {
    PadGraph g = MakePadGraph(in, {{0, 0, 0, 4}, {0, 0, 0, 4}}, 0);
    g.pad->written_margin_begin = {0, 0, 0, 4};
    g.pad->written_margin_end = {0, 0, 0, 4};
    const InstList insts = Transform(g);
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"copy_in"})) << "c: the data part only";
    EXPECT_EQ(insts[0]->GetOutputWrittenRoi(), Roi({0, 0, 0, 4}, {1, 2, 2, 8}));
  }
  {
    PadGraph g = MakePadGraph(in, {{0, 0, 0, 4}, {0, 0, 0, 4}}, 0);
    // A front margin of 12 skips the front border (0 to 3) and the data (4 to 11), leaving
    // channels 12 to 15.
    g.pad->written_margin_begin = {0, 0, 0, 12};
    EXPECT_EQ(Names(Transform(g)), (std::vector<std::string>{"pad_back_in"})) << "c: the back border only";
  }
  {
    PadGraph g = MakePadGraph(in, {{0, 0, 0, 4}, {0, 0, 0, 4}}, 1);
    g.pad->written_margin_end = {0, 0, 0, 12};
    EXPECT_EQ(Names(Transform(g)), (std::vector<std::string>{"pad_front_in"})) << "c edge: the front border only";
  }
  {
    PadGraph g = MakePadGraph(in, {{0, 0, 0, 4}, {0, 0, 0, 4}}, 0);
    // The margin equals the whole output C of 16, so nothing is left to write and the lowering
    // returns an empty list.
    g.pad->written_margin_begin = {0, 0, 0, 16};
    EXPECT_TRUE(Transform(g).empty()) << "c: an empty reference extent keeps the pad";
  }
  {
    PadGraph g = MakePadGraph(in, {{2, 0, 0, 0}, {1, 0, 0, 0}}, 0);
    // Output N is 2 + 1 + 1 = 4. Cutting 2 from the end leaves batches 0 and 1, which are the
    // border before the data.
    g.pad->written_margin_end = {2, 0, 0, 0};
    const InstList insts = Transform(g);
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"pad_previous_in"})) << "n: the previous border only";
    EXPECT_EQ(insts[0]->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {2, 2, 2, 8}));
  }
  {
    PadGraph g = MakePadGraph(in, {{2, 0, 0, 0}, {1, 0, 0, 0}}, 0);
    // One row cut from each side of an H of 2 empties the region, although H is not the padded
    // axis. The lowering must therefore look at all axes and not just at N.
    g.pad->written_margin_begin = {0, 1, 0, 0};
    g.pad->written_margin_end = {0, 1, 0, 0};
    EXPECT_TRUE(Transform(g).empty()) << "n: an empty reference extent keeps the pad";
  }
}

// Runs the lowered pieces in an evaluator and compares each output element with the definition of
// padding. Cases padded along N use the constant mode alone, since edge mode is refused on that
// axis.
TEST(V31TransformPadTensorTest, EqualToConstantAndEdgePads) {
  struct Case {
    const char* name;
    T4<uint32_t> in;
    PadWidths pads;
    std::vector<int32_t> modes;
  };
  const Case kCases[] = {
      {"c both sides", {1, 3, 2, 5}, {{0, 0, 0, 2}, {0, 0, 0, 3}}, {0, 1}},
      {"c one channel", {2, 2, 2, 1}, {{0, 0, 0, 3}, {0, 0, 0, 1}}, {0, 1}},
      {"c after only", {1, 2, 3, 4}, {{}, {0, 0, 0, 2}}, {0, 1}},
      {"n both sides", {2, 2, 3, 4}, {{1, 0, 0, 0}, {2, 0, 0, 0}}, {0}},
      {"no padding", {1, 2, 2, 3}, {{}, {}}, {0}},
  };
  std::mt19937 random(50);
  // Inputs stay within -128 to 127, so the poison value 1000 cannot be mistaken for a copied
  // element, nor for the pad value -9.
  std::uniform_int_distribution<int64_t> value(-128, 127);
  for (const Case& c : kCases) {
    for (const int32_t mode : c.modes) {
      const std::string label = std::string(c.name) + (mode == 0 ? " constant" : " edge");
      PadGraph g = MakePadGraph(c.in, c.pads, mode);
      PadEvaluator eval;
      std::vector<int64_t>& in = eval.Data(g.in.get());
      for (int64_t& v : in) v = value(random);
      // Poison the output so that an element left unwritten shows.
      std::vector<int64_t>& out = eval.Data(g.out.get());
      std::fill(out.begin(), out.end(), 1000);
      for (const auto& inst : Transform(g)) {
        // The pieces must write straight into the pad's own output, without a temporary tensor in
        // between.
        ASSERT_EQ(inst->OutputAt(), g.out.get()) << label << ": " << inst->name;
        eval.Run(*inst);
      }
      const T4<uint32_t> od = g.out->GetRealDim();
      // Converts to signed before subtracting, because the input coordinates it is compared with
      // are negative inside the front border.
      const auto last = [](uint32_t extent) { return static_cast<int32_t>(extent) - 1; };
      for (int32_t n = 0; n < static_cast<int32_t>(od.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(od.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(od.w); ++w) {
            for (int32_t ch = 0; ch < static_cast<int32_t>(od.c); ++ch) {
              // Shifts the output coordinate back by the front padding to get the input
              // coordinate. H and W need no shift, as no case here pads them.
              const int32_t in_n = n - static_cast<int32_t>(c.pads.before.n);
              const int32_t in_c = ch - static_cast<int32_t>(c.pads.before.c);
              const bool inside = in_n >= 0 && in_n <= last(c.in.n) && in_c >= 0 && in_c <= last(c.in.c);
              int64_t want = -9;
              // In edge mode the coordinate is clamped to the nearest input element. With an input
              // C of 5 and 2 channels before it, output channel 0 maps to -2 and reads channel 0,
              // while output channel 9 maps to 7 and reads channel 4. Inside the data the clamp
              // changes nothing.
              if (inside || mode == 1) {
                want = in[PadEvaluator::Index(
                    c.in, {std::clamp(in_n, 0, last(c.in.n)), h, w, std::clamp(in_c, 0, last(c.in.c))})];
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

// One pad becomes several instructions here, so the core id, the segment id and the link to the
// original must be set on all of them, not just on the first.
TEST(V31TransformPadTensorTest, TransformInstsReplacesThePadAndStampsItsPieces) {
  PadGraph g = MakePadGraph({1, 2, 2, 4}, {{0, 0, 0, 4}, {}}, 0);
  g.pad->core_id = 1;
  g.pad->segment_id = 3;
  const InstList insts = Config().TransformInsts({g.pad});
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"copy_in", "pad_front_in"}));
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 1) << inst->name;
    EXPECT_EQ(inst->segment_id, 3) << inst->name;
    EXPECT_EQ(inst->original_inst.get(), g.pad.get()) << inst->name;
  }
}

// The lowering handles N, C, or H with W, but no mixture of these groups. Before and after
// paddings count together: C padded after and W padded before are still refused as a mixture.
TEST(V31TransformPadTensorTest, InternalErrors) {
  struct Case {
    const char* name;
    PadWidths pads;
    int32_t mode;
    const char* message;
  };
  const Case kCases[] = {
      {"c, hw and n", {{1, 1, 0, 1}, {}}, 0, "can not simultaneously transform pad tensor dim c and dim hw and dim n"},
      {"c and hw", {{0, 0, 1, 0}, {0, 0, 0, 1}}, 0, "can not simultaneously transform pad tensor dim c and dim hw"},
      {"hw and n", {{1, 0, 0, 0}, {0, 1, 0, 0}}, 0, "can not simultaneously transform pad tensor dim hw and dim n"},
      {"n and c", {{1, 0, 0, 2}, {}}, 0, "can not simultaneously transform pad tensor dim n and dim c"},
      {"n and c from the after list alone",
       {{}, {1, 0, 0, 2}},
       0,
       "can not simultaneously transform pad tensor dim n and dim c"},
      {"edge along n", {{1, 0, 0, 0}, {}}, 1, "only CONSTANT mode is supported in the N direction"},
      {"unknown mode along c", {{0, 0, 0, 1}, {}}, 3, "unknown pad mode"},
  };
  for (const Case& c : kCases) {
    PadGraph g = MakePadGraph({1, 2, 2, 4}, c.pads, c.mode);
    // The lowering runs in a child process, so its abort leaves the loop free to go on with the
    // next case.
    EXPECT_DEATH(Transform(g), c.message) << c.name;
  }
  PadGraph g = MakePadGraph({1, 2, 2, 4}, {{0, 0, 0, 1}, {}}, 0);
  g.in->attributes->real_dim_mapper.clear();
  EXPECT_DEATH(Transform(g), "should SetRealDimVectorAndMapper first");
  // The graph is rebuilt because the input's dim mapper was cleared above; otherwise a later check
  // could stop on that error first.
  g = MakePadGraph({1, 2, 2, 4}, {{0, 0, 0, 1}, {}}, 0);
  const std::shared_ptr<Inst> other = MakeSliceFillInst("sf", {g.in}, {g.out}, {0, 0, 0, 0}, {1, 2, 2, 4}, {1, 1, 1, 1},
                                                        {0, 0, 0, 0}, {1, 2, 2, 4}, {1, 1, 1, 1});
  EXPECT_DEATH(V31Config::TransformPadTensor(Config(), other), "inst type error");
  // LowerPadTensorC is also reachable without TransformPadTensor, so it has to check the
  // instruction type itself. The graph can be reused here because the previous death ran in a
  // child process.
  EXPECT_DEATH(LowerPadTensorC(*other, g.in, g.out, {1, 2, 2, 4}, 1, 0), "inst type error");
}

}  // namespace
}  // namespace qxdk
