// The second generation's register requirements: filters, slice fills that step along N, tensors
// with a run-time batch count, and bundles.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;

// Slots left out stay zero. Req(14, 0, 0, 4, 1) gives values {0, 0, 4, 1}, while Req(2, 1) gives
// {1, 0, 0, 0}, so the expectations below also pin the slots they do not name.
RegisterRequirement Req(int32_t kind, uint32_t index = 0, uint32_t v1 = 0, uint32_t v2 = 0, uint32_t v3 = 0) {
  RegisterRequirement r;
  r.kind = kind;
  r.values[0] = index;
  r.values[1] = v1;
  r.values[2] = v2;
  r.values[3] = v3;
  return r;
}

std::shared_ptr<Inst> MakeKind(int32_t type, std::vector<std::shared_ptr<Tensor>> in,
                               std::vector<std::shared_ptr<Tensor>> out) {
  return std::make_shared<KindInst>(type, std::move(in), std::move(out));
}

// Changes the tensor it is given and hands the same pointer back, so that it can wrap a
// MakeFeature call inside an argument list.
std::shared_ptr<Tensor> WithDynamicN(std::shared_ptr<Tensor> t, uint32_t index) {
  // The mark is signed: 0xFFFFFFFE, which the looped cases pass, is stored as -2, while 0 and 1
  // stay ordinary indices.
  t->attributes->batch_mark = static_cast<int32_t>(index);
  return t;
}

TEST(V31RequiredRegistersTest, Cases) {
  const V31Config config(kMarchV31);
  struct Case {
    const char* name;
    std::shared_ptr<Inst> inst;
    std::set<RegisterRequirement> want;
  };
  // Builds a feature that counts as a model output; output_index is the number expected back as
  // the first value of the kind 2 requirement.
  auto model_output = [](int32_t index, const T4<uint32_t>& dims) {
    auto t = MakeFeature("result", dims);
    t->attributes->region = kFeatureModelOutput;
    t->attributes->located_region = 2;
    t->attributes->output_index = index;
    return t;
  };
  // The first two cases have N 1 and no batch mark, which is accepted. With N 4 the mark decides
  // the kind: index 0 gives kind 14 with the index, 4 batches and block 1, and the looped mark
  // gives kind 16 with the 4 batches alone.
  const Case kCases[] = {
      {"store of model output 1 with N 1: only its base",
       MakeKind(STORE, {model_output(1, {1, 4, 4, 8})}, {MakeFeature("sram", {1, 4, 4, 8})}),
       {Req(2, 1)}},
      {"filter writing model output 0",
       MakeKind(FILTER, {MakeFeature("in", {1, 4, 4, 8})}, {model_output(0, {1, 4, 4, 8})}),
       {Req(2, 0), Req(12, 0)}},
      {"dynamic N 0 over 4 batches in blocks of 1",
       MakeKind(ELEMENTWISE, {MakeFeature("in", {4, 2, 2, 8})}, {WithDynamicN(MakeFeature("out", {4, 2, 2, 8}), 0)}),
       {Req(14, 0, 0, 4, 1)}},
      {"looped N: the written batches",
       MakeKind(ELEMENTWISE, {MakeFeature("in", {4, 2, 2, 8})},
                {WithDynamicN(MakeFeature("out", {4, 2, 2, 8}), 0xFFFFFFFEu)}),
       {Req(16, 4)}},
  };
  for (const Case& c : kCases) {
    // Whole sets are compared, so an extra requirement fails a case just as a missing one does.
    EXPECT_EQ(config.GetRequiredRegisters(*c.inst), c.want) << c.name;
  }
}

TEST(V31RequiredRegistersTest, SliceFillSteppingAlongN) {
  const V31Config config(kMarchV31);
  auto in = MakeFeature("in", {6, 2, 2, 8});
  auto out = WithDynamicN(MakeFeature("out", {12, 2, 2, 8}), 0xFFFFFFFEu);
  // Both fills share the same tensors and an output step of 2 along N; only the input step
  // differs.
  auto make = [&](const T4<int32_t>& in_step) {
    auto sf = std::make_shared<SliceFillInst>("sf", std::vector<std::shared_ptr<Tensor>>{in},
                                              std::vector<std::shared_ptr<Tensor>>{out}, T4<int32_t>(0, 0, 0, 0),
                                              T4<int32_t>(6, 2, 2, 8), in_step, T4<int32_t>(0, 0, 0, 0),
                                              T4<int32_t>(12, 2, 2, 8), T4<int32_t>(2, 1, 1, 1));
    // Just 6 of the 12 output batches are written. At step 2 that makes 6 / 2 = 3 loops; counting
    // the whole output would give 12 / 2 = 6 instead.
    sf->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {6, 2, 2, 8}));
    return sf;
  };
  // Looks for one member of the set, so other requirements of a slice fill do not matter here.
  const std::set<RegisterRequirement> got = config.GetRequiredRegisters(*make({1, 1, 1, 1}));
  EXPECT_EQ(got.count(Req(16, 3)), 1u) << "6 written batches at out step 2";
  // The death check runs its statement in a child process and searches the error output for the
  // text, so the abort does not end the test.
  EXPECT_DEATH(config.GetRequiredRegisters(*make({2, 1, 1, 1})), "slice fill in step must be 1 if out step is non 1");
}

TEST(V31RequiredRegistersTest, FeatureWithBatchesButNoDynamicNFails) {
  const V31Config config(kMarchV31);
  // N is 4 and the output carries no batch mark, unlike the N 1 outputs that pass without one.
  auto inst = MakeKind(ELEMENTWISE, {MakeFeature("in", {4, 2, 2, 8})}, {MakeFeature("out", {4, 2, 2, 8})});
  EXPECT_DEATH(config.GetRequiredRegisters(*inst), "internal error");
  auto no_dims = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8);
  auto bare = MakeKind(ELEMENTWISE, {MakeFeature("in", {4, 2, 2, 8})}, {no_dims});
  // The bare output has no dims to derive a region from, so one is set by hand; the expected
  // message is about the dims.
  bare->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 1, 1, 1}));
  EXPECT_DEATH(config.GetRequiredRegisters(*bare), "should SetRealDimVectorAndMapper first");
}

// The two outputs carry marks 0 and 1, so their requirements differ in the index and both stay in
// the set. Equal requirements would collapse into one entry.
TEST(V31RequiredRegistersTest, BundleGivesTheUnionOfItsMembers) {
  const V31Config config(kMarchV31);
  auto a = MakeKind(CONV, {MakeFeature("a_in", {2, 2, 2, 8})}, {WithDynamicN(MakeFeature("a", {2, 2, 2, 8}), 0)});
  auto b = MakeKind(CONV, {MakeFeature("b_in", {2, 2, 2, 8})}, {WithDynamicN(MakeFeature("b", {2, 2, 2, 8}), 1)});
  BundleInst bundle("bundle", {a, b}, 0);
  EXPECT_EQ(config.GetRequiredRegisters(bundle),
            (std::set<RegisterRequirement>{Req(14, 0, 0, 2, 1), Req(14, 1, 0, 2, 1)}));
}

}  // namespace
}  // namespace qxdk
