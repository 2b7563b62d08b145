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
  // The tip follows the compile this thread assembles, not the first of the process: the module
  // and the matrix compile many models at several levels in one process.
  thread_local bool tip_o2 = false;
  if (options != nullptr) tip_o2 = options->opt_level < 2;
  std::string text = "The address of ddr should not exceed 2GB";
  if (tip_o2) {
    text +=
        " (Tip: model check or O0 compilation does not have ddr optimization, you can try to compile the model "
        "with O2/O3.)";
  }
  return text;
}

void SetDdrAddress(isa::V31Load& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(isa::V31LoadUv& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(isa::V31Store& word, int64_t address) { word.SetDdrAddress(CheckedAddress(address)); }
void SetDdrAddress(const std::shared_ptr<isa::V31Load>& word, int64_t address) { SetDdrAddress(*word, address); }
void SetDdrAddress(const std::shared_ptr<isa::V31LoadUv>& word, int64_t address) { SetDdrAddress(*word, address); }
void SetDdrAddress(const std::shared_ptr<isa::V31Store>& word, int64_t address) { SetDdrAddress(*word, address); }

}  // namespace qxdk::v31
