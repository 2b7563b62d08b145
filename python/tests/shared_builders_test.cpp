// The rescale, max-pooling and gather constructors.
#include "python/shared_builders.h"

#include <gtest/gtest.h>

#include "python/model_context.h"
#include "python/tensor_data.h"
#include "python/tests/test_support.h"
#include "qxir/elementwise_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {
namespace {

using testing_support::MessageOf;

// Calls the rescale, max-pooling and gather constructors and reads the registered layers and
// tensors back by name, covering narrowed parameters, output shapes and the recorded producer of a
// tensor.
class SharedBuildersTest : public testing_support::ContextTest {};

TEST_F(SharedBuildersTest, RescaleNarrowsItsShifts) {
  CreateTensor("x", {1, 2, 2, 4}, "int8", {}, {}, {});
  // Shifts keep only their low 8 bits: 263 - 256 = 7 and -129 + 256 = 127. The list of two beside
  // three shifts shows that the lengths needn't match.
  EXPECT_EQ(CreateRescale("x", "r", {1, 2}, {7, 263, -129}, "int16", "y"), "y");
  auto layer = std::dynamic_pointer_cast<qxir::Rescale>(LookupLayerByName("r"));
  EXPECT_EQ(layer->output_right_shift, (std::vector<std::int8_t>{7, 7, 127}));
  EXPECT_TRUE(layer->enable_rounding);
  EXPECT_EQ(LookupTensorByName("y")->element_type, qxir::Tensor::INT16);
}

TEST_F(SharedBuildersTest, MaxPooling) {
  CreateTensor("x", {1, 7, 7, 8}, "int8", {}, {}, {});
  // The input doesn't exist, so the stride list of three must be refused before any lookup.
  EXPECT_EQ(MessageOf([] {
              CreateMaxPoolingLayer("missing", "p", {2, 2}, {2, 2, 2}, {0, 0}, false, "int8", "y");
            }),
            "invalid stride setting");
  EXPECT_EQ(CreateMaxPoolingLayer("x", "p", {2, 2}, {2, 2}, {0, 0}, true, "int8", "y", true), "y");
  auto layer = std::dynamic_pointer_cast<qxir::MaxPoolingLayer>(LookupLayerByName("p"));
  EXPECT_EQ(layer->result_right_shift, 9u);
  EXPECT_EQ(layer->pad_mode, qxir::MaxPoolingLayer::BOUNDARY);
  EXPECT_FALSE(layer->heatmap_mode);
  // (7 - 2) / 2 = 2.5 is rounded up to 3, plus the first window makes 4; rounding down would give
  // 3.
  EXPECT_EQ(LookupTensorByName("y")->shape, (std::vector<std::uint32_t>{1, 4, 4, 8}));
}

TEST_F(SharedBuildersTest, GatherOutputs) {
  CreateTensor("pts", {1, 1000, 4}, "int8", {}, {}, {});
  const auto names = CreateGatherLayer("pts", "g", {0.5f}, {0, 1}, 32, 100, "f", "c", {}, {}, true);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "c"}));
  // 100 groups of 32 points with the input's 4 values each. The second output has one int32 row
  // per group and no leading 1.
  EXPECT_EQ(LookupTensorByName("f")->shape, (std::vector<std::uint32_t>{1, 100, 32, 4}));
  EXPECT_EQ(LookupTensorByName("f")->element_type, qxir::Tensor::INT8);
  EXPECT_EQ(LookupTensorByName("c")->shape, (std::vector<std::uint32_t>{100, 4}));
  EXPECT_EQ(LookupTensorByName("c")->element_type, qxir::Tensor::INT32);
}

// "y" exists before the layer does, so its shape {9} stays although the rescale of "x" would give
// another.
TEST_F(SharedBuildersTest, OutputNamingAModelInputTakesItOver) {
  CreateTensor("x", {1, 2, 2, 4}, "int8", {}, {}, {});
  CreateTensor("y", {9}, "int16", {}, {}, {});
  CreateRescale("x", "r", {}, {}, "int8", "y");
  EXPECT_EQ(LookupTensorByName("y")->shape, std::vector<std::uint32_t>{9});
  // The tensor's producer must now be the new layer; `at` throws if none was recorded.
  EXPECT_EQ(Context().producers.at(LookupTensorByName("y")), LookupLayerByName("r"));
}

}  // namespace
}  // namespace qxir_helper
