// The test march configuration: a real march class with a fixed, chosen block size, for the tests
// of every folder that asks a march for its limits.
#pragma once

#include <cstdint>
#include <memory>

#include "march/v31_config.h"

namespace qxdk::testing {

/// A march configuration whose block size in words is fixed; every other answer is the
/// second-generation class's, with the march code and slice word given.
class FakeMarchConfig : public V31Config {
 public:
  FakeMarchConfig(uint32_t march_code, uint32_t slice_word, uint32_t block_words);
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override;

 private:
  uint32_t block_words_;
};

/// The second-generation configuration of `march_code` with its own block sizes, for tests that
/// place tensors in the real layouts.
std::unique_ptr<MarchConfig> MakeSecondGenerationMarch(uint32_t march_code);

}  // namespace qxdk::testing
