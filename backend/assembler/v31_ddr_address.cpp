// The 2 GB DDR limit of second-generation load and store words.
#include "backend/assembler/v31_ddr_address.h"

#include "common/report.h"
#include "march/interface/support_rules.h"

namespace qxdk::v31 {
namespace {

constexpr int64_t kLeastAddress = -134217728;
constexpr int64_t kLargestAddress = 134217727;

int32_t CheckedAddress(int64_t address) {
  if (address < kLeastAddress || address > kLargestAddress)
    RefuseByRule(SupportRuleId::kDdrAddressBeyond2GiB, MakeDdrLimitMessage(nullptr));
  return static_cast<int32_t>(address);
}

}  // namespace

std::string MakeDdrLimitMessage(const CompilerOptions* options) {
  // Built once: the first caller's optimisation level decides the tip for the whole process.
  static const std::string kMessage = [options] {
    std::string text = "The address of ddr should not exceed 2GB";
    if (options != nullptr && options->opt_level < 2) {
      text +=
          " (Tip: model check or O0 compilation does not have ddr optimization, you can try to compile the model "
          "with O2/O3.)";
    }
    return text;
  }();
  return kMessage;
}

void SetDdrAddress(isa::V31Load& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(isa::V31LoadUv& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(isa::V31Store& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(const std::shared_ptr<isa::V31Load>& word, int64_t address) { SetDdrAddress(*word, address); }
void SetDdrAddress(const std::shared_ptr<isa::V31LoadUv>& word, int64_t address) { SetDdrAddress(*word, address); }
void SetDdrAddress(const std::shared_ptr<isa::V31Store>& word, int64_t address) { SetDdrAddress(*word, address); }

}  // namespace qxdk::v31
