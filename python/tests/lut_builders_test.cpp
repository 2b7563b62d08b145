// The softmax and lookup-table constructors, with the layers they register read back from the
// context and, for the table layers, from a saved file.
#include "python/lut_builders.h"

#include <gtest/gtest.h>

#include "python/model.h"
#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/lut_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/zoned_lut_layers.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// These tests call the softmax and table-layer constructors and read back the attributes, output
// shapes and element types they registered in the shared context. Table layers also go through
// SavedAndLoaded, which writes the model to a file, empties the context and loads the file, so
// that the comparison covers the stored form too. Refused calls are checked by their message and
// by what they leave registered, because a later call in the same test may use the same names
// again.
class LutBuildersTest : public testing_support::BuilderTest {
 protected:
  // The layer of `output` after the model is saved and read back into a fresh context.
  template <class Kind>
  std::shared_ptr<Kind> SavedAndLoaded(const std::string& output) {
    // The model is saved before the context is cleared, because its layers and tensors live there.
    Model(Names{output}).SerializeToFile(dir_.File("m.qxir"));
    // Once the context is empty, a layer found by name can only come from the file.
    CleanUpContext();
    Model loaded;
    loaded.DeserializeFromFile(dir_.File("m.qxir"));
    EXPECT_EQ(loaded.layer_names.size(), 1u);
    // The EXPECT above does not stop on failure, so at() guards the access when no layer was
    // loaded.
    return LayerAs<Kind>(loaded.layer_names.at(0));
  }

  // Google Test creates a new fixture for each test, so every test has its own directory. Repeated
  // saves within a test overwrite the same file.
  qxdk::ScopedTempDir dir_;
};

TEST_F(LutBuildersTest, SoftmaxShapes) {
  T("x", {1, 4, 4, 8});
  T("flat", {3, 8});
  struct Case {
    bool preserve, max_only;
    Shape shape;
  };
  // Without preserve the 4 * 4 * 8 = 128 values are flattened into the last dimension. With
  // max_only the last dimension shrinks to 1 in either form.
  const Case cases[] = {
      {true, false, {1, 4, 4, 8}},
      {true, true, {1, 4, 4, 1}},
      {false, false, {1, 1, 1, 128}},
      {false, true, {1, 1, 1, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one context, so each needs its own layer and output name.
    const std::string name = "s" + std::to_string(n++);
    EXPECT_EQ(ShapeOf(CreateSoftmax("x", name, c.preserve, c.max_only, {}, 0, 0, "int8", name, true, {}, {}, {})),
              c.shape);
  }
  EXPECT_EQ(ShapeOf(CreateSoftmax("flat", "rank2", true, false, {}, 0, 0, "int8", "rank2", true, {}, {}, {})),
            (Shape{3, 8}));
  // A rank-2 input works in the plain form above, but the max-only and flattening forms read
  // dimensions that it lacks.
  EXPECT_THROW(CreateSoftmax("flat", "m", true, true, {}, 0, 0, "int8", "m", true, {}, {}, {}), std::out_of_range);
  EXPECT_THROW(CreateSoftmax("flat", "m", false, false, {}, 0, 0, "int8", "m", true, {}, {}, {}), std::out_of_range);
  // The shape is worked out before the output is registered, so the failed calls leave no "m"
  // behind.
  EXPECT_THROW(LookupTensorByName("m"), std::runtime_error);
}

TEST_F(LutBuildersTest, SoftmaxAttributes) {
  T("x", {1, 4, 4, 8}, "int16");
  T("t1", {256});
  // Shifts are narrowed to 8 bits and wrap around: 200 becomes 200 - 256 = -56, -129 becomes -129
  // + 256 = 127, and 300 becomes 300 - 256 = 44. Values already in range, such as -1 and 127, stay
  // as they are.
  CreateSoftmax("x", "s", true, false, {1, 2}, 200, -129, "int8", "o", false, {7}, {300, -1}, {127});
  auto layer = LayerAs<qxir::SoftmaxLayer>("s");
  EXPECT_EQ(layer->exp_table, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(layer->exp_shift, -56);
  EXPECT_EQ(layer->middle_right_shift, 127);
  EXPECT_EQ(layer->output_scale, std::vector<std::int32_t>{7});
  EXPECT_EQ(layer->accu_right_shift, (qxir::ShiftVector{44, -1}));
  EXPECT_EQ(layer->output_right_shift, qxir::ShiftVector{127});
  EXPECT_EQ(layer->round_mode, qxir::round_mode_t::FLOOR);
  EXPECT_FALSE(layer->table_param_is_str);

  CreateSoftmaxWithTable("x", "t1", "null", "st", false, false, {}, 0, 0, "int8", "ot", true, true, {}, {}, {});
  auto table = LayerAs<qxir::SoftmaxLayer>("st");
  // The absent table keeps its place as a null entry, so the input positions stay fixed. The size
  // is asserted because the next lines index into the list.
  ASSERT_EQ(table->input_tensors.size(), 3u);
  EXPECT_EQ(table->input_tensors[1], LookupTensorByName("t1"));
  EXPECT_EQ(table->input_tensors[2], nullptr);
  EXPECT_TRUE(table->table_param_is_str);
  EXPECT_EQ(table->round_mode, qxir::round_mode_t::ROUND);
  EXPECT_EQ(ShapeOf("ot"), (Shape{1, 1, 1, 128}));  // from the feature alone
  // "null" may stand for a table but not for the feature at position 0.
  EXPECT_EQ(MessageOf([] {
              CreateSoftmaxWithTable("null", "t1", "t1", "n", true, false, {}, 0, 0, "int8", "on", true, true, {}, {},
                                     {});
            }),
            "n: input 0 must not be \"null\"");

  // This constructor takes the output name before the layer name, the reverse of the ones above.
  CreateSoftmaxQ7Q7A("x", "oq", "q", {5}, true);
  auto q7 = LayerAs<qxir::SoftmaxLayer>("q");
  EXPECT_TRUE(q7->preserve_shape);
  EXPECT_TRUE(q7->max_value_only);
  EXPECT_EQ(q7->round_mode, qxir::round_mode_t::FLOOR);
  EXPECT_EQ(ShapeOf("oq"), (Shape{1, 4, 4, 1}));
  // The call has no element type argument, and the output is float32 although the input is int16.
  EXPECT_EQ(LookupTensorByName("oq")->element_type, qxir::Tensor::F32);
}

TEST_F(LutBuildersTest, SegmentedTableZonesGoByName) {
  T("x", {1, 2, 2, 4});
  SLutAttr attr;
  // A distinct k, 10 to 15, marks each zone, so a swapped pair would show. Neg_max and neg_min
  // differ in sign, which would reveal those two fields being exchanged.
  for (int i = 0; i < 6; ++i) {
    attr.table_zone_ranges[i].k = 10 + i;
    attr.table_zone_ranges[i].neg_max = 5;
    attr.table_zone_ranges[i].neg_min = -5;
  }
  attr.symmetry_k = 3;
  // Index 255 is the last of the 256 entries, so a copy that stops short would lose this value.
  attr.sparse_table[255] = -7;
  attr.dense_table[0] = 9;
  attr.enable_rounding = true;
  CreateSLutLayer("x", "lut", "o", "int16", attr);
  auto layer = LayerAs<qxir::SLutLayer>("lut");
  // This order is the contract between array index and named zone: index 0 is dense, 2 is left, 5
  // is xmax.
  const qxir::SLutZone* zones[] = {&layer->attr.dense, &layer->attr.sparse, &layer->attr.left,
                                   &layer->attr.right, &layer->attr.xmin,   &layer->attr.xmax};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(zones[i]->k, 10 + i);
    EXPECT_EQ(zones[i]->neg_max, 5);
    EXPECT_EQ(zones[i]->neg_min, -5);
  }
  EXPECT_EQ(layer->attr.sparse_table.size(), 256u);
  EXPECT_EQ(layer->attr.sparse_table[255], -7);
  EXPECT_EQ(layer->attr.dense_table[0], 9);
  EXPECT_TRUE(layer->attr.enable_rounding);
  EXPECT_FALSE(layer->attr.enable_symmetry);
  // The attributes are copied out first, to be compared with those of a separate layer object
  // built from the file.
  const qxir::SLutLayerAttr built = layer->attr;
  EXPECT_EQ(SavedAndLoaded<qxir::SLutLayer>("o")->attr, built);
}

TEST_F(LutBuildersTest, FastTableIsCopiedWhole) {
  T("x", {1, 2, 2, 4});
  LutFastAttr attr{};
  attr.boundary_left = -100;
  attr.mapping_shift = LutFastAttr::ELEVEN;
  attr.params_list[63] = 1234;
  attr.right_ploy_shift = static_cast<LutFastAttr::Shift>(5);  // no value of the enumeration: kept
  // Two inputs and no input are refused with the same text. The layer name runs straight into
  // "need", and the expected string has to match that exactly.
  EXPECT_EQ(MessageOf([&] {
              CreateLutFast({"x", "x"}, "fast", "o", attr, "int8");
            }),
            "Layer fastneed exactly one input");
  EXPECT_EQ(MessageOf([&] { CreateLutFast({}, "fast", "o", attr, "int8"); }), "Layer fastneed exactly one input");
  EXPECT_EQ(MessageOf([&] { CreateLutFast({"null"}, "fast", "o", attr, "int8"); }),
            "fast: input 0 must not be \"null\"");
  // None of the three refused calls registered the output, so "fast" and "o" can be used again
  // below.
  EXPECT_THROW(LookupTensorByName("o"), std::runtime_error);
  CreateLutFast({"x"}, "fast", "o", attr, "int16");
  EXPECT_EQ(LayerAs<qxir::LutFastLayer>("fast")->attr, attr);
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(SavedAndLoaded<qxir::LutFastLayer>("o")->attr, attr);
}

TEST_F(LutBuildersTest, TwoTableRecord) {
  // A fresh Lut2Attr saturates, whereas the plain Lut2LayerAttr does not. The two defaults must be
  // kept apart.
  const Lut2Attr fresh;
  EXPECT_TRUE(fresh.enable_saturate);
  EXPECT_EQ(fresh.round_mode, qxir::round_mode_t::FLOOR);
  EXPECT_FALSE(qxir::Lut2LayerAttr{}.enable_saturate);
  T("x", {3, 5}, "int16");
  Lut2Attr attr;
  // A mode of 7 is carried as a plain number and must come out unchanged.
  attr.symmetry_mode = static_cast<symmetry_mode_t>(7);
  attr.tables[5][63] = -2;
  attr.table_zone_ranges[2].add_lsh = -3;
  // The names are resolved before the inputs are counted, so the unknown tensor is reported and
  // not the surplus input.
  EXPECT_EQ(MessageOf([&] {
              CreateLut2({"x", "missing"}, "l2", "o", attr, "int8");
            }),
            "invalid tensor name missing: appear 0 times in the context");
  EXPECT_EQ(MessageOf([&] { CreateLut2({"x", "x"}, "l2", "o", attr, "int8"); }), "Layer l2need exactly one input");
  CreateLut2({"x"}, "l2", "o", attr, "int8");
  const qxir::Lut2LayerAttr built = LayerAs<qxir::Lut2Layer>("l2")->attr;
  // The cast limits the comparison to the Lut2LayerAttr part, which is what the layer stores.
  EXPECT_EQ(built, static_cast<const qxir::Lut2LayerAttr&>(attr));
  EXPECT_EQ(static_cast<std::int32_t>(built.symmetry_mode), 7);
  EXPECT_EQ(ShapeOf("o"), (Shape{3, 5}));
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(SavedAndLoaded<qxir::Lut2Layer>("o")->attr, built);
}

TEST_F(LutBuildersTest, StepwiseFitOutputTableMustFitInt8) {
  T("x", {1, 2, 2, 4});
  // The boundaries are kept in the order given, without sorting, and -128 and 127 are the
  // outermost output values accepted.
  CreateStepwiseFitLayer("x", "fit", {3, 1, 2}, {-128, 127}, "int8", "o");
  auto layer = LayerAs<qxir::StepwiseFit>("fit");
  EXPECT_EQ(layer->boundary_table, (std::vector<std::int32_t>{3, 1, 2}));
  EXPECT_EQ(layer->output_table, (qxir::ShiftVector{-128, 127}));
  const std::string prefix = "stepwise fit layer output table value overflow. should be in int8 range, but ";
  EXPECT_EQ(MessageOf([] { CreateStepwiseFitLayer("x", "f2", {}, {1, 128}, "int8", "o2"); }), prefix + "128");
  // The table is checked from the front, so 300 is reported and -200 is never reached.
  EXPECT_EQ(MessageOf([] { CreateStepwiseFitLayer("x", "f3", {}, {300, -200}, "int8", "o3"); }), prefix + "300");
  EXPECT_NO_THROW(LookupTensorByName("o3"));  // made before the table was read, and kept
  EXPECT_THROW(LookupLayerByName("f3"), std::runtime_error);
  EXPECT_EQ(SavedAndLoaded<qxir::StepwiseFit>("o")->output_table, (qxir::ShiftVector{-128, 127}));
}

}  // namespace
}  // namespace qxir_helper
