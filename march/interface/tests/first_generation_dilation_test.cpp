// The dilations a first-generation convolution takes: each finding with its rule, in the check's
// order, the same for the model check and the compile.
#include "march/interface/first_generation_dilation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxdk {
namespace {

TEST(FirstGenerationDilationTest, FindingsAndTheirRules) {
  const SupportRuleId kSet = SupportRuleId::kFirstGenerationDilationSet;
  const SupportRuleId kOrder = SupportRuleId::kFirstGenerationDilationOrder;
  const SupportRuleId kStride = SupportRuleId::kFirstGenerationDilationStride;
  struct Case {
    const char* name;
    int32_t dh, dw, sh, sw;
    std::vector<SupportRuleId> want;
  };
  const Case kCases[] = {
      {"undilated", 1, 1, 1, 1, {}},
      {"2 x 4", 2, 4, 1, 1, {}},
      {"4 x 4 at stride 4", 4, 4, 4, 4, {}},
      // Neither a power of two, nor in {1, 2, 4} on either axis: three findings of one rule.
      {"3 x 3", 3, 3, 1, 1, {kSet, kSet, kSet}},
      {"3 x 2: one axis a power of two", 3, 2, 1, 1, {kSet, kOrder}},
      {"2 x 6", 2, 6, 1, 1, {kSet}},
      {"8 x 8: a power of two out of the set", 8, 8, 1, 1, {kSet, kSet}},
      {"4 x 2", 4, 2, 1, 1, {kOrder}},
      {"2 x 2 at stride 2 x 1", 2, 2, 2, 1, {}},
      {"2 x 2 at stride 3 x 1", 2, 2, 3, 1, {kStride}},
      {"1 x 2 at stride 2: an undilated axis needs no multiple", 1, 2, 2, 2, {}},
      {"2 x 2 at stride 0 divides nothing", 2, 2, 0, 0, {}},
      {"0 x 0", 0, 0, 1, 1, {kSet, kSet}},
  };
  for (const Case& c : kCases) {
    std::vector<SupportRuleId> got;
    for (const DilationFinding& f : FirstGenerationDilationFindings(c.dh, c.dw, c.sh, c.sw)) {
      got.push_back(f.rule);
      // A finding whose words hold no mark is one that never comes alone.
      if (std::string(f.message).find(GetSupportRule(f.rule).mark) == std::string::npos) {
        EXPECT_EQ(std::string(f.message), "Velna/Velna2 only support dilation that is power of 2") << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The one finding without its rule's mark comes only beside one that holds it, so that a refusal
// of either tool is told to be the rule's.
TEST(FirstGenerationDilationTest, EveryRefusedDilationHasAFindingThatNamesItsRule) {
  for (int32_t dh = 0; dh <= 9; ++dh) {
    for (int32_t dw = 0; dw <= 9; ++dw) {
      for (int32_t s = 0; s <= 4; ++s) {
        const std::vector<DilationFinding> findings = FirstGenerationDilationFindings(dh, dw, s, s);
        if (findings.empty()) continue;
        bool marked = false;
        for (const DilationFinding& f : findings) {
          marked = marked || std::string(f.message).find(GetSupportRule(f.rule).mark) != std::string::npos;
        }
        EXPECT_TRUE(marked) << dh << " x " << dw << " at " << s;
      }
    }
  }
}

}  // namespace
}  // namespace qxdk
