// The shared model of the layer-group tests.
#include "backend/layer_group/tests/layer_group_fixture.h"

namespace qxdk::testing {

// Builds the small instruction models the layer-group tests run on. Feature makes a tensor the
// first time its name is asked for and returns the same object afterwards, so two instructions
// added with the same name are connected through it. Group then wraps an inclusive index range of
// the stored instructions.
LgModel::LgModel(uint32_t march_code)
    : march(MakeTestMarch(march_code)),
      allocator(MakeSramAllocator(march.get())),
      run_info(std::make_shared<LayerGroupRunInfo>()) {}

std::shared_ptr<Tensor> LgModel::Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto& slot = tensors[name];
  // The dims count on the first request for a name; a later request with other dims gets the
  // existing tensor unchanged.
  if (slot == nullptr) slot = MakeFeature(name, dims);
  return slot;
}

std::shared_ptr<TestInst> LgModel::Add(int32_t type, const std::string& name, const std::vector<std::string>& in,
                                       const std::vector<std::string>& out) {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
  for (const std::string& n : in) inputs.push_back(Feature(n));
  for (const std::string& n : out) outputs.push_back(Feature(n));
  auto inst = MakeTestInst(type, name, std::move(inputs), std::move(outputs));
  insts.push_back(inst);
  return inst;
}

std::shared_ptr<LayerGroup> LgModel::Group(uint32_t first, uint32_t last, const Tensor* kept_input) const {
  return MakeLayerGroup(march.get(), nullptr, allocator, run_info, kept_input, insts, first, last, "lg", true, 1, {});
}

}  // namespace qxdk::testing
