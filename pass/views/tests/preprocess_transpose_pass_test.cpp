// The V31 transpose decomposition into views, reorders and hardware transposes, and the second
// inputs the hardware transposes get.
#include <gtest/gtest.h>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/make_march_config.h"
#include "march/v31_config.h"
#include "pass/passes.h"
#include "pass/views/preprocess_transpose.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using Perm = std::vector<uint32_t>;

// EXPECT_DEATH matches a regular expression, so the message is escaped to be taken literally.
std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// The fixture on the march's own configuration: its layout series are the real ones.
void UseRealMarch(PassFixture& f, uint32_t march_code) {
  // The old manager goes first because a manager is built on a raw pointer to the march, which the
  // next line replaces.
  f.pm.reset();
  f.march = MakeMarchConfig(march_code);
  // The new manager starts with an empty list. Instructions handed to the fixture's constructor do
  // not carry over, so callers fill insts_ after this call.
  f.pm = std::make_unique<pass::PassManager>(f.march.get(), &f.options, std::vector<std::shared_ptr<Inst>>{},
                                             &f.tensor_map);
  f.pm->check_graph_after_each_pass_ = true;
}

T4<uint32_t> Permuted(const T4<uint32_t>& dims, const Perm& perm) {
  return {dims.dim(perm[0]), dims.dim(perm[1]), dims.dim(perm[2]), dims.dim(perm[3])};
}

// x -> one transpose of `perm` -> model output y, on a V31 march.
struct TransposeGraph {
  // The order matters: the real march has to be in place before the layouts can be looked up by
  // series, and the expected values are evaluated while the list still holds the single original
  // transpose.
  TransposeGraph(uint32_t march_code, const Perm& perm, uint32_t x_series, uint32_t y_series,
                 const T4<uint32_t>& dims = {2, 4, 16, 8})
      : f(march_code) {
    UseRealMarch(f, march_code);
    // Null for a march whose configuration is not a V31Config; the tensors then keep the layouts
    // MakeFeature gave them.
    const auto* v31 = dynamic_cast<const V31Config*>(f.march.get());
    x = MakeFeature("x", dims);
    y = MakeFeature("y", Permuted(dims, perm));
    if (v31 != nullptr) {
      x->attributes->layout = v31->GetLayoutBySeries(x_series, 8);
      y->attributes->layout = v31->GetLayoutBySeries(y_series, 8);
      // As layout determination leaves them: every alignment and the tiling unit are the blocks.
      for (Tensor* t : {x.get(), y.get()}) {
        const T4<uint32_t> block = GetLayoutBlockShape(t->GetLayout());
        t->attributes->min_loadstore_alignment = block;
        t->attributes->min_sram_layout_alignment = block;
        t->attributes->stage_dim_a = block;
      }
    }
    y->SetFeatureType(kFeatureModelOutput);
    y->SetOutputIndex(0);
    auto t = MakeTransposeInst("t", x, y);
    t->SetPerm(perm);
    f.pm->insts_ = {t};
    TensorValues inputs;
    inputs[x.get()] = DistinctValues(*x, 0);
    expected = EvaluateDataMoves(f.pm->insts_, inputs).at(y.get());
  }

  const V31Config& v31() const { return dynamic_cast<const V31Config&>(*f.march); }

  // The element order y receives from the current list.
  ElementOrder YValues() const {
    // Starts from the same input values as the constructor did, so the result can be compared with
    // expected directly. The pass has to keep x as the source and y as the final tensor for this
    // to work.
    TensorValues inputs;
    inputs[x.get()] = DistinctValues(*x, 0);
    return EvaluateDataMoves(f.pm->insts_, inputs).at(y.get());
  }

  PassFixture f;
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  ElementOrder expected;
};

int32_t KindOf(const Inst& inst) {
  // Above zero marks a hardware transpose, 1 for N/H and 2 for H/W. The type test has to come
  // before the cast.
  return inst.GetType() == TRANSPOSE ? static_cast<const TransposeInst&>(inst).buffer_mode_ : -1;
}

TEST(PassPreprocessTransposeTest, Decompositions) {
  struct Case {
    const char* name;
    Perm perm;
    uint32_t x_series;
    uint32_t y_series;
    std::vector<std::string> after;
    std::vector<int32_t> kinds;  ///< transpose kind per Inst, -1 for others
  };
  // An N/H exchange runs on series 0 or 2 here, an H/W exchange on series 2, so a reorder is put
  // in front of the latter when the data is on series 0. Route A builds the N/W exchange {2, 1, 0,
  // 3} from N/H, H/W and N/H: {1, 0, 2, 3}, then {1, 2, 0, 3}, then {2, 1, 0, 3}. Route B stops
  // after the second step. A final reorder appears when the data does not end on y's series.
  const Case kCases[] = {
      {"N and H on series 0", {1, 0, 2, 3}, 0, 0, {"TransposeNH_x"}, {1}},
      {"H and W on series 0", {0, 2, 1, 3}, 0, 2, {"Reorder_x_2h2w64c", "TransposeHW_x_2h2w64c"}, {-1, 2}},
      {"H and W on series 2", {0, 2, 1, 3}, 2, 2, {"TransposeHW_x"}, {2}},
      {"route A",
       {2, 1, 0, 3},
       0,
       2,
       {"Reorder_x_2h2w64c", "TransposeNH_x_2h2w64c", "TransposeHW_x_2h2w64c_transpose10",
        "TransposeNH_x_2h2w64c_transpose10_transpose21"},
       {-1, 1, 2, 1}},
      {"route B from series 0",
       {1, 2, 0, 3},
       0,
       2,
       {"TransposeNH_x", "Reorder_x_transpose10_2h2w64c", "TransposeHW_x_transpose10_2h2w64c"},
       {1, -1, 2}},
      {"N and H then back to the output series",
       {1, 0, 2, 3},
       0,
       2,
       {"TransposeNH_x", "Reorder_x_transpose10_output"},
       {1, -1}},
      {"identity", {0, 1, 2, 3}, 0, 0, {"AdjustOrder_x"}, {-1}},
  };
  for (const Case& c : kCases) {
    TransposeGraph g(kMarchV31, c.perm, c.x_series, c.y_series);
    pass::PassPreprocessTranspose().Run(*g.f.pm);
    EXPECT_EQ(InstNames(g.f.pm->insts_), c.after) << c.name;
    std::vector<int32_t> kinds;
    size_t hardware = 0;
    for (const auto& inst : g.f.pm->insts_) {
      kinds.push_back(KindOf(*inst));
      if (KindOf(*inst) > 0) ++hardware;
      // Each piece must lead back to the transpose it was made from.
      EXPECT_EQ(inst->original_inst != nullptr ? inst->original_inst->name : "", "t") << c.name << " " << inst->name;
    }
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // One change for the decomposition and one for the second input of each hardware transpose:
    // route A has three of them and counts 4, the identity has none and counts 1.
    EXPECT_EQ(g.f.pm->num_changes_, 1 + hardware) << c.name;
    EXPECT_EQ(g.f.pm->insts_.back()->OutputAt(), g.y.get()) << c.name;
    EXPECT_EQ(g.YValues(), g.expected) << c.name;
    // Every intermediate tensor now has a fixed layout of its own series, and a tiling unit that
    // holds whole blocks of it.
    for (size_t i = 0; i + 1 < g.f.pm->insts_.size(); ++i) {
      const Tensor& o = *g.f.pm->insts_[i]->OutputAt();
      EXPECT_TRUE(o.attributes->stage_flags[kLayoutDetermined]) << c.name << " " << o.name;
      const T4<uint32_t> unit = o.attributes->stage_dim_a;
      const T4<uint32_t> alignment = o.GetMinAlignment();
      for (uint32_t d = 0; d < 4; ++d) {
        EXPECT_GE(unit.dim(d), alignment.dim(d)) << c.name << " " << o.name << " axis " << d;
      }
    }
    // A second run finds only hardware transposes already equipped.
    const uint64_t changes = g.f.pm->num_changes_;
    const auto names = InstNames(g.f.pm->insts_);
    pass::PassPreprocessTranspose().Run(*g.f.pm);
    EXPECT_EQ(g.f.pm->num_changes_, changes) << c.name;
    EXPECT_EQ(InstNames(g.f.pm->insts_), names) << c.name;
  }
}

TEST(PassPreprocessTransposeTest, WorkedExampleTensors) {
  TransposeGraph g(kMarchV31, {1, 0, 2, 3}, 0, 0);
  pass::PassPreprocessTranspose().Run(*g.f.pm);
  ASSERT_EQ(g.f.pm->insts_.size(), 1u);
  const Inst& t = *g.f.pm->insts_[0];
  EXPECT_EQ(t.inputs.at(0), g.x);
  // One hardware transpose covers the whole permutation, so it is the one asked for.
  EXPECT_EQ(static_cast<const TransposeInst&>(t).GetPerm(), (Perm{1, 0, 2, 3}));
  ASSERT_EQ(t.inputs.size(), 2u);
  EXPECT_EQ(t.inputs[1]->name, "TransposeNH_x_Buffer");
  // Scratch space that no instruction writes: a feature would wait for its writer forever in the
  // list scheduling and have no definer when features are marked across segments.
  EXPECT_EQ(t.inputs[1]->GetTensorType(), kTensorSramBuffer);
}

TEST(PassPreprocessTransposeTest, ViewOnAllW) {
  // (3, 1, 2, 0) on series 4 is one fake swap of N and C; whether a move follows depends on the
  // order Y's layout asks for.
  for (const bool y_matches : {true, false}) {
    TransposeGraph g(kMarchV31, {3, 1, 2, 0}, 4, 4, {2, 4, 16, 8});
    // Only some orders have an N/C exchange among the fifteen order types: start from one of them.
    const uint32_t base = g.x->GetLayout();
    bool found = false;
    // Looks for an order type that has a layout and whose N/C exchange is again one of the
    // fifteen. LAYOUT_NUM marks an order without a layout.
    for (uint32_t o = 0; o < 15 && !found; ++o) {
      const uint32_t layout = FindLayoutWithOrder(base, o, false);
      if (layout == LAYOUT_NUM) continue;
      const auto p = OrderTypeToDimPermutation(o);
      const std::array<int32_t, 4> exchange = {3, 1, 2, 0};
      // Renames axes 0 and 3 inside the order: {0, 1, 2, 3} would become {3, 1, 2, 0}. The result
      // always differs from the order it came from.
      const std::array<int32_t, 4> q = {exchange[p[0]], exchange[p[1]], exchange[p[2]], exchange[p[3]]};
      for (uint32_t t = 0; t < 15; ++t) {
        if (OrderTypeToDimPermutation(t) == q) found = true;
      }
      // Both tensors get the order found, so unless y is changed below it asks for the order from
      // before the exchange and a move has to follow the view.
      if (found) g.x->attributes->layout = g.y->attributes->layout = layout;
    }
    ASSERT_TRUE(found);
    // Mode 6 is the N/C exchange. This is the order x's data has once its axes are renamed.
    const uint32_t swapped = ApplyFakeSwapToOrderType(GetLayoutOrderType(g.x->GetLayout()), 6);
    // With the exchanged order in y's layout the view alone is enough.
    if (y_matches) g.y->attributes->layout = FindLayoutWithOrder(g.y->GetLayout(), swapped, true);
    pass::PassPreprocessTranspose().Run(*g.f.pm);
    const std::vector<std::string> want =
        y_matches ? std::vector<std::string>{"FAKE_SWAP_CHWN_FOR_x"}
                  : std::vector<std::string>{"FAKE_SWAP_CHWN_FOR_x", "AdjustOrder_x_changeview30"};
    ASSERT_EQ(InstNames(g.f.pm->insts_), want) << y_matches;
    EXPECT_EQ(g.YValues(), g.expected) << y_matches;
    if (!y_matches) {
      const Tensor& mid = *g.f.pm->insts_[0]->OutputAt();
      EXPECT_EQ(mid.name, "x_changeview30");
      EXPECT_EQ(GetLayoutOrderType(mid.GetLayout()), swapped);
      // The view has already exchanged the sizes 2 and 8, so the move after it changes only the
      // order in memory and not the shape.
      EXPECT_EQ(mid.GetRealDim(), (T4<uint32_t>{8, 4, 16, 2}));
    }
  }
}

TEST(PassPreprocessTransposeTest, ActsOnTheMarchCodeV31Only) {
  // doraq-k317-03 compiles as V31: the transpose splitting leaves its transposes alone, so this
  // pass must make them hardware transposes, or the lowering meets a transpose of no kind.
  struct Case {
    const char* name;
    uint32_t march;
    std::vector<std::string> after;
    uint64_t changes;
  };
  // The two changes are the decomposition and the added second input, as for the same permutation
  // on V31.
  const Case kCases[] = {
      {"doraq-e", kMarchV3E, {"t"}, 0},
      {"doraq-k317-03", kMarchV3S, {"TransposeNH_x"}, 2},
  };
  for (const Case& c : kCases) {
    TransposeGraph g(c.march, {1, 0, 2, 3}, 0, 0);
    pass::PassPreprocessTranspose().Run(*g.f.pm);
    EXPECT_EQ(InstNames(g.f.pm->insts_), c.after) << c.name;
    EXPECT_EQ(g.f.pm->num_changes_, c.changes) << c.name;
    EXPECT_EQ(g.YValues(), g.expected) << c.name;
  }
}

TEST(PassPreprocessTransposeDeathTest, RefusesPermutingC) {
  // Exchanges W and C on series 4, where the test above could turn an N/C exchange into a view.
  TransposeGraph g(kMarchV31, {0, 1, 3, 2}, 4, 4);
  EXPECT_DEATH(pass::PassPreprocessTranspose().Run(*g.f.pm), InternalError("early subpass in determine layout"));
}

TEST(PassPreprocessTransposeTest, HardwareTransposeInputs) {
  PassFixture f(kMarchV31);
  UseRealMarch(f, kMarchV31);
  const auto& v31 = dynamic_cast<const V31Config&>(*f.march);
  auto x = MakeFeature("x", {1, 4, 32, 16});
  x->attributes->layout = v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  // The sizes expected below rest on this block of 2 by 16 by 8.
  ASSERT_EQ(x->GetAlignmentDim(), (T4<uint32_t>{1, 2, 16, 8}));
  auto nh = MakeTransposeInst("nh", x, MakeFeature("a", {4, 1, 32, 16}));
  nh->SetPerm({1, 0, 2, 3});
  // With the kind already set, the pass does not decompose the transpose and only adds the second
  // input, hence two changes for the two instructions.
  nh->buffer_mode_ = 1;
  auto hw = MakeTransposeInst("hw", x, MakeFeature("b", {1, 32, 4, 16}));
  hw->SetPerm({0, 2, 1, 3});
  hw->buffer_mode_ = 2;
  f.pm->insts_ = {nh, hw};
  pass::PassPreprocessTranspose().Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 2u);

  ASSERT_EQ(nh->inputs.size(), 2u);
  const Tensor& buffer = *nh->inputs[1];
  EXPECT_EQ(buffer.name, "nh_Buffer");
  // The buffer holds 2048 elements, as many as x, but is one block of 16 wide. Its sizes are
  // multiples of the block, so aligning adds nothing.
  EXPECT_EQ(buffer.GetRealDim(), (T4<uint32_t>{1, 8, 16, 16}));
  EXPECT_EQ(buffer.GetAlignedDim(), (T4<uint32_t>{1, 8, 16, 16}));
  EXPECT_EQ(buffer.attributes->min_loadstore_alignment, (T4<uint32_t>{1, 2, 16, 8}));
  EXPECT_EQ(buffer.attributes->inplace_alignment, (T4<uint32_t>{1, 2, 16, 8}));
  EXPECT_EQ(buffer.GetLayout(), v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8));

  ASSERT_EQ(hw->inputs.size(), 2u);
  const Tensor& warp = *hw->inputs[1];
  EXPECT_EQ(warp.name, "hw_WarpMap");
  EXPECT_EQ(warp.GetTensorType(), kTensorLiteralFeature);
  EXPECT_EQ(warp.GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT16));
  EXPECT_EQ(warp.GetRealDim(), (T4<uint32_t>{1, 2, 16, 2}));
  EXPECT_EQ(warp.GetAlignedDim(), (T4<uint32_t>{1, 2, 16, 4}));
  const auto& data = warp.GetData<int16_t>();
  // Two values for each of the 2 by 16 positions, without the padding of the last axis from 2 to
  // 4.
  ASSERT_EQ(data.size(), 64u);
  // Position (0, 0) holds 0, 0 and position (0, 1) holds -1, 1: one step back along W and one
  // forward along H. The second row starts at index 32 with the opposite step 1, -1. So each 2 by
  // 2 tile exchanges its off-diagonal elements and keeps its diagonal.
  EXPECT_EQ(std::vector<int16_t>(data.begin(), data.begin() + 8), (std::vector<int16_t>{0, 0, -1, 1, 0, 0, -1, 1}));
  EXPECT_EQ(std::vector<int16_t>(data.begin() + 32, data.begin() + 40),
            (std::vector<int16_t>{1, -1, 0, 0, 1, -1, 0, 0}));

  pass::PassPreprocessTranspose().Run(*f.pm);
  // A transpose that already has its second input is passed over, so neither the counter nor the
  // inputs grow.
  EXPECT_EQ(f.pm->num_changes_, 2u);
  EXPECT_EQ(nh->inputs.size(), 2u);
}

TEST(MakeSwappedFeatureTensorTest, ExchangesAxes) {
  PassFixture f(kMarchV31);
  UseRealMarch(f, kMarchV31);
  const auto& v31 = dynamic_cast<const V31Config&>(*f.march);
  auto x = MakeFeature("x", {1, 3, 17, 8});
  x->attributes->layout = v31.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8);
  // Set so that the test can show the new tensor starting as a normal feature and not as a second
  // model output.
  x->SetFeatureType(kFeatureModelOutput);
  auto s = pass::MakeSwappedFeatureTensor(x, "_s", 1, 2);
  EXPECT_EQ(s->name, "x_s");
  EXPECT_TRUE(s->IsRoot());
  // Separate attributes keep later changes to one tensor from reaching the other.
  EXPECT_NE(s->attributes, x->attributes);
  EXPECT_EQ(s->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(s->GetRealDim(), (T4<uint32_t>{1, 17, 3, 8}));
  // The layout is taken over as it is, so its block of 2 by 16 by 8 now rounds the exchanged
  // sizes: 17 goes up to 18 and 3 up to 16.
  EXPECT_EQ(s->GetAlignedDim(), (T4<uint32_t>{1, 18, 16, 8}));
  EXPECT_EQ(s->GetLayout(), x->GetLayout());
  EXPECT_EQ(x->GetRealDim(), (T4<uint32_t>{1, 3, 17, 8}));
}

TEST(ReorderToLayoutSeriesTest, Steps) {
  PassFixture f(kMarchV31);
  UseRealMarch(f, kMarchV31);
  const auto& v31 = dynamic_cast<const V31Config&>(*f.march);
  auto x = MakeFeature("x", {1, 4, 16, 64});
  x->attributes->layout = v31.GetLayoutBySeries(V31Config::L_ALL_C, 8);
  std::vector<std::shared_ptr<Inst>> made;
  // The context refers to this list, and each reorder made is appended to it.
  pass::TransposeSplitContext context{v31, made};
  // Already on the requested series: the same tensor comes back, the suffix goes unused and no
  // instruction is made.
  EXPECT_EQ(pass::ReorderToLayoutSeries(context, x, V31Config::L_ALL_C, "_same"), x);
  EXPECT_TRUE(made.empty());
  auto r = pass::ReorderToLayoutSeries(context, x, V31Config::L_2H_2W_64C, "_2h2w64c");
  // From the all-C series the way to 2h2w64c goes through 2h16w8c, so two reorders are made and
  // the tensor name collects both suffixes.
  EXPECT_EQ(InstNames(made), (std::vector<std::string>{"Reorder_x_2h16w8c", "Reorder_x_2h16w8c_2h2w64c"}));
  EXPECT_EQ(r->name, "x_2h16w8c_2h2w64c");
  EXPECT_EQ(v31.GetFeatureLayoutSeries(r->GetLayout()), static_cast<uint32_t>(V31Config::L_2H_2W_64C));
  EXPECT_TRUE(r->attributes->stage_flags[kLayoutDetermined]);
}

}  // namespace
}  // namespace qxdk::testing
