// Test doubles of the instruction IR tests.
#include "inst/tests/test_doubles.h"

namespace qxdk::testing {

FakeInst::FakeInst(int32_t type, std::string name, std::vector<std::shared_ptr<Tensor>> in,
                   std::vector<std::shared_ptr<Tensor>> out)
    : Inst(std::move(name), std::move(in), std::move(out)), type_(type) {}

FakeDdrInst::FakeDdrInst(bool view_mode, std::vector<std::shared_ptr<Tensor>> in,
                         std::vector<std::shared_ptr<Tensor>> out)
    : DdrInst("ddr", std::move(in), std::move(out)), view_mode_(view_mode) {}

std::shared_ptr<Tensor> MakeFeature(const std::string& name, const T4<uint32_t>& dims, uint32_t element_type) {
  auto t = Tensor::CreateFeature(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

std::shared_ptr<Tensor> MakeTensorOfKind(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                         uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

}  // namespace qxdk::testing
