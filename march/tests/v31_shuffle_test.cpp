// The second generation's lowering of channel shuffles into channel-range copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inst/shape_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::GetV31Config;
using march_test::kEmptyInternalError;
using march_test::kV31Marches;
using march_test::MakeFeature;
using InstList = std::vector<std::shared_ptr<Inst>>;

// The graph keeps its own pointers to the tensors, so a test can compare a copy's input and output
// with them by identity. Putting a new tensor in `out` does not change the shuffle's `outputs`; a
// test that swaps the output must set both.
struct ShuffleGraph {
  std::shared_ptr<Tensor> in;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<ShuffleInst> shuffle;
};

// A shuffle in the march's all-W int8 layout, whose blocks hold one channel each.
ShuffleGraph MakeShuffle(const V31Config& config, const T4<uint32_t>& dims, std::vector<int32_t> index) {
  const uint32_t layout = config.GetLayoutBySeries(V31Config::L_ALL_W, 8);
  ShuffleGraph g;
  g.in = MakeFeature("in", dims, ELEMENT_TYPE_INT8, layout);
  g.out = MakeFeature("out", dims, ELEMENT_TYPE_INT8, layout);
  g.shuffle = std::make_shared<ShuffleInst>("s", g.in, g.out, std::move(index));
  return g;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

TEST(V31TransformShuffleTest, OneCopyPerRangeThatMeetsTheWrittenChannels) {
  struct Case {
    const char* name;
    // A default box counts as empty, and the test then leaves the shuffle's written region unset.
    Roi written;  // all dims 0: the whole output
    std::vector<std::string> names;
    std::vector<Roi> in_boxes;   // (begin, end - begin) of each copy
    std::vector<Roi> out_boxes;  // also the written region of each copy
  };
  // The index sends input channels 4 to 7 to output channels 0 to 3, and input 0 to 3 to output 4
  // to 7. A written box cuts each range on the output side and moves the input side by the same
  // amount. Writing output channels 2 to 5 takes 2 and 3 from input 6 and 7, and 4 and 5 from
  // input 0 and 1.
  const Case kCases[] = {
      {"all channels written",
       Roi(),
       {"replace_c_for_s_C4_8toC0_4", "replace_c_for_s_C0_4toC4_8"},
       {Roi({0, 0, 0, 4}, {2, 3, 5, 4}), Roi({0, 0, 0, 0}, {2, 3, 5, 4})},
       {Roi({0, 0, 0, 0}, {2, 3, 5, 4}), Roi({0, 0, 0, 4}, {2, 3, 5, 4})}},
      {"output channels 2 to 5 of a window",
       Roi({1, 1, 2, 2}, {1, 2, 3, 4}),
       {"replace_c_for_s_C6_8toC2_4", "replace_c_for_s_C0_2toC4_6"},
       {Roi({1, 1, 2, 6}, {1, 2, 3, 2}), Roi({1, 1, 2, 0}, {1, 2, 3, 2})},
       {Roi({1, 1, 2, 2}, {1, 2, 3, 2}), Roi({1, 1, 2, 4}, {1, 2, 3, 2})}},
      {"only the first range",
       Roi({0, 0, 0, 1}, {2, 3, 5, 3}),
       {"replace_c_for_s_C5_8toC1_4"},
       {Roi({0, 0, 0, 5}, {2, 3, 5, 3})},
       {Roi({0, 0, 0, 1}, {2, 3, 5, 3})}},
      {"only the second range",
       Roi({0, 0, 0, 4}, {2, 3, 5, 1}),
       {"replace_c_for_s_C0_1toC4_5"},
       {Roi({0, 0, 0, 0}, {2, 3, 5, 1})},
       {Roi({0, 0, 0, 4}, {2, 3, 5, 1})}},
  };
  for (const auto& m : kV31Marches) {
    for (const Case& c : kCases) {
      const std::string label = std::string(m.name) + ": " + c.name;
      ShuffleGraph g = MakeShuffle(GetV31Config(m.code), {2, 3, 5, 8}, {4, 5, 6, 7, 0, 1, 2, 3});
      // Ranges are stored as (first, last) input channels with the last included, in output order.
      // The names use an exclusive end instead, so (4, 7) shows up as C4_8.
      ASSERT_EQ(g.shuffle->channel_ranges_, (std::vector<std::pair<int32_t, int32_t>>{{4, 7}, {0, 3}})) << label;
      if (!c.written.Empty()) g.shuffle->SetOutputWrittenRoi(c.written);
      const InstList insts = V31Config::TransformShuffle(GetV31Config(m.code), g.shuffle);
      // This has to be an ASSERT: the loop below indexes the expected boxes by the number of
      // instructions, which is known to fit only once the names agree.
      ASSERT_EQ(Names(insts), c.names) << label;
      for (size_t i = 0; i < insts.size(); ++i) {
        const auto* fill = dynamic_cast<const SliceFillInst*>(insts[i].get());
        ASSERT_NE(fill, nullptr) << label;
        EXPECT_EQ(fill->inputs, (std::vector<std::shared_ptr<Tensor>>{g.in})) << label;
        EXPECT_EQ(fill->outputs, (std::vector<std::shared_ptr<Tensor>>{g.out})) << label;
        EXPECT_EQ(fill->begin_, c.in_boxes[i].coord) << label;
        // The end is exclusive, begin plus size: {1, 1, 2, 6} with size {1, 2, 3, 2} ends at {2,
        // 3, 5, 8}.
        EXPECT_EQ(fill->end_, c.in_boxes[i].OuterEndCoord()) << label;
        EXPECT_EQ(fill->step_, T4<int32_t>(1, 1, 1, 1)) << label;
        EXPECT_EQ(fill->output_begin_, c.out_boxes[i].coord) << label;
        EXPECT_EQ(fill->output_end_, c.out_boxes[i].OuterEndCoord()) << label;
        EXPECT_EQ(fill->output_step_, T4<int32_t>(1, 1, 1, 1)) << label;
        // The all-W layout goes with mode 5; the space and batch tests expect 4 or 6 for the other
        // two layouts.
        EXPECT_EQ(fill->work_mode_, 5) << label;
        EXPECT_EQ(fill->GetOutputWrittenRoi(), c.out_boxes[i]) << label;
        // No reference extent: no margins.
        EXPECT_EQ(fill->written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << label;
        EXPECT_EQ(fill->written_margin_end, T4<int32_t>(0, 0, 0, 0)) << label;
        EXPECT_EQ(fill->original_inst.get(), g.shuffle.get()) << label;
      }
    }
  }
}

TEST(V31TransformShuffleTest, OneChannelRangesAndRangesBesideTheWrittenChannels) {
  for (const auto& m : kV31Marches) {
    // Ranges (2, 2), (0, 1), (5, 5), (3, 4).
    ShuffleGraph g = MakeShuffle(GetV31Config(m.code), {1, 2, 2, 6}, {2, 0, 1, 5, 3, 4});
    // A range's place in the output is the sum of the lengths before it. The lengths are 1, 2, 1
    // and 2, so the ranges start at output channels 0, 1, 3 and 4, and (5, 5) becomes C5_6toC3_4.
    EXPECT_EQ(Names(V31Config::TransformShuffle(GetV31Config(m.code), g.shuffle)),
              (std::vector<std::string>{"replace_c_for_s_C2_3toC0_1", "replace_c_for_s_C0_2toC1_3",
                                        "replace_c_for_s_C5_6toC3_4", "replace_c_for_s_C3_5toC4_6"}))
        << m.name;
    // Only output channel 3 is written. The second range ends just before it and the fourth starts
    // just after it, so touching the box at its edge must not produce an empty copy.
    g.shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 3}, {1, 2, 2, 1}));
    EXPECT_EQ(Names(V31Config::TransformShuffle(GetV31Config(m.code), g.shuffle)),
              (std::vector<std::string>{"replace_c_for_s_C5_6toC3_4"}))
        << m.name;
    // An output wider than the ranges: its last channels come from no range.
    ShuffleGraph wide = MakeShuffle(GetV31Config(m.code), {1, 2, 2, 6}, {2, 0, 1, 5, 3, 4});
    wide.out = MakeFeature("out", {1, 2, 2, 8}, ELEMENT_TYPE_INT8, wide.out->GetLayout());
    // The shuffle still holds the six-channel tensor at this point, so its output list is replaced
    // as well.
    wide.shuffle->outputs = {wide.out};
    // The ranges fill output channels 0 to 5 and the box holds only 6 and 7, so the result is an
    // empty list and not an error.
    wide.shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 6}, {1, 2, 2, 2}));
    EXPECT_TRUE(V31Config::TransformShuffle(GetV31Config(m.code), wide.shuffle).empty()) << m.name;
  }
}

TEST(V31TransformShuffleTest, TransformInstsReplacesTheShuffleOrKeepsIt) {
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    ShuffleGraph g = MakeShuffle(config, {1, 2, 2, 8}, {4, 5, 6, 7, 0, 1, 2, 3});
    // The four values differ from each other, so a field copied from the wrong source shows up
    // below.
    g.shuffle->core_id = 1;
    g.shuffle->segment_id = 2;
    g.shuffle->layer_group_id = 3;
    g.shuffle->pe_number = 4;
    const InstList insts = config.TransformInsts({g.shuffle});
    ASSERT_EQ(Names(insts), (std::vector<std::string>{"replace_c_for_s_C4_8toC0_4", "replace_c_for_s_C0_4toC4_8"}))
        << m.name;
    for (const auto& inst : insts) {
      EXPECT_EQ(inst->core_id, 1) << m.name;
      EXPECT_EQ(inst->segment_id, 2) << m.name;
      EXPECT_EQ(inst->layer_group_id, 3) << m.name;
      // Core, segment and layer group are taken over from the shuffle, but the 4 set on its
      // pe_number does not reach the copies.
      EXPECT_EQ(inst->pe_number, 255) << m.name;
      EXPECT_EQ(inst->original_inst.get(), g.shuffle.get()) << m.name;
    }

    // A shuffle derived from another: its copies link to that other, once by the transform and
    // again by the framework.
    ShuffleGraph derived = MakeShuffle(config, {1, 2, 2, 8}, {4, 5, 6, 7, 0, 1, 2, 3});
    // The links are not chained: a copy of the derived shuffle points at the first shuffle, not at
    // the derived one.
    derived.shuffle->SetOriginalInst(g.shuffle.get());
    for (const auto& inst : config.TransformInsts({derived.shuffle})) {
      EXPECT_EQ(inst->original_inst.get(), g.shuffle.get()) << m.name;
    }

    // Written channels that no range meets: the shuffle stays, untouched.
    ShuffleGraph kept = MakeShuffle(config, {1, 2, 2, 6}, {2, 0, 1, 5, 3, 4});
    kept.out = MakeFeature("out", {1, 2, 2, 8}, ELEMENT_TYPE_INT8, kept.out->GetLayout());
    kept.shuffle->outputs = {kept.out};
    kept.shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 6}, {1, 2, 2, 2}));
    kept.shuffle->core_id = 1;
    const InstList same = config.TransformInsts({kept.shuffle});
    // The transform alone returns an empty list for this box. Lowering the list then has to hand
    // back the shuffle itself, otherwise the instruction would vanish from the program.
    ASSERT_EQ(same.size(), 1u) << m.name;
    EXPECT_EQ(same[0], kept.shuffle) << m.name;
    // A kept instruction gets no link, not even to itself.
    EXPECT_EQ(same[0]->original_inst, nullptr) << m.name;
  }
}

// A random channel order made of runs of one to four consecutive input channels.
std::vector<int32_t> RandomRuns(std::mt19937& random, uint32_t channels) {
  // Channels 0 to channels - 1 are cut into runs, the runs are put in random order and then
  // joined. The result therefore names each input channel exactly once, as a full permutation.
  std::vector<std::vector<int32_t>> runs;
  for (uint32_t c = 0; c < channels;) {
    // The minimum clips the last run: with 5 channels and c at 4, a drawn length of 3 becomes 1.
    // The explicit template argument is needed because the generator's result type may be wider
    // than 32 bits.
    const uint32_t length = std::min<uint32_t>(1 + random() % 4, channels - c);
    runs.emplace_back(length);
    std::iota(runs.back().begin(), runs.back().end(), static_cast<int32_t>(c));
    c += length;
  }
  // Neighbouring runs can end up side by side again, such as 0, 1 before 2, 3, so a consecutive
  // stretch may be longer than four. The order std::shuffle gives for a seed depends on the
  // standard library.
  std::shuffle(runs.begin(), runs.end(), random);
  std::vector<int32_t> index;
  for (const auto& run : runs) index.insert(index.end(), run.begin(), run.end());
  return index;
}

// The values span -128 to 127, which both int8 and int16 elements hold without loss.
std::vector<int64_t> RandomValues(std::mt19937& random, size_t count) {
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = static_cast<int64_t>(random() % 256) - 128;
  return values;
}

TEST(V31TransformShuffleTest, CopiesInSramEqualAReferenceShuffle) {
  std::mt19937 random(107);
  for (const auto& m : kV31Marches) {
    const V31Config& config = GetV31Config(m.code);
    for (int round = 0; round < 24; ++round) {
      // The element type alternates by two and the written box by three, so the 24 rounds hold
      // whole-output writes for both types, four rounds each.
      const uint32_t element_type = round % 2 == 0 ? ELEMENT_TYPE_INT8 : ELEMENT_TYPE_INT16;
      const uint32_t layout = config.GetLayoutBySeriesAndElementType(V31Config::L_ALL_W, element_type, 1);
      const T4<uint32_t> dims(1 + random() % 2, 1 + random() % 3, 1 + random() % 300, 1 + random() % 12);
      const std::vector<int32_t> index = RandomRuns(random, dims.c);
      // Every third round writes the whole output, the others a random box of it.
      Roi written({0, 0, 0, 0}, dims);
      if (round % 3 != 0) {
        for (uint32_t d = 0; d < 4; ++d) {
          // The start lies inside the dimension and the size is at least 1 and never passes the
          // end. For a dimension of 8 and a start of 5, the size is 1 to 3.
          const uint32_t start = static_cast<uint32_t>(random() % dims.dim(d));
          written.coord.dim(d) = static_cast<int32_t>(start);
          written.size.dim(d) = 1 + static_cast<uint32_t>(random() % (dims.dim(d) - start));
        }
      }
      const std::string label = std::string(m.name) + " round " + std::to_string(round) + " dims " +
                                dims.ToShapeString() + " written " + written.ToString(dims);

      testing::SramModel sram(config, 0x3c);
      auto in = testing::MakeSramTensor("in", dims, layout, element_type);
      auto out = testing::MakeSramTensor("out", dims, layout, element_type);
      sram.Place(*in);
      sram.Place(*out);
      const std::vector<int64_t> in_values = RandomValues(random, dims.reduceMultiply());
      // The output starts with random values of its own, so an element the copies should have left
      // alone can be told from one they wrote.
      const std::vector<int64_t> old_out = RandomValues(random, dims.reduceMultiply());
      sram.Write(*in, in_values);
      sram.Write(*out, old_out);
      // The snapshot must come after both writes and before the run; otherwise the test's own
      // writes would count as changes made by the copies.
      const std::vector<uint8_t> before = sram.bytes();

      auto shuffle = std::make_shared<ShuffleInst>("s", in, out, index);
      shuffle->SetOutputWrittenRoi(written);
      // The index covers all output channels and the box is never empty, so at least one range
      // always meets it.
      sram.Run(V31Config::TransformShuffle(config, shuffle));

      const std::vector<int64_t> got = sram.Read(*out);
      const T4<int32_t> end = written.OuterEndCoord();
      for (int32_t n = 0; n < static_cast<int32_t>(dims.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(dims.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(dims.w); ++w) {
            for (int32_t c = 0; c < static_cast<int32_t>(dims.c); ++c) {
              const bool inside = n >= written.coord.n && n < end.n && h >= written.coord.h && h < end.h &&
                                  w >= written.coord.w && w < end.w && c >= written.coord.c && c < end.c;
              const size_t at = testing::ElementIndex(dims, {n, h, w, c});
              // Inside the box, output channel c holds input channel index[c] at the same n, h and
              // w; outside it, the old output value must survive.
              const int64_t want =
                  inside ? in_values[testing::ElementIndex(dims, {n, h, w, index[static_cast<size_t>(c)]})]
                         : old_out[at];
              ASSERT_EQ(got[at], want) << label << " at " << n << "," << h << "," << w << "," << c;
            }
          }
        }
      }
      // No byte outside the written region of the output changed: not the input, not the
      // padding of the output's blocks.
      const std::vector<uint64_t> allowed = sram.RegionAddresses(*out, written);
      for (const uint64_t changed : sram.ChangedSince(before)) {
        ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), changed)) << label << ": byte " << changed;
      }
    }
  }
}

// EXPECT_DEATH runs its statement in a child process, so the test goes on after each abort. Each
// block breaks one thing in a fresh shuffle, which ties the abort to that one defect.
TEST(V31TransformShuffleDeathTest, MalformedShuffles) {
  const V31Config& config = GetV31Config(kMarchV31);
  {
    ShuffleGraph g = MakeShuffle(config, {1, 2, 2, 4}, {1, 0, 2, 3});
    g.shuffle->inputs.push_back(g.in);
    EXPECT_DEATH(V31Config::TransformShuffle(config, g.shuffle), kEmptyInternalError) << "two inputs";
  }
  {
    ShuffleGraph g = MakeShuffle(config, {1, 2, 2, 4}, {1, 0, 2, 3});
    g.shuffle->outputs.push_back(g.out);
    EXPECT_DEATH(V31Config::TransformShuffle(config, g.shuffle), "internal error: inst s has 2 outputs");
  }
  {
    ShuffleGraph g = MakeShuffle(config, {1, 2, 2, 4}, {1, 0, 2, 3});
    // Construction derives the ranges from the index, so the test changes them afterwards to reach
    // this state.
    g.shuffle->channel_ranges_.clear();
    EXPECT_DEATH(V31Config::TransformShuffle(config, g.shuffle), kEmptyInternalError) << "no ranges";
  }
  {
    // A range whose last channel lies before its first covers no channel.
    ShuffleGraph g = MakeShuffle(config, {1, 2, 2, 8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // The first range is valid, so the check has to look past it: the second would cover 2 - 5 + 1
    // = -2 channels.
    g.shuffle->channel_ranges_ = {{0, 3}, {5, 2}};
    EXPECT_DEATH(V31Config::TransformShuffle(config, g.shuffle), kEmptyInternalError) << "backward range";
  }
}

}  // namespace
}  // namespace qxdk
