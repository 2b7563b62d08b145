// Group code generation on the first generation with the real tiling and trial.
#include <gtest/gtest.h>

#include "backend/tests/layer_group_codegen_fixture.h"

namespace qxdk {
namespace {

using testing::CodegenChain;
using testing::InstNames;

TEST(GenerateCodeTest, Smoke) {
  CodegenChain model;
  auto group = model.Group();
  for (T4<uint32_t> sn : {T4<uint32_t>{1, 1, 1, 1}, T4<uint32_t>{1, 4, 1, 1}, T4<uint32_t>{1, 2, 2, 1}}) {
    const auto result = group->TryCompile(testing::Choices(sn), false);
    ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
    const auto insts = group->GenerateCode(result, 1, false);
    for (const auto& n : InstNames(insts)) std::cout << n << "\n";
    std::cout << "----\n";
  }
}

}  // namespace
}  // namespace qxdk
