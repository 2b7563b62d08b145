// Compiler::DetermineLayerGroups: checks the instruction list, runs the layer-group search on
// every accelerator segment (with the adviser at -Om and the cache with "cache"), generates,
// numbers and checks the chosen groups' instructions and cuts them into segment records.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>

#include "backend/search/boundary_search.h"
#include "backend/search/search_cache.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/layer_group_steps.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/lowering_march_facts.h"
#include "runtime/model/operator_versions.h"

namespace qxdk {

namespace {

// Located-region codes of a tensor that the search stores in RAM.
constexpr int32_t kRamCandidateRegion = 4;
constexpr int32_t kRamStoredRegion = 5;
// MarkSharedFeatures gives this code to a feature still at code 4 once MarkChain has run, so one
// already moved to 5 keeps 5.
constexpr int32_t kSharedRegion = 3;

// MarkChain and MarkSharedFeatures set located_region and field_marked through this check, so a
// tensor that is not a root stops the compile instead of taking a mark its root would not have.
Tensor& RootOf(Tensor& t) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return t;
}

// Marks what the chosen groups decided on their tensors.
void MarkChain(const LayerGroupChain& chain) {
  for (const auto& group : chain) {
    const LayerGroup::TryAllocationResult& result = StoredResult(*group);
    // A nonzero store_ram puts the group's keep_candidate_ in RAM. The tensor must exist and still
    // have code 4, so if two groups claimed the same tensor, the second would find 5 and stop
    // here.
    if (result.choices.store_ram != 0) {
      auto* output = const_cast<Tensor*>(group->keep_candidate_);
      if (output == nullptr || output->attributes->located_region != kRamCandidateRegion) QXDK_INTERNAL_ERROR();
      RootOf(*output).attributes->located_region = kRamStoredRegion;
    }
    // Sorting a copy makes the visiting order follow TensorIdLess rather than the container.
    // Marking a tensor twice is harmless, as the flag is only set to true.
    std::vector<const Tensor*> marked(group->consecutive_tensors_.begin(), group->consecutive_tensors_.end());
    std::sort(marked.begin(), marked.end(), TensorIdLess());
    for (const Tensor* t : marked) RootOf(*const_cast<Tensor*>(t)).attributes->field_marked = true;
  }
}

// With several cores, the plain features the groups exchange are shared between the cores.
void MarkSharedFeatures(const LayerGroupChain& chain, const std::vector<std::shared_ptr<Inst>>& segment) {
  // A set, because the output of one group can also be the input of the next and must be handled
  // once.
  std::unordered_set<const Tensor*> features;
  for (const auto& group : chain) {
    for (const auto* list : {&group->input_tensors_, &group->output_tensors_}) {
      for (const Tensor* t : *list) {
        if (t->GetTensorType() == kTensorFeature && t->attributes->region == kFeatureNormal) features.insert(t);
      }
    }
  }
  // Every collected feature has to be the sole output of an instruction in this segment. One that
  // comes from outside it, or from an instruction with several outputs, stays in the set and fails
  // the check after the loop.
  for (const auto& inst : segment) {
    if (inst->outputs.size() != 1) continue;
    Tensor* output = inst->outputs[0].get();
    if (features.erase(output) == 0) continue;
    output->SetFeatureType(kFeatureIntermediate);
    // This test relies on MarkChain having run first: features chosen for RAM are at 5 by now and
    // are left alone, and only those still at 4 become shared.
    if (output->attributes->located_region == kRamCandidateRegion) {
      RootOf(*output).attributes->located_region = kSharedRegion;
    }
  }
  if (!features.empty()) QXDK_INTERNAL_ERROR();
}

// Generates the code of the chosen groups of one segment and appends it to `out`.
void GenerateSegmentCode(const CompilerOptions& options, const MarchConfig& march, const LayerGroupChain& chain,
                         const std::vector<std::shared_ptr<Inst>>& segment, uint32_t segment_index,
                         std::vector<std::shared_ptr<Inst>>& out) {
  // The generated instructions all take the PE of the segment's last source instruction.
  const uint8_t pe = segment.back()->pe_number;
  for (size_t number = 0; number < chain.size(); ++number) {
    LayerGroup& group = *chain[number];
    QXDK_ASSERT(number <= 0xFFFF);
    // first_index_ and last_index_ count from the start of the segment and are both inclusive. The
    // source instructions get their group number before GenerateCode runs on the group.
    for (uint32_t i = group.first_index_; i <= group.last_index_; ++i) {
      segment[i]->layer_group_id = static_cast<int16_t>(number);
    }
    // At the chosen tiling, the convolutions whose halves run in turn run as bundles where that
    // ends first: the tiling and the groups are searched as if they ran in turn (see
    // BundleOfDualHalvesPays), as the tilings bundles would make cheapest lose in the whole model.
    const std::optional<LayerGroup::TryAllocationResult> bundled = group.BundledWhereFaster(StoredResult(group));
    const LayerGroup::TryAllocationResult& result = bundled.has_value() ? *bundled : StoredResult(group);
    // The core count is capped by sn.h: with core_num 4 and sn.h 3 the group uses 3 cores, and a
    // group that cannot be split uses 1.
    const uint32_t cores = group.IsSplittable() ? std::min(options.core_num, result.choices.sn.h) : 1;
    std::vector<std::shared_ptr<Inst>> generated = group.GenerateCode(result, cores, true);
    for (const auto& inst : generated) {
      inst->segment_id = static_cast<int16_t>(segment_index);
      inst->layer_group_id = static_cast<int16_t>(number);
      inst->pe_number = pe;
      if (inst->core_id >= options.core_num) QXDK_INTERNAL_ERROR();
      if (inst->GetType() == CONV) {
        auto& conv = static_cast<ConvInst&>(*inst);
        // On the v31 family the generator must already have left CONV_ANY, so this only verifies
        // it; on other marches the selector is set here. Only the outer type is tested, so
        // convolutions inside a bundle are not changed.
        if (march.IsV31Family()) {
          if (conv.conv_selector != CONV_ANY) QXDK_INTERNAL_ERROR("v31 generated insts should already set CONV_ANY");
        } else {
          conv.SetConvSelectorToAny(CONV_ALL);
        }
      }
      // Convolutions inside a bundle must each be tied to CONV_A or CONV_B by the generator, since
      // nothing after this point in the loop assigns them one.
      if (inst->GetType() == BUNDLE) {
        for (const auto& inner : inst->inner_insts) {
          if (inner->GetType() != CONV) continue;
          const auto selector = static_cast<const ConvInst&>(*inner).conv_selector;
          if (selector != CONV_A && selector != CONV_B) {
            QXDK_INTERNAL_ERROR("bundled conv should already determined CONV_A/B");
          }
        }
      }
    }
    // Groups the instructions by core while keeping each core's own order, which is why the sort
    // must be stable: core ids 0, 1, 0, 1 become 0, 0, 1, 1. With sn.h at 1 the group was
    // generated for one core.
    if (options.core_num > 1 && result.choices.sn.h != 1) {
      std::stable_sort(
          generated.begin(), generated.end(),
          [](const std::shared_ptr<Inst>& a, const std::shared_ptr<Inst>& b) { return a->core_id < b->core_id; });
    }
    for (const auto& inst : generated) {
      // View-mode instructions skip the SRAM check but are still appended. A bundle is checked
      // through its inner instructions, one at a time.
      if (!inst->GetViewMode()) {
        if (inst->GetType() == BUNDLE) {
          for (const auto& inner : inst->inner_insts) CheckInstSramSharing(*inner, march);
        } else {
          CheckInstSramSharing(*inst, march);
        }
      }
      out.push_back(inst);
    }
  }
}

}  // namespace

// Walks the instruction list once, closing a segment wherever segment_id changes. Each segment is
// searched, marked and generated before the next one starts, and the results collect in one list
// that finally replaces insts with segment records.
void Compiler::DetermineLayerGroups() {
  const MarchConfig& march = *march_config;
  CheckWrittenRois(insts);
  CheckDdrLayerDependencies(insts);
  steps_.collect_layer_summary(*this, "before_layer_group");
  // Must come before total and the segment bounds are taken, as it is handed the instruction list
  // itself.
  if (!march.skip_reduction_transform) PreparePartialSumTensors(march, insts);
  // The size test comes first because the option list may be too short to hold this entry; the
  // goal is then kGoalFirst, as it is when the entry is disabled.
  const bool optimal = options.detailed_optimizations.size() > kOptimalLayerGroup &&
                       options.detailed_optimizations[kOptimalLayerGroup].enabled != 0;
  const uint32_t goal = optimal ? static_cast<uint32_t>(options.balance_mode) : kGoalFirst;
  SearchSettings settings = MakeSearchSettings(options, march_config.get(), assembler.get(), goal);
  settings.compressed_tensors.insert(compression_choices.chosen.begin(), compression_choices.chosen.end());
  // Zero and negative capacities both become 0; a plain cast would turn -1 into the largest 64-bit
  // value, in effect no limit.
  settings.ram_limit = ram_region_capacity > 0 ? static_cast<uint64_t>(ram_region_capacity) : 0;

  // The adviser and the cache are declared even when their options are off, because the search
  // takes the sockets and the cache in either case.
  AdviserProcess adviser;
  if (options.ml_advised != 0) {
    const std::string path = AdviserProcess::AdviserPath();
    QXDK_INFO("ml_advice path: ", path);
    adviser.Start(path, AdviserSocketCount(options, goal));
  }
  CacheInfo cache;
  if (options.cache_enabled != 0) {
    if (options.cache_file.empty()) QXDK_INTERNAL_ERROR("no cache file available");
    LoadSearchCache(options.cache_file, cache);
  }

  std::vector<std::shared_ptr<Inst>> generated;
  const auto total = static_cast<uint32_t>(insts.size());
  size_t first = 0;
  for (size_t k = 0; k < insts.size(); ++k) {
    // The bounds test comes before the look at k + 1, so the final instruction closes its segment
    // without reading past the end.
    const bool last = k + 1 == insts.size() || insts[k + 1]->segment_id != insts[k]->segment_id;
    if (!last) continue;
    if (k + 1 < insts.size() && insts[k + 1]->segment_id > insts[k]->segment_id + 1) {
      QXDK_INTERNAL_ERROR("segment index must be consecutive");
    }
    const auto segment_index = static_cast<uint32_t>(insts[k]->segment_id);
    // A heterogeneous instruction has to be a segment of its own. It bypasses the search and goes
    // to the output unchanged except for group 0 and core 0. Testing both ends catches a mixed
    // segment here, and the loop below catches one in the middle.
    if (march.IsHeterogeneousInst(*insts[k]) || march.IsHeterogeneousInst(*insts[first])) {
      if (first != k) QXDK_INTERNAL_ERROR();
      insts[k]->layer_group_id = 0;
      insts[k]->core_id = 0;
      generated.push_back(insts[k]);
      first = k + 1;
      continue;
    }
    std::vector<std::shared_ptr<Inst>> segment(insts.begin() + static_cast<std::ptrdiff_t>(first),
                                               insts.begin() + static_cast<std::ptrdiff_t>(k + 1));
    for (const auto& inst : segment) {
      if (march.IsHeterogeneousInst(*inst)) QXDK_INTERNAL_ERROR();
    }
    const LayerGroupChain chain = _DetermineLayerGroups(settings, segment, segment_index, static_cast<uint32_t>(first),
                                                        total, adviser.sockets, cache);
    // The groups must reach the segment's end: for 10 instructions the last group has to end at
    // index 9. The empty test guards the call to back().
    if (chain.empty() || chain.back()->last_index_ + 1 != segment.size()) {
      ReportUnsupportedModel(
          "Determine layer groups fail.",
          options.cache_enabled != 0 ? "\nPlease contact QXDK team and try again without --cache" : "");
    }
    // Marking precedes code generation, and MarkChain precedes MarkSharedFeatures, which depends
    // on the codes it leaves.
    MarkChain(chain);
    if (options.core_num >= 2) MarkSharedFeatures(chain, segment);
    GenerateSegmentCode(options, march, chain, segment, segment_index, generated);
    first = k + 1;
  }

  if (options.ml_advised != 0) adviser.Stop();
  if (options.progressbar != 0) std::printf("[%s] 100%%\n", std::string(50, '=').c_str());
  CheckSourceLayers(generated, summaries);
  if (options.cache_enabled != 0) {
    QXDK_INFO(CacheUsePercent(cache), "% of the model used the cache.");
    // The cache file is written only if this run added entries, so a run served wholly from the
    // cache leaves it as it was.
    if (HasNewCacheEntries(cache)) AccessCacheFile(options.cache_file, kCacheUpdate, cache);
  }
  // From here on the program lives in segments. Instructions passed through unchanged survive the
  // clear because generated shares ownership of them.
  insts.clear();
  segments = CreateSegmentRecords(generated);
  completed_steps.insert(1);
  adviser.CloseSockets();
}

// Each generated instruction must trace back to a layer in the first summary. With no summaries
// the lookup table is empty, so any instruction at all raises the error.
void CheckSourceLayers(const std::vector<std::shared_ptr<Inst>>& generated,
                       const std::vector<LayerSummary>& summaries) {
  static const LayerFiguresMap kNoLayers;
  const LayerFiguresMap& layers = summaries.empty() ? kNoLayers : summaries.front().per_layer;
  for (const auto& inst : generated) {
    if (layers.count(GetLayerSource(*inst)) == 0) QXDK_INTERNAL_ERROR("source layer is not set");
  }
}

// The runtime's operator version query is handed over as a callback, and its return value is
// passed on untouched.
std::vector<CodegenState> Compiler::CreateSegmentRecords(const std::vector<std::shared_ptr<Inst>>& list) const {
  return FormSegmentRecords(list, options, *march_config, [](qxrt_version_t* out, uint32_t code) {
    return qxrtInternalGetOperatorVersion(out, code);
  });
}

}  // namespace qxdk
