// PassTransformLayerNorm: the seven-instruction chain of a layer normalisation, its literals and
// tables, the warning of the int16 form, and the gamma_ and beta_ it refuses.
#include "pass/views/transform_layer_norm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/squanti_inst.h"
#include "inst/tensor_attributes.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using Names = std::vector<std::string>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Runs the layer normalisation lowering on small graphs and checks the chain of mean, difference,
// square, variance, offset, square-root lookup and product that takes its place. MakeLayerNorm
// builds a layer with a table, an output shift and requantisation values that can be recognised
// again afterwards, and RunOnce runs the pass and returns how many changes that run made. The
// tests then follow tensor pointers from one instruction to the next, since each step must read
// exactly what an earlier one wrote. Refused models are run in child processes, where exit code
// and error text are compared.
std::shared_ptr<Tensor> MakeTable(const std::string& name, uint32_t element_type, uint32_t size) {
  auto t = Tensor::Create(name, kTensorLiteral, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, size});
  return t;
}

/// An int8 table tensor carries its parameters as text; an int16 one as values. Both are zoned
/// int16 tables (kind 2), since the square-root table looks the int16 variance up.
std::shared_ptr<Tensor> MakeSqrtTable(uint32_t element_type) {
  // The text form packs the parameters between # signs: 2 is the kind, 9 the left line's b and -4
  // its k. The tensor is as long as the text, 6 bytes here, without a terminator.
  if (element_type == ELEMENT_TYPE_INT8) {
    const std::string text = "2#9#-4";
    auto t = MakeTable("sqrt", ELEMENT_TYPE_INT8, static_cast<uint32_t>(text.size()));
    t->SetData(std::vector<int8_t>(text.begin(), text.end()));
    return t;
  }
  // Entries left at zero are not looked at by these tests. The kind and b alone show that the
  // values were read directly, and -11 differs from the 9 of the text form, so the two sources
  // cannot be confused.
  std::vector<int16_t> params(428, 0);
  params[0] = 2;
  params[1] = -11;  // left line b
  auto t = MakeTable("sqrt16", ELEMENT_TYPE_INT16, 428);
  t->SetData(params);
  return t;
}

// Holds the ends of the layer beside the layer itself, so a test can still compare pointers once
// the pass has taken the instruction out of the list.
struct LayerNormGraph {
  std::shared_ptr<Tensor> x;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<LayerNormInst> norm;
};

// The suffix goes into the tensor and layer names, which keeps the instruction names apart when
// one list holds several layers. The layer has two inputs: the data, then the square-root table.
LayerNormGraph MakeLayerNorm(const std::string& suffix, uint32_t element_type, const D& dims = {1, 4, 4, 32}) {
  LayerNormGraph g;
  g.x = MakeFeature("x" + suffix, dims, element_type);
  g.y = MakeFeature("y" + suffix, dims, element_type);
  // Shift 5 is a marker: the tests expect to find it again on each intermediate tensor of the
  // chain.
  g.y->SetShift(5);
  // Marking y as a model output lets the tests catch an intermediate tensor that inherits the mark
  // by mistake.
  g.y->SetAsModelOutput();
  g.norm = std::make_shared<LayerNormInst>("ln" + suffix, Tensors{g.x, MakeSqrtTable(element_type)}, Tensors{g.y});
  kernel::SQuantiParam param;
  // The scale 321 and right shift 7 are arbitrary but recognisable, and should turn up on the
  // final product and on no other elementwise step.
  param.output_scale = {321};
  param.output_right_shift = {7};
  g.norm->SetSQuantiParam(param);
  g.norm->layer_norm_param_ = 2;  // rounded up, unlike the chain's inner steps
  return g;
}

// The counter is cleared first, so the result belongs to this run even when a test runs the pass
// twice on one fixture.
uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  pass::PassTransformLayerNorm().Run(*f.pm);
  return f.pm->num_changes_;
}

// Returns a reference, so a wrong class cannot be reported with a fatal assertion, which needs a
// void function. It throws instead, and the message names the instruction.
template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  auto* typed = dynamic_cast<T*>(inst.get());
  if (typed == nullptr) throw std::runtime_error(inst->name + " has another class");
  return *typed;
}

// On these two targets the layer has to survive as the very same object, with no change counted.
TEST(PassTransformLayerNormTest, FirstGenerationLeavesTheListAlone) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT16);
    PassFixture f(march, {g.norm});
    EXPECT_EQ(RunOnce(f), 0u) << march;
    EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{g.norm})) << march;
  }
}

// Runs both element types on three targets and follows the chain link by link. A pooling
// instruction on either side shows that the seven steps land where the layer was, without
// disturbing its neighbours.
TEST(PassTransformLayerNormTest, SevenInstructionsReplaceTheLayerNorm) {
  struct Case {
    const char* name;
    uint32_t type;
    const char* sub_shift;     // the second shift input of the subtraction
    const char* square_shift;  // the shift input of the square
  };
  // The int8 form needs no scaling down, so both shifts are zero. An int16 difference can need 17
  // bits, so it is halved, and a square is shifted by 15: 32767 * 32767 = 1073676289, which comes
  // down to 32766.
  const Case kCases[] = {{"int8", ELEMENT_TYPE_INT8, "f_zero_shifty", "f_zero_shifty"},
                         {"int16", ELEMENT_TYPE_INT16, "f_one_shifty", "f_fifteen_shifty"}};
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      const std::string name = std::string(c.name) + " on " + std::to_string(march);
      LayerNormGraph g = MakeLayerNorm("", c.type);
      auto before = MakeTestInst(POOLING, "before", {MakeFeature("p")}, {MakeFeature("q")});
      auto reader = MakeTestInst(POOLING, "reader", {g.y}, {MakeFeature("r")});
      PassFixture f(march, {before, g.norm, reader});
      ASSERT_EQ(RunOnce(f), 1u) << name;
      // This is a reference to the live list, so it follows later changes. After the first run,
      // index 0 is the instruction before, 1 to 7 are the chain and 8 is the reader.
      const std::vector<std::shared_ptr<Inst>>& insts = f.pm->insts_;
      ASSERT_EQ(InstNames(insts),
                (Names{"before", "MEAN_F2_y", "Elementwise_SUB_MEAN_F3_y", "Elementwise_SQUARE_F4_y", "VAR_F5_y",
                       "Elementwise_ADD_VAR_F7_y", "Sqrt_Lookup_Table_f8_y", "Elementwise_SMUL_y", "reader"}))
          << name;
      EXPECT_EQ(reader->inputs, (Tensors{g.y})) << name << ": the last step writes the output itself";

      auto& mean = As<MeanInst>(insts[1]);
      auto& sub = As<ElementwiseInst>(insts[2]);
      auto& square = As<ElementwiseInst>(insts[3]);
      auto& var = As<MeanInst>(insts[4]);
      auto& add = As<ElementwiseInst>(insts[5]);
      auto& lut = As<LutInst>(insts[6]);
      auto& mul = As<ElementwiseInst>(insts[7]);
      // These are owning copies, named after the tensors they should be, so each later comparison
      // checks a link by pointer.
      const std::shared_ptr<Tensor> f2 = mean.outputs.at(0);
      const std::shared_ptr<Tensor> f3 = sub.outputs.at(0);
      const std::shared_ptr<Tensor> f4 = square.outputs.at(0);
      const std::shared_ptr<Tensor> f5 = var.outputs.at(0);
      const std::shared_ptr<Tensor> f7 = add.outputs.at(0);
      const std::shared_ptr<Tensor> f8 = lut.outputs.at(0);

      EXPECT_EQ(mean.inputs, (Tensors{g.x})) << name;
      // Axis 3 is the channel axis. Both the mean and the variance are taken over it, the variance
      // being the mean of the squares.
      EXPECT_EQ(mean.axis_, 3) << name;
      EXPECT_EQ(var.axis_, 3) << name;
      EXPECT_EQ(var.inputs, (Tensors{f4})) << name;
      ASSERT_EQ(sub.inputs.size(), 4u) << name;
      // The mean comes first and x second, and the shift literals follow in the same order, so
      // inputs[3] is the shift that belongs to x.
      EXPECT_EQ(sub.inputs[0], f2) << name;
      EXPECT_EQ(sub.inputs[1], g.x) << name;
      EXPECT_EQ(sub.inputs[2]->name, "f_zero_shifty") << name;
      EXPECT_EQ(sub.inputs[3]->name, c.sub_shift) << name;
      ASSERT_EQ(square.inputs.size(), 2u) << name;
      EXPECT_EQ(square.inputs[0], f3) << name;
      EXPECT_EQ(square.inputs[1]->name, c.square_shift) << name;
      ASSERT_EQ(add.inputs.size(), 4u) << name;
      // Adding one to the variance keeps the value that goes into the square-root lookup from
      // being zero when the channels of a position are equal.
      EXPECT_EQ(add.inputs[0], f5) << name;
      EXPECT_EQ(add.inputs[1]->name, "f_one_y") << name;
      EXPECT_EQ(add.inputs[2]->name, "f_zero_y") << name;
      // One literal serves as the shift of both operands, so the pointers are equal, not just the
      // contents.
      EXPECT_EQ(add.inputs[3], add.inputs[2]) << name;
      EXPECT_EQ(lut.inputs, (Tensors{f7})) << name;
      // The difference f3 is used twice: it is squared for the variance, and here it is multiplied
      // by the looked-up value. Feeding f4 in its place would lose the sign.
      EXPECT_EQ(mul.inputs, (Tensors{f3, f8})) << name;
      EXPECT_EQ(mul.outputs, (Tensors{g.y})) << name;

      EXPECT_EQ(sub.mode, 31) << name;
      EXPECT_EQ(square.mode, 39) << name;
      EXPECT_EQ(add.mode, 32) << name;
      EXPECT_EQ(mul.mode, 14) << name;
      // The inner steps keep rounding mode 1 although the layer asks for 2.
      for (const ElementwiseInst* e : {&sub, &square, &add}) EXPECT_EQ(e->param, 1) << name << " " << e->name;
      EXPECT_EQ(mul.param, 2) << name << ": the layer's own rounding, the ceiling";
      for (size_t i = 1; i <= 7; ++i) EXPECT_EQ(insts[i]->original_inst, g.norm) << name << " " << insts[i]->name;

      // Averaging over 32 channels leaves one value per position, so batch, height and width stay
      // and the channel count becomes 1.
      const D one_channel{1, 4, 4, 1};
      struct Made {
        std::shared_ptr<Tensor> t;
        const char* name;
        D dims;
        uint32_t type;
      };
      // The mean f2 keeps the element type of the input, while from the difference onwards the
      // chain is int16 in both forms. That is why a single kind of square-root table serves both.
      const Made kMade[] = {{f2, "F2_y", one_channel, c.type},
                            {f3, "F3_y", {1, 4, 4, 32}, ELEMENT_TYPE_INT16},
                            {f4, "F4_y", {1, 4, 4, 32}, ELEMENT_TYPE_INT16},
                            {f5, "F5_y", one_channel, ELEMENT_TYPE_INT16},
                            {f7, "F7_y", one_channel, ELEMENT_TYPE_INT16},
                            {f8, "f8_y", one_channel, ELEMENT_TYPE_INT16}};
      for (const Made& m : kMade) {
        EXPECT_EQ(m.t->name, m.name) << name;
        EXPECT_EQ(m.t->GetRealDim(), m.dims) << name << " " << m.name;
        EXPECT_EQ(m.t->GetElementType(), m.type) << name << " " << m.name;
        EXPECT_TRUE(m.t->IsRoot()) << name << " " << m.name;
        EXPECT_TRUE(m.t->IsFeature()) << name << " " << m.name;
        EXPECT_FALSE(m.t->IsModelOutput()) << name << " " << m.name;
        // Attributes are held by pointer. If an intermediate shared them with y, marking one of
        // the two would change the other as well.
        EXPECT_NE(m.t->attributes, g.y->attributes) << name << " " << m.name;
        EXPECT_EQ(m.t->GetShifts().at(0), 5) << name << " " << m.name << ": the output's quantisation";
      }
      EXPECT_TRUE(g.y->IsModelOutput()) << name;

      struct Literal {
        std::shared_ptr<Tensor> t;
        const char* name;
        std::vector<int8_t> data;
      };
      // The offset and its shifts apply to a one-channel tensor, so they hold one value. The
      // shifts of the difference and the square hold one value per channel, 32 here.
      const Literal kLiterals[] = {
          {add.inputs[1], "f_one_y", {1}},
          {add.inputs[2], "f_zero_y", {0}},
          {sub.inputs[2], "f_zero_shifty", std::vector<int8_t>(32, 0)},
          {sub.inputs[3], c.sub_shift, std::vector<int8_t>(32, c.type == ELEMENT_TYPE_INT8 ? 0 : 1)},
          {square.inputs[1], c.square_shift, std::vector<int8_t>(32, c.type == ELEMENT_TYPE_INT8 ? 0 : 15)}};
      for (const Literal& l : kLiterals) {
        EXPECT_EQ(l.t->name, l.name) << name;
        EXPECT_EQ(l.t->GetTensorType(), kTensorLiteral) << name << " " << l.name;
        EXPECT_EQ(l.t->GetElementType(), ELEMENT_TYPE_INT8) << name << " " << l.name;
        EXPECT_EQ(l.t->GetRealDim(), (D{1, 1, 1, static_cast<uint32_t>(l.data.size())})) << name << " " << l.name;
        EXPECT_EQ(l.t->GetData<int8_t>(), l.data) << name << " " << l.name;
        EXPECT_FALSE(l.t->IsModelOutput()) << name << " " << l.name;
      }

      ASSERT_NE(lut.lut_attr, nullptr) << name;
      // Both table forms have to arrive at the same class. A cast to a reference throws on another
      // class, which fails the test.
      auto& attr = dynamic_cast<lut::LutAttrV31ForInt16&>(*lut.lut_attr);
      // b = 9 and k = -4 come from the second and third fields of the text, b = -11 from the
      // second int16 value.
      if (c.type == ELEMENT_TYPE_INT8) {
        EXPECT_EQ(attr.left_line_range.b, 9) << name << ": read from the text";
        EXPECT_EQ(attr.left_line_range.k, -4) << name << ": read from the text";
      } else {
        EXPECT_EQ(attr.left_line_range.b, -11) << name;
      }
      ASSERT_NE(mul.sq_param, nullptr) << name;
      // The layer and the product need separate objects, so that a later change to one does not
      // reach the other.
      EXPECT_NE(mul.sq_param, g.norm->sq_param) << name << ": a copy";
      EXPECT_EQ(mul.sq_param->output_scale, (std::vector<int32_t>{321})) << name;
      EXPECT_EQ(mul.sq_param->output_right_shift, (std::vector<int8_t>{7})) << name;
      for (const ElementwiseInst* e : {&sub, &square, &add}) EXPECT_EQ(e->sq_param, nullptr) << name << " " << e->name;

      // The chain holds nothing the pass would lower again, so a second run counts no change and
      // the list stays at 7 + 2 = 9 instructions.
      EXPECT_EQ(RunOnce(f), 0u) << name << ": nothing left to lower";
      EXPECT_EQ(f.pm->insts_.size(), 9u) << name;
    }
  }
}

// The product's requantisation is the layer's output, so it rounds as the layer asks; the inner
// steps' own shifts (the halved differences and the shifted squares of the int16 form) round half
// up whatever the layer asks.
TEST(PassTransformLayerNormTest, TheFinalMultiplicationRoundsAsTheLayerAsks) {
  // The round modes are the plain numbers stored in the layer, and the product's param has to
  // equal the same number.
  struct Case {
    const char* name;
    int32_t round_mode;
  };
  const Case kCases[] = {{"floor", 0}, {"half up", 1}, {"ceiling", 2}};
  for (const Case& c : kCases) {
    for (uint32_t type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16}) {
      const std::string name = std::string(c.name) + (type == ELEMENT_TYPE_INT8 ? " int8" : " int16");
      LayerNormGraph g = MakeLayerNorm("", type);
      g.norm->layer_norm_param_ = c.round_mode;
      PassFixture f(kMarchV31, {g.norm});
      ASSERT_EQ(RunOnce(f), 1u) << name;
      ASSERT_EQ(f.pm->insts_.size(), 7u) << name;
      EXPECT_EQ(As<ElementwiseInst>(f.pm->insts_[6]).param, c.round_mode) << name;
      // With no instruction in front, the chain starts at index 0: difference at 1, square at 2
      // and offset at 4. The remaining indices before the product are the two means and the
      // lookup, which are not elementwise.
      for (size_t i : {1, 2, 4}) EXPECT_EQ(As<ElementwiseInst>(f.pm->insts_[i]).param, 1) << name;
    }
  }
}

// The shapes differ in batch, height, width and channels, so a size kept from the first layer
// would show up in the second. Layer a fills indices 0 to 6 and layer b 7 to 13.
TEST(PassTransformLayerNormTest, EachLayerNormGetsItsOwnChain) {
  LayerNormGraph a = MakeLayerNorm("_a", ELEMENT_TYPE_INT8, {1, 2, 3, 8});
  LayerNormGraph b = MakeLayerNorm("_b", ELEMENT_TYPE_INT8, {2, 1, 1, 4});
  PassFixture f(kMarchV31, {a.norm, b.norm});
  ASSERT_EQ(RunOnce(f), 2u);
  ASSERT_EQ(f.pm->insts_.size(), 14u);
  EXPECT_EQ(f.pm->insts_[0]->name, "MEAN_F2_y_a");
  EXPECT_EQ(f.pm->insts_[7]->name, "MEAN_F2_y_b");
  EXPECT_EQ(f.pm->insts_[13]->name, "Elementwise_SMUL_y_b");
  EXPECT_EQ(f.pm->insts_[0]->outputs[0]->GetRealDim(), (D{1, 2, 3, 1}));
  EXPECT_EQ(f.pm->insts_[7]->outputs[0]->GetRealDim(), (D{2, 1, 1, 1}));
  // Index 8 is b's subtraction, whose third input is a shift literal. It must be 4 long, not the 8
  // of layer a.
  EXPECT_EQ(f.pm->insts_[8]->inputs[2]->GetRealDim(), (D{1, 1, 1, 4})) << "shift literals of b's channel count";
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(f.pm->insts_[i]->original_inst, a.norm) << i;
  for (size_t i = 7; i < 14; ++i) EXPECT_EQ(f.pm->insts_[i]->original_inst, b.norm) << i;
}

// The chain has to point past the clone to the layer it was cloned from, so origins do not pile up
// into links of links.
TEST(PassTransformLayerNormTest, ChainOfAClonedLayerNormLinksItsOrigin) {
  LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT8);
  std::shared_ptr<Inst> clone = g.norm->Clone();
  PassFixture f(kMarchV31, {clone});
  ASSERT_EQ(RunOnce(f), 1u);
  for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.norm) << inst->name;
}

// An output whose shifts are listed per channel: the one-channel steps take its one shift, and a
// list of differing shifts, which no one-channel tensor can carry, is refused by name.
TEST(PassTransformLayerNormTest, OneChannelStepsTakeTheOutputsOneShift) {
  LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT8);
  g.y->SetShifts(std::vector<int8_t>(32, 5));
  PassFixture f(kMarchV31, {g.norm});
  ASSERT_EQ(RunOnce(f), 1u);
  for (const auto& inst : f.pm->insts_) {
    for (const auto& t : inst->outputs) {
      // The expected length comes from each tensor's own count, so a one-channel tensor is held to
      // one shift of 5 and a 32-channel tensor to as many as it declares.
      EXPECT_EQ(t->GetShifts(), std::vector<int8_t>(t->GetShiftScaleSize(), 5)) << t->name;
    }
  }
}

TEST(PassTransformLayerNormDeathTest, AnOutputOfDifferingShiftsIsRefused) {
  // One channel out of 32 has shift 6 where the others have 5, which is enough for the refusal.
  // The exit code separates this orderly refusal of a model from an abort.
  EXPECT_EXIT(
      {
        LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT8);
        std::vector<int8_t> shifts(32, 5);
        shifts[3] = 6;
        g.y->SetShifts(shifts);
        PassFixture f(kMarchV31, {g.norm});
        RunOnce(f);
      },
      ::testing::ExitedWithCode(1),
      "unsupported model: layer normalisation output \"y\" has per-channel shifts or scales, which its one-channel "
      "steps cannot take");
}

// No step of the chain scales or offsets by channel: only the identity form is lowered.
TEST(PassTransformLayerNormDeathTest, GammaAndBetaOtherThanTheIdentityAreRefused) {
  struct Case {
    const char* name;
    std::vector<int16_t> gamma, beta;
    std::vector<int8_t> gamma_shift, beta_shift;
    bool refused;
  };
  // Empty lists count as the identity, and so do lists whose gammas are all 1 and whose other
  // values are all 0. A single entry that differs is enough for a refusal, such as the 2 in {1,
  // 2}.
  const Case kCases[] = {
      {"empty lists", {}, {}, {}, {}, false},     {"the identity by channel", {1, 1}, {0, 0}, {0, 0}, {0, 0}, false},
      {"a gamma of 2", {1, 2}, {}, {}, {}, true}, {"a gamma of 0", {0}, {}, {}, {}, true},
      {"a beta", {}, {0, -3}, {}, {}, true},      {"a gamma shift", {}, {}, {1}, {}, true},
      {"a beta shift", {}, {}, {}, {-1}, true},
  };
  for (const Case& c : kCases) {
    // The body leaves through exit on each path: 0 when one layer became seven instructions, 3
    // when it did not. A refused case that slips through therefore ends with 0 or 3, not the
    // expected 1.
    const auto run = [&c] {
      LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT8);
      g.norm->gamma_values_ = c.gamma;
      g.norm->beta_values_ = c.beta;
      g.norm->gamma_shifts_ = c.gamma_shift;
      g.norm->beta_shifts_ = c.beta_shift;
      PassFixture f(kMarchV3E, {g.norm});
      std::exit(RunOnce(f) == 1 && f.pm->insts_.size() == 7 ? 0 : 3);
    };
    // Accepted cases run in a child process too, because the shared body ends by exiting.
    if (c.refused) {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                  "^unsupported model: layer \"ln\": a gamma_ other than 1 or a beta_, gamma_shift_ or beta_shift_ "
                  "other than 0, which the normalisation's steps do not apply\n")
          << c.name;
    } else {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << c.name;
    }
  }
}

// Two int16 layers around an int8 one in the first run, and another int16 layer in the second,
// must give a single warning between them.
TEST(PassTransformLayerNormDeathTest, TheInt16FormWarnsOnce) {
  // A fresh process: the warning is remembered process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first run lowers three layers into 21 instructions. One more layer makes 22 entries, and
  // lowering it gives 22 - 1 + 7 = 28. The pattern is anchored at both ends, so a second warning
  // line would not match.
  EXPECT_EXIT(
      {
        LayerNormGraph a = MakeLayerNorm("_a", ELEMENT_TYPE_INT16);
        LayerNormGraph b = MakeLayerNorm("_b", ELEMENT_TYPE_INT8);
        LayerNormGraph c = MakeLayerNorm("_c", ELEMENT_TYPE_INT16);
        PassFixture f(kMarchV31, {a.norm, b.norm, c.norm});
        const uint64_t first = RunOnce(f);
        LayerNormGraph d = MakeLayerNorm("_d", ELEMENT_TYPE_INT16);
        f.pm->insts_.push_back(d.norm);
        const uint64_t second = RunOnce(f);
        std::exit(first == 3 && second == 1 && f.pm->insts_.size() == 28 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "^WARNING: precision loss!!!\n$");
  // The flag is global to the process, so it is set back once the one test that needs a fresh
  // process is done.
  GTEST_FLAG_SET(death_test_style, "fast");
}

// The valid layer is built first and its two inputs are swapped afterwards, so the output and the
// layer's own settings stay correct and the type is what gets refused.
TEST(PassTransformLayerNormDeathTest, RefusedTypes) {
  struct Case {
    const char* name;
    uint32_t input_type;
    uint32_t table_type;
    const char* message;
  };
  // The first two cases pair a bad input with an int8 table, and the last pairs a good input with
  // a bad table, so each message can be traced to one cause.
  const Case kCases[] = {
      {"int32 input", ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT8, "internal error: LayerNorm is only support int8 or int16"},
      {"uint8 input", ELEMENT_TYPE_UINT8, ELEMENT_TYPE_INT8, "internal error: LayerNorm is only support int8 or int16"},
      {"int32 table", ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32,
       "unsupported model: layer \"ln\": the square-root table \"t\" has element type int32: table parameters are "
       "int16 values, or int8 bytes that write them as text"},
  };
  for (const Case& c : kCases) {
    EXPECT_DEATH(
        {
          LayerNormGraph g = MakeLayerNorm("", ELEMENT_TYPE_INT8);
          g.norm->inputs[0] = MakeFeature("bad", {1, 4, 4, 32}, c.input_type);
          g.norm->inputs[1] = MakeTable("t", c.table_type, 4);
          PassFixture f(kMarchV31, {g.norm});
          RunOnce(f);
        },
        c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace qxdk::testing
