// The optical pyramid against hand-worked levels of a flat 4 x 4 image (every pixel 10 once its
// bytes are read as unsigned and moved by 128): the binomial filter with zeros beyond the image
// and with the mirrored border, unsigned scalar outputs, the Scharr gradients with -128 beyond the
// image and their shift to the output's; the levels of the folded form; and the forms the evaluator
// refuses by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxir/input_layers.h"
#include "reference/tests/layer_run.h"

namespace qxdk::reference {
namespace {

using namespace evaltest;  // NOLINT(google-build-using-namespace): the fixtures of these tests
using Ints = std::vector<std::int64_t>;
using Pyramid = qxir::OpticalPyramidLayer;

struct Form {
  std::vector<std::int32_t> scalars = {1};
  std::vector<std::int32_t> grads = {};
  Pyramid::border_mode_t border = Pyramid::BORDER_CONSTANT;
  const char* scalar_type = "int8";
  std::int32_t grad_shift = 0;
  std::uint32_t width = 4;
  Pyramid::InputMode mode = Pyramid::NATIVE;
};

// Output 0 of a pyramid of two levels over the flat image.
Ints Levels(const Form& f) {
  // The folded form holds four pixels of a row in the channels.
  const std::uint32_t fold = f.mode == Pyramid::FOLD_W_TO_C_4 ? 4 : 1;
  auto image = Tensor("image", {1, 4, f.width / fold, fold}, qxir::Tensor::INT8, {0});
  std::vector<TensorPtr> outs;
  for (std::int32_t l : f.scalars) {
    const std::uint32_t h = l == 1 ? 2 : 1, w = l == 1 ? (f.width + 1) / 2 : 1;
    outs.push_back(Tensor("scalar" + std::to_string(l), {1, h, w / fold, fold}, qxir::Tensor::INT8, {0}));
  }
  // The folded form's gradients: four int8 elements of each pixel.
  for (std::int32_t l : f.grads) {
    const std::uint32_t h = l == 0 ? 4 : 2, w = l == 0 ? f.width : (f.width + 1) / 2;
    outs.push_back(fold == 1 ? Tensor("grad" + std::to_string(l), {1, h, w, 2}, qxir::Tensor::INT16, {f.grad_shift})
                             : Tensor("grad" + std::to_string(l), {1, h, w, 4}, qxir::Tensor::INT8, {f.grad_shift}));
  }
  auto layer = std::make_shared<Pyramid>("p", std::vector<TensorPtr>{image}, outs);
  layer->scalar_outputs_ = f.scalars;
  layer->grad_outputs_ = f.grads;
  layer->pyramid_level_ = 1;
  layer->border_mode_ = f.border;
  layer->scalar_element_type_ = f.scalar_type;
  layer->gradient_element_type_ = "int16";
  layer->input_mode_ = f.mode;
  return RunLayer(layer, {{image, Ints(4 * f.width, 10 - 128)}});
}

TEST(PyramidEvalTest, ScalesDownByTheBinomialFilterAndTakesScharrGradients) {
  struct Case {
    const char* name;
    Form form;
    std::size_t first;  // the values compared: the first `first` of output 0
    Ints want;
  };
  const Case kCases[] = {
      // At (0, 0) the taps on the image weigh (6 + 4 + 1)^2 = 121: (1210 + 128) / 256 = 5; at (0, 1)
      // 11 x 15, at (1, 1) 15 x 15.
      {"zeros beyond the image", {}, 4, {5, 6, 6, 9}},
      {"the mirrored border keeps a flat image flat", {.border = Pyramid::BORDER_REFLECT_101}, 4, {10, 10, 10, 10}},
      // Eight columns, whose first level's row 0 weighs 11 x (11, 16, 16, 15) of the image, native
      // and folded into one element of four pixels.
      {"eight columns", {.width = 8}, 4, {5, 7, 7, 6}},
      {"eight columns folded", {.width = 8, .mode = Pyramid::FOLD_W_TO_C_4}, 4, {5, 7, 7, 6}},
      // The gradients of (0, 0) and (0, 1) above, 1794 and 2208 as int16 bytes, low first, unshifted.
      {"folded gradients are int16 bytes",
       {.scalars = {}, .grads = {0}, .grad_shift = -2, .width = 8, .mode = Pyramid::FOLD_W_TO_C_4},
       8,
       {2, 7, 2, 7, 0, 0, -96, 8}},
      {"unsigned scalars are the level moved back by 128", {.scalar_type = "uint8"}, 4, {-123, -122, -122, -119}},
      // -128 beyond the image. At (0, 0): 16 x 128 from the missing column and 3 x -128 + 13 x 10
      // from the next, along W and likewise along H; at (0, 1) the two columns cancel along W, and
      // along H the missing row gives 16 x 128 and the row below 16 x 10.
      {"gradients with -128 beyond the image", {.scalars = {}, .grads = {0}}, 4, {1794, 1794, 0, 2208}},
      {"gradients shifted to the output's shift round down",
       {.scalars = {}, .grads = {0}, .grad_shift = -2},
       2,
       {448, 448}},
      {"the mirrored border gives a flat image no gradient",
       {.scalars = {}, .grads = {0}, .border = Pyramid::BORDER_REFLECT_101},
       4,
       {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    Ints got = Levels(c.form);
    got.resize(c.first);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PyramidEvalTest, FormsNotEvaluatedAreRefusedByName) {
  EXPECT_EQ(ErrorOf([] { Levels({.border = Pyramid::BORDER_REPLICATE}); }),
            "ERROR: layer p (OpticalPyramid): a border mode other than BORDER_REFLECT_101 and BORDER_CONSTANT is not "
            "evaluated");
  EXPECT_EQ(ErrorOf([] { Levels({.width = 5}); }), "ERROR: layer p (OpticalPyramid): level 0 has an odd width");
}

}  // namespace
}  // namespace qxdk::reference
