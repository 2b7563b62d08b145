// The layer accessors of the layer conversion: views of a layer's name and tensors, and the
// shared copies of its tensor lists.
#include <gtest/gtest.h>

#include "compiler/convert/convert_qxir.h"
#include "qxir/elementwise_layers.h"

namespace qxdk {
namespace {

// The converter's accessors, made callable.
class Accessors : public ConvertQXIR {
 public:
  using ConvertQXIR::ConvertQXIR;
  using ConvertQXIR::GetNodeInputs;
  using ConvertQXIR::GetNodeName;
  using ConvertQXIR::GetNodeOutputs;
};

TEST(LayerAccessorsTest, ViewsAndCopies) {
  auto a = std::make_shared<qxir::Tensor>("a", std::vector<uint32_t>{1, 2, 2, 4});
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 2, 2, 4});
  auto twice = std::make_shared<qxir::ReluLayer>("twice", std::vector<std::shared_ptr<qxir::Tensor>>{a, nullptr, a},
                                                 std::vector{out});
  auto none = std::make_shared<qxir::ReluLayer>("none", std::vector<std::shared_ptr<qxir::Tensor>>{}, std::vector{out});
  const std::vector<std::shared_ptr<qxir::Layer>> layers = {twice, none};
  const Accessors accessors(layers);

  // Repeats and empty entries keep their places.
  EXPECT_EQ(accessors.GetNodeInputs(*twice), (std::vector<qxir::Tensor*>{a.get(), nullptr, a.get()}));
  EXPECT_EQ(accessors.GetNodeOutputs(*twice), std::vector<qxir::Tensor*>{out.get()});
  EXPECT_TRUE(accessors.GetNodeInputs(*none).empty());
  EXPECT_TRUE(none->GetInputTensors().empty());

  const long before = a.use_count();
  {
    const auto copies = twice->GetInputTensors();
    EXPECT_EQ(copies, twice->input_tensors);
    EXPECT_EQ(a.use_count(), before + 2);
  }
  EXPECT_EQ(a.use_count(), before);

  // The name is the layer's own string.
  const std::string& name = accessors.GetNodeName(*twice);
  EXPECT_EQ(&name, &twice->name);
  twice->name = "renamed";
  EXPECT_EQ(name, "renamed");

  // A changed copy leaves the layer's list alone.
  auto outputs = twice->GetOutputTensors();
  outputs.push_back(a);
  outputs.erase(outputs.begin());
  EXPECT_EQ(twice->output_tensors, std::vector<std::shared_ptr<qxir::Tensor>>{out});
}

}  // namespace
}  // namespace qxdk
