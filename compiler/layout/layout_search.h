// The second generation's cost-driven layout search: one step per Inst, the seeding of model
// inputs and outputs, and the driver that applies the cheapest status to the Inst list.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "compiler/layout/layout_search_state.h"
#include "inst/inst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// For a tensor read by a DDR-only Inst, that Inst.
using DdrOnlyConsumerMap = std::map<Tensor*, Inst*, Comp>;
using VisitedInstSet = std::set<Inst*, InstIdComp>;

/// Statuses at or above this count expand only the Inst's cheapest combination.
inline constexpr size_t kLayoutSearchCrowdingLimit = 16384;

/// Advances the search by `inst`: every status times every combination, merged on the defined
/// layouts of the live tensors. `ddr_only` searches a DDR-only reader on behalf of a definer.
void ExpandLayoutSearch(LayoutSearchProgress& progress, Inst* inst, RequiredLayoutMap& requiredLayouts,
                        PresetLayoutMap presetLayouts, const CompilerOptions& options,
                        const DdrOnlyConsumerMap& ddrOnlyConsumers, VisitedInstSet& visitedInsts, bool ddr_only);

/// What SeedModelIoLayouts works on.
struct SeedContext {
  Tensor* tensor = nullptr;
  std::vector<LayoutSearchStatus>* statuses = nullptr;
  const MarchConfig* march = nullptr;
  RequiredLayoutMap* requiredLayouts = nullptr;
};

/// A model input splits every status into one child per candidate layout; a model output records
/// its one layout as required and preset. Other tensors are left alone.
void SeedModelIoLayouts(const SeedContext& context, const std::set<uint32_t>& candidates);

/// Chooses the layout of every tensor of a second-generation model by estimated cycles and
/// rewrites `insts` so that every Inst reads and writes its tensors in the chosen layouts.
void SearchDataLayouts(const MarchConfig& march, const CompilerOptions& options,
                       std::vector<std::shared_ptr<Inst>>& insts);

}  // namespace qxdk
