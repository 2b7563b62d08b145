// The second generation's lowering of COMPOSITE into one strided slice fill per grid phase.
#include "march/v31_composite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/shape_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/v31_real_configs.h"
#include "march/v31_config.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;
using InstList = std::vector<std::shared_ptr<Inst>>;

using March = march_test::V31March;
const auto& kMarches = march_test::kV31Marches;

const V31Config& Config(uint32_t code) { return march_test::GetV31Config(code); }

struct CompositeGraph {
  std::vector<std::shared_ptr<Tensor>> ins;
  std::shared_ptr<Tensor> out;
  std::shared_ptr<CompositeInst> composite;
};

// A composite of `inputs` inputs of `in_dims` into an output `factors` times as high and wide, in
// `layout`.
CompositeGraph MakeComposite(const T4<uint32_t>& in_dims, int32_t mode, std::array<int32_t, 2> factors, uint32_t inputs,
                             uint32_t layout) {
  CompositeGraph g;
  for (uint32_t i = 0; i < inputs; ++i) {
    g.ins.push_back(MakeFeature("in" + std::to_string(i), in_dims, ELEMENT_TYPE_INT8, layout));
  }
  const T4<uint32_t> out_dims(in_dims.n, in_dims.h * static_cast<uint32_t>(factors[0]),
                              in_dims.w * static_cast<uint32_t>(factors[1]), in_dims.c);
  g.out = MakeFeature("out", out_dims, ELEMENT_TYPE_INT8, layout);
  g.composite = std::make_shared<CompositeInst>("comp", g.ins, g.out);
  g.composite->mode = mode;
  g.composite->factor_h = factors[0];
  g.composite->factor_w = factors[1];
  return g;
}

std::vector<std::string> Names(const InstList& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

const SliceFillInst& Fill(const InstList& insts, size_t i) { return dynamic_cast<const SliceFillInst&>(*insts.at(i)); }

TEST(V31TransformCompositeTest, PhasesStartAtTheWrittenRegionsOddRow) {
  // Output rows 1 to 5 of 8: the phase of row 1 (grid row 1) comes first and reads the cells'
  // regions from input row 0; the phase of row 2 (grid row 0) wrapped and reads from input row 1.
  struct Want {
    const char* name;
    size_t input;
    T4<int32_t> in_begin;
    T4<int32_t> out_begin;
    T4<int32_t> out_end;
  };
  const Want kWant[] = {
      {"comp_fill_h1_w0", 2, {0, 0, 0, 0}, {0, 1, 0, 0}, {1, 6, 7, 8}},
      {"comp_fill_h1_w1", 3, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 6, 8, 8}},
      {"comp_fill_h0_w0", 0, {0, 1, 0, 0}, {0, 2, 0, 0}, {1, 5, 7, 8}},
      {"comp_fill_h0_w1", 1, {0, 1, 0, 0}, {0, 2, 1, 0}, {1, 5, 8, 8}},
  };
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    for (const uint32_t series : {V31Config::L_2H_16W_8C, V31Config::L_ALL_C}) {
      const uint32_t layout = config.GetLayoutBySeries(series, 8);
      CompositeGraph g = MakeComposite({1, 4, 4, 8}, 0, {2, 2}, 4, layout);
      g.composite->SetOutputWrittenRoi(Roi({0, 1, 0, 0}, {1, 5, 8, 8}));
      const InstList insts = V31Config::TransformComposite(config, g.composite);
      const std::string where = std::string(m.name) + " series " + std::to_string(series);
      ASSERT_EQ(insts.size(), 4u) << where;
      for (size_t i = 0; i < 4; ++i) {
        const Want& w = kWant[i];
        const SliceFillInst& fill = Fill(insts, i);
        EXPECT_EQ(fill.name, w.name) << where;
        ASSERT_EQ(fill.inputs.size(), 2u) << where;
        EXPECT_EQ(fill.inputs[0], g.ins[w.input]) << where << " " << w.name;
        EXPECT_EQ(fill.begin_, w.in_begin) << where << " " << w.name;
        EXPECT_EQ(fill.end_, T4<int32_t>(1, 3, 4, 8)) << where << " " << w.name;
        EXPECT_EQ(fill.step_, T4<int32_t>(1, 1, 1, 1)) << where << " " << w.name;
        EXPECT_EQ(fill.output_begin_, w.out_begin) << where << " " << w.name;
        EXPECT_EQ(fill.output_end_, w.out_end) << where << " " << w.name;
        EXPECT_EQ(fill.output_step_, T4<int32_t>(1, 2, 2, 1)) << where << " " << w.name;
        EXPECT_EQ(fill.work_mode_, series == V31Config::L_ALL_C ? 4 : 6) << where << " " << w.name;
        EXPECT_EQ(fill.GetOutputWrittenRoi(), Roi(w.out_begin, (w.out_end - w.out_begin).ToUnsigned())) << where;
        EXPECT_EQ(fill.written_margin_begin, T4<int32_t>(0, 0, 0, 0)) << where;
        EXPECT_EQ(fill.written_margin_end, T4<int32_t>(0, 0, 0, 0)) << where;

        // The in-place buffer and the output are views of one new root named after the phase,
        // placed where the output is.
        const Tensor& before = *fill.inputs[1];
        const Tensor& after = *fill.OutputAt();
        ASSERT_FALSE(before.IsRoot()) << where;
        ASSERT_EQ(before.parent_tensor, after.parent_tensor) << where;
        const Tensor& root = *after.parent_tensor;
        EXPECT_EQ(root.name, std::string("out") + (w.name + 4)) << where;
        EXPECT_NE(root.attributes, g.out->attributes) << where;
        EXPECT_EQ(root.GetRealDim(), g.out->GetRealDim()) << where;
        EXPECT_EQ(root.sram_range, g.out->sram_range) << where;
        EXPECT_EQ(root.sram_position, g.out->sram_position) << where;
        EXPECT_EQ(root.GetFeatureType(), kFeatureNormal) << where;
        EXPECT_EQ(root.attributes->located_region, 0) << where;
      }
    }
  }
}

TEST(V31TransformCompositeTest, GridsModesAndWrittenRegions) {
  const uint32_t layout = Config(kMarchV31).GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  struct Case {
    const char* name;
    int32_t mode;
    std::array<int32_t, 2> factors;
    uint32_t inputs;
    Roi written;  // all zero: the whole output
    std::vector<std::string> names;
    std::vector<size_t> reads;  // the input each fill reads
  };
  const Case kCases[] = {
      {"one cell", 0, {1, 1}, 1, Roi(), {"comp_fill_h0_w0"}, {0}},
      {"mode 1 reads input 0 in every cell",
       1,
       {2, 2},
       1,
       Roi(),
       {"comp_fill_h0_w0", "comp_fill_h0_w1", "comp_fill_h1_w0", "comp_fill_h1_w1"},
       {0, 0, 0, 0}},
      {"one row: the other row phase has no rows",
       0,
       {2, 2},
       4,
       Roi({0, 3, 0, 0}, {1, 1, 8, 8}),
       {"comp_fill_h1_w0", "comp_fill_h1_w1"},
       {2, 3}},
      {"odd column, grid 1 x 3",
       0,
       {1, 3},
       3,
       Roi({0, 0, 4, 0}, {1, 4, 5, 8}),
       {"comp_fill_h0_w1", "comp_fill_h0_w2", "comp_fill_h0_w0"},
       {1, 2, 0}},
  };
  for (const Case& c : kCases) {
    CompositeGraph g = MakeComposite({1, 4, 4, 8}, c.mode, c.factors, c.inputs, layout);
    if (!c.written.Empty()) g.composite->SetOutputWrittenRoi(c.written);
    const InstList insts = V31Config::TransformComposite(Config(kMarchV31), g.composite);
    ASSERT_EQ(Names(insts), c.names) << c.name;
    for (size_t i = 0; i < insts.size(); ++i) EXPECT_EQ(insts[i]->inputs[0], g.ins[c.reads[i]]) << c.name << " " << i;
  }

  // One cell: the input's region copied into the written region with unit steps.
  CompositeGraph g = MakeComposite({1, 4, 4, 8}, 0, {1, 1}, 1, layout);
  g.composite->SetOutputWrittenRoi(Roi({0, 1, 2, 0}, {1, 2, 2, 8}));
  const InstList one = V31Config::TransformComposite(Config(kMarchV31), g.composite);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Fill(one, 0).begin_, T4<int32_t>(0, 1, 2, 0));
  EXPECT_EQ(Fill(one, 0).end_, T4<int32_t>(1, 3, 4, 8));
  EXPECT_EQ(Fill(one, 0).output_begin_, T4<int32_t>(0, 1, 2, 0));
  EXPECT_EQ(Fill(one, 0).output_end_, T4<int32_t>(1, 3, 4, 8));
  EXPECT_EQ(Fill(one, 0).output_step_, T4<int32_t>(1, 1, 1, 1));

  // The column phase that wrapped reads from the next input column: columns 4 to 8 of a 1 x 3
  // grid start at column phase 1 and read input columns 1 (phase 1), 1 (phase 2) and 2 (phase 0).
  g = MakeComposite({1, 4, 4, 8}, 0, {1, 3}, 3, layout);
  g.composite->SetOutputWrittenRoi(Roi({0, 0, 4, 0}, {1, 4, 5, 8}));
  const InstList wrapped = V31Config::TransformComposite(Config(kMarchV31), g.composite);
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(Fill(wrapped, 0).begin_.w, 1);
  EXPECT_EQ(Fill(wrapped, 1).begin_.w, 1);
  EXPECT_EQ(Fill(wrapped, 2).begin_.w, 2);
  EXPECT_EQ(Fill(wrapped, 2).end_.w, 3);
  EXPECT_EQ(Fill(wrapped, 2).output_begin_.w, 6);
  EXPECT_EQ(Fill(wrapped, 2).output_end_.w, 7);
}

TEST(V31TransformCompositeTest, MarginsBecomeEachPhasesReferenceExtent) {
  const uint32_t layout = Config(kMarchV31).GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  CompositeGraph g = MakeComposite({1, 4, 4, 8}, 0, {2, 2}, 4, layout);
  // The whole output is written; rows 2 to 7 and columns 0 to 6 are needed.
  g.composite->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 8, 8, 8}), Roi({0, 2, 0, 0}, {1, 6, 7, 8}));
  const InstList insts = V31Config::TransformComposite(Config(kMarchV31), g.composite);
  ASSERT_EQ(Names(insts),
            (std::vector<std::string>{"comp_fill_h0_w0", "comp_fill_h0_w1", "comp_fill_h1_w0", "comp_fill_h1_w1"}));
  const struct {
    T4<int32_t> begin;
    T4<int32_t> end;
  } kMargins[] = {{{0, 2, 0, 0}, {0, 0, 0, 0}},
                  {{0, 2, 0, 0}, {0, 0, 1, 0}},
                  {{0, 1, 0, 0}, {0, 0, 0, 0}},
                  {{0, 1, 0, 0}, {0, 0, 1, 0}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(insts[i]->written_margin_begin, kMargins[i].begin) << insts[i]->name;
    EXPECT_EQ(insts[i]->written_margin_end, kMargins[i].end) << insts[i]->name;
  }
  // The phases of odd columns end at column 7, one past the needed ones.
  EXPECT_EQ(insts[1]->GetOutputWrittenRoi(), Roi({0, 0, 1, 0}, {1, 7, 7, 8}));
}

TEST(V31TransformCompositeTest, APhaseOutsideTheReferenceExtentMakesNoFill) {
  // Grid 3 x 1 over rows 0 to 5, of which only row 5 is needed: the phases of rows 0 and 3 and of
  // rows 1 and 4 end before it and make nothing; the phase of rows 2 and 5 writes.
  const uint32_t layout = Config(kMarchV31).GetLayoutBySeries(V31Config::L_ALL_C, 8);
  CompositeGraph g = MakeComposite({1, 2, 4, 8}, 1, {3, 1}, 1, layout);
  g.composite->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 6, 4, 8}), Roi({0, 5, 0, 0}, {1, 1, 4, 8}));
  const InstList insts = V31Config::TransformComposite(Config(kMarchV31), g.composite);
  ASSERT_EQ(Names(insts), (std::vector<std::string>{"comp_fill_h2_w0"}));
  EXPECT_EQ(insts[0]->GetOutputWrittenRoi(), Roi({0, 2, 0, 0}, {1, 4, 4, 8}));
  EXPECT_EQ(insts[0]->written_margin_begin, T4<int32_t>(0, 3, 0, 0));

  // Nothing needed at all: no fill, so the composite stays as it is.
  g.composite->written_margin_begin = {0, 6, 0, 0};
  EXPECT_TRUE(V31Config::TransformComposite(Config(kMarchV31), g.composite).empty());
}

TEST(V31TransformCompositeTest, ReachedThroughTheLoweringOfAList) {
  const V31Config& config = Config(kMarchV3S);
  CompositeGraph g = MakeComposite({1, 2, 2, 8}, 1, {2, 2}, 1, config.GetLayoutBySeries(V31Config::L_ALL_C, 8));
  g.composite->segment_id = 3;
  const InstList insts = config.TransformInsts({g.composite});
  ASSERT_EQ(insts.size(), 4u);
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->GetType(), SLICE_FILL);
    EXPECT_EQ(inst->segment_id, 3);
    EXPECT_EQ(inst->original_inst, g.composite);
  }
}

// A random box inside `dims`.
Roi RandomRegion(std::mt19937& rng, const T4<uint32_t>& dims) {
  Roi r;
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t begin = std::uniform_int_distribution<uint32_t>(0, dims.dim(d) - 1)(rng);
    r.coord.dim(d) = static_cast<int32_t>(begin);
    r.size.dim(d) = std::uniform_int_distribution<uint32_t>(1, dims.dim(d) - begin)(rng);
  }
  return r;
}

bool Contains(const Roi& region, const T4<int32_t>& coord) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (coord.dim(d) < region.coord.dim(d) || coord.dim(d) >= region.OuterEndCoord().dim(d)) return false;
  }
  return true;
}

std::vector<int64_t> RandomValues(std::mt19937& rng, size_t count) {
  std::vector<int64_t> values(count);
  for (int64_t& v : values) v = std::uniform_int_distribution<int64_t>(-128, 127)(rng);
  return values;
}

TEST(V31TransformCompositeTest, BytesMatchAReferenceLoopOnRandomShapes) {
  std::mt19937 rng(74);
  for (const March& m : kMarches) {
    const V31Config& config = Config(m.code);
    for (int round = 0; round < 16; ++round) {
      const int32_t mode = round % 2;
      const uint32_t series = round / 2 % 2 == 0 ? V31Config::L_2H_16W_8C : V31Config::L_ALL_C;
      const bool with_margins = round / 4 % 2 == 1;
      const std::array<int32_t, 2> factors = {std::uniform_int_distribution<int32_t>(1, 3)(rng),
                                              std::uniform_int_distribution<int32_t>(1, 3)(rng)};
      const T4<uint32_t> in_dims(
          std::uniform_int_distribution<uint32_t>(1, 2)(rng), std::uniform_int_distribution<uint32_t>(1, 4)(rng),
          std::uniform_int_distribution<uint32_t>(1, 5)(rng), std::uniform_int_distribution<uint32_t>(1, 12)(rng));
      const uint32_t layout = config.GetLayoutBySeries(series, 8);
      const uint32_t inputs = mode == 0 ? static_cast<uint32_t>(factors[0] * factors[1]) : 1;
      std::vector<std::shared_ptr<Tensor>> ins;
      for (uint32_t i = 0; i < inputs; ++i)
        ins.push_back(testing::MakeSramTensor("in" + std::to_string(i), in_dims, layout));
      const T4<uint32_t> out_dims(in_dims.n, in_dims.h * static_cast<uint32_t>(factors[0]),
                                  in_dims.w * static_cast<uint32_t>(factors[1]), in_dims.c);
      std::shared_ptr<Tensor> out = testing::MakeSramTensor("out", out_dims, layout);
      auto composite = std::make_shared<CompositeInst>("comp", ins, out);
      composite->mode = mode;
      composite->factor_h = factors[0];
      composite->factor_w = factors[1];
      const Roi written = RandomRegion(rng, out_dims);
      const Roi needed = with_margins ? RandomRegion(rng, written.size) : Roi(T4<int32_t>(0, 0, 0, 0), written.size);
      const Roi inner(written.coord + needed.coord, needed.size);
      composite->SetOutputWrittenRoi(written, inner);

      testing::SramModel model(config, 0x5a);
      std::vector<std::vector<int64_t>> in_values;
      for (const auto& in : ins) {
        model.Place(*in);
        model.Write(*in, RandomValues(rng, in_dims.reduceMultiply()));
        in_values.push_back(model.Read(*in));
      }
      model.Place(*out);
      model.Write(*out, RandomValues(rng, out_dims.reduceMultiply()));
      const std::vector<int64_t> out_before = model.Read(*out);
      const std::vector<uint8_t> bytes_before = model.bytes();

      model.Run(V31Config::TransformComposite(config, composite));

      const std::string where = std::string(m.name) + " round " + std::to_string(round) + " grid " +
                                std::to_string(factors[0]) + "x" + std::to_string(factors[1]) + " written " +
                                written.coord.ToString(true) + " + " + written.size.ToString(true);
      const std::vector<int64_t> out_after = model.Read(*out);
      const auto gh = static_cast<uint32_t>(factors[0]);
      const auto gw = static_cast<uint32_t>(factors[1]);
      size_t wrong = 0;
      for (int32_t n = 0; n < static_cast<int32_t>(out_dims.n); ++n) {
        for (int32_t h = 0; h < static_cast<int32_t>(out_dims.h); ++h) {
          for (int32_t w = 0; w < static_cast<int32_t>(out_dims.w); ++w) {
            for (int32_t c = 0; c < static_cast<int32_t>(out_dims.c); ++c) {
              const T4<int32_t> at(n, h, w, c);
              const size_t index = testing::ElementIndex(out_dims, at);
              const uint32_t cell = static_cast<uint32_t>(h) % gh * gw + static_cast<uint32_t>(w) % gw;
              const int64_t from_cell = in_values[mode == 0 ? cell : 0][testing::ElementIndex(
                  in_dims, {n, h / factors[0], w / factors[1], c})];
              // Needed elements come from their cell; the rest of the written region may be written
              // or not; nothing else changes.
              bool ok = out_after[index] == out_before[index];
              if (Contains(inner, at)) {
                ok = out_after[index] == from_cell;
              } else if (Contains(written, at)) {
                ok = ok || out_after[index] == from_cell;
              }
              if (!ok && ++wrong <= 3) ADD_FAILURE() << where << ": element " << at.ToString(true);
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << where;
      const std::vector<uint64_t> changed = model.ChangedSince(bytes_before);
      const std::vector<uint64_t> allowed = model.RegionAddresses(*out, written);
      EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), changed.begin(), changed.end())) << where;
    }
  }
}

TEST(V31TransformCompositeTest, Refusals) {
  const V31Config& config = Config(kMarchV31);
  const uint32_t layout = config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  CompositeGraph g = MakeComposite({1, 2, 2, 8}, 0, {2, 2}, 4, layout);

  const std::shared_ptr<Inst> other = MakeSliceFillInst("sf", {g.ins[0]}, {g.out}, {0, 0, 0, 0}, {1, 2, 2, 8},
                                                        {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2, 2, 8}, {1, 1, 1, 1});
  EXPECT_DEATH(V31Config::TransformComposite(config, other), "internal error: \nPlease contact QXDK team");

  g.composite->mode = 2;
  EXPECT_DEATH(V31Config::TransformComposite(config, g.composite), "not implemented: .*: composite mode\n");
  g.composite->mode = 0;

  CompositeGraph all_w = MakeComposite({1, 2, 2, 8}, 0, {2, 2}, 4, config.GetLayoutBySeries(V31Config::L_ALL_W, 8));
  EXPECT_DEATH(V31Config::TransformComposite(config, all_w.composite),
               "not implemented: .*: not support layout of composite inst on V31\n");

  g.composite->SetOutputWrittenRoi(Roi({0, -1, 0, 0}, {1, 2, 2, 8}));
  EXPECT_DEATH(V31Config::TransformComposite(config, g.composite), "composite inst written from negative coord\\?");

  // Three inputs for a 2 x 2 grid: cell 3 has none.
  CompositeGraph three = MakeComposite({1, 2, 2, 8}, 0, {2, 2}, 3, layout);
  EXPECT_THROW(V31Config::TransformComposite(config, three.composite), std::out_of_range);

  // The cell lists must fill the grid.
  InstList result;
  const std::vector<Roi> regions(3, Roi({0, 0, 0, 0}, {1, 2, 2, 8}));
  EXPECT_DEATH(BuildCompositeFills(result, config, *g.composite, three.ins, regions, {2, 2}),
               "internal error: \nPlease contact QXDK team");
  EXPECT_DEATH(BuildCompositeFills(result, config, *g.composite, {}, {}, {0, 2}),
               "internal error: \nPlease contact QXDK team");
}

}  // namespace
}  // namespace qxdk
