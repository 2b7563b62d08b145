// The test march configuration.
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {

FakeMarchConfig::FakeMarchConfig(uint32_t march_code, uint32_t slice_word, uint32_t block_words)
    : V31Config(march_code), block_words_(block_words) {
  // Runs after the base constructor, so these values replace what it set; codes other than
  // kMarchQ7 and kMarchQ7A count as second generation.
  this->slice_word = slice_word;
  is_second_generation = march_code != kMarchQ7 && march_code != kMarchQ7A;
}

// Layout and element width are ignored.
uint32_t FakeMarchConfig::GetBlockSizeInWords(uint32_t, uint32_t) const { return block_words_; }

std::unique_ptr<MarchConfig> MakeSecondGenerationMarch(uint32_t march_code) {
  return std::make_unique<V31Config>(march_code);
}

}  // namespace qxdk::testing
