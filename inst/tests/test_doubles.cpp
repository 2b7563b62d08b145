// Test doubles of the instruction IR tests.
#include "inst/tests/test_doubles.h"

namespace qxdk::testing {

FakeMarchConfig::FakeMarchConfig(uint32_t march_code, uint32_t slice_word, uint32_t block_words)
    : V31Config(march_code), block_words_(block_words) {
  this->slice_word = slice_word;
  is_second_generation = march_code != kMarchQ7 && march_code != kMarchQ7A;
}

uint32_t FakeMarchConfig::GetBlockSizeInWords(uint32_t, uint32_t) const { return block_words_; }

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

std::string EscapeRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace qxdk::testing
