// ShareEqualLookupTables: a ReLU6 (or any other folded table) of the same quantisation gives the
// same 76 entries on every convolution of a network; each was a tensor of its own, and every one
// cost a transfer of its own (260 cycles of setup for 152 bytes).
#include "compiler/codegen/shared_lookup_tables.h"

#include <utility>

#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

// A table that can stand for another: a root of 16-bit encoded entries that shares no DDR.
bool Shareable(const Tensor& table) {
  return table.parent_tensor == nullptr && table.IsLiteral() && table.IsEncoded() &&
         table.GetElementType() == ELEMENT_TYPE_INT16 && !table.SharesDdr() && !table.HasDdrSharers();
}

bool SameTable(const Tensor& a, uint64_t a_hash, const Tensor& b, uint64_t b_hash) {
  return a_hash == b_hash && a.GetData<int16_t>() == b.GetData<int16_t>() && a.GetShifts() == b.GetShifts();
}

}  // namespace

uint32_t ShareEqualLookupTables(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  if (!march.IsV31Family() || march.march == kMarchV3E) return 0;
  // The distinct tables met so far, in list order, with their content hashes.
  std::vector<std::pair<std::shared_ptr<Tensor>, uint64_t>> tables;
  uint32_t shared = 0;
  for (const std::shared_ptr<Inst>& inst : insts) {
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv == nullptr) continue;
    const Tensor* table = conv->LookupTableInput();
    if (table == nullptr || !Shareable(*table)) continue;
    for (std::shared_ptr<Tensor>& input : conv->inputs) {
      if (input.get() != table) continue;
      const uint64_t hash = input->Hash();
      bool found = false;
      for (const auto& [earlier, earlier_hash] : tables) {
        if (earlier == input) {
          found = true;
          break;
        }
        if (SameTable(*earlier, earlier_hash, *input, hash)) {
          input = earlier;
          ++shared;
          found = true;
          break;
        }
      }
      if (!found) tables.emplace_back(input, hash);
      break;
    }
  }
  return shared;
}

}  // namespace qxdk
