// Which tensors of an instruction may share SRAM, and how; and whether an instruction's inputs
// and outputs lie on the same processing elements.
#include <optional>
#include <set>
#include <utility>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/interface/march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// Sorts pairs of an instruction's tensors into the sharing categories, one category per call, and
// compares the processing elements of the two sides. Each override starts from the set of
// Inst::GetSramSharingPairs and adjusts single pairs through SetPairSharing, which also checks
// that the mandatory in-place pair stays in IN_PLACE alone. Pair indices count the inputs first
// and then the outputs, so GetInputNumber() is the index of the first output. A null march gives
// no mandatory input (-1) and does not count as the first generation.
int32_t InPlaceInput(const Inst& inst, const MarchConfig* march) {
  return march == nullptr ? -1 : inst.GetMustInPlaceInputIndex(*march);
}

bool IsFirstGeneration(const MarchConfig* march) {
  return march != nullptr && (march->march == kMarchQ7 || march->march == kMarchQ7A);
}

}  // namespace

TensorIndexPairs Inst::GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const {
  if (category != IN_PLACE && category != SHARING_SLICES && category != NON_SHARING_SLICES) {
    QXDK_UNREACHABLE("invalid sram_sharing_category_t");
  }
  const int32_t in_place = InPlaceInput(*this, march);
  // Without an in-place input the cast turns -1 into 4294967295, so this pair has a meaning only
  // behind the tests of in_place below.
  const std::pair<uint32_t, uint32_t> in_place_pair(static_cast<uint32_t>(in_place), GetInputNumber());
  TensorIndexPairs results;
  if (category == IN_PLACE) {
    if (in_place != -1) results.insert(in_place_pair);
    return results;
  }
  // Tensors that need no SRAM take no part. With two inputs and one output, all in SRAM, the loops
  // give {0,1}, {0,2} and {1,2}; if input 0 must be in place, the erase below leaves {0,1} and
  // {1,2}. SHARING_SLICES skips the loops and starts empty, so its pairs come from the overrides.
  if (category == NON_SHARING_SLICES) {
    const uint32_t count = GetInputOutputNumber();
    for (uint32_t a = 0; a < count; ++a) {
      if (!GetInputOutput(a)->IsSramNeeded()) continue;
      for (uint32_t b = a + 1; b < count; ++b) {
        if (GetInputOutput(b)->IsSramNeeded()) results.insert({a, b});
      }
    }
  }
  if (in_place != -1) results.erase(in_place_pair);
  return results;
}

// Inserts the pair if `allowed` holds the category asked for and erases it otherwise. Either way
// this replaces the base's decision, including its IsSramNeeded test.
void Inst::SetPairSharing(sram_sharing_category_t category, const MarchConfig* march, TensorIndexPairs* results,
                          const std::pair<uint32_t, uint32_t>& pair,
                          const std::set<sram_sharing_category_t>& allowed) const {
  if (allowed == std::set<sram_sharing_category_t>{IN_PLACE}) {
    QXDK_INTERNAL_ERROR(
        "this tensor must be in-place, so we should override Tensor::GetMustInPlaceInputIndex than manually adding "
        "this");
  }
  if (allowed.count(category) != 0) {
    results->insert(pair);
  } else {
    results->erase(pair);
  }
  const int32_t in_place = InPlaceInput(*this, march);
  if (in_place == -1) return;
  const auto must_in_place_input_index = static_cast<uint32_t>(in_place);
  // The mandatory input and the first output belong to IN_PLACE and to no other category, so an
  // override that inserts that pair elsewhere trips the assertion.
  if (category == IN_PLACE) {
    QXDK_ASSERT(results->count({must_in_place_input_index, GetInputNumber()}) == 1U);
  } else {
    QXDK_ASSERT(results->count({must_in_place_input_index, GetInputNumber()}) == 0U);
  }
}

TensorIndexPairs MoveTensorInst::GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const {
  TensorIndexPairs results = Inst::GetSramSharingPairs(category, march);
  QXDK_ASSERT(GetInputOutputNumber() == 2U);
  // The first generation moves with a FetchROI, which reads and writes either the same place or
  // slices apart: a copy in other rows of the same slices is no form of it.
  SetPairSharing(category, march, &results, {0, 1}, {IN_PLACE, NON_SHARING_SLICES});
  return results;
}

TensorIndexPairs FetchRoiInst::GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const {
  TensorIndexPairs results = Inst::GetSramSharingPairs(category, march);
  QXDK_ASSERT(GetInputOutputNumber() == 2U);
  if (IsFirstGeneration(march)) {
    SetPairSharing(category, march, &results, {0, 1}, {IN_PLACE, SHARING_SLICES, NON_SHARING_SLICES});
  } else {
    SetPairSharing(category, march, &results, {0, 1}, {IN_PLACE, NON_SHARING_SLICES});
  }
  return results;
}

TensorIndexPairs CompositeInst::GetSramSharingPairs(sram_sharing_category_t category, const MarchConfig* march) const {
  TensorIndexPairs results = Inst::GetSramSharingPairs(category, march);
  if (IsFirstGeneration(march)) return results;
  // Only pairs of inputs change: three inputs give {0,1}, {0,2} and {1,2}. An IN_PLACE query drops
  // them, and pairs with an output stay as the base left them.
  for (uint32_t a = 0; a < GetInputNumber(); ++a) {
    for (uint32_t b = a + 1; b < GetInputNumber(); ++b) {
      SetPairSharing(category, march, &results, {a, b}, {SHARING_SLICES, NON_SHARING_SLICES});
    }
  }
  return results;
}

// Returns true when the two sides differ in PE count or first PE, and false when they agree or are
// both empty. Tensors within one side must agree with each other, or an internal error is
// reported.
bool Inst::GetPeRange() const {
  struct Placement {
    uint32_t pe_count;
    uint8_t first_pe;
    bool operator==(const Placement&) const = default;
  };
  auto placement_of = [](const Tensor& tensor) {
    (void)GetLayoutOrderType(tensor.GetLayout());  // the runtime's report for a layout id above 530
    return Placement{LayoutTableRows()[tensor.GetLayout()].pe_count, tensor.sram_position.pe_id};
  };
  auto side = [&](const std::vector<std::shared_ptr<Tensor>>& tensors, const char* what) {
    std::optional<Placement> result;
    for (const auto& tensor : tensors) {
      const Placement own = placement_of(*tensor);
      if (result.has_value()) {
        if (own.pe_count != result->pe_count) {
          QXDK_INTERNAL_ERROR("inst \"", name, "\" ", what, " tensors have different PE num?");
        }
        if (own.first_pe != result->first_pe) {
          QXDK_INTERNAL_ERROR("inst \"", name, "\" ", what, " tensors start from different PEs?");
        }
      }
      result = own;
    }
    return result;
  };
  const std::optional<Placement> in = side(inputs, "input");
  const std::optional<Placement> out = side(outputs, "output");
  // A side without tensors has no placement, which differs from any placement.
  return !(in == out);
}

}  // namespace qxdk
