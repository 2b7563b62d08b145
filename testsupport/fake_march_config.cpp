// The test march configuration.
#include "testsupport/fake_march_config.h"

namespace qxdk::testing {

FakeMarchConfig::FakeMarchConfig(uint32_t march_code, uint32_t slice_word, uint32_t block_words)
    : MarchConfig(march_code, 160, 1024, slice_word, 1, 256, 800, 6, march_code != kMarchQ7 && march_code != kMarchQ7A),
      block_words_(block_words) {}

uint32_t FakeMarchConfig::GetBlockSizeInWords(uint32_t, uint32_t) const { return block_words_; }

}  // namespace qxdk::testing
