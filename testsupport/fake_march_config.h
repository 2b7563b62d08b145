// The test march configuration: the real MarchConfig interface with fixed, chosen answers, for the
// tests of every folder that asks a march for its limits.
#pragma once

#include <cstdint>

#include "march/march_config.h"

namespace qxdk::testing {

/// A march configuration whose block size in words is fixed.
class FakeMarchConfig : public MarchConfig {
 public:
  FakeMarchConfig(uint32_t march_code, uint32_t slice_word, uint32_t block_words);
  uint32_t GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const override;

 private:
  uint32_t block_words_;
};

}  // namespace qxdk::testing
