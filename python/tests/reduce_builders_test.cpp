// The reduction, normalisation and mean constructors, with the layers and tensors they register
// read back from the context.
#include "python/reduce_builders.h"

#include <gtest/gtest.h>

#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;
using Shape = std::vector<std::uint32_t>;
using Ints = std::vector<std::int32_t>;
using TensorPtr = std::shared_ptr<qxir::Tensor>;

// The tests call a constructor by names and then read the registered layer and tensors back by
// those names. DataOf copies a tensor's values into a list of 32-bit integers, so they can be
// compared with a plain list.
class ReduceBuildersTest : public testing_support::BuilderTest {
 protected:
  static Ints DataOf(const std::string& name) {
    const auto& data = LookupTensorByName(name)->data;
    return Ints(data.begin(), data.end());
  }
};

TEST_F(ReduceBuildersTest, ReduceMaxAxesAndChecks) {
  T("x", {1, 4, 4, 8});
  T("x32", {1, 4, 4, 8}, "int32");
  T("deep", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  CreateReduceMaxLayer("x", "r", -1, false, "o");
  // A negative axis counts from the end: -1 + 4 = 3 for this four-dimensional input. The reduced
  // dimension stays in the output with size 1, so the rank is kept.
  EXPECT_EQ(LayerAs<qxir::ReduceMaxLayer>("r")->reduce_axis, 3u);
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 4, 4, 1}));
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT8);
  // Dimension 0 already has size 1, so reducing over it leaves the shape as it was.
  CreateReduceMaxLayer("x", "r0", 0, true, "o0");
  EXPECT_EQ(ShapeOf("o0"), (Shape{1, 4, 4, 8}));
  EXPECT_TRUE(LayerAs<qxir::ReduceMaxLayer>("r0")->return_index);
  const std::string tail = ") given, should at least 1, and smaller than the shape of input.";
  EXPECT_EQ(MessageOf([] { CreateReduceMaxLayer("x", "L", 4, false, "no"); }), "L Wrong reduce axis(4" + tail);
  // The message reports the axis after the wrap: -5 + 4 = -1, which is still out of range.
  EXPECT_EQ(MessageOf([] { CreateReduceMaxLayer("x", "L", -5, false, "no"); }), "L Wrong reduce axis(-1" + tail);
  EXPECT_EQ(MessageOf([] { CreateReduceMaxLayer("x32", "L", 1, false, "no"); }),
            "L Input element type should be s8 or s16");
  EXPECT_EQ(MessageOf([] { CreateReduceMaxLayer("deep", "L", 2, false, "no"); }),
            "L Input tensor dim size should be in range [1, 10], but got 11");
  // The four refused calls name the output "no", and it must not exist afterwards: the checks run
  // before the output tensor is created.
  EXPECT_THROW(LookupTensorByName("no"), std::runtime_error);
}

TEST_F(ReduceBuildersTest, ReduceMinIsThreeLayersAroundAReduceMax) {
  T("x", {1, 4, 4, 8});
  // The minimum is computed as -1 - max(-1 - x). For the values 5 and -3 the first step gives -6
  // and 2, the maximum is 2, and -1 - 2 = -3. Subtracting from -1 instead of 0 keeps int8 in
  // range: -128 maps to 127, whereas its negation, 128, would not fit.
  EXPECT_EQ(CreateReduceMinLayer("x", "min", 3, false, "o"), "o");
  auto first = LayerAs<qxir::ElementwiseSub>("trans to negative min");
  auto inner = LayerAs<qxir::ReduceMaxLayer>("neg_min_to_max.min");
  auto second = LayerAs<qxir::ElementwiseSub>("back to positive min");
  // The order of the inputs matters because subtraction does not commute: the constant comes first
  // and x second, in both subtractions.
  EXPECT_EQ(first->input_tensors,
            (std::vector<TensorPtr>{LookupTensorByName("128 * -1 before"), LookupTensorByName("x")}));
  EXPECT_EQ(first->output_tensors[0], LookupTensorByName("neg_inputo"));
  EXPECT_EQ(first->round_mode, qxir::round_mode_t::FLOOR);
  EXPECT_FALSE(first->enable_rounding);
  EXPECT_EQ(inner->input_tensors[0], LookupTensorByName("neg_inputo"));
  EXPECT_EQ(inner->output_tensors[0], LookupTensorByName("neg_output.o"));
  EXPECT_EQ(second->input_tensors,
            (std::vector<TensorPtr>{LookupTensorByName("16 * -1 after"), LookupTensorByName("neg_output.o")}));
  EXPECT_EQ(second->output_tensors[0], LookupTensorByName("o"));
  EXPECT_EQ(ShapeOf("neg_inputo"), (Shape{1, 4, 4, 8}));
  EXPECT_EQ(ShapeOf("128 * -1 before"), (Shape{1, 4, 4, 8}));
  // The number in the constant's name is its element count: 1*4*4*8 = 128 before the reduction and
  // 1*4*4*1 = 16 after it.
  EXPECT_EQ(DataOf("128 * -1 before"), Ints(128, -1));
  EXPECT_EQ(ShapeOf("neg_output.o"), (Shape{1, 4, 4, 1}));
  EXPECT_EQ(DataOf("16 * -1 after"), Ints(16, -1));
  EXPECT_EQ(ShapeOf("o"), (Shape{1, 4, 4, 1}));
  EXPECT_EQ(Context().layers.size(), 3u);

  // Positions: the inner reduce-max writes the output itself.
  CreateReduceMinLayer("x", "idx", 3, true, "p");
  EXPECT_EQ(LayerAs<qxir::ReduceMaxLayer>("neg_min_to_max.idx")->output_tensors[0], LookupTensorByName("p"));
  EXPECT_TRUE(LayerAs<qxir::ReduceMaxLayer>("neg_min_to_max.idx")->return_index);
  EXPECT_EQ(Context().layers.size(), 5u);
  EXPECT_EQ(LookupTensorByName("p")->element_type, qxir::Tensor::INT8);
  // The first one's constant of the same shape and type is shared.
  EXPECT_EQ(LayerAs<qxir::ElementwiseSub>("trans to negative idx")->input_tensors[0],
            LookupTensorByName("128 * -1 before"));

  const std::string tail = ") given, should at least 1, and smaller than the shape of input.";
  // Unlike reduce-max, reduce-min does not wrap a negative axis, so -1 is refused here where
  // reduce-max takes it as the last dimension.
  EXPECT_EQ(MessageOf([] { CreateReduceMinLayer("x", "L", -1, false, "no"); }), "L Wrong reduce axis(-1" + tail);
  T("x32", {1, 4, 4, 8}, "int32");
  // The type is checked by the inner reduce-max, so the message carries the inner layer's name
  // instead of "L".
  EXPECT_EQ(MessageOf([] { CreateReduceMinLayer("x32", "L", 1, false, "no"); }),
            "neg_min_to_max.L Input element type should be s8 or s16");
  EXPECT_NO_THROW(LookupLayerByName("trans to negative L"));  // made before the inner check, and kept
}

TEST_F(ReduceBuildersTest, ReduceMinConstantsOfAnotherShapeAreNotShared) {
  T("x", {1, 4, 4, 8});
  // Its element count, 1*8*16*1 = 128, equals that of x, so both constants ask for the same name
  // although their shape and type differ.
  T("y", {1, 8, 16, 1}, "int16");
  CreateReduceMinLayer("x", "a", 3, false, "oa");
  CreateReduceMinLayer("y", "b", 1, false, "ob");  // its constant is registered under the first free suffix
  const TensorPtr own = LayerAs<qxir::ElementwiseSub>("trans to negative b")->input_tensors[0];
  EXPECT_EQ(own->name, "128 * -1 before.1");
  EXPECT_EQ(own->shape, (Shape{1, 8, 16, 1}));
  EXPECT_EQ(own->element_type, qxir::Tensor::INT16);
  EXPECT_EQ(ShapeOf("128 * -1 before"), (Shape{1, 4, 4, 8}));  // the first model's name stays
  // A third one finds the matching constant behind the suffix.
  T("z", {1, 8, 16, 1}, "int16");
  // The search must not stop at the plain name, whose tensor has the wrong shape and type. It has
  // to go on to the ".1" entry and reuse that very object, which the pointer comparison confirms.
  CreateReduceMinLayer("z", "c", 1, false, "oc");
  EXPECT_EQ(LayerAs<qxir::ElementwiseSub>("trans to negative c")->input_tensors[0], own);
}

TEST_F(ReduceBuildersTest, ReduceMinTensorsTakeTheInputsShift) {
  // -1 - x is the complement of x only in x's own units: the constants, the differences and the
  // inner maxima take x's shift, and a constant is shared only at that shift.
  CreateTensor("x", {1, 4, 4, 8}, "int8", {}, {3}, {});
  CreateReduceMinLayer("x", "a", 3, false, "oa");
  // These are the two constants, the complement, the inner maximum and the final output. One of
  // them at another shift would mix units within a subtraction.
  for (const char* name : {"128 * -1 before", "neg_inputoa", "neg_output.oa", "16 * -1 after", "oa"}) {
    EXPECT_EQ(LookupTensorByName(name)->shift, Ints{3}) << name;
  }
  // Shape and type equal those of x and only the shift differs, so a constant of its own here
  // shows that the shift takes part in the match.
  CreateTensor("y", {1, 4, 4, 8}, "int8", {}, {5}, {});
  CreateReduceMinLayer("y", "b", 3, false, "ob");
  const TensorPtr own = LayerAs<qxir::ElementwiseSub>("trans to negative b")->input_tensors[0];
  EXPECT_EQ(own->name, "128 * -1 before.1");
  EXPECT_EQ(own->shift, Ints{5});
  // Without a shift yet, they have none either: the parameter fill gives them x's.
  T("z", {1, 4, 4, 8});
  CreateReduceMinLayer("z", "c", 3, false, "oc");
  // An absent shift is a value of its own for the match: z must not pick up the constant at shift
  // 3 or the one at shift 5.
  EXPECT_TRUE(LayerAs<qxir::ElementwiseSub>("trans to negative c")->input_tensors[0]->shift.empty());
  EXPECT_TRUE(LookupTensorByName("oc")->shift.empty());
}

TEST_F(ReduceBuildersTest, LayerNormDefaults) {
  T("x", {1, 2, 3, 16});
  T("flat", {2, 16});
  // The four empty lists ask for defaults sized by the input's last dimension, 16: a gamma of
  // ones, a beta of zeros and zero shifts for both.
  CreateLayerNorm("x", "null", "ln", {}, {}, {}, {}, "int16", true, true, {5}, {255}, {300}, "o");
  auto layer = LayerAs<qxir::LayerNormLayer>("ln");
  EXPECT_EQ(layer->gamma_, Ints(16, 1));
  EXPECT_EQ(layer->beta_, Ints(16, 0));
  EXPECT_EQ(layer->gamma_shift_, Ints(16, 0));
  EXPECT_EQ(layer->beta_shift_, Ints(16, 0));
  // Shifts are narrowed to signed 8 bits: 255 - 256 = -1 and, on the next line, 300 - 256 = 44. A
  // caller passing larger numbers gets the wrapped value without an error.
  EXPECT_EQ(layer->accu_right_shift, qxir::ShiftVector{-1});
  EXPECT_EQ(layer->output_right_shift, qxir::ShiftVector{44});
  EXPECT_EQ(layer->output_scale, Ints{5});
  EXPECT_EQ(layer->round_mode, qxir::round_mode_t::ROUND);
  EXPECT_TRUE(layer->table_param_is_str);
  // The table name "null" leaves an empty slot instead of shortening the input list.
  EXPECT_EQ(layer->input_tensors[1], nullptr);
  EXPECT_EQ(LookupTensorByName("o")->element_type, qxir::Tensor::INT16);

  CreateLayerNorm("flat", "x", "given", {2}, {3}, {4}, {5}, "int8", false, false, {}, {}, {}, "o2");
  // A given list is stored as it is: one element stays one element although the last dimension is
  // 16.
  EXPECT_EQ(LayerAs<qxir::LayerNormLayer>("given")->gamma_, Ints{2});
  EXPECT_EQ(LayerAs<qxir::LayerNormLayer>("given")->round_mode, qxir::round_mode_t::FLOOR);
  // Here beta alone is empty while the other three lists are given, and that raises out_of_range.
  // The output tensor exists by then and stays in the context, but the layer is not registered.
  EXPECT_THROW(CreateLayerNorm("flat", "x", "short", {2}, {}, {4}, {5}, "int8", false, false, {}, {}, {}, "o3"),
               std::out_of_range);
  EXPECT_NO_THROW(LookupTensorByName("o3"));
  EXPECT_THROW(LookupLayerByName("short"), std::runtime_error);
}

TEST_F(ReduceBuildersTest, MeanAndScaleQuantisedMean) {
  T("x", {1, 4, 4, 8});
  T("deep", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  // The expected shapes by dimension: the averaged one becomes 1 and the rank stays 4. For
  // dimension 0 nothing changes, as its size is 1 already.
  const Shape shapes[] = {{1, 4, 4, 8}, {1, 1, 4, 8}, {1, 4, 1, 8}, {1, 4, 4, 1}};
  for (int dim = 0; dim < 4; ++dim) {
    const std::string name = "m" + std::to_string(dim);
    // The constructor returns the output's name, which goes straight into ShapeOf. Layer and
    // tensor can share the name because the context keeps them in separate tables.
    EXPECT_EQ(ShapeOf(CreateMeanLayer("x", name, dim, "int8", name)), shapes[dim]);
    EXPECT_EQ(LayerAs<qxir::MeanLayer>(name)->dim, dim);
  }
  const std::string wrong = "L. Wrong dim given, the dim value should less than the size of the shape and at least 0";
  // A negative dimension is not counted from the end here, in contrast to the reduce-max axis.
  EXPECT_EQ(MessageOf([] { CreateMeanLayer("x", "L", -1, "int8", "no"); }), wrong);
  EXPECT_EQ(MessageOf([] { CreateMeanLayer("x", "L", 4, "int8", "no"); }), wrong);
  EXPECT_EQ(MessageOf([] { CreateMeanLayer("deep", "L", 0, "int8", "no"); }),
            "L. Input tensor dim size should be in range [1, 10], but got 11");
  // The input "missing" does not exist, yet the message is about the scope: that check comes
  // before the input lookup.
  EXPECT_EQ(MessageOf([] { CreateSMeanLayer("missing", "s", 1, "int8", "no", {}, {}, {}); }),
            "must in squanti scope to create smean with squanti params");
  EXPECT_THROW(LookupTensorByName("no"), std::runtime_error);
  // The scope must be switched on before the constructor is called. This comes after the refusal
  // above, which depends on the scope being off.
  SetSQuantiScope(true);
  CreateSMeanLayer("x", "s", 2, "int8", "so", {300}, {7}, {-1});
  auto layer = LayerAs<qxir::SMeanLayer>("s");
  // The accumulator shift is narrowed to 8 bits as for the layer norm, 300 - 256 = 44, while -1
  // already fits and stays.
  EXPECT_EQ(layer->accu_right_shift, qxir::ShiftVector{44});
  EXPECT_EQ(layer->output_scale, Ints{7});
  EXPECT_EQ(layer->output_right_shift, qxir::ShiftVector{-1});
  EXPECT_EQ(ShapeOf("so"), (Shape{1, 4, 1, 8}));
}

}  // namespace
}  // namespace qxir_helper
