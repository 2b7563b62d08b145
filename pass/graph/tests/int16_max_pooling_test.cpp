// Tests of the second-generation int16 max-pooling decomposition: explicit pad, scratch buffers,
// strided slices and the 1x1 shortcuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "pass/graph/pooling_callbacks.h"
#include "pass/graph/tests/pooling_reference.h"
#include "pass/graph/tests/pooling_test_support.h"

namespace qxdk::testing {
namespace {

// Builds a fixture around the Insts and runs the decomposition in its constructor, so a test sees
// the rewritten list from the start. The fixture stays reachable for the change count and for a
// second sweep.
struct Decomposed {
  explicit Decomposed(std::vector<std::shared_ptr<Inst>> insts, uint32_t march = kMarchV31)
      : f(march, std::move(insts)) {
    pass::DecomposeInt16MaxPooling(*f.pm);
  }
  // Returns the pass manager's own list by reference, so it also shows what a later sweep does.
  const std::vector<std::shared_ptr<Inst>>& insts() const { return f.pm->insts_; }
  template <typename T>
  T& At(size_t i) const {
    // A wrong index throws out_of_range and an Inst of another type throws bad_cast, so a changed
    // list fails the test instead of reading through a bad pointer.
    return dynamic_cast<T&>(*insts().at(i));
  }
  PassFixture f;
};

std::shared_ptr<PoolingInst> Int16Max(const std::string& name, const T4<uint32_t>& in, const T4<uint32_t>& out,
                                      HwPair<uint32_t> kernel, HwPair<int32_t> padding, HwPair<uint32_t> stride) {
  auto p = MakePooling(name, in, out, kernel, padding, stride, 0, ELEMENT_TYPE_INT16);
  // A shift other than zero lets a test see that the scratch buffers take it over from the input.
  p->inputs[0]->SetShift(3);
  return p;
}

// The pooling is split in three: the pad takes over the padding, the pooling itself runs with
// stride 1, and the slice applies the stride. Sizes go 16 + 1 + 1 = 18, then 18 - 3 + 1 = 16, then
// 8 after taking each second row and column.
TEST(DecomposeInt16MaxPoolingTest, PaddedStridedThreeByThree) {
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    auto p = Int16Max("pool", {1, 16, 16, 4}, {1, 8, 8, 4}, {3, 3}, {1, 1}, {2, 2});
    // Kept before the rewrite, because the pass replaces the pooling's own input and output.
    auto in = p->inputs[0];
    auto out = p->outputs[0];
    Decomposed d({p}, march);
    EXPECT_EQ(d.f.pm->num_changes_, 1u);
    EXPECT_EQ(InstNames(d.insts()), (std::vector<std::string>{"PAD(1,1)_pool_in", "pool", "SLICE(2,2)_pool"}));
    auto& pad = d.At<PadInst>(0);
    EXPECT_EQ(pad.GetInput(0), in.get());
    EXPECT_EQ(pad.GetOutput()->name, "PADDED(1,1)_pool_in");
    EXPECT_EQ(pad.GetOutput()->GetRealDim(), (T4<uint32_t>{1, 18, 18, 4}));
    EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 1, 1, 0}));
    // The lowest int16 value, so a padded element can never beat a real one.
    EXPECT_EQ(pad.pad_value_, -32768);
    EXPECT_EQ(pad.pad_mode_, 0);
    ASSERT_EQ(p->GetInputNumber(), 3u);
    EXPECT_EQ(p->GetInput(0), pad.GetOutput());
    for (uint32_t i : {1u, 2u}) {
      EXPECT_EQ(p->GetInput(i)->name, "BUFFER_" + std::to_string(i));
      EXPECT_EQ(p->GetInput(i)->GetRealDim(), (T4<uint32_t>{1, 18, 18, 3}));
      EXPECT_EQ(p->GetInput(i)->GetElementType(), ELEMENT_TYPE_INT16);
      EXPECT_EQ(p->GetInput(i)->GetShifts().at(0), 3);
      // Working storage that nothing writes before the pooling: a feature would wait for a writer.
      EXPECT_TRUE(p->GetInput(i)->IsSramBuffer());
    }
    EXPECT_EQ(p->GetOutput()->name, "KERNEL(3,3)_PADDED(1,1)_pool_in");
    EXPECT_EQ(p->GetOutput()->GetRealDim(), (T4<uint32_t>{1, 16, 16, 4}));
    // The padding and stride must be neutral now; otherwise they would be applied a second time on
    // top of the pad and the slice.
    EXPECT_EQ(p->padding, (std::array<int32_t, 2>{0, 0}));
    EXPECT_EQ(p->stride, (std::array<uint32_t, 2>{1, 1}));
    auto& slice = d.At<SliceFillInst>(2);
    EXPECT_EQ(slice.GetInput(0), p->GetOutput());
    // The slice writes the original output tensor, so Insts that read it need no change.
    EXPECT_EQ(slice.GetOutput(), out.get());
    // The end is one past the last element taken: (8 - 1) * 2 + 1 = 15, not the full 16.
    EXPECT_EQ(slice.end_, (T4<int32_t>{1, 15, 15, 4}));
    EXPECT_EQ(slice.step_, (T4<int32_t>{1, 2, 2, 1}));
    EXPECT_EQ(slice.output_end_, (T4<int32_t>{1, 8, 8, 4}));

    // A second sweep leaves the rewritten pooling alone.
    pass::DecomposeInt16MaxPooling(*d.f.pm);
    // The count adds up over both sweeps, so a value still at 1 means the second one changed
    // nothing.
    EXPECT_EQ(d.f.pm->num_changes_, 1u);
    EXPECT_EQ(p->GetInputNumber(), 3u);
    EXPECT_EQ(d.insts().size(), 3u);
  }
}

// An output rounded up (ceil mode) whose last windows run past the padded input: the rows and
// columns they take beyond it are padded after the input, and the slice reaches them.
TEST(DecomposeInt16MaxPoolingTest, ARoundedUpOutputIsPaddedAfterTheInput) {
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    HwPair<int32_t> padding;
    std::vector<std::string> names;
    std::vector<uint32_t> before, after;
    T4<uint32_t> padded;
    T4<int32_t> slice_end;
  };
  // Unpadded height: the 7th window starts at (7 - 1) * 2 = 12 and ends at 15, one past the
  // input's 14, so one row is added after it. Padded height: the 9th window starts at 16 and ends
  // at 19, while the input with its row before reaches 17, so two are added. The slice ends at 12
  // + 1 = 13 and 16 + 1 = 17.
  const Case kCases[] = {
      {"unpadded",
       {1, 14, 12, 4},
       {1, 7, 6, 4},
       {0, 0},
       {"PAD(0,0)_pool_in", "pool", "SLICE(2,2)_pool"},
       {0, 0, 0, 0},
       {0, 1, 1, 0},
       {1, 15, 13, 4},
       {1, 13, 11, 4}},
      {"padded",
       {1, 16, 15, 4},
       {1, 9, 8, 4},
       {1, 1},
       {"PAD(1,1)_pool_in", "pool", "SLICE(2,2)_pool"},
       {0, 1, 1, 0},
       {0, 2, 1, 0},
       {1, 19, 17, 4},
       {1, 17, 15, 4}},
  };
  for (const Case& c : kCases) {
    auto p = Int16Max("pool", c.in, c.out, {3, 3}, c.padding, {2, 2});
    Decomposed d({p});
    // The names carry the pooling's own padding, so the unpadded case reads PAD(0,0) although a
    // row and a column are added after the input.
    EXPECT_EQ(InstNames(d.insts()), c.names) << c.name;
    auto& pad = d.At<PadInst>(0);
    EXPECT_EQ(pad.pad_before_, c.before) << c.name;
    EXPECT_EQ(pad.pad_after_, c.after) << c.name;
    EXPECT_EQ(pad.GetOutput()->GetRealDim(), c.padded) << c.name;
    EXPECT_EQ(pad.pad_value_, -32768) << c.name;
    EXPECT_EQ(d.At<SliceFillInst>(2).end_, c.slice_end) << c.name;
    // A second sweep leaves the rewritten pooling alone.
    pass::DecomposeInt16MaxPooling(*d.f.pm);
    EXPECT_EQ(d.f.pm->num_changes_, 1u) << c.name;
    EXPECT_EQ(d.insts().size(), 3u) << c.name;
  }
}

TEST(DecomposeInt16MaxPoolingTest, OneByOneDisappears) {
  {
    // A 1x1 window with stride 1 returns its input, so the pooling is removed and its reader is
    // connected straight to the input.
    auto p = Int16Max("pool", {1, 8, 8, 4}, {1, 8, 8, 4}, {1, 1}, {0, 0}, {1, 1});
    auto reader = MakeTestInst(ELEMENTWISE, "reader", {p->outputs[0]}, {MakeFeature("r_out")});
    auto in = p->inputs[0];
    Decomposed d({p, reader});
    EXPECT_EQ(InstNames(d.insts()), (std::vector<std::string>{"reader"}));
    EXPECT_EQ(reader->GetInput(0), in.get());
    EXPECT_EQ(d.f.pm->num_changes_, 1u);
  }
  {
    auto p = Int16Max("pool", {1, 8, 8, 4}, {1, 8, 8, 4}, {1, 1}, {0, 0}, {1, 1});
    // A model output still has to be written, so here the pooling cannot just vanish and a move
    // takes its place.
    p->outputs[0]->attributes->region = kFeatureModelOutput;
    Decomposed d({p});
    EXPECT_EQ(InstNames(d.insts()), (std::vector<std::string>{"MOVE_pool_in_pool_out"}));
    auto& move = d.At<MoveTensorInst>(0);
    EXPECT_EQ(move.GetInput(0), p->inputs[0].get());
    EXPECT_EQ(move.GetOutput(), p->outputs[0].get());
  }
  {
    // With stride 2 a 1x1 pooling only picks elements, so one slice replaces it, without pad or
    // buffers. Its end is (4 - 1) * 2 + 1 = 7.
    auto p = Int16Max("pool", {1, 8, 8, 4}, {1, 4, 4, 4}, {1, 1}, {0, 0}, {2, 2});
    Decomposed d({p});
    EXPECT_EQ(InstNames(d.insts()), (std::vector<std::string>{"SLICE(2,2)_pool_in"}));
    auto& slice = d.At<SliceFillInst>(0);
    EXPECT_EQ(slice.GetInput(0), p->inputs[0].get());
    EXPECT_EQ(slice.GetOutput(), p->outputs[0].get());
    EXPECT_EQ(slice.end_, (T4<int32_t>{1, 7, 7, 4}));
  }
}

TEST(DecomposeInt16MaxPoolingTest, OtherPoolingsAreKept) {
  struct Case {
    const char* name;
    int32_t mode;
    uint32_t type;
  };
  // Each case breaks one of the two conditions, element type or mode, and keeps the geometry that
  // is decomposed in the first test.
  const Case kCases[] = {{"int8 max", 0, ELEMENT_TYPE_INT8}, {"int16 average", 1, ELEMENT_TYPE_INT16}};
  for (const Case& c : kCases) {
    auto p = MakePooling("pool", {1, 16, 16, 4}, {1, 8, 8, 4}, {3, 3}, {1, 1}, {2, 2}, c.mode, c.type);
    Decomposed d({p});
    EXPECT_EQ(InstNames(d.insts()), (std::vector<std::string>{"pool"})) << c.name;
    EXPECT_EQ(p->GetInputNumber(), 1u) << c.name;
    EXPECT_EQ(d.f.pm->num_changes_, 0u) << c.name;
  }
}

// Direct max pooling over int16 values in NHWC order; padding never wins.
std::vector<int64_t> DirectMaxPooling(const std::vector<int64_t>& in, const T4<uint32_t>& d, const T4<uint32_t>& o,
                                      HwPair<uint32_t> k, HwPair<int32_t> pad, HwPair<uint32_t> s) {
  std::vector<int64_t> out;
  for (uint32_t n = 0; n < o.n; ++n) {
    for (uint32_t y = 0; y < o.h; ++y) {
      for (uint32_t x = 0; x < o.w; ++x) {
        for (uint32_t c = 0; c < o.c; ++c) {
          // Lies below each int16 value, so the first element inside the input always replaces it.
          int64_t best = INT64_MIN;
          for (uint32_t i = 0; i < k[0]; ++i) {
            for (uint32_t j = 0; j < k[1]; ++j) {
              // Computed in signed 64 bits, because subtracting the padding can go below zero: the
              // first window with padding 1 starts at -1.
              const int64_t h = int64_t{y} * s[0] + i - pad[0];
              const int64_t w = int64_t{x} * s[1] + j - pad[1];
              // Skips positions on both sides, so windows that hang past the end of a rounded-up
              // output are handled like padding. It must come before the index is formed.
              if (h < 0 || w < 0 || h >= d.h || w >= d.w) continue;
              // The NHWC offset. For a 1x16x16x3 input, h = 1, w = 2, c = 1 gives ((0 * 16 + 1) *
              // 16 + 2) * 3 + 1 = 55.
              best = std::max(best, in[((n * d.h + h) * d.w + w) * d.c + c]);
            }
          }
          // The loops run in the order n, y, x, c, so appending yields the result in NHWC order as
          // well.
          out.push_back(best);
        }
      }
    }
  }
  return out;
}

// Checks the values and not the structure: the rewritten list is evaluated and compared with a
// direct computation that knows nothing of the decomposition.
TEST(DecomposeInt16MaxPoolingTest, EqualToTheStridedMaxPoolingOnRandomData) {
  struct Case {
    const char* name;
    T4<uint32_t> in, out;
    HwPair<uint32_t> kernel;
    HwPair<int32_t> padding;
    HwPair<uint32_t> stride;
  };
  // Kernels, strides and sizes that differ between height and width would expose swapped axes. In
  // the 7x7 case the last row window spans 16 to 23 while the input with its padding before ends
  // at 20, so three rows must be added after it.
  const Case kCases[] = {
      {"3x3 pad 1 stride 2", {1, 16, 16, 3}, {1, 8, 8, 3}, {3, 3}, {1, 1}, {2, 2}},
      {"3x3 pad 1 stride 1", {2, 9, 7, 2}, {2, 9, 7, 2}, {3, 3}, {1, 1}, {1, 1}},
      {"2x3 stride (2, 3)", {1, 10, 12, 4}, {1, 5, 4, 4}, {2, 3}, {0, 0}, {2, 3}},
      {"1x1 stride 2", {1, 8, 8, 2}, {1, 4, 4, 2}, {1, 1}, {0, 0}, {2, 2}},
      // Outputs rounded up: the last windows hang past the input.
      {"3x3 stride 2, rounded up", {1, 14, 14, 3}, {1, 7, 7, 3}, {3, 3}, {0, 0}, {2, 2}},
      {"7x7 pad 2 stride 2, rounded up", {1, 18, 13, 2}, {1, 9, 6, 2}, {7, 7}, {2, 2}, {2, 2}},
      {"2x3 stride (3, 2), rounded up", {1, 10, 10, 3}, {1, 4, 5, 3}, {2, 3}, {0, 0}, {3, 2}},
  };
  // The fixed seed makes runs repeatable. The generator is shared by the cases, so inserting one
  // changes the data of those after it.
  std::mt19937 gen(7);
  // The evaluator's pooling starts each window at -128, so values stay at or above it; a pad value
  // other than the int16 minimum still shows wherever a border window holds only negative values.
  std::uniform_int_distribution<int64_t> value(-128, 32767);
  for (const Case& c : kCases) {
    auto p = Int16Max("pool", c.in, c.out, c.kernel, c.padding, c.stride);
    // The original tensors are held here because the pass gives the pooling new ones. The
    // evaluator is fed through this input and read through this output.
    auto in = p->inputs[0];
    auto out = p->outputs[0];
    std::vector<int64_t> data(c.in.reduceMultiply());
    for (auto& v : data) v = value(gen);
    const std::vector<int64_t> want = DirectMaxPooling(data, c.in, c.out, c.kernel, c.padding, c.stride);
    Decomposed d({p});
    PoolingEvaluator eval;
    eval.Set(*in, data);
    eval.Run(d.insts());
    EXPECT_EQ(eval.Get(*out), want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
