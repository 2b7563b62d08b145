// What the pass tests share.
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

// Makes the pieces of a pass test: a march, features, instructions of a chosen kind and a pass
// manager over them. PassFixture first gets its march from MakeTestMarch, where a code other than
// kMarchQ7 and kMarchQ7A gives a TestV31March, and then builds the manager on it. A test sets that
// march's answers through knobs() and can compare the resulting list by InstNames.
std::unique_ptr<MarchConfig> MakeTestMarch(uint32_t march_code) {
  if (march_code == kMarchQ7) return std::make_unique<TargetedMarch<Q7Q7AConfig>>(false);
  if (march_code == kMarchQ7A) return std::make_unique<TargetedMarch<Q7Q7AConfig>>(true);
  return std::make_unique<TestV31March>(march_code);
}

TestInst::TestInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
                   std::vector<std::shared_ptr<Tensor>> out)
    : Inst(std::move(name), std::move(in), std::move(out)), type_(type) {}

std::shared_ptr<TestInst> MakeTestInst(int32_t type, const std::string& name, std::vector<std::shared_ptr<Tensor>> in,
                                       std::vector<std::shared_ptr<Tensor>> out) {
  return std::make_shared<TestInst>(type, name, std::move(in), std::move(out));
}

std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims, uint32_t element_type) {
  auto t = Tensor::CreateFeature(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

PassFixture::PassFixture(uint32_t march_code, std::vector<std::shared_ptr<Inst>> insts)
    : march(MakeTestMarch(march_code)) {
  options.pe_num = 1;
  // The manager gets the addresses of march, options and tensor_map; pm is declared after them, so
  // it is destroyed first.
  pm = std::make_unique<pass::PassManager>(march.get(), &options, std::move(insts), &tensor_map);
  pm->check_graph_after_each_pass_ = true;
}

std::vector<std::string> InstNames(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> names;
  for (const auto& inst : insts) names.push_back(inst->name);
  return names;
}

}  // namespace qxdk::testing
