// The dilations a first-generation convolution takes.
#include "march/interface/first_generation_dilation.h"

namespace qxdk {

namespace {

bool IsOneTwoOrFour(int32_t value) { return value == 1 || value == 2 || value == 4; }

// 0 counts as a power of two here, as the check has always counted it.
bool IsPowerOfTwoOrZero(uint32_t value) { return (value & (value - 1)) == 0; }

}  // namespace

std::vector<DilationFinding> FirstGenerationDilationFindings(int32_t dh, int32_t dw, int32_t sh, int32_t sw) {
  std::vector<DilationFinding> findings;
  const auto add = [&](SupportRuleId rule, const char* message) { findings.push_back({rule, message}); };
  // One power-of-two component is enough to pass the first test: the two after it name each axis.
  if (!IsPowerOfTwoOrZero(static_cast<uint32_t>(dh)) && !IsPowerOfTwoOrZero(static_cast<uint32_t>(dw))) {
    add(SupportRuleId::kFirstGenerationDilationSet, "Velna/Velna2 only support dilation that is power of 2");
  }
  if (!IsOneTwoOrFour(dh)) {
    add(SupportRuleId::kFirstGenerationDilationSet, "Velna/Velna2 only support conv dilation[0] in {1,2,4}");
  }
  if (!IsOneTwoOrFour(dw)) {
    add(SupportRuleId::kFirstGenerationDilationSet, "Velna/Velna2 only support conv dilation[1] in {1,2,4}");
  }
  if (dh > dw) {
    add(SupportRuleId::kFirstGenerationDilationOrder,
        "Velna/Velna2 only support conv dilation h less or equal to dilation w ");
  }
  const bool h_indivisible = dh > 1 && sh != 0 && dh % sh != 0;
  const bool w_indivisible = dw > 1 && sw != 0 && dw % sw != 0;
  if (h_indivisible || w_indivisible) {
    add(SupportRuleId::kFirstGenerationDilationStride, "Velna/Velna2 dilation must be divisible by stride ");
  }
  return findings;
}

}  // namespace qxdk
