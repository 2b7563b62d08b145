// The pooling stencil search and the realisation of the chosen stencils: graphs and names of the
// Part's edge cases, and on random int8 data the decompositions of unsupported windows against
// direct max pooling, with the same results on one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/window_records.h"
#include "pass/graph/pooling_lowering.h"
#include "pass/graph/tests/pooling_reference.h"
#include "pass/graph/tests/pooling_test_support.h"
#include "testsupport/pass/int_evaluator.h"

namespace qxdk::testing {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

WindowParams StencilOf(const PoolingInst& pooling) {
  WindowParams w;
  pooling.GetWindowParams(w);
  return w;
}

// Equality is that of the printed form, so it covers just what WindowParamsToString prints.
bool SameStencil(const WindowParams& a, const WindowParams& b) {
  return WindowParamsToString(a) == WindowParamsToString(b);
}

// Runs the instructions on int8 data and compares `out` with direct pooling by `window`, which
// must be the window asked for and not a candidate the search chose. Only `in` is given values, so
// an instruction that reads a tensor before an earlier one has written it fails inside the
// evaluator.
void ExpectMaxPoolingOf(const InstList& insts, const Tensor& in, const Tensor& out, const WindowParams& window,
                        const std::string& what) {
  const std::vector<int64_t> values = RandomInt8(in.GetRealDim().reduceMultiply(), 11);
  PoolingEvaluator eval;
  eval.Set(in, values);
  eval.Run(insts);
  EXPECT_EQ(eval.Get(out), ReferenceMaxPooling(values, in.GetRealDim(), window)) << what;
}

// A square max pooling over a 1 x size x size x 8 input.
std::shared_ptr<PoolingInst> SquarePooling(const std::string& name, uint32_t size, uint32_t kernel, uint32_t stride,
                                           int32_t padding) {
  // Rounds down, so a remainder leaves trailing rows unread: size 8, kernel 3, stride 2 and
  // padding 1 give 7 / 2 + 1 = 4. The arithmetic is unsigned, so the kernel must fit into the
  // padded size.
  const uint32_t out = (size + 2 * padding - kernel) / stride + 1;
  return MakePooling(name, {1, size, size, 8}, {1, out, out, 8}, {kernel, kernel}, {padding, padding}, {stride, stride},
                     0);
}

// ---- Search ----

TEST(PoolingTransformerTest, ASupportedStencilRunsAsItIs) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A, kMarchV31, kMarchV3E}) {
    PassFixture f(march);
    const pass::PoolingTransformer transformer(*f.march);
    auto pooling = SquarePooling("p", 8, 2, 2, 0);
    const auto [cost, stencils] = transformer.Transform(StencilOf(*pooling));
    // Cost 1 is that of one pooling with no preparation step, as the candidate costs below show
    // for equal sizes.
    EXPECT_EQ(cost, 1) << march;
    ASSERT_EQ(stencils.size(), 1u) << march;
    EXPECT_TRUE(SameStencil(stencils[0], StencilOf(*pooling))) << march;
  }
}

// Pieces have strides of 1 or 2, whose products are powers of two and cannot be 3. The axis has
// (15 - 4) / 3 + 1 = 4 outputs, so the freedom of a single output, where the product may differ
// from the stride, does not help.
TEST(PoolingTransformerTest, AStrideOfThreeHasNoSplit) {
  PassFixture f(kMarchV31);
  const pass::PoolingTransformer transformer(*f.march);
  const WindowParams s = StencilOf(*SquarePooling("p", 15, 4, 3, 0));
  for (uint32_t t = 2; t <= 4; ++t) {
    const auto [cost, pieces] = transformer.TransformWithTimes(s, t);
    EXPECT_EQ(cost, pass::kNoPoolingRealisation) << t;
    EXPECT_TRUE(pieces.empty()) << t;
  }
  const auto [cost, stencils] = transformer.Transform(s);
  EXPECT_EQ(cost, pass::kNoPoolingRealisation);
  // The full search reports failure through the cost and still returns one value-initialised
  // stencil, while TransformWithTimes above returns an empty list. Callers must therefore test the
  // cost and not the size of the list.
  ASSERT_EQ(stencils.size(), 1u);
  EXPECT_TRUE(SameStencil(stencils[0], WindowParams{}));
}

TEST(PoolingTransformerTest, AnUnsupportedUnitKernelIsAnInternalError) {
  PassFixture f(kMarchQ7);
  const pass::PoolingTransformer transformer(*f.march);
  // Split counts run from 2 up to the larger kernel side, so a 1x1 kernel that the unit refuses
  // leaves nothing to try.
  EXPECT_DEATH(transformer.Transform(StencilOf(*SquarePooling("p", 8, 1, 1, 0))), "internal error: \nPlease contact");
  // One piece is no split; the call demands at least two even though this kernel is larger than 1.
  EXPECT_DEATH(transformer.TransformWithTimes(StencilOf(*SquarePooling("p", 8, 3, 1, 0)), 1), "times >= 2U");
}

// Pins the price of each way a candidate can differ from the stencil asked for. The steps do not
// simply add up: an extra column costs 2 on top of a plain pooling (3 against 1) but 1 on top of
// an upscale (4 against 3).
TEST(PoolingTransformerTest, CandidateCostsCountEveryPreparationStep) {
  PassFixture f(kMarchV31);
  auto pooling = SquarePooling("p", 8, 3, 1, 1);
  const WindowParams s = StencilOf(*pooling);
  struct Case {
    const char* name;
    int32_t in_h, in_w, out_h, out_w, stride_h, stride_w;
    int32_t cost;
  };
  // Against input 8x8, output 8x8, stride 1x1.
  const Case kCases[] = {
      {"same sizes", 8, 8, 8, 8, 1, 1, 1},
      {"an extra column", 8, 9, 8, 8, 1, 1, 3},
      {"an extra row", 9, 8, 8, 8, 1, 1, 2},
      {"an extra output row", 8, 8, 9, 8, 1, 1, 2},
      {"upscaled in h, unequal strides", 16, 8, 8, 8, 2, 1, 3},
      {"upscaled in h with an extra column", 16, 9, 8, 8, 2, 1, 4},
      {"upscaled in both", 16, 16, 8, 8, 2, 2, 2},
  };
  for (const Case& c : kCases) {
    // The candidate starts as a copy, so kernel and padding stay equal and the cost comes from
    // sizes and strides alone.
    WindowParams q = s;
    q.input_h = c.in_h;
    q.input_w = c.in_w;
    q.output_h = c.out_h;
    q.output_w = c.out_w;
    q.stride_h = c.stride_h;
    q.stride_w = c.stride_w;
    EXPECT_EQ(pass::PoolingCandidateCost(*f.march, s, q), c.cost) << c.name;
  }
  // Preparation can repeat or add rows but not drop them, so an input of 7 rows for one of 8 is
  // refused.
  WindowParams smaller = s;
  smaller.input_h = 7;
  EXPECT_DEATH(pass::PoolingCandidateCost(*f.march, s, smaller),
               "Size after upscale should be greater than original size\\.");
  // The candidate's stride divided by the stencil's is the upscaling factor; 3 over 2 is not a
  // whole number.
  WindowParams odd = s;
  odd.stride_h = 3;
  odd.stride_w = 3;
  WindowParams strided = s;
  strided.stride_h = strided.stride_w = 2;
  EXPECT_DEATH(pass::PoolingCandidateCost(*f.march, strided, odd), "Upscaling ration is not integral number\\.");
}

// The search's answer does not depend on how many of its tasks run at once, and it is the first
// cheapest of the split counts taken in order.
TEST(PoolingTransformerTest, OneThreadAndEightGiveTheSameAnswer) {
  const WindowParams kStencils[] = {
      StencilOf(*SquarePooling("a", 12, 5, 1, 0)),
      StencilOf(*SquarePooling("b", 14, 4, 2, 0)),
      StencilOf(*SquarePooling("c", 16, 7, 1, 0)),
      StencilOf(*SquarePooling("d", 17, 5, 2, 0)),
      // Wide enough for the search to start threads.
      StencilOf(*SquarePooling("e", 30, 13, 1, 0)),
  };
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    PassFixture f(march);
    // The second constructor argument sets how many tasks may run at once; 0 stands for the
    // single-threaded run here.
    const pass::PoolingTransformer one(*f.march, 0);
    const pass::PoolingTransformer eight(*f.march, 8);
    for (const WindowParams& s : kStencils) {
      const std::string what = std::to_string(march) + " " + WindowParamsToString(s);
      const auto a = one.Transform(s);
      const auto b = eight.Transform(s);
      EXPECT_EQ(a.first, b.first) << what;
      ASSERT_EQ(a.second.size(), b.second.size()) << what;
      for (size_t i = 0; i < a.second.size(); ++i) EXPECT_TRUE(SameStencil(a.second[i], b.second[i])) << what;
      // Fewer than two stencils means that no split was chosen, so there is no split count to
      // check against.
      if (a.second.size() < 2) continue;
      int32_t best = pass::kNoPoolingRealisation;
      size_t best_count = 0;
      // Repeats the search by hand, one split count at a time, up to the larger kernel side.
      for (uint32_t t = 2; t <= static_cast<uint32_t>(std::max(s.kernel_h, s.kernel_w)); ++t) {
        const auto split = one.TransformWithTimes(s, t);
        // The strict comparison keeps the earliest count on a tie: costs 5, 4 and 4 for counts 2,
        // 3 and 4 keep count 3. Accepting equal costs would pick the later one and no longer match
        // the search.
        if (split.first < best) {
          best = split.first;
          best_count = split.second.size();
        }
      }
      EXPECT_EQ(a.first, best) << what;
      EXPECT_EQ(a.second.size(), best_count) << what;
    }
  }
}

// The chain search lists exactly the chains that every sequence of the stage enumeration gives,
// with strides whose product is the axis's (any product where the axis has one output), when each
// is checked by mapping the windows of the first and the last output back through it, in the same
// order.
TEST(PoolingAxisChainShapesTest, ListsTheChainsOfEverySequenceInTheirOrder) {
  struct Axis {
    int64_t in, out, kernel, stride, before;
  };
  // The axis of 10 inputs and 1 output is the one where any product of strides is allowed. Others
  // add padding, a unit kernel, or a stride of 4 that needs at least two pieces of stride 2.
  const Axis kAxes[] = {
      {8, 6, 3, 1, 0},   {8, 8, 3, 1, 1}, {9, 4, 3, 2, 1},  {12, 6, 5, 2, 2}, {16, 3, 8, 4, 1},
      {10, 1, 10, 1, 0}, {7, 7, 1, 1, 0}, {20, 5, 6, 4, 3}, {11, 5, 4, 2, 0}, {9, 9, 5, 1, 2},
  };
  // Gives the first and last input position that output `o` sees, walking from the last piece to
  // the first. Two pieces of kernel 3, stride 1 and no padding turn [0, 0] into [0, 2] and then
  // [0, 4], a window of 5. Positions may be negative where padding comes before the input.
  auto receptive = [](const std::vector<pass::PoolingAxisPiece>& chain, int64_t o) {
    int64_t a = o;
    int64_t b = o;
    for (size_t i = chain.size(); i-- > 0;) {
      a = a * chain[i].stride - chain[i].before;
      b = b * chain[i].stride - chain[i].before + chain[i].kernel - 1;
    }
    return std::pair<int64_t, int64_t>{a, b};
  };
  for (const Axis& x : kAxes) {
    const pass::PoolingAxisPiece axis{x.in, x.out, x.kernel, x.stride, x.before, 0};
    // Small counts matter as well: where no chain of that length exists, the search has to return
    // an empty list like the enumeration.
    for (uint32_t t = 1; t <= 6; ++t) {
      std::vector<std::vector<pass::PoolingAxisPiece>> expected;
      // Strides vary slowest, then kernels, then padding. The lists are compared index by index
      // further down, so changing this nesting changes the expected order.
      for (const auto& ss : EnumerateStageSequences(t, {1, 2})) {
        int64_t product = 1;
        for (int32_t s : ss) product *= s;
        // With one output there is no second window whose distance from the first would fix the
        // stride.
        if (product != x.stride && x.out != 1) continue;
        for (const auto& ks : EnumerateStageSequences(t, {1, 2, 3})) {
          for (const auto& ps : EnumerateStageSequences(t, {0, 1})) {
            std::vector<pass::PoolingAxisPiece> chain(t);
            bool valid = true;
            for (uint32_t i = 0; i < t; ++i) {
              chain[i].stride = ss[i];
              chain[i].kernel = ks[i];
              chain[i].before = ps[i];
              // A kernel smaller than its stride would skip inputs between windows. Padding is at
              // most half the kernel, rounded down: none for kernel 1, and up to one for kernels 2
              // and 3.
              valid = valid && ks[i] >= ss[i] && ps[i] <= ks[i] / 2;
            }
            // Start of the last window: 4 outputs at stride 2 with 1 before give 3 * 2 - 1 = 5.
            // Both ends of a window move linearly with the output index, so agreement at the first
            // and last output means agreement at all those between.
            const int64_t first = (x.out - 1) * x.stride - x.before;
            if (valid && receptive(chain, 0) == std::pair<int64_t, int64_t>{-x.before, x.kernel - x.before - 1} &&
                receptive(chain, x.out - 1) == std::pair<int64_t, int64_t>{first, first + x.kernel - 1}) {
              expected.push_back(chain);
            }
          }
        }
      }
      const auto got = pass::PoolingAxisChainShapes(axis, t);
      const std::string what = "kernel " + std::to_string(x.kernel) + " stride " + std::to_string(x.stride) +
                               " before " + std::to_string(x.before) + " pieces " + std::to_string(t);
      // Must stop the test on a mismatch, since the loop below indexes both lists by the same
      // position. Of each piece, the stride, kernel and padding before are compared, not its
      // sizes.
      ASSERT_EQ(got.size(), expected.size()) << what;
      for (size_t c = 0; c < got.size(); ++c) {
        for (uint32_t i = 0; i < t; ++i) {
          EXPECT_EQ(got[c][i].stride, expected[c][i].stride) << what << " chain " << c << " piece " << i;
          EXPECT_EQ(got[c][i].kernel, expected[c][i].kernel) << what << " chain " << c << " piece " << i;
          EXPECT_EQ(got[c][i].before, expected[c][i].before) << what << " chain " << c << " piece " << i;
        }
      }
    }
  }
}

// A window over a whole column of 224 rows, as a reduction along the height asks for, keeps its
// chains of unit strides (223 pieces of kernel 2; 111 pieces of kernel 3 and one of kernel 2), and
// as it has one output, strided chains that double the window a piece: eleven pieces of
// non-increasing strides and kernels see the whole column, where unit strides need 112.
TEST(PoolingAxisChainShapesTest, AWholeColumnHasItsShortStridedChains) {
  // At unit stride a piece of kernel k adds k - 1 rows to the single row of the output. So 223
  // pieces of kernel 2 reach 1 + 223 = 224, and 111 of kernel 3 plus one of kernel 2 reach 1 + 222
  // + 1 = 224.
  const pass::PoolingAxisPiece column{224, 1, 224, 1, 0, 0};
  const auto all_of_kernel = [](const std::vector<std::vector<pass::PoolingAxisPiece>>& chains, int64_t kernel) {
    return std::any_of(chains.begin(), chains.end(), [kernel](const auto& chain) {
      return std::all_of(chain.begin(), chain.end(),
                         [kernel](const auto& p) { return p.kernel == kernel && p.stride == 1; });
    });
  };
  EXPECT_TRUE(all_of_kernel(pass::PoolingAxisChainShapes(column, 223), 2));
  const auto unit = pass::PoolingAxisChainShapes(column, 112);
  EXPECT_TRUE(std::any_of(unit.begin(), unit.end(), [](const auto& chain) {
    // The kernel of 2 is looked for at the end and a kernel of 3 at the front, which is the
    // non-increasing order.
    return chain.front().kernel == 3 && chain.back().kernel == 2 &&
           std::all_of(chain.begin(), chain.end(), [](const auto& p) { return p.stride == 1; });
  }));

  uint32_t shortest = 0;
  // Stops at the first count that has any chain; 0 afterwards means that none was found up to 16.
  for (uint32_t t = 1; t <= 16 && shortest == 0; ++t) {
    if (!pass::PoolingAxisChainShapes(column, t).empty()) shortest = t;
  }
  // Ends the test before a count of 0 could be passed to the search below.
  ASSERT_NE(shortest, 0u);
  EXPECT_LE(shortest, 11u);
  for (const auto& chain : pass::PoolingAxisChainShapes(column, shortest)) {
    // Output 0 sees rows 0 to 223 of the column, through pieces whose kernel is at least their stride.
    int64_t a = 0;
    int64_t b = 0;
    for (size_t i = chain.size(); i-- > 0;) {
      EXPECT_GE(chain[i].kernel, chain[i].stride);
      a = a * chain[i].stride - chain[i].before;
      b = b * chain[i].stride - chain[i].before + chain[i].kernel - 1;
    }
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 223);
    // A stride of 2 is unavoidable in so short a chain: even 16 pieces of kernel 3 at unit stride
    // would see just 33 rows.
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [](const auto& p) { return p.stride == 2; }));
  }
}

// ---- Realisation ----

TEST(RealizePoolingStencilTest, EqualStencilsGiveOnePooling) {
  auto pooling = SquarePooling("p", 8, 3, 2, 1);
  PassFixture f(kMarchV31, {pooling});
  const pass::PoolingTransformer transformer(*f.march);
  const WindowParams s = StencilOf(*pooling);
  InstList result;
  // The last two arguments are the stencil wanted and the one to run. Passing the same one twice
  // asks for no preparation of the input.
  pass::RealizePoolingStencil(result, transformer, pooling->inputs[0].get(), pooling->outputs[0], "p", *f.march, s, s);
  ASSERT_EQ(InstNames(result), (std::vector<std::string>{"modified_p"}));
  // The same tensor object, not a copy of it, so readers of the pooling's output need no rewiring.
  EXPECT_EQ(result[0]->outputs[0], pooling->outputs[0]);
  EXPECT_EQ(result[0]->inputs[0], pooling->inputs[0]);
}

TEST(RealizePoolingStencilTest, UnequalStridesRunAtStrideOneWithAnExtraction) {
  // Kernel 2 on 8 rows and columns gives (8 - 2) / 2 + 1 = 4 rows at stride 2 and 7 columns at
  // stride 1.
  auto pooling = MakePooling("p", {1, 8, 8, 8}, {1, 4, 7, 8}, {2, 2}, {0, 0}, {2, 1}, 0);
  PassFixture f(kMarchV31, {pooling});
  const pass::PoolingTransformer transformer(*f.march);
  const WindowParams s = StencilOf(*pooling);
  InstList result;
  pass::RealizePoolingStencil(result, transformer, pooling->inputs[0].get(), pooling->outputs[0], "p", *f.march, s, s);
  ASSERT_EQ(InstNames(result), (std::vector<std::string>{"modified_p", "padded_p_out_extract_data"}));
  const auto& mp = dynamic_cast<const PoolingInst&>(*result[0]);
  EXPECT_EQ(mp.stride, (HwPair<uint32_t>{1, 1}));
  EXPECT_EQ(mp.outputs[0]->name, "padded_p_out");
  // The stride-one pooling has 4 * 2 = 8 rows, one more than the 7 windows that fit in the input.
  // The extraction takes rows 0, 2, 4 and 6, so the row that reaches past the input does not get
  // into the result.
  EXPECT_EQ(mp.outputs[0]->GetRealDim(), (T4<uint32_t>{1, 8, 7, 8}));
  const auto& extract = dynamic_cast<const RoiResizeInst&>(*result[1]);
  // Steps of 2 rows and 1 column with 16 fraction bits: output row 3 reads 3 * 131072 >> 16 = row
  // 6.
  EXPECT_EQ(extract.step_with_decimal_, (HwPair<int32_t>{2 << 16, 1 << 16}));
  EXPECT_EQ(extract.step_decimal_bit_num_, (HwPair<int32_t>{16, 16}));
  EXPECT_EQ(extract.resizing_roi_size_, (HwPair<int32_t>{4, 7}));
  EXPECT_EQ(extract.outputs[0], pooling->outputs[0]);
  ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], s, "stride 2x1");
}

TEST(RealizePoolingStencilTest, ExtraRowsAndColumnsRepeatTheEdge) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t stride_h;  // of the stencil to realise; the target doubles it when the input is upscaled
    // Rows on top of the input after any upscaling, so 8 rows doubled with one extra make 17.
    int32_t extra_rows;
    int32_t extra_columns;
    bool upscaled;
    std::vector<std::string> names;
    const char* prepared;
  };
  const Case kCases[] = {
      {"doraq upscaled in h, one more row",
       kMarchV31,
       1,
       1,
       0,
       true,
       {"upscale_p_in_before_pooling_top1", "modified_p"},
       "upscaled_p_in_and_pad__top1"},
      // The first generation's resizer blends the last upscaled row with 0 past the input: the
      // input gets a row of the maximum's padding value first.
      {"velna upscaled in h",
       kMarchQ7,
       1,
       0,
       0,
       true,
       {"pad_end_of_p_in_before_pooling", "upscale_p_in_before_pooling", "modified_p"},
       "end_padded_p_in"},
      {"one more column",
       kMarchV31,
       2,
       0,
       1,
       false,
       {"pad_p_in_left1_before_pooling", "modified_p"},
       "padded_p_in_left1"},
  };
  for (const Case& c : kCases) {
    // Kernel 3, padding 1 over 8x8.
    const uint32_t out_h = (8 + 2 - 3) / c.stride_h + 1;
    // The width stride is fixed at 2. With stride_h 1 the strides are unequal, and doubling the
    // rows turns 1x2 into 2x2; with stride_h 2 they are equal from the start.
    const uint32_t out_w = (8 + 2 - 3) / 2 + 1;
    auto pooling =
        MakePooling("p", {1, 8, 8, 8}, {1, out_h, out_w, 8}, {3, 3}, {1, 1}, {static_cast<uint32_t>(c.stride_h), 2}, 0);
    PassFixture f(c.march, {pooling});
    const pass::PoolingTransformer transformer(*f.march);
    const WindowParams a = StencilOf(*pooling);
    // The target among the candidates the search enumerates.
    WindowParams b{};
    bool found = false;
    for (const WindowParams& q : EnumerateWindowCandidates(a)) {
      // The factor by which the candidate repeats rows. For the first case it is 2 / 1 = 2, and
      // the input height sought is 2 * 8 + 1 = 17.
      const int32_t rh = q.stride_h / a.stride_h;
      if ((rh != 1) == c.upscaled && q.stride_w == a.stride_w && q.input_h == rh * a.input_h + c.extra_rows &&
          q.input_w == a.input_w + c.extra_columns) {
        b = q;
        found = true;
        break;
      }
    }
    // Without a match `b` would still be all defaults and no meaningful target, so the test stops
    // here.
    ASSERT_TRUE(found) << c.name;
    InstList result;
    pass::RealizePoolingStencil(result, transformer, pooling->inputs[0].get(), pooling->outputs[0], "p", *f.march, a,
                                b);
    std::vector<std::string> names = InstNames(result);
    // Compares the leading instructions alone: a longer list is cut to the expected length, while
    // a shorter one still fails.
    if (names.size() > c.names.size()) names.resize(c.names.size());
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(result[0]->outputs[0]->name, c.prepared) << c.name;
    if (c.upscaled) {
      const bool end_padded = result[0]->GetType() == PAD_TENSOR;
      EXPECT_EQ(end_padded, c.march == kMarchQ7) << c.name;
      if (end_padded) {
        const auto& pad = dynamic_cast<const PadInst&>(*result[0]);
        EXPECT_EQ(pad.pad_mode_, 0) << c.name;
        // The lowest int8 value cannot raise a maximum, so the added row leaves the pooled values
        // as they are.
        EXPECT_EQ(pad.pad_value_, -128) << c.name;
        EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 0, 0, 0})) << c.name;
        EXPECT_EQ(pad.pad_after_, (std::vector<uint32_t>{0, 1, 0, 0})) << c.name;
      }
      // The end padding, where present, comes first and moves the resize to index 1.
      const auto& up = dynamic_cast<const RoiResizeInst&>(*result[end_padded ? 1 : 0]);
      const int32_t bits = c.march == kMarchV31 ? 16 : 8;
      EXPECT_EQ(up.step_decimal_bit_num_, (HwPair<int32_t>{bits, bits})) << c.name;
      // A step of one half in h repeats each row twice; the step of one in w keeps the columns.
      EXPECT_EQ(up.step_with_decimal_, (HwPair<int32_t>{1 << (bits - 1), 1 << bits})) << c.name;
      // Each extra row moves the start back by half a source row. With one, row 0 is read three
      // times and rows 1 to 7 twice each, 3 + 14 = 17 rows.
      EXPECT_EQ(up.resizing_roi_coord_with_decimal_, (HwPair<int32_t>{-c.extra_rows << (bits - 1), 0})) << c.name;
      // Repeating the edge is what turns the start before row 0 into a further copy of row 0.
      EXPECT_EQ(up.pad_mode_, 1) << c.name;
    } else {
      const auto& pad = dynamic_cast<const PadInst&>(*result[0]);
      EXPECT_EQ(pad.pad_mode_, 1) << c.name;
      // One column on the left, holding a copy of column 0. A window that already contains column
      // 0 gains no new value from it, so its maximum is unchanged.
      EXPECT_EQ(pad.pad_before_, (std::vector<uint32_t>{0, 0, 1, 0})) << c.name;
    }
    // Checked against the stencil asked for, so the preparation and the changed strides together
    // must cancel out.
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], a, c.name);
  }
}

TEST(DecomposePoolingByStencilsTest, ASplitIsAChainOfNamedPieces) {
  auto pooling = SquarePooling("pool1", 16, 7, 1, 0);
  PassFixture f(kMarchV31, {pooling});
  const pass::PoolingTransformer transformer(*f.march);
  std::vector<WindowParams> pieces;
  // Each piece's output size is the next one's input size: 16, 14, 12 and at last 10. Three
  // kernels of 3 see 1 + 2 + 2 + 2 = 7 inputs, the kernel of the pooling.
  for (int32_t in : {16, 14, 12}) {
    WindowParams piece{in, in, in - 2, in - 2, 3, 3, 1, 1, 0, 0, 0, 0};
    pieces.push_back(piece);
  }
  InstList result;
  pass::DecomposePoolingByStencils(result, transformer, *pooling, pieces, *f.march);
  ASSERT_EQ(InstNames(result),
            (std::vector<std::string>{"modified_pool1_part0/3", "modified_pool1_part1/3", "modified_pool1_part2/3"}));
  EXPECT_EQ(result[0]->outputs[0]->name, "middle_output_of_pool1_part0/3");
  EXPECT_EQ(result[1]->outputs[0]->name, "middle_output_of_pool1_part1/3");
  EXPECT_EQ(result[1]->outputs[0]->GetRealDim(), (T4<uint32_t>{1, 12, 12, 8}));
  // The last piece writes the pooling's own output tensor; the earlier ones write new middle
  // tensors.
  EXPECT_EQ(result[2]->outputs[0], pooling->outputs[0]);
  // Each instruction of the chain points back to the pooling it stands in for.
  for (const auto& inst : result) EXPECT_EQ(inst->original_inst.get(), pooling.get());
  ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], StencilOf(*pooling), "three pieces");
}

// Windows the pooling unit cannot run, searched and realised, against direct max pooling: padding
// on the top and left only, and padding on both sides, where the chains' pieces pad after too.
TEST(DecomposePoolingByStencilsTest, DecompositionsEqualDirectMaxPooling) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t size;
    uint32_t kernel;
    uint32_t stride;
    int32_t padding;  // before, on the top and the left
    int32_t after;    // padding on the bottom and the right
    uint32_t channels = 8;
  };
  const Case kCases[] = {
      {"doraq 5x5 stride 1", kMarchV31, 12, 5, 1, 0, 0},
      {"doraq 4x4 stride 2", kMarchV31, 14, 4, 2, 0, 0},
      {"doraq 7x7 stride 1", kMarchV31, 16, 7, 1, 0, 0},
      {"doraq 5x5 stride 2", kMarchV31, 17, 5, 2, 0, 0},
      {"doraq 4x4 stride 1 padding 1", kMarchV31, 11, 4, 1, 1, 0},
      {"doraq 5x5 stride 2 padding 2", kMarchV31, 15, 5, 2, 2, 0},
      {"doraq-e 6x6 stride 2", kMarchV3E, 18, 6, 2, 0, 0},
      {"velna 3x3 stride 1", kMarchQ7, 10, 3, 1, 1, 0},
      {"velna 2x2 stride 1", kMarchQ7, 9, 2, 1, 0, 0},
      {"velna2 5x5 stride 2", kMarchQ7A, 17, 5, 2, 0, 0},
      {"velna2 4x4 stride 2", kMarchQ7A, 14, 4, 2, 0, 0},
      // Padded on both sides.
      {"velna 3x3 stride 1 padding 1 on 8x8x16", kMarchQ7, 8, 3, 1, 1, 1, 16},
      {"velna2 3x3 stride 1 padding 1 on 8x8x16", kMarchQ7A, 8, 3, 1, 1, 1, 16},
      {"velna 3x3 stride 1 padding 1 on 7x7", kMarchQ7, 7, 3, 1, 1, 1},
      {"velna 5x5 stride 1 padding 2", kMarchQ7, 8, 5, 1, 2, 2},
      {"velna2 5x5 stride 2 padding 2", kMarchQ7A, 17, 5, 2, 2, 2},
      {"velna 2x2 stride 1 padding after 1", kMarchQ7, 9, 2, 1, 0, 1},
      {"doraq 5x5 stride 1 padding 2 on 8x8x16", kMarchV31, 8, 5, 1, 2, 2, 16},
      {"doraq-e 5x5 stride 1 padding 2 on 8x8x16", kMarchV3E, 8, 5, 1, 2, 2, 16},
      {"doraq-k317-03 5x5 stride 1 padding 2 on 8x8x16", kMarchV3S, 8, 5, 1, 2, 2, 16},
      {"doraq 4x4 stride 1 padding 1 and 2", kMarchV31, 11, 4, 1, 1, 2},
      {"doraq 7x7 stride 1 padding 3", kMarchV31, 12, 7, 1, 3, 3},
      {"velna 7x7 stride 1 padding 3", kMarchQ7, 12, 7, 1, 3, 3},
      {"doraq 13x13 stride 1 padding 6", kMarchV31, 20, 13, 1, 6, 6},
      {"doraq 5x5 stride 2 padding 2 on both sides", kMarchV31, 15, 5, 2, 2, 2},
      {"doraq-e 6x6 stride 2 padding 2", kMarchV3E, 18, 6, 2, 2, 2},
  };
  for (const Case& c : kCases) {
    // The padding after enters through the output size: size 9, kernel 2 and 1 after give (9 + 1 -
    // 2) / 1 + 1 = 9 outputs.
    const uint32_t out = (c.size + c.padding + c.after - c.kernel) / c.stride + 1;
    auto pooling = MakePooling("pool", {1, c.size, c.size, c.channels}, {1, out, out, c.channels}, {c.kernel, c.kernel},
                               {c.padding, c.padding}, {c.stride, c.stride}, 0);
    const WindowParams s = StencilOf(*pooling);
    // MakePooling is handed just the padding before, so this confirms that the window worked out
    // the bottom padding from the sizes. For size 9, kernel 2 and 9 outputs the last window ends
    // one row past the input.
    ASSERT_EQ(s.pad_bottom, c.after) << c.name;
    PassFixture f(c.march, {pooling});
    // A window the unit supports would come back unchanged and the case would test no
    // decomposition.
    ASSERT_FALSE(f.march->IsSupportedPoolingWindowExt(s)) << c.name;
    const pass::PoolingTransformer transformer(*f.march);
    const auto [cost, stencils] = transformer.Transform(s);
    EXPECT_LT(cost, pass::kNoPoolingRealisation) << c.name;
    // At this cost the returned stencil describes nothing to run, so the case ends here and the
    // remaining ones still get their turn.
    if (cost >= pass::kNoPoolingRealisation) continue;
    InstList result;
    pass::DecomposePoolingByStencils(result, transformer, *pooling, stencils, *f.march);
    ASSERT_FALSE(result.empty()) << c.name;
    EXPECT_EQ(result.back()->outputs[0], pooling->outputs[0]) << c.name;
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], s, c.name);
  }
}

// A maximum over a whole row or column, as a reduction asks for (here the window the one-wide
// rewrite hands over: the row's two upscaled copies by the whole width), has a single output along
// that axis: on the first generation its chain halves the axis a piece, under a third of the
// poolings of the chain of one column a piece, and still computes the maximum of the window.
TEST(DecomposePoolingByStencilsTest, AWholeRowMaximumTakesAShortChain) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t rows;
    // Length of the axis reduced to one output, which is the height when along_width is false.
    uint32_t width;
    bool along_width;
  };
  const Case kCases[] = {
      {"velna 224 columns", kMarchQ7, 4, 224, true},   {"velna2 100 columns", kMarchQ7A, 3, 100, true},
      {"velna2 224 columns", kMarchQ7A, 2, 224, true}, {"velna 37 columns", kMarchQ7, 2, 37, true},
      {"velna 160 rows", kMarchQ7, 3, 160, false},     {"velna2 224 rows", kMarchQ7A, 2, 224, false},
  };
  for (const Case& c : kCases) {
    // Two upscaled copies of each of `rows` lines, pooled by 2 across them and whole along the other axis.
    const T4<uint32_t> in =
        c.along_width ? T4<uint32_t>{1, 2 * c.rows, c.width, 1} : T4<uint32_t>{1, c.width, 2 * c.rows, 1};
    // For 4 lines of 224 columns the input is 1x8x224x1, the output 1x4x1x1, the kernel 2x224 and
    // the stride 2x1.
    const T4<uint32_t> out = c.along_width ? T4<uint32_t>{1, c.rows, 1, 1} : T4<uint32_t>{1, 1, c.rows, 1};
    const HwPair<uint32_t> kernel = c.along_width ? HwPair<uint32_t>{2, c.width} : HwPair<uint32_t>{c.width, 2};
    const HwPair<uint32_t> stride = c.along_width ? HwPair<uint32_t>{2, 1} : HwPair<uint32_t>{1, 2};
    auto pooling = MakePooling("pool", in, out, kernel, {0, 0}, stride, 0);
    const WindowParams s = StencilOf(*pooling);
    PassFixture f(c.march, {pooling});
    const pass::PoolingTransformer transformer(*f.march);
    const auto [cost, stencils] = transformer.Transform(s);
    ASSERT_LT(cost, pass::kNoPoolingRealisation) << c.name;
    // 224 columns allow 74 pieces, where a chain taking in one column a piece needs 223. Halving
    // needs about 8, since 2 to the 8th is 256, so the bound rules out the slow chain without
    // fixing the exact length.
    EXPECT_LE(stencils.size(), c.width / 3) << c.name;
    InstList result;
    pass::DecomposePoolingByStencils(result, transformer, *pooling, stencils, *f.march);
    // Counts the poolings by themselves, since the realisation may put resizes or pads between
    // them and one stencil need not become one instruction.
    const auto poolings = std::count_if(result.begin(), result.end(), [](const auto& inst) {
      return dynamic_cast<const PoolingInst*>(inst.get()) != nullptr;
    });
    EXPECT_LE(poolings, c.width / 3) << c.name;
    ASSERT_FALSE(result.empty()) << c.name;
    EXPECT_EQ(result.back()->outputs[0], pooling->outputs[0]) << c.name;
    // The short chain is still held to the whole window, so a column or row lost in the halving
    // would show up here.
    ExpectMaxPoolingOf(result, *pooling->inputs[0], *pooling->outputs[0], s, c.name);
  }
}

}  // namespace
}  // namespace qxdk::testing
