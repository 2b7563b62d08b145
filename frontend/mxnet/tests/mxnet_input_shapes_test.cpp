// The --shape values of an MXNet model and the shape inference that follows them.
#include "frontend/mxnet/mxnet_input_shapes.h"

#include <gtest/gtest.h>

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

// An instruction whose inferred output has the extent of its first input with one axis replaced.
class ShapeInst : public Inst {
 public:
  ShapeInst(std::string name, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out,
            uint32_t channels)
      : Inst(std::move(name), std::move(in), std::move(out)), channels_(channels) {}

  std::shared_ptr<Inst> Clone() const override { return CloneAs<ShapeInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return NOP; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst&) const override { return false; }
  uint64_t Hash() const override { return 0; }
  // Copies N, H and W from the first input and puts channels_ in place of C, so a 1x3x4x5 input
  // gives 1x3x4x8 with eight channels. The input must have its shape before this runs.
  void InferShape() override {
    const T4<uint32_t>& in = inputs[0]->GetRealDim();
    Tensor& out = *outputs[0];
    // The mapper says which axis each entry of a dimension list belongs to. It is set only while
    // empty, so inferring a second time keeps the mapping already there.
    if (out.attributes->real_dim_mapper.empty()) out.SetDefaultDimVectorMapper(false);
    out.SetRealDimVector({in.n, in.h, in.w, channels_});
  }

 private:
  uint32_t channels_;
};

// The tensors in `inputs` are the same objects the instructions read, so a test can see through
// them what shape inference stored.
struct Model {
  std::vector<std::shared_ptr<Tensor>> inputs;
  std::vector<std::shared_ptr<Inst>> insts;
};

// One instruction per input name, each writing "<input>_output" with `channels` channels.
Model MakeModel(const std::vector<std::string>& names, uint32_t channels = 8) {
  Model m;
  for (const std::string& name : names) {
    std::shared_ptr<Tensor> input = Tensor::CreateFeature(name, ELEMENT_TYPE_FLOAT32);
    // ApplyMxnetInputShapes is handed instructions and no list of inputs, so this mark is what
    // tells a model input from another feature.
    input->SetFeatureType(kFeatureModelInput);
    m.inputs.push_back(input);
    m.insts.push_back(std::make_shared<ShapeInst>(
        name + "_layer", std::vector{input}, std::vector{Tensor::CreateDefaultFeature(name + "_output")}, channels));
  }
  return m;
}

TEST(MxnetInputShapesTest, OneInputPrintsNothing) {
  Model m = MakeModel({"single_in"});
  ::testing::internal::CaptureStderr();
  ApplyMxnetInputShapes(m.insts, {{1, 3, 4, 5}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m.inputs[0]->GetRealDimVector(), (std::vector<uint32_t>{1, 3, 4, 5}));
  EXPECT_EQ(m.insts[0]->outputs[0]->GetRealDim(), T4<uint32_t>(1, 3, 4, 8));
}

// Shapes are matched to inputs by position. A shape of fewer than four entries is allowed and is
// printed as it was given, not in its expanded form.
TEST(MxnetInputShapesTest, SeveralInputsAndShortShapes) {
  Model m = MakeModel({"pair_a", "pair_b"});
  ::testing::internal::CaptureStderr();
  ApplyMxnetInputShapes(m.insts, {{1, 3, 4, 5}, {1, 100}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "INFO: input[0] (\"pair_a\") shape is set as 1x3x4x5\n"
            "INFO: input[1] (\"pair_b\") shape is set as 1x100\n");
  // Two entries map onto W and C.
  EXPECT_EQ(m.inputs[1]->attributes->real_dim_mapper, (std::vector<int32_t>{2, 3}));
  // The 1 lands on W and the 100 on C, while the axes left out, N and H, become 1.
  EXPECT_EQ(m.inputs[1]->GetRealDim(), T4<uint32_t>(1, 1, 1, 100));
  EXPECT_EQ(m.insts[1]->outputs[0]->GetRealDim(), T4<uint32_t>(1, 1, 1, 8));
}

TEST(MxnetInputShapesTest, GivenAgainAndOverridden) {
  Model m = MakeModel({"again_a", "again_b"});
  // This first call runs before stderr is captured, so its two lines do not appear in the
  // comparison below.
  ApplyMxnetInputShapes(m.insts, {{1, 2, 2, 2}, {1, 4, 4, 4}});
  ::testing::internal::CaptureStderr();
  ApplyMxnetInputShapes(m.insts, {{1, 2, 2, 2}, {1, 6, 6, 3}});
  // The unchanged input's line was printed by the first call; the changed one is overridden.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "INFO: override shape for input[1] (\"again_b\", 1x4x4x4 -> 1x6x6x3)\n");
  EXPECT_EQ(m.inputs[1]->GetRealDim(), T4<uint32_t>(1, 6, 6, 3));
  // The new 6x6 extent has to reach the output too: an override infers the shapes again instead of
  // just changing the input.
  EXPECT_EQ(m.insts[1]->outputs[0]->GetRealDim(), T4<uint32_t>(1, 6, 6, 8));
}

TEST(MxnetInputShapesTest, FixedShiftKept) {
  Model m = MakeModel({"shift_in"});
  // The shift is set while the output still has no shape. Inference then gives it eight channels,
  // and the list must stay at the single entry 3.
  m.insts[0]->outputs[0]->SetShift(3);
  ApplyMxnetInputShapes(m.insts, {{1, 4, 4, 3}});
  EXPECT_EQ(m.insts[0]->outputs[0]->attributes->shifts, std::vector<int8_t>{3});
  EXPECT_EQ(m.insts[0]->outputs[0]->GetRealDimVector(), (std::vector<uint32_t>{1, 4, 4, 8}));
}

TEST(MxnetInputShapesTest, Failures) {
  Model m = MakeModel({"count_in"});
  // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program.
  // The pattern is anchored at both ends, which also rules out any further output.
  EXPECT_EXIT(ApplyMxnetInputShapes(m.insts, {{1, 2}, {1, 2}}), ExitedWithCode(2),
              "^ERROR: 1 input tensors, but 2 shapes provided\n$");
  Model zero = MakeModel({"zero_in"}, 0);
  // The given shape is valid in itself; the zero appears only in the inferred output, 1x4x4x0, so
  // the check has to look at results as well as inputs.
  EXPECT_EXIT(ApplyMxnetInputShapes(zero.insts, {{1, 4, 4, 3}}), ExitedWithCode(2),
              "^ERROR: Output zero_in_output from layer zero_in_layer has shape of 1x4x4x0 which has dimension of 0 "
              "or smaller than 0\n$");
}

}  // namespace
}  // namespace qxdk
