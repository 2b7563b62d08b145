// The reverse builders of tile, matrix, reshape, warping and the other single-layer instructions:
// the layer class and tensors of each kind, the attributes taken from the instruction, and the
// instructions they refuse.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/convert/convert_ir.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk {
namespace {

using TensorList = std::vector<std::shared_ptr<Tensor>>;

// Turns single instructions back into layers and compares the result field by field. Small
// factories make an instruction with fresh tensors, and Fixture puts it in a one-element list and
// starts a converter on that list. One test runs the converter over the whole list with Convert;
// the others call a single Build method, mostly through Only, which checks that one layer came
// back and casts it to its class. Refusals that end the process run as death tests expecting exit
// code 2 and the exact error text. A converter remembers the tensors it has converted, so a
// changed instruction gets a new Fixture.
std::shared_ptr<Tensor> InstFeature(const std::string& name, std::vector<uint32_t> dims,
                                    uint32_t type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kTensorFeature, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(std::move(dims));
  return t;
}

// An int8 map of 1x8x8x8, for tensors whose shape does not matter to the test.
std::shared_ptr<Tensor> Map8(const std::string& name) { return InstFeature(name, {1, 8, 8, 8}); }

// An instruction list with its reverse converter; the builders are called on the converter.
struct Fixture {
  explicit Fixture(std::shared_ptr<Inst> inst) : insts{std::move(inst)} {}
  // Must stay declared before the converter: members are initialised in declaration order, and the
  // converter is constructed from this list. The list shares the instruction with the test, so a
  // field the test changes later is also changed here.
  std::vector<std::shared_ptr<Inst>> insts;
  ConvertIR converter{insts};
};

// The one layer of a builder's list, as its class (null for another class).
template <typename LayerT>
std::shared_ptr<const LayerT> Only(const ConvertIR::LayerList& layers) {
  // This check does not stop the function. With an empty list, at(0) below throws
  // std::out_of_range; with several layers the failure is recorded and the first one is still
  // examined.
  EXPECT_EQ(layers.size(), 1u);
  auto layer = std::dynamic_pointer_cast<const LayerT>(layers.at(0));
  // Throwing instead of handing back a null pointer lets callers dereference the result in the
  // same expression.
  if (layer == nullptr) throw std::logic_error("the layer is of another class");
  return layer;
}

// A new instruction on each call, so a test can change its flags without affecting other cases.
// Neither matrix is transposed here, and the inner sizes agree at 8.
std::shared_ptr<GemmInst> Gemm() {
  // A: 4 rows of 8, B: 8 rows of 6; the product is 4 rows of 6.
  return std::make_shared<GemmInst>("mm", TensorList{InstFeature("a", {1, 1, 4, 8}), InstFeature("b", {1, 1, 8, 6})},
                                    TensorList{InstFeature("ab", {1, 1, 4, 6})}, 1, 0, false, false);
}

// The level lists are passed in descending order, {3, 1} and {2, 0}, while the output tensors go
// upwards, images first. A layer that came back with the lists in the order given here would fail
// the ordering test.
std::shared_ptr<OpticalPyramidInst> Pyramid() {
  // Levels 1 and 3 as images, 0 and 2 as gradients: four outputs.
  return std::make_shared<OpticalPyramidInst>(
      "pyr", TensorList{InstFeature("grey", {1, 64, 64, 1})},
      TensorList{InstFeature("s1", {1, 32, 32, 1}), InstFeature("s3", {1, 8, 8, 1}), InstFeature("g0", {1, 64, 64, 2}),
                 InstFeature("g2", {1, 16, 16, 2})},
      std::vector<int32_t>{3, 1}, std::vector<int32_t>{2, 0}, 3, 2, 4, "uint8", "int16");
}

// Input and output have the same shape whatever the dimension. The factory also accepts a negative
// dimension, because the refusal belongs to the builder.
std::shared_ptr<MeanInst> Mean(int32_t dim) { return std::make_shared<MeanInst>("mean", dim, Map8("x"), Map8("y")); }

// Both tensors hold 128 elements: 4 x 4 x 8 and 2 x 2 x 32. The mode is written straight into the
// field, so codes without a meaning, such as -1 and 13, can be set too.
std::shared_ptr<ReshapeInst> Reshape(int32_t mode) {
  auto reshape = std::make_shared<ReshapeInst>("rs", InstFeature("x", {1, 4, 4, 8}), InstFeature("y", {1, 2, 2, 32}));
  reshape->reshape_mode_ = mode;
  return reshape;
}

kernel::SQuantiParam Requantisation() {
  kernel::SQuantiParam q;
  // The two shift arrays have the same length but different values, so a builder that mixed up the
  // accumulator shift and the output shift would be noticed.
  q.accu_right_shift = {3, 4};
  q.output_scale = {100, 200};
  q.output_right_shift = {7, 8};
  q.bias_left_shift = {1};  // not carried by these layers
  return q;
}

// Every kind becomes one layer of its class, named after the instruction, over the layer
// tensors of its own tensors in order, all four-dimensional.
TEST(ReverseSingleLayerBuildersTest, EachKindBecomesOneLayerOverItsTensors) {
  struct Case {
    const char* name;
    // A factory and not a finished instruction, so the instruction is made when the loop reaches
    // its case.
    std::function<std::shared_ptr<Inst>()> make;
    qxir::Layer::layer_type_t want;
  };
  const Case kCases[] = {
      {"tile with three inputs",
       [] {
         // Three maps 8 wide, side by side, give a width of 3 x 8 = 24. All three have the same
         // shape, so a wrong order shows only in the pointer comparison further down, not in the
         // shapes.
         return std::make_shared<TileInst>("t", TensorList{Map8("a"), Map8("b"), Map8("c")},
                                           TensorList{InstFeature("y", {1, 8, 24, 8})});
       },
       qxir::Layer::Tile},
      {"gemm", [] { return Gemm(); }, qxir::Layer::GEMM},
      {"gemm with requantisation",
       [] {
         auto gemm = Gemm();
         // The instruction class is the same as in the previous case. The presence of
         // requantisation parameters is what changes the expected layer from GEMM to SGemm.
         gemm->SetSQuantiParam(Requantisation());
         return gemm;
       },
       qxir::Layer::SGemm},
      {"reshape", [] { return Reshape(0); }, qxir::Layer::Reshape},
      {"warping",
       [] {
         // The field has 2 channels against 8 in the map, so swapped inputs would fail the shape
         // check as well as the pointer check.
         return std::make_shared<WarpingInst>("w", Map8("x"), InstFeature("field", {1, 8, 8, 2}), Map8("y"));
       },
       qxir::Layer::Warping},
      {"rle", [] { return std::make_shared<RleInst>("rle", TensorList{Map8("x")}, TensorList{Map8("y")}); },
       qxir::Layer::RLE},
      {"mean", [] { return Mean(0); }, qxir::Layer::MEAN},
      {"mean with requantisation",
       [] {
         // The same choice as for gemm: with requantisation parameters a mean becomes SMEAN,
         // without them MEAN.
         auto mean = Mean(3);
         mean->SetSQuantiParam(Requantisation());
         return mean;
       },
       qxir::Layer::SMEAN},
      {"dilate",
       [] {
         return std::make_shared<DilateInst>("d", Map8("x"), Map8("y"), HwPair<uint32_t>{3, 3}, ELEMENT_TYPE_INT8);
       },
       qxir::Layer::DILATE},
      {"int8 to uint8",
       [] {
         return std::make_shared<ConvertBetweenInt8AndUint8>(
             "cv", TensorList{Map8("x")}, TensorList{InstFeature("y", {1, 8, 8, 8}, ELEMENT_TYPE_UINT8)});
       },
       qxir::Layer::CONVERT_BETWEEN_INT8_AND_UINT8},
      {"pad",
       [] {
         // The pad amounts are left as the constructor sets them. This case looks at class, name
         // and tensors, and PadModeValueAndAmounts covers the amounts.
         return std::make_shared<PadInst>("p", Map8("x"), InstFeature("y", {1, 10, 10, 8}));
       },
       qxir::Layer::PAD},
      {"optical pyramid with four outputs", [] { return Pyramid(); }, qxir::Layer::OpticalPyramid},
      {"shuffle",
       [] {
         return std::make_shared<ShuffleInst>("sh", Map8("x"), Map8("y"), std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1, 0});
       },
       qxir::Layer::TnxQuantiShuffle},
      {"relu x", [] { return std::make_shared<ReluX>("r6", TensorList{Map8("x")}, TensorList{Map8("y")}); },
       qxir::Layer::ReLUX},
  };
  for (const auto& c : kCases) {
    Fixture f(c.make());
    // Refers into the fixture's list, so it is valid for as long as f lives, which is this loop
    // pass.
    const Inst& inst = *f.insts[0];
    // Goes through the converter's own choice of builder by instruction kind, which the tests that
    // call a Build method directly do not exercise.
    const auto layers = f.converter.Convert();
    // A fatal check, because the next line indexes the first layer.
    ASSERT_EQ(layers.size(), 1u) << c.name;
    const std::shared_ptr<qxir::Layer>& layer = layers[0];
    EXPECT_EQ(layer->GetLayerType(), c.want) << c.name;
    EXPECT_EQ(layer->name, inst.name) << c.name;
    // The counts are compared with fatal checks because the loops below run to the instruction's
    // counts and index the layer's lists with them.
    ASSERT_EQ(layer->input_tensors.size(), inst.inputs.size()) << c.name;
    ASSERT_EQ(layer->output_tensors.size(), inst.outputs.size()) << c.name;
    const auto same = [&](const std::shared_ptr<qxir::Tensor>& back, const std::shared_ptr<Tensor>& source) {
      // Compares pointers, not contents. Converting the source tensor a second time must return
      // the very tensor the layer holds, which shows that the converter keeps one layer tensor for
      // one instruction tensor.
      EXPECT_EQ(back, ConvertTensorBack(f.converter, source, FEATURE)) << c.name << ": " << source->name;
      const T4<uint32_t>& d = source->GetRealDim();
      // The layer's shape is a plain vector in the order n, h, w, c, always with four entries. For
      // the tile output that is {1, 8, 24, 8}.
      EXPECT_EQ(back->shape, (std::vector<uint32_t>{d.n, d.h, d.w, d.c})) << c.name << ": " << source->name;
    };
    for (size_t i = 0; i < inst.inputs.size(); ++i) same(layer->input_tensors[i], inst.inputs[i]);
    for (size_t i = 0; i < inst.outputs.size(); ++i) same(layer->output_tensors[i], inst.outputs[i]);
  }
}

TEST(ReverseSingleLayerBuildersTest, GemmCarriesItsFlagsAndRequantisation) {
  auto gemm = Gemm();
  gemm->alpha_ = 3;  // distinct values show where each field comes from
  gemm->beta_ = -5;
  // The tensors keep their 4x8 and 8x6 shapes although the flag now turns A round. The flag is
  // expected to be carried over as it is.
  gemm->transpose_a_ = true;
  {
    // The block ends this fixture before the instruction is changed, so the second half starts
    // with a converter that has seen nothing.
    Fixture f(gemm);
    const auto plain = Only<qxir::GemmLayer>(f.converter.BuildGemm(*gemm));
    EXPECT_EQ(plain->GetLayerType(), qxir::Layer::GEMM);
    EXPECT_EQ(plain->alpha_, 3);
    EXPECT_EQ(plain->beta_, -5);
    EXPECT_TRUE(plain->is_transa_);
    EXPECT_FALSE(plain->is_transb_);
  }
  gemm->SetSQuantiParam(Requantisation());
  // The two flags change places compared with the first half. Between them the halves show that
  // neither flag is fixed and that a and b are not crossed.
  gemm->transpose_a_ = false;
  gemm->transpose_b_ = true;
  Fixture f(gemm);
  const auto quantised = Only<qxir::SGemmLayer>(f.converter.BuildGemm(*gemm));
  EXPECT_EQ(quantised->alpha_, 3);
  EXPECT_EQ(quantised->beta_, -5);
  EXPECT_FALSE(quantised->is_transa_);
  EXPECT_TRUE(quantised->is_transb_);
  EXPECT_FALSE(quantised->enable_rounding_);
  // The arrays are carried over whole and in order, with both entries, and not reduced to their
  // first value.
  EXPECT_EQ(quantised->output_scale_, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(quantised->accu_right_shift_, (std::vector<int8_t>{3, 4}));
  EXPECT_EQ(quantised->output_right_shift_, (std::vector<int8_t>{7, 8}));
}

TEST(ReverseSingleLayerBuildersTest, ReshapeModesFactorsAndTargetShape) {
  struct Case {
    int32_t mode;
    int32_t want;
  };
  // Pairs of instruction code and layer code. The numbering is not kept and does not even keep its
  // order: 1 becomes 6 while 2 becomes 1. The codes between 0 and 12 that are absent here are the
  // ones the death test below expects to be refused.
  const Case kCases[] = {{0, 0}, {1, 6}, {2, 1}, {4, 2}, {9, 3}, {11, 4}, {12, 5}};
  for (const auto& c : kCases) {
    auto reshape = Reshape(c.mode);
    // Must equal the shape of the output y, because mode 9 is refused when the two differ. The
    // other modes ignore it.
    reshape->reshape_shape_ = T4<uint32_t>(1, 2, 2, 32);
    reshape->factor_h_ = 0;
    reshape->factor_w_ = 255;  // the largest factor a byte holds is kept as it is
    Fixture f(reshape);
    const auto layer = Only<qxir::ReshapeLayer>(f.converter.BuildReshape(*reshape));
    EXPECT_EQ(layer->mode, c.want) << "mode " << c.mode;
    // The pair is height first, then width. The values 0 and 255 are the two ends of the byte's
    // range, and being different they also reveal a swap.
    EXPECT_EQ(layer->factor, (std::pair<uint8_t, uint8_t>{0, 255})) << "mode " << c.mode;
    // Only the reinterpreting cast carries its target shape.
    const std::vector<uint32_t> want_shape = c.mode == 9 ? std::vector<uint32_t>{1, 2, 2, 32} : std::vector<uint32_t>{};
    EXPECT_EQ(layer->output_shape, want_shape) << "mode " << c.mode;
  }

  // The layer part alone keeps mode 0, no factors and no shape whatever the instruction holds.
  auto reshape = Reshape(9);
  reshape->reshape_shape_ = T4<uint32_t>(1, 2, 2, 32);
  Fixture f(reshape);
  const auto part = f.converter.BuildReshapeLayer(*reshape);
  EXPECT_EQ(part->mode, 0);
  EXPECT_EQ(part->factor, (std::pair<uint8_t, uint8_t>{0, 0}));
  EXPECT_TRUE(part->output_shape.empty());
}

// EXPECT_EXIT runs its statement in a child process and matches the pattern against what the child
// wrote to stderr. The anchors at both ends of the patterns leave no room for further output
// before or after the message.
TEST(ReverseSingleLayerBuildersDeathTest, ReshapesWithoutLayerIr) {
  const std::pair<int32_t, const char*> kRefused[] = {
      {3, "FROM_1x1x2C_TO_1x2xC_CONSECUTIVE"},
      {5, "FROM_1x1x4C_TO_1x4xC_interleaved"},
      {6, "REINTERPRET_CAST"},
      {7, "DOUBLE_H_INTERLEAVED"},
      {8, "DOUBLE_W_INTERLEAVED"},
      {10, "CAST_TO_ANOTHER_TYPE_AND_RESHAPE_C"},
  };
  for (const auto& [mode, name] : kRefused) {
    auto reshape = Reshape(mode);
    Fixture f(reshape);
    EXPECT_EXIT(f.converter.BuildReshape(*reshape), ::testing::ExitedWithCode(2),
                std::string("^ERROR: cannot convert reshape with mode ") + name + "\n$")
        << mode;
  }
  // A code without a name is named by its number.
  for (int32_t mode : {-1, 13}) {
    // These lie just outside 0 to 12, the range of codes that are either converted or refused by
    // name in these tests.
    auto reshape = Reshape(mode);
    Fixture f(reshape);
    EXPECT_EXIT(f.converter.BuildReshape(*reshape), ::testing::ExitedWithCode(2),
                "^ERROR: cannot convert reshape with mode " + std::to_string(mode) + "\n$")
        << mode;
  }

  // The target shape of the reinterpreting cast must be the output's, in each dimension.
  for (const T4<uint32_t>& target :
       {T4<uint32_t>(2, 2, 2, 32), T4<uint32_t>(1, 1, 2, 32), T4<uint32_t>(1, 2, 1, 32), T4<uint32_t>(1, 2, 2, 16)}) {
    // Each target differs from the output's 1x2x2x32 in a single dimension, in the order n, h, w,
    // c. A comparison that left out one dimension would let exactly one of these through.
    auto reshape = Reshape(9);
    reshape->reshape_shape_ = target;
    Fixture f(reshape);
    EXPECT_EXIT(f.converter.BuildReshape(*reshape), ::testing::ExitedWithCode(2),
                "^ERROR: reshape with mode NHWC_REINTERPRET_CAST output shape not match to output tensor shape\n$")
        << target.ToShapeString();
  }

  // A factor that does not fit the layer's byte is refused, not cut to its low bits.
  auto tall = Reshape(0);
  // The low 8 bits of 300 are 44, a believable factor, so cutting it would give a wrong layer
  // without any sign of it.
  tall->factor_h_ = 300;
  Fixture f_tall(tall);
  EXPECT_EXIT(f_tall.converter.BuildReshape(*tall), ::testing::ExitedWithCode(2),
              "^ERROR: rs reshape factor 300 does not fit in 8 bits\n$");
  auto wide = Reshape(2);
  // The first value past the byte's range; its low 8 bits are 0. Mode 2 itself can be converted,
  // so the refusal comes from the factor.
  wide->factor_w_ = 256;
  Fixture f_wide(wide);
  EXPECT_EXIT(f_wide.converter.BuildReshape(*wide), ::testing::ExitedWithCode(2),
              "^ERROR: rs reshape factor 256 does not fit in 8 bits\n$");
}

TEST(ReverseSingleLayerBuildersTest, WarpingFieldsAndUint8Flags) {
  struct Case {
    bool in_uint8, out_uint8, want_uint8_mode;
  };
  // The full truth table: the combined uint8 mode is set when input and output are both uint8, and
  // one of them alone is not enough.
  const Case kCases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : kCases) {
    auto warp = std::make_shared<WarpingInst>("w", Map8("x"), InstFeature("field", {1, 8, 8, 2}), Map8("y"));
    warp->warping_mode_ = 1;
    warp->stride_h_ = 2;
    warp->stride_w_ = 3;
    // The instruction's padding comes back as the layer's mapping offset. The negative values show
    // that the sign survives.
    warp->pad_h_ = -1;
    warp->pad_w_ = -2;
    warp->kernel_h_ = 5;
    warp->kernel_w_ = 7;
    // The first two parameters become the padding values, 11 for padding_value and 12 for
    // padding_value_uv.
    warp->warping_param_a_ = 11;
    warp->warping_param_b_ = 12;
    // Parameters d and e are both 1 here, and together they must give NEAREST interpolation and
    // BOUNDARY padding.
    warp->warping_param_d_ = 1;
    warp->warping_param_e_ = 1;
    warp->map_order_yx_ = true;
    warp->warping_flag_ = 0;
    warp->is_input_uint8_ = c.in_uint8;
    warp->is_output_uint8_ = c.out_uint8;
    Fixture f(warp);
    const auto layer = Only<qxir::WarpingLayer>(f.converter.BuildWarping(*warp));
    // The four cases share all the checks below, so the label tells in a failure which combination
    // was running.
    const std::string label =
        std::string("in ") + (c.in_uint8 ? "uint8" : "int8") + ", out " + (c.out_uint8 ? "uint8" : "int8");
    EXPECT_EQ(layer->is_input_uint8, c.in_uint8) << label;
    EXPECT_EQ(layer->is_output_uint8, c.out_uint8) << label;
    EXPECT_EQ(layer->is_uint8_mode, c.want_uint8_mode) << label;
    EXPECT_EQ(layer->mode, qxir::WarpingLayer::DFCONV) << label;
    EXPECT_EQ(layer->stride, (qxir::SpatialPair{2, 3})) << label;
    EXPECT_EQ(layer->mapping_offset, (qxir::SpatialPair{-1, -2})) << label;
    EXPECT_EQ(layer->kernel_shape, (qxir::SpatialPair{5, 7})) << label;
    EXPECT_EQ(layer->padding_value, 11) << label;
    EXPECT_EQ(layer->padding_value_uv, 12) << label;
    EXPECT_EQ(layer->interpolation_mode, qxir::WarpingLayer::NEAREST) << label;
    EXPECT_EQ(layer->pad_mode, qxir::WarpingLayer::BOUNDARY) << label;
    EXPECT_TRUE(layer->is_mapping_y_then_x) << label;
    EXPECT_FALSE(layer->enable_rounding) << label;
  }
}

TEST(ReverseSingleLayerBuildersTest, MeanDimensionAndRequantisation) {
  auto plain = Mean(0);
  Fixture f_plain(plain);
  // 0 is the smallest dimension that is accepted; the next test shows -1 being refused.
  EXPECT_EQ(Only<qxir::MeanLayer>(f_plain.converter.BuildMean(*plain))->dim, 0);

  auto quantised = Mean(2);
  quantised->SetSQuantiParam(Requantisation());
  Fixture f(quantised);
  const auto layer = Only<qxir::SMeanLayer>(f.converter.BuildMean(*quantised));
  EXPECT_EQ(layer->dim, 2);
  EXPECT_EQ(layer->output_scale, (std::vector<int32_t>{100, 200}));
  EXPECT_EQ(layer->accu_right_shift, (std::vector<int8_t>{3, 4}));
  EXPECT_EQ(layer->output_right_shift, (std::vector<int8_t>{7, 8}));
}

// Unlike the refusals in the death tests, this one is an exception, so it can be caught and
// examined in the test's own process.
TEST(ReverseSingleLayerBuildersTest, NegativeMeanDimensionThrowsTheInternalErrorText) {
  auto mean = Mean(-1);
  Fixture f(mean);
  try {
    f.converter.BuildMean(*mean);
    // Reached when the builder returns normally; without it a missing check would let the test
    // pass.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text carries forty hex digits and a line number that differ between builds, so the
    // pattern leaves them open. regex_match must cover the whole text, including the space and the
    // newline at its end.
    const std::regex want(
        "file=[0-9a-f]{40}:[0-9]+, in <>, internal error: Wrong dim given, dim should larger or equal to 0\n"
        "Please contact QXDK team \n");
    EXPECT_TRUE(std::regex_match(e.what(), want)) << e.what();
  }
  // Nothing was converted before the check.
  EXPECT_TRUE(f.converter.tensor_map().empty());
}

TEST(ReverseSingleLayerBuildersTest, DilateKernelAndElementTypeName) {
  struct Case {
    uint32_t type;
    const char* want;
  };
  // An unknown element type has a name and is converted, while bool8 is refused; see
  // ValuesWithoutLayerIr.
  const Case kCases[] = {{ELEMENT_TYPE_INT8, "int8"},   {ELEMENT_TYPE_UINT8, "uint8"},
                         {ELEMENT_TYPE_INT16, "int16"}, {ELEMENT_TYPE_FLOAT32, "float32"},
                         {ELEMENT_TYPE_UINT4, "uint4"}, {ELEMENT_TYPE_UNKNOWN, "unknown"}};
  for (const auto& c : kCases) {
    // The kernel sides differ, 3 high and 2 wide, so a swap would show.
    auto dilate = std::make_shared<DilateInst>("d", Map8("x"), Map8("y"), HwPair<uint32_t>{3, 2}, c.type);
    Fixture f(dilate);
    const auto layer = Only<qxir::DilateLayer>(f.converter.BuildDilate(*dilate));
    EXPECT_EQ(layer->element_type_, c.want);
    EXPECT_EQ(layer->kernel, (qxir::SpatialPair{3, 2})) << c.want;
  }
}

TEST(ReverseSingleLayerBuildersTest, PadModeValueAndAmounts) {
  // Both modes keep their number in the layer, unlike the reshape modes. Mode 2 is refused in
  // ValuesWithoutLayerIr.
  for (int32_t mode : {0, 1}) {
    auto pad = std::make_shared<PadInst>("p", Map8("x"), InstFeature("y", {1, 11, 10, 8}));
    pad->pad_mode_ = mode;
    pad->pad_value_ = -7;
    // The amounts are in the order n, h, w, c and fit the tensors: the height is 8 + 1 + 2 = 11
    // and the width 8 + 2 + 0 = 10.
    pad->pad_before_ = {0, 1, 2, 0};
    pad->pad_after_ = {0, 2, 0, 0};
    Fixture f(pad);
    const auto layer = Only<qxir::PadLayer>(f.converter.BuildPad(*pad));
    EXPECT_EQ(layer->mode, mode);
    EXPECT_EQ(layer->constant_value, -7) << mode;
    EXPECT_EQ(layer->pad_before, (std::vector<uint32_t>{0, 1, 2, 0})) << mode;
    EXPECT_EQ(layer->pad_after, (std::vector<uint32_t>{0, 2, 0, 0})) << mode;
  }
}

TEST(ReverseSingleLayerBuildersTest, OpticalPyramidLevelsInAscendingOrder) {
  auto pyramid = Pyramid();
  pyramid->fold_channels = 1;
  Fixture f(pyramid);
  const auto layer = Only<qxir::OpticalPyramidLayer>(f.converter.BuildOpticalPyramid(*pyramid));
  // The factory passed {3, 1} and {2, 0}; the layer must list both in ascending order, matching
  // the order of the output tensors.
  EXPECT_EQ(layer->scalar_outputs_, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(layer->grad_outputs_, (std::vector<int32_t>{0, 2}));
  EXPECT_TRUE(layer->pyramid_config_.empty());
  EXPECT_EQ(layer->pyramid_level_, 3);
  EXPECT_EQ(layer->padding_pixel_, 2);
  EXPECT_EQ(layer->border_mode_, qxir::OpticalPyramidLayer::BORDER_CONSTANT);
  EXPECT_EQ(layer->scalar_element_type_, "uint8");
  EXPECT_EQ(layer->gradient_element_type_, "int16");
  EXPECT_EQ(layer->input_mode_, qxir::OpticalPyramidLayer::FOLD_W_TO_C_4);

  // The instruction was constructed with "uint8", yet clearing this flag alone gives "int8". The
  // layer's type name is thus derived from the flag.
  pyramid->scalar_unsigned = 0;
  Fixture f_signed(pyramid);
  EXPECT_EQ(Only<qxir::OpticalPyramidLayer>(f_signed.converter.BuildOpticalPyramid(*pyramid))->scalar_element_type_,
            "int8");
}

TEST(ReverseSingleLayerBuildersTest, ShuffleIndexAndClipValue) {
  // Neighbours are swapped, so an index that was left out or filled in as 0 to 7 would not match.
  const std::vector<int32_t> index = {1, 0, 3, 2, 5, 4, 7, 6};
  auto shuffle = std::make_shared<ShuffleInst>("sh", Map8("x"), Map8("y"), index);
  Fixture f_shuffle(shuffle);
  EXPECT_EQ(Only<qxir::ShuffleLayer>(f_shuffle.converter.BuildShuffle(*shuffle))->shuffle_index, index);

  auto relu = std::make_shared<ReluX>("r6", TensorList{Map8("x")}, TensorList{Map8("y")});
  relu->relu_max_ = 6;
  Fixture f_relu(relu);
  EXPECT_EQ(Only<qxir::ReluX>(f_relu.converter.BuildReluX(*relu))->x, 6u);
}

TEST(ReverseSingleLayerBuildersTest, SoftmaxLayerPartTakesOnlyThePreserveShapeFlag) {
  for (bool preserve : {false, true}) {
    auto softmax = std::make_shared<SoftmaxOutputInst>("sm", TensorList{Map8("x")}, TensorList{Map8("y")});
    softmax->preserve_shape_ = !preserve;  // the argument decides, not the field
    // From here on the instruction gets values that differ from what the layer must show, so
    // anything the builder copied over would fail one of the checks below.
    softmax->max_value_only_ = 1;
    softmax->exp_table_ = {1, 2, 3};
    softmax->exp_shift_ = 4;
    softmax->SetSQuantiParam(Requantisation());
    Fixture f(softmax);
    // Returns the layer itself and not a list, which is why Only is not used here.
    const auto layer = f.converter.BuildSoftmaxLayer(*softmax, preserve);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->name, "sm");
    EXPECT_EQ(layer->GetLayerType(), qxir::Layer::Softmax);
    EXPECT_EQ(layer->preserve_shape, preserve);
    // The instruction holds 1 for this, a table of three entries, a shift of 4 and requantisation
    // arrays. The layer part must show none of them.
    EXPECT_FALSE(layer->max_value_only);
    EXPECT_FALSE(layer->table_param_is_str);
    EXPECT_TRUE(layer->exp_table.empty());
    EXPECT_EQ(layer->exp_shift, 0);
    EXPECT_EQ(layer->middle_right_shift, 0);
    EXPECT_TRUE(layer->output_scale.empty());
    EXPECT_TRUE(layer->accu_right_shift.empty());
    EXPECT_TRUE(layer->output_right_shift.empty());
    EXPECT_FALSE(layer->enable_rounding);
    EXPECT_EQ(layer->round_mode, qxir::round_mode_t::UNSET);
    EXPECT_EQ(layer->input_tensors.at(0), ConvertTensorBack(f.converter, softmax->inputs[0], FEATURE));
    EXPECT_EQ(layer->output_tensors.at(0), ConvertTensorBack(f.converter, softmax->outputs[0], FEATURE));
  }
}

TEST(ReverseSingleLayerBuildersDeathTest, ValuesWithoutLayerIr) {
  auto bool8 = std::make_shared<DilateInst>("d", Map8("x"), Map8("y"), HwPair<uint32_t>{3, 3}, ELEMENT_TYPE_BOOL8);
  Fixture f_dilate(bool8);
  EXPECT_EXIT(f_dilate.converter.BuildDilate(*bool8), ::testing::ExitedWithCode(2),
              "^ERROR: unknown qxir tensor element type bool8\n$");

  auto pad = std::make_shared<PadInst>("p", Map8("x"), Map8("y"));
  // The first code after the two that PadModeValueAndAmounts converts.
  pad->pad_mode_ = 2;
  Fixture f_pad(pad);
  EXPECT_EXIT(f_pad.converter.BuildPad(*pad), ::testing::ExitedWithCode(2),
              "^ERROR: pad layer p has unknown pad mode 2\n$");
}

TEST(ReverseSingleLayerBuildersDeathTest, TensorCounts) {
  struct Case {
    const char* name;
    // A finished instruction, not a factory. The build functions add or remove tensors on it, but
    // they run in the child process of EXPECT_EXIT, so this copy stays as it was made.
    std::shared_ptr<Inst> inst;
    std::function<void(ConvertIR&, Inst&)> build;
    const char* want;
  };
  const Case kCases[] = {
      {"tile with two outputs",
       std::make_shared<TileInst>("t", TensorList{Map8("x")}, TensorList{Map8("y"), Map8("z")}),
       [](ConvertIR& c, Inst& i) { c.BuildTile(dynamic_cast<TileInst&>(i)); },
       "^ERROR: t has 2 outputs, should be 1\n$"},
      {"warping with one input", std::make_shared<WarpingInst>("w", Map8("x"), Map8("field"), Map8("y")),
       [](ConvertIR& c, Inst& i) {
         // The constructor takes the map and the field as separate arguments, so a warping with
         // one input is made by removing the field afterwards.
         i.inputs.pop_back();
         c.BuildWarping(dynamic_cast<WarpingInst&>(i));
       },
       "^ERROR: w has 1 inputs, should be 2\n$"},
      {"reshape with two inputs", Reshape(0),
       [](ConvertIR& c, Inst& i) {
         i.inputs.push_back(Map8("extra"));
         c.BuildReshape(dynamic_cast<ReshapeInst&>(i));
       },
       "^ERROR: rs has 2 inputs, should be 1\n$"},
      {"mean with two outputs, checked before its dimension", Mean(-1),
       [](ConvertIR& c, Inst& i) {
         // The instruction now has two faults, the extra output and the dimension of -1. The count
         // message with exit code 2, in place of the exception, shows which check comes first.
         i.outputs.push_back(Map8("extra"));
         c.BuildMean(dynamic_cast<MeanInst&>(i));
       },
       "^ERROR: mean has 2 outputs, should be 1\n$"},
      {"relu x with two inputs", std::make_shared<ReluX>("r", TensorList{Map8("a"), Map8("b")}, TensorList{Map8("y")}),
       [](ConvertIR& c, Inst& i) { c.BuildReluX(dynamic_cast<ReluX&>(i)); }, "^ERROR: r has 2 inputs, should be 1\n$"},
      {"optical pyramid with two inputs", Pyramid(),
       [](ConvertIR& c, Inst& i) {
         i.inputs.push_back(Map8("extra"));
         c.BuildOpticalPyramid(dynamic_cast<OpticalPyramidInst&>(i));
       },
       "^ERROR: pyr has 2 inputs, should be 1\n$"},
  };
  for (const auto& c : kCases) {
    Fixture f(c.inst);
    EXPECT_EXIT(c.build(f.converter, *c.inst), ::testing::ExitedWithCode(2), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
