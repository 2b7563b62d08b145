// The second generation's element-type cast and slice-fill work modes and splits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// The element-wise shift encoding belongs to another part of the configuration; this double
// records the call instead.
class CastTestConfig : public V31Config {
 public:
  using V31Config::V31Config;
  // The override is const, so it can record only into mutable members. It leaves the instruction
  // as it is, so the checks on the cast see what CreateElementTypeCast itself has set.
  void EncodeElementwiseShift(Inst& inst, const std::vector<int8_t>& shifts) const override {
    encoded.push_back(inst.name);
    encoded_shifts = shifts;
  }
  // Names pile up over the calls on one config, while encoded_shifts is replaced by each call and
  // holds the latest shifts.
  mutable std::vector<std::string> encoded;
  mutable std::vector<int8_t> encoded_shifts;
};

TEST(V31ElementTypeCastTest, ElementwiseModeWithNeutralShift) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    // A new config per march starts with an empty record, so the check on encoded also proves that
    // the shift was encoded exactly once.
    const CastTestConfig config(march);
    auto t = MakeFeature("t", {1, 2, 2, 8}, ELEMENT_TYPE_INT8);
    const std::vector<std::shared_ptr<Inst>> insts =
        config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, t);
    ASSERT_EQ(insts.size(), 1u);
    auto* cast = dynamic_cast<ElementwiseInst*>(insts[0].get());
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->name, "cast_t_from_int8_to_int16");
    EXPECT_EQ(cast->mode, 37);
    ASSERT_EQ(cast->inputs.size(), 2u);
    EXPECT_EQ(cast->inputs[0], t);
    EXPECT_EQ(cast->inputs[1]->name, "dummy-eltwise-input-shift");
    EXPECT_EQ(cast->inputs[1]->GetData<int8_t>(), std::vector<int8_t>{0});
    EXPECT_EQ(cast->outputs.at(0)->name, "t_int16");
    EXPECT_EQ(cast->outputs.at(0)->GetElementType(), ELEMENT_TYPE_INT16);
    EXPECT_EQ(config.encoded, std::vector<std::string>{"cast_t_from_int8_to_int16"});
  }
  const CastTestConfig config(kMarchV31);
  // u already has the target type int16, so it becomes the output of the cast instead of its
  // input. The source type then goes into the name: u turns into u_int8, which gives
  // cast_u_int8_from_int8_to_int16.
  auto u = MakeFeature("u", {1, 2, 2, 8}, ELEMENT_TYPE_INT16);
  const auto insts = config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, u);
  EXPECT_EQ(insts[0]->name, "cast_u_int8_from_int8_to_int16");
  EXPECT_EQ(insts[0]->outputs.at(0), u);
  // int32 is neither the from nor the to type, so w can be neither the input nor the output of
  // this cast, and the call ends the process.
  auto w = MakeFeature("w", {1, 2, 2, 8}, ELEMENT_TYPE_INT32);
  EXPECT_DEATH(config.CreateElementTypeCast(ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, w),
               "tensor w element type should be one of from/to element types");
}

// One slice fill as plain numbers. The end corners are exclusive: begin 0, end 12 and step 3 in h
// read rows 0, 3, 6 and 9, which fill four output rows.
struct Fill {
  T4<uint32_t> in, out;
  T4<int32_t> begin, end, step, out_begin, out_end, out_step;
};

// Builds both tensors and the instruction anew on each call, so one Fill can be lowered several
// times without a result carrying over.
std::shared_ptr<SliceFillInst> MakeSliceFill(const Fill& f) {
  return std::make_shared<SliceFillInst>("sf", std::vector<std::shared_ptr<Tensor>>{MakeFeature("in", f.in)},
                                         std::vector<std::shared_ptr<Tensor>>{MakeFeature("out", f.out)}, f.begin,
                                         f.end, f.step, f.out_begin, f.out_end, f.out_step);
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

TEST(V31SliceFillTest, WorkModesAndSplitsByMarch) {
  const T4<int32_t> unit(1, 1, 1, 1);
  const T4<int32_t> zero(0, 0, 0, 0);
  struct Case {
    const char* name;
    Fill fill;
    // Per march V31, V3E, V3S: the work mode set on the slice fill (0 when it is split) and
    // the split's instruction names.
    int32_t mode[3];
    std::vector<std::string> split[3];
  };
  const std::vector<std::string> none;
  // A split is named after its slice fill: sf_A2B samples the source into an intermediate tensor,
  // and sf_B2D then fills the destination from it. The order counts, because the second reads what
  // the first writes.
  const std::vector<std::string> chain = {"sf_A2B", "sf_B2D"};
  const Case kCases[] = {
      {"block-aligned channels, steps of at most 2",
       {{1, 4, 16, 16}, {1, 4, 16, 16}, zero, {1, 4, 16, 16}, unit, zero, {1, 4, 16, 16}, unit},
       {6, 6, 6},
       {none, none, none}},
      {"a step of 3 in h",
       {{1, 12, 16, 16}, {1, 4, 16, 16}, zero, {1, 12, 16, 16}, {1, 3, 1, 1}, zero, {1, 4, 16, 16}, unit},
       {4, 4, 4},
       {none, none, none}},
      {"output begin c 4 is not on a block of 8",
       {{1, 4, 16, 12}, {1, 4, 16, 16}, zero, {1, 4, 16, 12}, unit, {0, 0, 0, 4}, {1, 4, 16, 16}, unit},
       {5, 5, 5},
       {none, none, none}},
      {"every second row with a misaligned output begin",
       {{1, 8, 16, 12}, {1, 4, 16, 16}, zero, {1, 8, 16, 12}, {1, 2, 1, 1}, {0, 0, 0, 4}, {1, 4, 16, 16}, unit},
       {0, 0, 0},
       {chain, chain, chain}},
      {"a step of 3 from channel 128: a block on doraq-e only",
       {{1, 12, 16, 256}, {1, 4, 16, 128}, {0, 0, 0, 128}, {1, 12, 16, 256}, {1, 3, 1, 1}, zero, {1, 4, 16, 128}, unit},
       {0, 4, 0},
       {chain, none, chain}},
  };
  // The loop index picks from mode and split, so this order has to match that of the arrays in
  // Case. It matters in the last case: channel 128 starts a block where a block holds 128
  // channels, as on V3E, but lies inside a block of 256.
  const uint32_t marches[3] = {kMarchV31, kMarchV3E, kMarchV3S};
  for (const Case& c : kCases) {
    for (int m = 0; m < 3; ++m) {
      const V31Config config(marches[m]);
      // TransformSliceFill writes work_mode_ into the instruction it is given, and a nonzero mode
      // makes it return early. Sharing one instruction between marches would therefore test the
      // first march alone.
      auto sf = MakeSliceFill(c.fill);
      const std::vector<std::shared_ptr<Inst>> result = config.TransformSliceFill(sf);
      EXPECT_EQ(Names(result), c.split[m]) << c.name << " on march " << m;
      EXPECT_EQ(sf->work_mode_, c.mode[m]) << c.name << " on march " << m;
    }
  }
}

// Traces the split in numbers. The first copy takes every second of 8 rows and keeps the 12
// channels, so the intermediate tensor is 1x4x16x12. The second copies it whole to output channels
// 4 to 15.
TEST(V31SliceFillTest, SampledSourceChain) {
  const V31Config config(kMarchV31);
  auto sf = MakeSliceFill({{1, 8, 16, 12},
                           {1, 4, 16, 16},
                           {0, 0, 0, 0},
                           {1, 8, 16, 12},
                           {1, 2, 1, 1},
                           {0, 0, 0, 4},
                           {1, 4, 16, 16},
                           {1, 1, 1, 1}});
  const auto result = config.TransformSliceFill(sf);
  ASSERT_EQ(result.size(), 2u);
  const auto& resample = static_cast<const SliceFillInst&>(*result[0]);
  EXPECT_EQ(resample.inputs.at(0), sf->inputs[0]);
  EXPECT_EQ(resample.outputs.at(0)->name, "in_B");
  EXPECT_EQ(resample.outputs.at(0)->GetRealDim(), T4<uint32_t>(1, 4, 16, 12)) << "half the rows";
  EXPECT_EQ(resample.step_, T4<int32_t>(1, 2, 1, 1));
  EXPECT_EQ(resample.end_, T4<int32_t>(1, 8, 16, 12));
  // The sampling copy starts at channel 0 on both sides, so its step of 2 fits mode 6. The
  // misaligned start is left to the second copy, which takes mode 5 like the unsampled case in the
  // table above.
  EXPECT_EQ(resample.work_mode_, 6);
  const auto& main = static_cast<const SliceFillInst&>(*result[1]);
  EXPECT_EQ(main.inputs.at(0), resample.outputs[0]);
  EXPECT_EQ(main.outputs.at(0), sf->outputs[0]);
  EXPECT_EQ(main.begin_, T4<int32_t>(0, 0, 0, 0));
  EXPECT_EQ(main.end_, T4<int32_t>(1, 4, 16, 12));
  EXPECT_EQ(main.output_begin_, T4<int32_t>(0, 0, 0, 4));
  EXPECT_EQ(main.output_end_, T4<int32_t>(1, 4, 16, 16));
  EXPECT_EQ(main.work_mode_, 5);
}

// Both regions span their whole tensors, so the shapes differ along the broadcast axis and step
// has to be 0 there. The marks go on the output tensor's attributes, where a 1 flags the axis as
// broadcast.
std::shared_ptr<SliceFillInst> MakeBroadcast(const T4<uint32_t>& in, const T4<uint32_t>& out, const T4<uint32_t>& marks,
                                             const T4<int32_t>& step) {
  Fill f{in,
         out,
         {0, 0, 0, 0},
         T4<int32_t>::FromUint64(in.n, in.h, in.w, in.c),
         step,
         {0, 0, 0, 0},
         T4<int32_t>::FromUint64(out.n, out.h, out.w, out.c),
         {1, 1, 1, 1}};
  auto sf = MakeSliceFill(f);
  sf->outputs[0]->attributes->broadcast_flags = marks;
  return sf;
}

TEST(V31SliceFillTest, Broadcasts) {
  const V31Config config(kMarchV31);
  // With step 0 in h, the one input row is read again for each of the 4 output rows.
  auto along_h = MakeBroadcast({1, 1, 16, 8}, {1, 4, 16, 8}, {0, 1, 0, 0}, {1, 0, 1, 1});
  EXPECT_TRUE(config.TransformSliceFill(along_h).empty());
  EXPECT_EQ(along_h->work_mode_, 6);
  auto along_c = MakeBroadcast({1, 4, 16, 1}, {1, 4, 16, 8}, {0, 0, 0, 1}, {1, 1, 1, 0});
  EXPECT_TRUE(config.TransformSliceFill(along_c).empty());
  EXPECT_EQ(along_c->work_mode_, 5);

  // The same shapes as along_h but with step 1 in h, the marked direction. Directions count n, h,
  // w, c from 0, so the message names direction 1.
  auto stepped = MakeBroadcast({1, 1, 16, 8}, {1, 4, 16, 8}, {0, 1, 0, 0}, {1, 1, 1, 1});
  EXPECT_DEATH(config.TransformSliceFill(stepped), "input step should be 1x0x1x1when broadcasting in the direction 1");
  auto two = MakeBroadcast({1, 1, 1, 8}, {1, 4, 16, 8}, {0, 1, 1, 0}, {1, 0, 0, 1});
  EXPECT_DEATH(config.TransformSliceFill(two), "Only slice fill that broadcast in one direction is supported");
  auto along_n = MakeBroadcast({1, 4, 16, 8}, {2, 4, 16, 8}, {1, 0, 0, 0}, {0, 1, 1, 1});
  EXPECT_DEATH(config.TransformSliceFill(along_n), "slice fill on direction N is not implemented yet");
}

// The instruction has the step that is fatal in the Broadcasts test. Returning quietly with mode 3
// intact shows that an already set work mode is tested before the broadcast checks run.
TEST(V31SliceFillTest, DecidedSliceFillIsLeftAlone) {
  const V31Config config(kMarchV31);
  auto sf = MakeBroadcast({1, 1, 16, 8}, {1, 4, 16, 8}, {0, 1, 0, 0}, {1, 1, 1, 1});
  sf->work_mode_ = 3;
  EXPECT_TRUE(config.TransformSliceFill(sf).empty());
  EXPECT_EQ(sf->work_mode_, 3);
}

TEST(V31SliceFillTest, SetT4ByDirections) {
  T4<uint32_t> t(1, 2, 3, 4);
  // Directions and values are matched by position: 40 goes to direction 3 (c) and 20 to direction
  // 1 (h). Direction 4 is past c and ends the process, whereas a value list shorter than the
  // directions throws.
  SetT4ByDirections(t, {3, 1}, {40, 20});
  EXPECT_EQ(t, T4<uint32_t>(1, 20, 3, 40));
  EXPECT_DEATH(SetT4ByDirections(t, {4}, {1}), "invalid index for direction 4");
  EXPECT_THROW(SetT4ByDirections(t, {0, 1}, {1}), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
